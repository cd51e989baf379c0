/*
 * Converts flag text to unsigned numbers and booleans, and quotes text for error messages in the
 * form "strconv.<func>: parsing <quoted>: <reason>". ParseUint32 reads a base prefix, then builds
 * the value digit by digit in 64 bits and checks the range after each digit. It checks underscore
 * placement over the whole text only at the end. Quote and BackQuote walk the text one UTF-8
 * character at a time with utf8::Decode.
 */
#include "gavrel/flag_value.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace corvane::gavrel {
namespace {

// Setting bit 0x20 lowercases 'A' to 'Z'. Other bytes may change too, but only letters end up in
// 'a' to 'z', which is all the comparisons need.
constexpr char Lower(char c) {
  return static_cast<char>(c | 0x20);
}

Unexpected<Error> SyntaxError(std::string_view func, std::string_view text) {
  return MakeErrorf("strconv.{}: parsing {}: invalid syntax", func, Quote(text));
}

Unexpected<Error> RangeError(std::string_view func, std::string_view text) {
  return MakeErrorf("strconv.{}: parsing {}: value out of range", func, Quote(text));
}

// Underscores must stand between digits (a base prefix counts as a digit).
bool UnderscoresOk(std::string_view s) {
  // saw records the last kind seen: '^' is the start, '0' a digit, '_' an underscore and '!'
  // anything else. So "_1", "1__0" and "1_" fail, while "1_000" passes.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  // A prefix counts as a digit, so "0x_1f" passes. In "0_7", '0' is not followed by a prefix
  // letter and simply counts as a digit.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII blank; other blanks, controls and format characters are escaped.
bool Printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  // This branch covers the private-use block, 0xFFF9 to 0xFFFB, 0xFFFE and above. Only code points
  // from 0x10000 up to below 0xF0000 count as printable here, so planes 15 and 16 are escaped.
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c >= 0xFFFE) {
    return c >= 0x10000 && c < 0xF0000;
  }
  return true;
}

}  // namespace

Expected<uint32_t> ParseUint32(std::string_view text) {
  constexpr std::string_view kFunc = "ParseUint";
  if (text.empty()) return SyntaxError(kFunc, text);
  std::string_view s = text;
  unsigned base = 10;
  // The prefix letters need at least one character after them. "0x" alone becomes octal with 'x'
  // as its digit; 'x' is worth 33, which is at least 8, so it is a syntax error. "0" leaves
  // nothing after it and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // A leading 0 without a prefix letter means octal, so "010" is 8 and "08" is a syntax error.
      base = 8, s.remove_prefix(1);
    }
  }
  // n never exceeds kMax before the multiply, so n * 16 + 15 fits in 64 bits. "4294967296" fails
  // on its last digit.
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return SyntaxError(kFunc, text);
    }
    if (d >= base) return SyntaxError(kFunc, text);
    // Range is reported as soon as the value is too large, before later
    // characters are looked at.
    n = n * base + d;
    if (n > kMax) return RangeError(kFunc, text);
  }
  // The full text, prefix included, is checked, because UnderscoresOk treats the prefix as a
  // digit.
  if (underscores && !UnderscoresOk(text)) return SyntaxError(kFunc, text);
  return static_cast<uint32_t>(n);
}

Expected<bool> ParseBool(std::string_view text) {
  // The accepted spellings come from corvane::ParseBool; anything else gives the strconv-style
  // syntax error.
  if (const auto b = corvane::ParseBool(text)) return *b;
  return SyntaxError("ParseBool", text);
}

// Example: a\tb becomes "a\tb", with the tab written as backslash-t. Printable characters are
// copied as their original bytes.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const utf8::Rune d = utf8::Decode(text);
    // An invalid byte is written as \x with two hex digits.
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (d.cp == '"' || d.cp == '\\') {
      out += '\\';
      out += static_cast<char>(d.cp);
    } else if (Printable(d.cp)) {
      out.append(text.substr(0, d.width));
    } else {
      switch (d.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (d.cp < 0x20 || d.cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.cp));
          } else if (d.cp > 0xFFFF) {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(d.cp));
          } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.cp));
          }
      }
    }
    text.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

// The whole text is checked first. Invalid UTF-8, a byte-order mark, a control other than tab, a
// back quote or DEL sends all of it to Quote. Empty text gives ``.
std::string BackQuote(std::string_view text) {
  for (std::string_view s = text; !s.empty();) {
    const utf8::Rune d = utf8::Decode(s);
    s.remove_prefix(d.width);
    if (!d.valid || d.cp == 0xFEFF) return Quote(text);
    if ((d.cp < ' ' && d.cp != '\t') || d.cp == '`' || d.cp == 0x7F) return Quote(text);
  }
  return fmt::format("`{}`", text);
}

}  // namespace corvane::gavrel
