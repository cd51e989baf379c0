/*
 * Tests utf8::Decode and the code-point text helpers. Decode is checked against a separate encoder
 * over every scalar value and against a list of malformed sequences. CodePointCount, PadRight and
 * PadLeft must count code points, where each invalid byte counts as one.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// An encoder written from the definition, independent of the decoder.
std::string Encode(char32_t cp) {
  std::string out;
  // The branch is chosen by range; U+4E2D (中) falls in the three-byte case: 0xE0|0x4 = 0xE4,
  // 0x80|0x38 = 0xB8, 0x80|0x2D = 0xAD.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(Utf8Decode, EveryScalarValueRoundTrips) {
  // Surrogates D800 to DFFF are not scalar values, so they are skipped. ASSERT stops at the first
  // mismatch rather than reporting up to a million failures.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // The trailing byte checks that the width stops at the encoded length, so the width must equal
    // the size minus one.
    const std::string bytes = Encode(cp) + "x";  // what follows is never taken
    const utf8::Rune r = utf8::Decode(bytes);
    ASSERT_TRUE(r.valid && r.cp == cp && r.width == bytes.size() - 1)
        << std::hex << static_cast<unsigned>(cp);
  }
}

// Each malformed input must decode as invalid with width 1, so a caller steps one byte and tries
// again.
TEST(Utf8Decode, InvalidSequencesAreOneByte) {
  for (const std::string_view bad : {
           std::string_view("\x80"),  // lone continuation byte
           std::string_view("\xBF\x80"),
           std::string_view("\xC0\x80"),          // overlong NUL
           std::string_view("\xC1\xBF"),          // overlong U+007F
           std::string_view("\xE0\x80\x80"),      // overlong three-byte
           std::string_view("\xE0\x9F\xBF"),      // overlong U+07FF
           std::string_view("\xF0\x8F\xBF\xBF"),  // overlong U+FFFF
           std::string_view("\xED\xA0\x80"),      // surrogate U+D800
           std::string_view("\xED\xBF\xBF"),      // surrogate U+DFFF
           std::string_view("\xF4\x90\x80\x80"),  // above U+10FFFF
           std::string_view("\xF5\x80\x80\x80"), std::string_view("\xFF"),
           std::string_view("\xE4\xB8"),      // cut short
           std::string_view("\xE4\x41\x80"),  // continuation missing
       }) {
    const utf8::Rune r = utf8::Decode(bad);
    EXPECT_FALSE(r.valid) << testing::PrintToString(bad);
    EXPECT_EQ(r.width, 1u) << testing::PrintToString(bad);
  }
}

TEST(TextPad, CountsCodePointsNotBytesOrColumns) {
  struct Case {
    std::string_view text;
    std::size_t count;
  };
  // "香港(中国)" counts 4 Chinese characters and 2 brackets, giving 6. The truncated "\xE4\xB8" counts
  // as 2 because each invalid byte counts once.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"中国", 2},
      {"香港(中国)", 6},
      {"\xE4\xB8", 2},          // truncated sequence: each byte counts once
      {"\xC0\xAF", 2},          // overlong encoding is invalid
      {"\xED\xA0\x80", 3},      // UTF-16 surrogate is invalid
      {"\xF0\x9F\x98\x80", 1},  // four-byte sequence
  };
  for (const auto& c : cases) EXPECT_EQ(CodePointCount(c.text), c.count) << c.text;
}

TEST(TextPad, PadsChineseByCodePoints) {
  // Width 32 less 2 code points gives 30 spaces; counting the 6 bytes would give 26.
  const std::string padded = PadRight("中国", 32);
  EXPECT_EQ(padded, "中国" + std::string(30, ' '));
  EXPECT_EQ(PadLeft("中国", 5), "   中国");
}

// A value longer than the width comes back unchanged, and an empty value is padded to the full
// width.
TEST(TextPad, NeverCutsLongerValues) {
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
  EXPECT_EQ(PadLeft("abcdef", 3), "abcdef");
  EXPECT_EQ(PadRight("", 2), "  ");
}

}  // namespace
}  // namespace corvane
