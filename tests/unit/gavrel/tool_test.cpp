// The tool as the operator meets it: the built program runs from a temporary
// installation tree, and its standard output, standard error and exit status
// are compared with the texts the commands are documented to print.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "install_tree.h"

namespace corvane::gavrel::testing {
namespace {

// Runs the built tool from a fresh InstallTree and compares its standard output, standard error
// and exit status byte for byte with expected texts. Most cases go through the ToolTable suite,
// built from Case values directly or through Reject and UnknownCommand, which assemble the
// repeated error layouts from a message and a help text. Listing tests check the code tables row
// by row. ToolIdentity tests run several commands against one tree, so a later run sees the
// identity file an earlier run wrote or removed. kRootHelp is what no arguments, help, -h and
// --help print.
const std::string kRootHelp =
    "set and view ISP traffic information\n"
    "\n"
    "Usage:\n"
    "  gavrel [flags]\n"
    "  gavrel [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  set         set local isp info\n"
    "  show        show isp related info\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for gavrel\n"
    "\n"
    "Use \"gavrel [command] --help\" for more information about a command.\n";

const std::string kSetHelp =
    "set local isp info\n"
    "\n"
    "Usage:\n"
    "  gavrel set [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for set\n"
    "  -i, --isp uint32        specify local isp id\n"
    "  -p, --province uint32   specify local province id\n";

// Flags are listed by long name, so -d, --id sits between help and isp.
const std::string kShowHelp =
    "show isp related info\n"
    "\n"
    "Usage:\n"
    "  gavrel show [flags]\n"
    "\n"
    "Flags:\n"
    "  -c, --country       query country info\n"
    "  -h, --help          help for show\n"
    "  -d, --id uint32     specify a id\n"
    "  -i, --isp           query isp info\n"
    "  -l, --local         query local isp info\n"
    "  -n, --name string   specify a name\n"
    "  -p, --province      query province info\n";

// The usage of a command is its help without the first line and the empty line after it.
std::string UsageOf(const std::string& help) {
  // The +2 skips both newlines of the first "\n\n"; for kSetHelp the result starts at "Usage:".
  // Each help constant here contains that pair.
  return help.substr(help.find("\n\n") + 2);
}

std::string Blanks(std::size_t n) {
  return std::string(n, ' ');
}

// Printed on standard output when the identity file is missing or invalid, including right after a
// failed write.
const std::string kNotFound = "local isp info is not found! please set local isp info!\n";
// The expected rows imply this layout: the ISP field is padded to 24 bytes, the country field to
// 22 bytes, and the province field is right-aligned to 20 characters. For example, 北京市(1) is 6
// characters, so it gets 14 blanks.
const std::string kIdentityHeader =
    "isp                     country                      province\n";
// Printed by a set that passes validation, before the identity is read back and shown.
const std::string kSuccess = "success set the following local isp info\n";

// One run: the arguments, the exact standard output and standard error, and the exit status.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// A flag error: the message, the usage and an empty line on standard error,
// the message again on standard output, status 1.
Case Reject(std::vector<std::string> args, const std::string& message, const std::string& help) {
  // For set -x, standard output is the message line. Standard error is Error: and the message,
  // then the help from Usage: on, which ends in a newline, then one more newline, giving the empty
  // line.
  return Case{std::move(args), message + "\n", "Error: " + message + "\n" + UsageOf(help) + "\n",
              1};
}

Case UnknownCommand(std::vector<std::string> args, const std::string& message) {
  // No usage here, only the hint line. When the message itself ends in "\n", as suggestion
  // messages do, standard output ends with an empty line.
  return Case{std::move(args), message + "\n",
              "Error: " + message + "\nRun 'gavrel --help' for usage.\n", 1};
}

class ToolTable : public ::testing::TestWithParam<Case> {};

TEST_P(ToolTable, PrintsExactTextsAndStatus) {
  const Case& c = GetParam();
  // Each case gets its own tree, so no identity file carries over from an earlier case.
  InstallTree tree;
  const Outcome o = tree.Run(c.args);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.status, c.status);
}

// All help goes to standard output with status 0. An unknown help topic is the one case that
// writes to standard error, and it still exits 0.
INSTANTIATE_TEST_SUITE_P(
    Help, ToolTable,
    ::testing::Values(
        Case{{}, kRootHelp, "", 0}, Case{{"help"}, kRootHelp, "", 0},
        Case{{"-h"}, kRootHelp, "", 0}, Case{{"--help"}, kRootHelp, "", 0},
        Case{{"help", "set"}, kSetHelp, "", 0}, Case{{"set", "-h"}, kSetHelp, "", 0},
        Case{{"set", "--help"}, kSetHelp, "", 0}, Case{{"help", "show"}, kShowHelp, "", 0},
        Case{{"show", "-h"}, kShowHelp, "", 0},
        // -h wins over every other flag of the line.
        Case{{"set", "-i", "1", "-p", "1", "--help"}, kSetHelp, "", 0},
        // An unknown help topic: the root's usage on standard error, status 0.
        Case{{"help", "foo"}, "", "Unknown help topic [`foo`]\n" + UsageOf(kRootHelp), 0}));

// Set prints its help instead of an error unless both codes parse to non-zero values; "0x0" is
// zero, so it counts as missing.
INSTANTIATE_TEST_SUITE_P(
    SetNeedsBothCodes, ToolTable,
    ::testing::Values(Case{{"set"}, kSetHelp, "", 0}, Case{{"set", "-i", "1"}, kSetHelp, "", 0},
                      Case{{"set", "-p", "1"}, kSetHelp, "", 0},
                      Case{{"set", "-i", "0", "-p", "3"}, kSetHelp, "", 0},
                      Case{{"set", "-i", "5", "-p", "0x0"}, kSetHelp, "", 0},
                      // "--" ends the flags: what follows are ignored words.
                      Case{{"set", "--", "-i", "1", "-p", "1"}, kSetHelp, "", 0}));

// An out-of-table code is not a flag error. The message goes to standard output with status 0, and
// nothing goes to standard error.
INSTANTIATE_TEST_SUITE_P(
    InvalidCodes, ToolTable,
    ::testing::Values(
        Case{{"set", "-i", "151", "-p", "1"}, "151 is a invalid isp id!\n", "", 0},
        Case{{"set", "-i", "1", "-p", "40"}, "40 is a invalid province id!\n", "", 0},
        Case{{"set", "-i", "1", "-p", "35"}, "35 is a invalid province id!\n", "", 0},
        // The ISP is checked first.
        Case{{"set", "-i", "2422", "-p", "99"}, "2422 is a invalid isp id!\n", "", 0},
        Case{{"set", "-i", "4294967295", "-p", "1"}, "4294967295 is a invalid isp id!\n", "", 0}));

// Show prints nothing but its help unless -c, -i or -p is given. When several are given, country
// wins over ISP and ISP over province, as the -c -i, -i -p and -pc cases show. A row is the code
// padded to the header's code column (24 for country and province, 20 for ISP) and the name padded
// to 32 characters. A name with no match shows code 0 and the typed name.
INSTANTIATE_TEST_SUITE_P(
    ShowSwitches, ToolTable,
    ::testing::Values(
        Case{{"show"}, kShowHelp, "", 0}, Case{{"show", "-d", "5"}, kShowHelp, "", 0},
        Case{{"show", "-n", "电信"}, kShowHelp, "", 0},
        Case{{"show", "-c", "-i", "-d", "47"},
             "country id              country name\n47" + Blanks(22) + "中国" + Blanks(30) + "\n",
             "",
             0},
        Case{{"show", "-i", "-p", "-d", "1"},
             "isp id              isp name\n1" + Blanks(19) + "电信" + Blanks(30) + "\n",
             "",
             0},
        Case{{"show", "-i", "-d", "151"},
             "isp id              isp name\n151" + Blanks(17) + "未知" + Blanks(30) + "\n",
             "",
             0},
        Case{{"show", "-i", "-n", "no such isp"},
             "isp id              isp name\n0" + Blanks(19) + "no such isp" + Blanks(21) + "\n",
             "",
             0},
        // The name is trimmed for the search but shown as typed.
        Case{{"show", "-p", "-n", " 北京市\n"},
             "province id              province name\n1" + Blanks(23) + " 北京市\n" + Blanks(27) +
                 "\n",
             "",
             0},
        // id wins over name.
        Case{
            {"show", "-p", "-d", "2", "-n", "北京市"},
            "province id              province name\n2" + Blanks(23) + "上海市" + Blanks(29) + "\n",
            "",
            0},
        Case{{"show", "-p", "-d", "35"},
             "province id              province name\n35" + Blanks(22) + "unknow" + Blanks(26) +
                 "\n",
             "",
             0},
        // A name longer than its column is written whole.
        Case{{"show", "-c", "-n", "a-name-that-is-longer-than-thirty-two-chars"},
             "country id              country name\n0" + Blanks(23) +
                 "a-name-that-is-longer-than-thirty-two-chars\n",
             "",
             0},
        // The longest country name, padded by characters, not bytes.
        Case{{"show", "-c", "-d", "197"},
             "country id              country name\n197" + Blanks(21) +
                 "圣赫勒拿，阿森松岛和特里斯坦达库尼亚" + Blanks(14) + "\n",
             "",
             0},
        // Switch values, flag forms and number bases.
        Case{{"show", "--country=false", "--isp=true", "--id=0x1"},
             "isp id              isp name\n1" + Blanks(19) + "电信" + Blanks(30) + "\n",
             "",
             0},
        Case{
            {"show", "-c=0", "-p=1", "-d02"},
            "province id              province name\n2" + Blanks(23) + "上海市" + Blanks(29) + "\n",
            "",
            0},
        Case{
            {"show", "-pc", "-d", "0o7"},
            "country id              country name\n7" + Blanks(23) + "亚美尼亚" + Blanks(28) + "\n",
            "",
            0},
        Case{
            {"show", "-pd0b11"},
            "province id              province name\n3" + Blanks(23) + "天津市" + Blanks(29) + "\n",
            "",
            0},
        Case{{"show", "--province", "--id", "1_0"},
             "province id              province name\n10" + Blanks(22) + "山东省" + Blanks(29) +
                 "\n",
             "",
             0},
        // Extra words after the command are ignored.
        Case{
            {"show", "extra", "-p", "-d", "1", "words"},
            "province id              province name\n1" + Blanks(23) + "北京市" + Blanks(29) + "\n",
            "",
            0}));

// Suggestions catch a one-letter slip (sett), a case difference (SHOW) and a prefix ("s" gives set
// and show). Only the first word decides, so "foo set" fails on foo.
INSTANTIATE_TEST_SUITE_P(
    UnknownCommands, ToolTable,
    ::testing::Values(
        UnknownCommand({"foo"}, "unknown command \"foo\" for \"gavrel\""),
        UnknownCommand({"sett"},
                       "unknown command \"sett\" for \"gavrel\"\n\nDid you mean this?\n\tset\n"),
        UnknownCommand({"SHOW"},
                       "unknown command \"SHOW\" for \"gavrel\"\n\nDid you mean this?\n\tshow\n"),
        UnknownCommand(
            {"s"}, "unknown command \"s\" for \"gavrel\"\n\nDid you mean this?\n\tset\n\tshow\n"),
        UnknownCommand({"compl"},
                       "unknown command \"compl\" for \"gavrel\"\n\nDid you mean "
                       "this?\n\tcompletion\n"),
        // The help command is never suggested; quotes in the word are escaped.
        UnknownCommand({"hlp\"x"}, "unknown command \"hlp\\\"x\" for \"gavrel\""),
        UnknownCommand({"foo", "set"}, "unknown command \"foo\" for \"gavrel\"")));

// Each goes through Reject, so the usage printed is that of the command named on the line, or the
// root's when there is none. In a group such as -cix only the bad letter is named. An empty --id=
// and a non-octal 08 fail in ParseUint, and the quoted value appears twice in the message.
INSTANTIATE_TEST_SUITE_P(
    FlagErrors, ToolTable,
    ::testing::Values(
        Reject({"show", "--foo"}, "unknown flag: --foo", kShowHelp),
        Reject({"set", "--isp=1", "--bogus=2"}, "unknown flag: --bogus", kSetHelp),
        Reject({"--foo"}, "unknown flag: --foo", kRootHelp),
        Reject({"set", "-x"}, "unknown shorthand flag: 'x' in -x", kSetHelp),
        Reject({"show", "-cix"}, "unknown shorthand flag: 'x' in -x", kShowHelp),
        Reject({"set", "--isp"}, "flag needs an argument: --isp", kSetHelp),
        Reject({"set", "-p"}, "flag needs an argument: 'p' in -p", kSetHelp),
        Reject({"show", "-cd"}, "flag needs an argument: 'd' in -d", kShowHelp),
        Reject({"set", "-i", "abc"},
               "invalid argument \"abc\" for \"-i, --isp\" flag: strconv.ParseUint: parsing "
               "\"abc\": invalid syntax",
               kSetHelp),
        Reject({"set", "-i", "-5", "-p", "1"},
               "invalid argument \"-5\" for \"-i, --isp\" flag: strconv.ParseUint: parsing "
               "\"-5\": invalid syntax",
               kSetHelp),
        Reject({"set", "--province=4294967296"},
               "invalid argument \"4294967296\" for \"-p, --province\" flag: strconv.ParseUint: "
               "parsing \"4294967296\": value out of range",
               kSetHelp),
        Reject({"set", "-p0x100000000"},
               "invalid argument \"0x100000000\" for \"-p, --province\" flag: "
               "strconv.ParseUint: parsing \"0x100000000\": value out of range",
               kSetHelp),
        Reject({"show", "-d", "1.5"},
               "invalid argument \"1.5\" for \"-d, --id\" flag: strconv.ParseUint: parsing "
               "\"1.5\": invalid syntax",
               kShowHelp),
        Reject({"show", "--id="},
               "invalid argument \"\" for \"-d, --id\" flag: strconv.ParseUint: parsing \"\": "
               "invalid syntax",
               kShowHelp),
        Reject({"show", "-d", "08"},
               "invalid argument \"08\" for \"-d, --id\" flag: strconv.ParseUint: parsing "
               "\"08\": invalid syntax",
               kShowHelp),
        Reject({"show", "-c=maybe"},
               "invalid argument \"maybe\" for \"-c, --country\" flag: strconv.ParseBool: "
               "parsing \"maybe\": invalid syntax",
               kShowHelp),
        Reject({"show", "---x"}, "bad flag syntax: ---x", kShowHelp)));

// Table listings: the header, then every code in ascending order.
struct Listing {
  std::string header;
  std::size_t code_width;
  std::vector<std::string> lines;
};

// The first line is the header and every later line is a row. Because getline drops the final
// newline, no empty row is added.
Listing ParseListing(const std::string& out) {
  Listing l;
  std::istringstream in(out);
  std::getline(in, l.header);
  for (std::string line; std::getline(in, line);) l.lines.push_back(line);
  return l;
}

// Code points of UTF-8 text, counted by the bytes that start a sequence.
std::size_t Chars(const std::string& s) {
  std::size_t n = 0;
  // Continuation bytes have the top bits 10, so every other byte starts a character; "北京市" is 9
  // bytes but counts as 3.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Spells out the whole province table: codes 0 to 34, each code field 24 wide and each name padded
// to 32 characters.
TEST(ToolListing, ProvinceTableHasAll35RowsInCodeOrder) {
  const std::vector<std::string> names = {
      "unknow",   "北京市", "上海市", "天津市", "重庆市", "云南省", "台湾",   "吉林省", "四川省",
      "安徽省",   "山东省", "山西省", "广东省", "江苏省", "江西省", "河北省", "河南省", "浙江省",
      "海南省",   "湖北省", "湖南省", "甘肃省", "福建省", "贵州省", "辽宁省", "陕西省", "青海省",
      "黑龙江省", "西藏",   "广西",   "新疆",   "宁夏",   "内蒙古", "香港",   "澳门"};
  std::string expected = "province id              province name\n";
  for (std::size_t code = 0; code < names.size(); ++code) {
    const std::string c = std::to_string(code);
    // For code 10 this is "10" plus 22 blanks, then 山东省 (3 characters) plus 29 blanks.
    expected += c + Blanks(24 - c.size()) + names[code] + Blanks(32 - Chars(names[code])) + "\n";
  }
  InstallTree tree;
  const Outcome o = tree.Run({"show", "-p"});
  EXPECT_EQ(o.out, expected);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
}

// These tables are too long to spell out, so the test checks the row count, strictly ascending
// codes, the code field layout, the name width, the last code, and a first row for code 0.
TEST(ToolListing, CountryAndIspTablesListEveryCodeAscending) {
  struct Table {
    std::vector<std::string> args;
    std::string header;
    std::size_t code_width;
    std::size_t rows;
    uint32_t last;
  };
  // 283 rows for codes 0 to 292 means 10 codes have no country row. 2451 rows for codes 0 to 2496
  // means 46 codes have no ISP row.
  for (const Table& t :
       {Table{{"show", "-c", "-i"}, "country id              country name", 24, 283, 292},
        Table{{"show", "-i"}, "isp id              isp name", 20, 2451, 2496}}) {
    InstallTree tree;
    const Outcome o = tree.Run(t.args);
    ASSERT_EQ(o.status, 0);
    const Listing l = ParseListing(o.out);
    EXPECT_EQ(l.header, t.header);
    ASSERT_EQ(l.lines.size(), t.rows);
    long previous = -1;
    for (const std::string& line : l.lines) {
      // stol stops at the first blank of the fixed-width code field.
      const std::string code_field = line.substr(0, t.code_width);
      const long code = std::stol(code_field);
      EXPECT_GT(code, previous) << line;
      previous = code;
      // The field must be exactly the decimal code, left-aligned, so leading zeros or blanks
      // before the code fail.
      EXPECT_EQ(code_field,
                std::to_string(code) + Blanks(t.code_width - std::to_string(code).size()));
      const std::string name = line.substr(t.code_width);
      // Names are padded to 32 characters unless longer; none starts with a blank.
      EXPECT_GE(Chars(name), 32u) << line;
      EXPECT_NE(name.front(), ' ') << line;
    }
    EXPECT_EQ(previous, t.last);
    // Code 0 carries the same name that show gives for an unmatched name, at 2 characters plus 30
    // blanks.
    EXPECT_EQ(l.lines.front(), "0" + Blanks(t.code_width - 1) + "未知" + Blanks(30));
  }
}

// A console-logger line: local date and time, a blank, the message.
const std::regex kLoggedLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+\n)");

// Set fills in country 47, city 0 and base_station 0 on its own. It writes two-space-indented JSON
// with no final newline, and show -l must then print the same row.
TEST(ToolIdentity, SetWritesTheFileAndShowReadsItBack) {
  InstallTree tree;
  const std::string row1 =
      "电信(1)" + Blanks(15) + "中国(47)" + Blanks(12) + Blanks(14) + "北京市(1)\n";

  Outcome o = tree.Run({"set", "-i", "1", "-p", "1"});
  EXPECT_EQ(o.out, kSuccess + kIdentityHeader + row1);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(ReadFile(tree.IdentityFile()),
            "{\n  \"country\": 47,\n  \"prov\": 1,\n  \"city\": 0,\n  \"isp\": 1,\n"
            "  \"base_station\": 0\n}");

  o = tree.Run({"show", "-l"});
  EXPECT_EQ(o.out, kIdentityHeader + row1);
  EXPECT_EQ(o.status, 0);

  // Rejected codes leave the file as it was.
  const std::string before = ReadFile(tree.IdentityFile());
  // The same tree is used, so a write here would change the file compared below.
  EXPECT_EQ(tree.Run({"set", "-i", "151", "-p", "2"}).out, "151 is a invalid isp id!\n");
  EXPECT_EQ(tree.Run({"set", "-i", "2", "-p", "40"}).out, "40 is a invalid province id!\n");
  EXPECT_EQ(ReadFile(tree.IdentityFile()), before);

  // Every flag form and number base sets the same codes: ISP 2 联通, province 27 黑龙江省.
  const std::string row2 =
      "联通(2)" + Blanks(15) + "中国(47)" + Blanks(12) + Blanks(12) + "黑龙江省(27)\n";
  // Each line spells ISP 2 and province 27 differently: 0x1b, octal 033 and 0o33 are all 27, 2_7
  // is 27, and 0b10 and 0X2 are 2. Extra words are ignored.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"set", "--isp", "2", "--province", "27"},
        {"set", "--isp=2", "--province=0x1b"},
        {"set", "-i2", "-p033"},
        {"set", "-i=0b10", "-p", "0o33"},
        {"set", "-p", "2_7", "extra", "-i", "0X2", "words"}}) {
    // Removing the file first means a passing check shows that this run wrote it.
    std::filesystem::remove(tree.IdentityFile());
    o = tree.Run(args);
    EXPECT_EQ(o.out, kSuccess + kIdentityHeader + row2) << args[1];
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(tree.Run({"show", "--local"}).out, kIdentityHeader + row2);
  }
}

// A file without city or base_station still loads. Codes the tables don't name show the
// placeholder name with the code in parentheses, and the province placeholder differs from the
// other two.
TEST(ToolIdentity, CodesOutsideTheTablesShowAsUnknownNames) {
  InstallTree tree;
  std::ofstream(tree.IdentityFile()) << R"({"country": 285, "prov": 35, "isp": 151})";
  const Outcome o = tree.Run({"show", "-l"});
  EXPECT_EQ(o.out, kIdentityHeader + "未知(151)" + Blanks(13) + "未知(285)" + Blanks(11) +
                       Blanks(10) + "unknow(35)\n");
  EXPECT_EQ(o.err, "");
}

// Each bad identity ends the same way: the not-found line on standard output, one logged line on
// standard error and status 0. A zero province and a negative ISP both count as invalid.
TEST(ToolIdentity, MissingOrInvalidIdentityIsReportedOnBothStreams) {
  struct Setup {
    const char* what;
    const char* content;  // nullptr: no file
  };
  for (const Setup& s : {Setup{"missing", nullptr}, Setup{"empty", ""},
                         Setup{"zero province", R"({"country": 47, "prov": 0, "isp": 1})"},
                         Setup{"negative isp", R"({"country": 47, "prov": 1, "isp": -1})"}}) {
    InstallTree tree;
    if (s.content != nullptr) std::ofstream(tree.IdentityFile()) << s.content;
    const Outcome o = tree.Run({"show", "-l"});
    EXPECT_EQ(o.out, kNotFound) << s.what;
    EXPECT_TRUE(std::regex_match(o.err, kLoggedLine)) << s.what << ": " << o.err;
    EXPECT_EQ(o.status, 0) << s.what;
  }
  // The zero-province case logs this specific reason.
  InstallTree tree;
  std::ofstream(tree.IdentityFile()) << R"({"country": 47, "prov": 0, "isp": 1})";
  EXPECT_TRUE(std::regex_match(
      tree.Run({"show", "-l"}).err,
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} invalid local isp info!\n)")));
}

// With conf removed the write fails and the directory is not recreated. Set still prints its
// success line, then reads nothing back, so the not-found line follows, and one logged line goes
// to standard error.
TEST(ToolIdentity, FailedWriteShowsSuccessLineThenNotFound) {
  InstallTree tree;
  std::filesystem::remove_all(tree.Conf());
  const Outcome o = tree.Run({"set", "-i", "1", "-p", "1"});
  EXPECT_EQ(o.out, kSuccess + kNotFound);
  EXPECT_TRUE(std::regex_match(o.err, kLoggedLine)) << o.err;
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(std::filesystem::exists(tree.IdentityFile()));
}

// Scripts with descriptions call __complete, and --no-descriptions switches them to
// __completeNoDesc. An extra word is an unknown-command error with status 1; only the first line
// of standard error is compared, since the usage follows it.
TEST(ToolCompletion, CompletionCommandsPrintScriptsAndRejectExtraWords) {
  InstallTree tree;
  for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    Outcome with = tree.Run({"completion", shell});
    Outcome without = tree.Run({"completion", shell, "--no-descriptions"});
    EXPECT_EQ(with.status, 0) << shell;
    EXPECT_EQ(without.status, 0) << shell;
    EXPECT_NE(with.out.find("__complete"), std::string::npos) << shell;
    EXPECT_EQ(with.out.find("__completeNoDesc"), std::string::npos) << shell;
    EXPECT_NE(without.out.find("__completeNoDesc"), std::string::npos) << shell;

    const Outcome extra = tree.Run({"completion", shell, "extra"});
    const std::string message = "unknown command \"extra\" for \"gavrel completion " + shell + "\"";
    EXPECT_EQ(extra.out, message + "\n") << shell;
    EXPECT_EQ(extra.err.substr(0, extra.err.find('\n') + 1), "Error: " + message + "\n");
    EXPECT_EQ(extra.status, 1);
  }
  // The group command alone prints its help, which lists the four shells.
  const Outcome group = tree.Run({"completion"});
  // The shell subcommands are listed alphabetically, and standard output must contain that block
  // as one piece.
  EXPECT_EQ(group.status, 0);
  EXPECT_NE(group.out.find("Available Commands:\n"
                           "  bash        Generate the autocompletion script for bash\n"
                           "  fish        Generate the autocompletion script for fish\n"
                           "  powershell  Generate the autocompletion script for powershell\n"
                           "  zsh         Generate the autocompletion script for zsh\n"),
            std::string::npos)
      << group.out;
  EXPECT_NE(group.out.find("Use \"gavrel completion [command] --help\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::gavrel::testing
