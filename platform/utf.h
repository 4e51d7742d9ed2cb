// Conversion between the component's 8-bit strings (UTF-8 on Linux) and the
// UTF-16 strings of automation calls.
//
// The conversion is lossless for every byte string, valid UTF-8 or not: a
// byte that is not part of a valid UTF-8 sequence becomes the lone
// surrogate U+DC00 + byte, and converting back turns each such surrogate
// into its byte again. This matters for file names, which on Linux are
// bytes: a name must reach the engine and come back exactly as it was.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace platform
