/*
 * Classifies and trims Unicode white space in UTF-8 text, matches JSON keys to ASCII field names
 * under simple case folding, and reads boolean words. TrimSpace strips the front with SpacePrefix,
 * which decodes one code point through utf8::Decode and tests IsSpace, and strips the back with
 * SpaceSuffix, which retries SpacePrefix on the last one to three bytes. EqualFoldField walks the
 * key with FoldToAscii, which maps one code point to a lowercase ASCII letter and moves the key
 * index past its bytes.
 */
#include "base/text.h"

#include <array>
#include <cstddef>

#include "base/utf8.h"

namespace corvane {

namespace {

// Length of the white-space code point that starts s, or 0.
std::size_t SpacePrefix(std::string_view s) noexcept {
  // Decode needs a non-empty text, so the empty case is answered here.
  if (s.empty()) return 0;
  const utf8::Rune r = utf8::Decode(s);
  return r.valid && IsSpace(r.cp) ? r.width : 0;
}

// Length of the white-space code point that ends s, or 0.
std::size_t SpaceSuffix(std::string_view s) noexcept {
  // White-space code points take at most three bytes; for a trailing U+3000 (E3 80 80), the one-
  // and two-byte tails start with continuation bytes and fail, and the three-byte try returns 3.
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
    // The key ran out before the field: "ty" against "type" fails here.
    if (i >= key.size()) return false;
    if (f >= 'A' && f <= 'Z') f = static_cast<char>(f - 'A' + 'a');
    if (FoldToAscii(key, i) != f) return false;
  }
  // Leftover key bytes mean a longer key, so "types" never matches "type".
  return i == key.size();
}

std::optional<bool> ParseBool(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (const auto t : kTrue) {
    if (text == t) return true;
  }
  for (const auto f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace corvane
