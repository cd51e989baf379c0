#include "common/strings.h"

#include <cstddef>

namespace corvane {

namespace {

// Length of the UTF-8 encoded white-space code point that starts s, or 0.
// Every multi-byte white space starts with a lead byte, so matching encoded
// forms is the same as decoding rune by rune.
std::size_t SpacePrefix(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  if (c == 0xC2 && s.size() >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && s.size() >= 3) {
    if ((b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return IsSpace(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space code point that ends s, or 0.
std::size_t SpaceSuffix(std::string_view s) noexcept {
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() < len) break;
    if (SpacePrefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

char FoldToAscii(std::string_view key, std::size_t& i) noexcept {
  // U+017F (long s) and U+212A (Kelvin sign) fold to ASCII letters.
  if (key.compare(i, 2, "\xC5\xBF") == 0) {
    i += 2;
    return 's';
  }
  if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
    i += 3;
    return 'k';
  }
  char c = key[i++];
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return c;
}

}  // namespace

bool IsSpace(char32_t c) noexcept {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) noexcept {
  while (std::size_t n = SpacePrefix(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceSuffix(s)) s.remove_suffix(n);
  return s;
}

bool EqualFoldField(std::string_view key, std::string_view field) noexcept {
  std::size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    if (f >= 'A' && f <= 'Z') f = static_cast<char>(f - 'A' + 'a');
    if (FoldToAscii(key, i) != f) return false;
  }
  return i == key.size();
}

}  // namespace corvane
