// A benchmark flag's value as a whole number: all of the text, no sign.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace corvane::bench {

inline std::optional<int> WholeNumber(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace corvane::bench
