#include "common/textpad.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(TextPad, CountsCodePointsNotBytesOrColumns) {
  struct Case {
    std::string_view text;
    std::size_t count;
  };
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
  const std::string padded = PadRight("中国", 32);
  EXPECT_EQ(padded, "中国" + std::string(30, ' '));
  EXPECT_EQ(PadLeft("中国", 5), "   中国");
}

TEST(TextPad, NeverCutsLongerValues) {
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
  EXPECT_EQ(PadLeft("abcdef", 3), "abcdef");
  EXPECT_EQ(PadRight("", 2), "  ");
}

}  // namespace
}  // namespace corvane
