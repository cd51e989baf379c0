#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace corvane {
namespace {

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" ABC123\n", "ABC123"},
      {"  电信\n", "电信"},
      {"\u3000\u00a0x y\u2028\u2029", "x y"},
      {"\u0085\u1680\u2000\u200a\u202f\u205fx", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff \xff", "\xff \xff"},          // invalid bytes are not white space
      {"a\x85", "a\x85"},                  // a lone continuation byte is not U+0085
      {"a\xa0 ", "a\xa0"},
      {"\xe2\x80 ", "\xe2\x80"},  // truncated sequence before a blank
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << '"' << c.in << '"';
}

TEST(EqualFoldField, MatchesUnderUnicodeSimpleFolding) {
  struct Case {
    std::string_view key, field;
    bool want;
  };
  const Case cases[] = {
      {"log_dir", "log_dir", true}, {"LOG_DIR", "log_dir", true},
      {"Log_Dir", "log_dir", true}, {"log_dir ", "log_dir", false},
      {"log_di", "log_dir", false}, {"\u017f", "s", true},  // long s
      {"\u212a", "K", true},                                // Kelvin sign
      {"\u212a", "kk", false},      {"", "", true},
      {"\xc5", "s", false},  // a cut long s is not a letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldField(c.key, c.field), c.want) << c.key << " ~ " << c.field;
  }
}

TEST(ParseBool, AcceptsExactlyTheTwelveWords) {
  for (const std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(t), std::optional<bool>(true)) << t;
  }
  for (const std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), std::optional<bool>(false)) << f;
  }
  for (const std::string_view bad :
       {"", "yes", "tRUE", "TrUe", " true", "true ", "2", "00", "on"}) {
    EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace corvane
