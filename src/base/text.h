// Small text helpers: white space, field-name matching, boolean words.
#pragma once

#include <optional>
#include <string_view>

namespace corvane {

// True for the code points that count as white space: the ASCII blanks
// (tab, line feed, vertical tab, form feed, carriage return, space), U+0085,
// U+00A0 and the Unicode White_Space characters U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t c) noexcept;

// s without leading and trailing white space (see IsSpace). The text is read
// as UTF-8; a byte that does not start a valid sequence is never white space.
std::string_view TrimSpace(std::string_view s) noexcept;

// Whether a JSON object key names a field (an ASCII name), regardless of
// letter case under Unicode simple case folding: besides the ASCII letters,
// U+017F folds to 's' and U+212A (Kelvin sign) to 'k'.
bool EqualFoldField(std::string_view key, std::string_view field) noexcept;

// The boolean words of command lines: 1, t, T, TRUE, true, True and 0, f, F,
// FALSE, false, False; anything else is none.
std::optional<bool> ParseBool(std::string_view text) noexcept;

}  // namespace corvane
