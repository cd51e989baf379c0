// UTF-8 decoding, and padding by code points.
//
// Table columns in this system are counted in code points: a two-character
// Chinese name in a 32-column field gets 30 blanks. {fmt}'s own width counts
// East Asian characters as two columns, so it must not be used for them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

// One code point read from the start of a text. A valid sequence is a
// shortest form of a scalar value (no overlong forms, no surrogates, nothing
// above U+10FFFF); anything else is one invalid byte.
struct Rune {
  char32_t cp = 0;        // the code point; 0 when invalid
  std::size_t width = 1;  // bytes taken: 1 to 4, and 1 for an invalid byte
  bool valid = false;
};

// The code point at the start of s, which must not be empty.
Rune Decode(std::string_view s) noexcept;

}  // namespace corvane::utf8

namespace corvane {

// Number of code points in UTF-8 text; a byte that does not start a valid
// sequence counts as one.
std::size_t CodePointCount(std::string_view s) noexcept;

// s followed by blanks up to width code points (left-justified, "%-Ns").
// A longer value is never cut.
std::string PadRight(std::string_view s, std::size_t width);

// Blanks up to width code points, then s (right-justified, "%Ns").
std::string PadLeft(std::string_view s, std::size_t width);

}  // namespace corvane
