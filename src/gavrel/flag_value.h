// Text-to-value conversions of command-line flags, with the conversion
// error texts the tool shows ("strconv.ParseUint: parsing \"x\": invalid syntax").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane::gavrel {

// An unsigned 32-bit number: decimal, hexadecimal after 0x, octal after 0o or
// a leading 0, binary after 0b (prefix letters in either case); underscores
// may separate digits. No sign is accepted, so a negative value is a syntax
// error; a value above 4294967295 is out of range.
Expected<uint32_t> ParseUint32(std::string_view text);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Expected<bool> ParseBool(std::string_view text);

// text in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8.
std::string Quote(std::string_view text);

// text in back quotes when it can be written so, else as Quote gives it.
std::string BackQuote(std::string_view text);

}  // namespace corvane::gavrel
