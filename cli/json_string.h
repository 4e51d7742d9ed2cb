// JSON string literals for the commands' --json output.
#pragma once

#include <iosfwd>
#include <string>

namespace mdbcare::cli {

// Writes `s` (UTF-8) as a JSON string literal: quotes, backslashes and
// control characters escaped, and U+0085, U+2028 and U+2029 too, so that
// one JSON value per line stays one line.
void JsonString(std::ostream& o, const std::string& s);

}  // namespace mdbcare::cli
