// The process-wide logger end to end. LogInit sets the logger up once per
// process, so every case runs in a child process of its own.
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "logger/time_text.h"
#include "test_support.h"

namespace {

using corvane::logger::testing::ChildResult;
using corvane::logger::testing::ReadFile;
using corvane::logger::testing::RunInChild;
using corvane::logger::testing::SharedInts;
using corvane::logger::testing::SplitLines;
using corvane::logger::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace lg = corvane::logger;

// The daemon's settings apart from those a test varies: 10 MB files, no
// pruning, time stamps in the fixed zone.
lg::LogOptions Options(bool addCaller, std::string level, std::string path) {
  // Only addCaller, level and path vary; 10 MB files and fixed-zone stamps stay as the daemon uses
  // them.
  return {.addCaller = addCaller,
          .level = std::move(level),
          .path = std::move(path),
          .maxSizeMB = 10,
          .fixedCst = true};
}

// LogInit writes two start lines, an empty message and then this rule of 70 dashes.
const std::string kRule(70, '-');

// The message element of every line of a file logger that has callers.
std::vector<std::string> Messages(const std::string& text) {
  // Takes the text after the last tab; a line with no tab, such as the continuation of a
  // multi-line message, is kept whole.
  std::vector<std::string> out;
  for (const auto& line : SplitLines(text)) {
    const auto lastTab = line.rfind('\t');
    out.push_back(lastTab == std::string::npos ? line : line.substr(lastTab + 1));
  }
  return out;
}

// The start lines are info level, so they appear only at debug or info. Unknown spellings fall
// back to info, and "dpainc" sits above error, so nothing is written.
TEST(LogInit, LevelFilterAndStartLines) {
  const struct {
    const char* level;
    std::vector<std::string> want;
  } cases[] = {
      {"debug", {"", kRule, "d", "i", "e"}},
      {"Info", {"", kRule, "i", "e"}},
      {"WARN", {"", kRule, "i", "e"}},
      {"warning", {"", kRule, "i", "e"}},
      {"warn", {"e"}},
      {"error", {"e"}},
      {"dpainc", {}},  // not even the start lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    const std::string path = dir / "corvane.log";
    // LogInit runs once per process, so each case gets its own child; exit 0 and empty stderr show
    // that nothing failed to write.
    const ChildResult r = RunInChild([&] {
      lg::LogInit(Options(true, c.level, path));
      lg::Debug("d");
      lg::Info("i");
      lg::Error("e");
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(Messages(ReadFile(path)), ElementsAreArray(c.want));
  }
}

TEST(LogInit, CreatesTheLogFileReadableButNotWritableByOthers) {
  TempDir dir;
  const std::string path = dir / "corvane.log";
  const ChildResult r = RunInChild([&] {
    ::umask(0);  // the mode must not depend on the file-creation mask
    // "dpainc" filters even the start lines, so the file is created but must stay empty.
    lg::LogInit(Options(true, "dpainc", path));
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Because the child cleared the umask, 0644 can only come from the mode the logger asks for.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(FileLogger, LineLayoutCallerAndTime) {
  TempDir dir;
  const std::string path = dir / "corvane.log";
  // The child writes these line numbers and the parent reads them after RunInChild returns, so
  // they must outlive the child process.
  SharedInts at(3);  // line numbers of the child's calls
  int& initLine = at[0];
  int& infoLine = at[1];
  int& errorfLine = at[2];
  const auto before = std::chrono::system_clock::now();
  const ChildResult r = RunInChild([&] {
    // clang-format off
    initLine = __LINE__; lg::LogInit(Options(true, "debug", path));
    // Each __LINE__ is taken on the same line as its call, so it equals the caller line the logger
    // records.
    infoLine = __LINE__; lg::Info("local isp path", "/x", 42);
    errorfLine = __LINE__; lg::Errorf("read {} flows in {}", 7, "eth0");
    // clang-format on
    lg::Debugf("100%% {{literal}}");
    lg::Info("first\nsecond");
    return 0;
  });
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.exitCode, 0);
  const auto lines = SplitLines(ReadFile(path));
  // Two start lines, the Info, the Errorf, the Debugf, and the two-line Info giving two lines.
  ASSERT_EQ(lines.size(), 7u);

  const std::string me = "logger/logger_test.cpp:";
  const std::string time =
      R"([0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9])";
  // The empty start message leaves the line ending in the tab before it.
  EXPECT_THAT(lines[0], MatchesRegex(time + "\tinfo\t" + me + std::to_string(initLine) + "\t"));
  EXPECT_THAT(lines[1],
              MatchesRegex(time + "\tinfo\t" + me + std::to_string(initLine) + "\t" + kRule));
  EXPECT_THAT(lines[2], MatchesRegex(time + "\tinfo\t" + me + std::to_string(infoLine) +
                                     "\tlocal isp path /x 42"));
  EXPECT_THAT(lines[3], MatchesRegex(time + "\terror\t" + me + std::to_string(errorfLine) +
                                     "\tread 7 flows in eth0"));
  // Without operands the format text is written as it is.
  EXPECT_THAT(lines[4],
              MatchesRegex(time + "\tdebug\t" + me + "[0-9]+\t100%% \\{\\{literal\\}\\}"));
  EXPECT_THAT(lines[5], MatchesRegex(time + "\tinfo\t" + me + "[0-9]+\tfirst"));
  // A message's second line is written bare, with no time, level or caller.
  EXPECT_EQ(lines[6], "second");

  // The time is the entry's, in the fixed zone eight hours east of UTC.
  const std::string stamp = lines[0].substr(0, 23);
  EXPECT_GE(stamp, lg::TimeEncoderFixedCstZone(before));
  EXPECT_LE(stamp, lg::TimeEncoderFixedCstZone(after));
}

TEST(FileLogger, NoCallerElementWhenNotAsked) {
  TempDir dir;
  const std::string path = dir / "corvane.log";
  const ChildResult r = RunInChild([&] {
    lg::LogInit(Options(false, "error", path));
    lg::Error("e", 1);
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_THAT(
      SplitLines(ReadFile(path)),
      ElementsAre(MatchesRegex(
          R"([0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]	error	e 1)")));
}

// Counts how often it is turned into text.
struct Costly {
  // Points at a counter owned by the code that logs.
  int* formatted;
};

}  // namespace

// The specialization sits outside the anonymous namespace, because an explicit specialization must
// be declared in a namespace that encloses fmt.
template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const Costly& c, Ctx& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace {

// At level error, Info and Debugf must not format their operands. Exit code 10+n reports n formats
// by filtered calls; 20+n reports a count other than two after the two error calls.
TEST(FileLogger, FilteredLinesFormatNothing) {
  TempDir dir;
  const std::string path = dir / "corvane.log";
  const ChildResult r = RunInChild([&] {
    int formatted = 0;
    lg::LogInit(Options(true, "error", path));
    lg::Info(Costly{&formatted});
    lg::Debugf("{}", Costly{&formatted});
    if (formatted != 0) return 10 + formatted;
    lg::Errorf("{}", Costly{&formatted});
    lg::Error(Costly{&formatted});
    return formatted == 2 ? 0 : 20 + formatted;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(Messages(ReadFile(path)), ElementsAre("costly", "costly"));
}

TEST(FileLogger, WriteErrorIsReportedOnStandardError) {
  TempDir dir;
  // A regular file used as a path component makes the log directory impossible to create.
  const std::string blocker = dir / "file";
  corvane::logger::testing::WriteFile(blocker, "");
  const ChildResult r = RunInChild([&] {
    lg::LogInit(Options(true, "error", blocker + "/log/corvane.log"));
    lg::Error("lost");
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0);
  // The failure goes to stderr with a fixed-zone stamp, "write error:" and the path, and the child
  // still exits 0.
  EXPECT_THAT(
      SplitLines(r.err),
      ElementsAre(MatchesRegex(
          R"([0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9] write error: )"
          ".*" +
          blocker + ".*")));
}

const std::string kConsoleTime =
    R"([0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] )";

// Before LogInit every level reaches stderr under console joining: texts get no blank ("count", 1,
// 2 gives "count1 2"). Errorf without operands still turns "{{" into "{", and a final newline is
// not doubled.
TEST(ConsoleLogger, BeforeLogInitLinesGoToStandardErrorUnfiltered) {
  const ChildResult r = RunInChild([] {
    lg::Debug("local isp path", "/opt/x.json");
    lg::Error("count", 1, 2);
    lg::Errorf("kept {{braces}}");
    lg::Infof("ends with a line feed\n");
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(SplitLines(r.err),
              ElementsAre(MatchesRegex(kConsoleTime + "local isp path/opt/x.json"),
                          MatchesRegex(kConsoleTime + "count1 2"),
                          MatchesRegex(kConsoleTime + "kept \\{braces\\}"),
                          MatchesRegex(kConsoleTime + "ends with a line feed")));
}

// The path "-" sends every line to stdout, debug lines included despite level error, each prefixed
// with the logger.cpp position that forwarded it.
TEST(ConsoleLogger, DashModeWritesEverythingToStandardOutputWithPosition) {
  SharedInts at(1);
  int& fatalLine = at[0];
  // Fatalf ends the child with exit code 1, so the lambda never reaches a return.
  const ChildResult r = RunInChild([&]() -> int {
    lg::LogInit(Options(true, "error", "-"));
    lg::Debug("debug one");
    lg::Debug("debug two");
    lg::Error("error");
    // clang-format off
    fatalLine = __LINE__; lg::console::Fatalf("cannot go on: {}\n", "reason");
    // clang-format on
  });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  const auto lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const std::string forwarded = kConsoleTime + "logger\\.cpp:[0-9]+: ";
  EXPECT_THAT(lines[0], MatchesRegex(forwarded + "debug one"));
  EXPECT_THAT(lines[1], MatchesRegex(forwarded + "debug two"));
  EXPECT_THAT(lines[2], MatchesRegex(forwarded + "error"));
  // One forwarding statement per level function, whoever called it: both debug
  // lines carry the same position.
  auto position = [](const std::string& line) {
    // Cuts out "logger.cpp:N"; an empty result means the line had no such position.
    const auto at = line.find("logger.cpp:");
    return at == std::string::npos ? std::string() : line.substr(at, line.find(": ", at) - at);
  };
  EXPECT_EQ(position(lines[0]), position(lines[1]));
  EXPECT_THAT(lines[3], MatchesRegex(kConsoleTime + "logger_test\\.cpp:" +
                                     std::to_string(fatalLine) + ": cannot go on: reason"));
  // The newline in Fatalf's format ends the output once, with no blank line.
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find("\n\n"), std::string::npos);
}

TEST(ConsoleLogger, FatalWithoutDashModeHasNoPosition) {
  const ChildResult r =
      RunInChild([]() -> int { lg::console::Fatalf("open config file failed, err:{}", 2); });
  // Without dash mode Fatalf writes to stderr with no position, adds the newline its format lacks,
  // and exits with 1.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, MatchesRegex(kConsoleTime + "open config file failed, err:2\n"));
}

}  // namespace
