/*
 * Decodes one UTF-8 code point with full validity checks, and counts and pads text by code points,
 * taking each invalid byte as one.
 */
#include "base/utf8.h"

namespace corvane::utf8 {

Rune Decode(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return {};
  }
  if (n > s.size()) return {};
  // The lead byte keeps its low 7-n bits: for 0xE4 with n=3, 0x7F>>3 is 0x0F, which leaves 0x4.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The length's minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n, true};
}

}  // namespace corvane::utf8

namespace corvane {

std::size_t CodePointCount(std::string_view s) noexcept {
  std::size_t count = 0;
  while (!s.empty()) {
    // An invalid byte has width 1, so the loop always moves forward.
    s.remove_prefix(utf8::Decode(s).width);
    ++count;
  }
  return count;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = CodePointCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, std::size_t width) {
  const std::size_t n = CodePointCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(s);
  return out;
}

}  // namespace corvane
