// Text as stored by Jet, converted to UTF-8.
//
// Jet 3 stores text as 8-bit bytes in the database code page. Jet 4 stores
// UCS-2 little-endian, optionally "compressed": a value starting FF FE is
// a sequence of segments, the first one byte per character (high byte
// zero), switching between one and two bytes per character at each 00
// byte. Names inside table definitions use the plain forms only.
#pragma once

#include <cstdint>
#include <string>

#include "jet/base/bytes.h"

namespace jet {

// 8-bit text in a Windows code page: the single-byte ones (874, 1250-1258)
// are mapped exactly, and bytes the code page leaves undefined become
// U+FFFD. 0 and code pages without a table (the multi-byte Asian ones) are
// read as 1252.
std::string DecodeCodePage(ByteSpan bytes, uint16_t code_page);

// UTF-8 to the code page's bytes; characters it cannot express become '?'.
std::string EncodeCodePage(const std::string& utf8, uint16_t code_page);

// Plain UCS-2 LE (an odd trailing byte is dropped; unpaired surrogates
// become U+FFFD).
std::string DecodeUcs2(ByteSpan bytes);

// A Jet 4 text value: compressed when it begins FF FE, plain otherwise.
std::string DecodeJet4Text(ByteSpan bytes);

// The UCS-2 code units of a Jet 4 text value (compression removed).
std::u16string Jet4TextUnits(ByteSpan bytes);
// The same, appended to `out` (callers that reuse one buffer).
void AppendJet4TextUnits(ByteSpan bytes, std::u16string* out);

// UTF-8 of a sequence of UTF-16 code units.
std::string Utf16ToUtf8(const std::u16string& units);
// UTF-16 code units of UTF-8 text (invalid bytes become U+FFFD).
std::u16string Utf8ToUtf16(const std::string& utf8);

}  // namespace jet
