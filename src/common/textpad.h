// Padding and alignment by Unicode code points.
//
// Table columns in this system are counted in code points: a two-character
// Chinese name in a 32-column field gets 30 blanks. {fmt}'s own width counts
// East Asian characters as two columns, so it must not be used for them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Number of code points in UTF-8 text; a byte that does not start a valid
// sequence counts as one.
std::size_t CodePointCount(std::string_view s);

// s followed by blanks up to width code points (left-justified, "%-Ns").
// A longer value is never cut.
std::string PadRight(std::string_view s, std::size_t width);

// Blanks up to width code points, then s (right-justified, "%Ns").
std::string PadLeft(std::string_view s, std::size_t width);

}  // namespace corvane
