/*
 * Checks ParseFlags on a table of argument lists, each giving the expected outcome (run, help or
 * error), whether the version flag is set, and the error text. Also pins the exact usage text and
 * version banner.
 */
#include "corvane/daemon/flags.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Outcome = FlagParseResult::Outcome;

TEST(Flags, ParsesLikeASingleDashFlagParser) {
  struct Case {
    std::vector<std::string_view> args;
    Outcome outcome;
    bool version;
    std::string error;
  };
  // One or two dashes are accepted, three are refused. -v takes an optional =value, where false
  // and T parse but yes does not. Parsing stops at the first non-flag word, at "--" and at a lone
  // "-". -version is not taken as -v.
  const Case cases[] = {
      {{}, Outcome::Run, false, ""},
      {{"-v"}, Outcome::Run, true, ""},
      {{"--v"}, Outcome::Run, true, ""},
      {{"-v", "extra", "-x"}, Outcome::Run, true, ""},  // words after the flags are ignored
      {{"-v=false"}, Outcome::Run, false, ""},
      {{"-v=T"}, Outcome::Run, true, ""},
      {{"extra", "-v"}, Outcome::Run, false, ""},  // the first non-flag word ends the flags
      {{"--", "-v"}, Outcome::Run, false, ""},
      {{"-"}, Outcome::Run, false, ""},
      {{"-h"}, Outcome::Help, false, ""},
      {{"-help"}, Outcome::Help, false, ""},
      {{"--help"}, Outcome::Help, false, ""},
      {{"-x"}, Outcome::Error, false, "flag provided but not defined: -x"},
      {{"-version"}, Outcome::Error, false, "flag provided but not defined: -version"},
      {{"-v=yes"}, Outcome::Error, false, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---v"}, Outcome::Error, false, "bad flag syntax: ---v"},
      {{"-=v"}, Outcome::Error, false, "bad flag syntax: -=v"},
  };
  for (const auto& c : cases) {
    const auto r = ParseFlags(c.args);
    std::string line;
    // The arguments joined by spaces label any failing case.
    for (auto a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(r.outcome, c.outcome) << line;
    EXPECT_EQ(r.flags.version, c.version) << line;
    EXPECT_EQ(r.error, c.error) << line;
  }
}

TEST(Flags, UsageAndBannerTexts) {
  // The usage line names the path exactly as it is passed in.
  EXPECT_EQ(UsageText("/opt/x/bin/corvane"),
            "Usage of /opt/x/bin/corvane:\n  -v\tshow version and exit\n");
  EXPECT_EQ(
      VersionBanner(),
      "======== corvane_monitor ========\nVersion:\t0.0.0.1\nBuildDate:\t2022-10-17_00:00:00\n");
}

}  // namespace
}  // namespace corvane
