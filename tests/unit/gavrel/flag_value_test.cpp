// Conversions of flag values, including the error texts the tool shows.
#include "gavrel/flag_value.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::gavrel {
namespace {

// Tests the converters that turn flag text into values, and the quoting used in their error texts,
// by comparing results and messages exactly. Uint32Parsing runs ParseUint32 on each NumberCase
// and, on failure, rebuilds the expected message from Quote of the same text plus the reason, so
// it also depends on Quote. BoolParsing loops over accepted and rejected spellings of ParseBool,
// and Quoting checks fixed input and output pairs for Quote and BackQuote.
struct NumberCase {
  std::string text;
  bool ok;
  uint32_t value;      // when ok
  std::string reason;  // "invalid syntax" or "value out of range" otherwise
};

class Uint32Parsing : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Uint32Parsing, AcceptsTheFourBasesAndRejectsTheRest) {
  const NumberCase& c = GetParam();
  const auto r = ParseUint32(c.text);
  ASSERT_EQ(r.has_value(), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(*r, c.value) << c.text;
  } else {
    // For "-1" this gives strconv.ParseUint: parsing "-1": invalid syntax.
    EXPECT_EQ(r.error().message, "strconv.ParseUint: parsing " + Quote(c.text) + ": " + c.reason);
  }
}

// A 0x or 0X prefix means hex, 0o, 0O or a bare leading 0 means octal, and 0b or 0B means binary;
// "0000000000000000000042" is octal, 4*8+2 = 34, and "08" fails because 8 is no octal digit. An
// underscore is accepted only between digits or right after a prefix. Signs, blanks, fractions and
// exponents are all syntax errors. Overflow past 4294967295 is reported as out of range.
INSTANTIATE_TEST_SUITE_P(
    Values, Uint32Parsing,
    ::testing::Values(
        NumberCase{"0", true, 0, ""}, NumberCase{"5", true, 5, ""},
        NumberCase{"4294967295", true, 4294967295u, ""}, NumberCase{"0x1F", true, 31, ""},
        NumberCase{"0XfF", true, 255, ""}, NumberCase{"0o17", true, 15, ""},
        NumberCase{"0O17", true, 15, ""}, NumberCase{"017", true, 15, ""},
        NumberCase{"00", true, 0, ""}, NumberCase{"0b101", true, 5, ""},
        NumberCase{"0B11", true, 3, ""}, NumberCase{"1_000", true, 1000, ""},
        NumberCase{"0x_ff", true, 255, ""}, NumberCase{"0xffffffff", true, 4294967295u, ""},
        NumberCase{"0000000000000000000042", true, 34, ""},
        NumberCase{"", false, 0, "invalid syntax"}, NumberCase{"-1", false, 0, "invalid syntax"},
        NumberCase{"-0", false, 0, "invalid syntax"}, NumberCase{"+1", false, 0, "invalid syntax"},
        NumberCase{" 1", false, 0, "invalid syntax"}, NumberCase{"1 ", false, 0, "invalid syntax"},
        NumberCase{"0x", false, 0, "invalid syntax"}, NumberCase{"0b", false, 0, "invalid syntax"},
        NumberCase{"0b2", false, 0, "invalid syntax"}, NumberCase{"08", false, 0, "invalid syntax"},
        NumberCase{"0o8", false, 0, "invalid syntax"},
        NumberCase{"12a", false, 0, "invalid syntax"},
        NumberCase{"1.0", false, 0, "invalid syntax"},
        NumberCase{"1e3", false, 0, "invalid syntax"}, NumberCase{"_1", false, 0, "invalid syntax"},
        NumberCase{"1_", false, 0, "invalid syntax"},
        NumberCase{"1__0", false, 0, "invalid syntax"},
        NumberCase{"4294967296", false, 0, "value out of range"},
        NumberCase{"0x100000000", false, 0, "value out of range"},
        NumberCase{"99999999999999999999999", false, 0, "value out of range"},
        // The range is exceeded before the bad character is reached.
        NumberCase{"42949672960x", false, 0, "value out of range"}));

// Only the six listed spellings per value pass, so mixed case such as "tRUE" fails.
TEST(BoolParsing, AcceptsTheUsualSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    const auto r = ParseBool(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_TRUE(*r) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    const auto r = ParseBool(f);
    ASSERT_TRUE(r.has_value()) << f;
    EXPECT_FALSE(*r) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    const auto r = ParseBool(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
  }
}

TEST(Quoting, EscapesWhatCannotBeShownAsIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"中国", "\"中国\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},          // cut-off sequence
      {"\u00a0\u3000", R"("\u00a0\u3000")"},  // blanks other than the ASCII one
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out);
  // When the text holds a backquote or a control character, BackQuote falls back to the
  // double-quoted form.
  EXPECT_EQ(BackQuote("foo bar"), "`foo bar`");
  EXPECT_EQ(BackQuote("a`b"), R"("a`b")");
  EXPECT_EQ(BackQuote("a\nb"), R"("a\nb")");
}

}  // namespace
}  // namespace corvane::gavrel
