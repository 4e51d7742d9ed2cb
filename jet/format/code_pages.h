// Windows single-byte code pages for Jet 3 text.
#pragma once

#include <cstdint>

namespace jet {

// The UTF-16 characters of bytes 0x80-0xFF in a Windows single-byte code
// page (874, 1250-1258; 0 marks an undefined byte), or nullptr for a code
// page without a table here. Bytes below 0x80 are ASCII in all of them.
const char16_t* CodePageHighHalf(uint16_t code_page);

}  // namespace jet
