// Texts the logger produces without touching a file: level names, durations,
// time texts, console lines, caller elements and the operand-joining rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>

#include "base/expected.h"
#include "logger/console_logger.h"
#include "logger/file_logger.h"
#include "logger/logger.h"
#include "logger/time_text.h"

namespace corvane::logger {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// sys_days counts days in UTC, so the result does not depend on the process zone.
system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             nanoseconds frac = 0ns) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

// Only the exact lowercase or first-capital spelling maps to a level, and for DPanic those are
// "dpainc" and "Dpainc". Any other text, including all caps, padded names and "dpanic", gives
// Info.
TEST(GetLevel, ExactNamesOnlyOtherwiseInfo) {
  const struct {
    const char* name;
    Level want;
  } cases[] = {
      {"debug", Level::Debug},   {"Debug", Level::Debug}, {"info", Level::Info},
      {"Info", Level::Info},     {"warn", Level::Warn},   {"Warn", Level::Warn},
      {"error", Level::Error},   {"Error", Level::Error}, {"dpainc", Level::DPanic},
      {"Dpainc", Level::DPanic}, {"panic", Level::Panic}, {"Panic", Level::Panic},
      {"fatal", Level::Fatal},   {"Fatal", Level::Fatal}, {"WARN", Level::Info},
      {"warning", Level::Info},  {"", Level::Info},       {"dpanic", Level::Info},
      {"DEBUG", Level::Info},    {"error ", Level::Info}, {" debug", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getLevel(c.name), c.want) << '"' << c.name << '"';
  }
}

// Below 1µs the unit is ns, below 1ms µs (written as U+00B5), below 1s ms. From 1s up the text is
// h/m/s, keeping zero parts ("1h0m0s"). Fractions lose trailing zeros and zero itself is "0s". The
// int64 minimum, whose magnitude has no positive int64, must still print in full.
TEST(DurationText, GoStyleUnitsAndFractions) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {350ns, "350ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2000123us, "2.000123s"},
      {2s + 1ns, "2.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3661s + 500ms, "1h1m1.5s"},
      {100h, "100h0m0s"},
      {-1500ms, "-1.5s"},
      {-350ns, "-350ns"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.d), c.want) << c.d.count() << "ns";
  }
}

// The fixed zone is UTC+8 and milliseconds are truncated: .123999999 gives .123. 16:00 UTC on Dec
// 31 rolls into the next year, and Feb 28 reaches the leap day. Half a millisecond before the
// epoch, 23:59:59.9995, gives 07:59:59.999, truncating toward the earlier time.
TEST(TimeText, FixedCstZoneIsEightHoursEastWithTruncatedMilliseconds) {
  const struct {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {Utc(2024, 9, 29, 2, 33, 22, 123999999ns), "2024-09-29 10:33:22.123"},
      {Utc(2024, 12, 31, 16, 0, 0), "2025-01-01 00:00:00.000"},
      {Utc(2024, 2, 28, 23, 59, 59, 999999999ns), "2024-02-29 07:59:59.999"},
      {Utc(2024, 7, 1, 0, 0, 0, 1ms), "2024-07-01 08:00:00.001"},  // no daylight saving
      {Utc(1969, 12, 31, 23, 59, 59, 999500us), "1970-01-01 07:59:59.999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeEncoderFixedCstZone(c.t), c.want);
  }
}

// Sets the process's local zone for the life of the object.
class ScopedZone {
 public:
  // The optional tells an unset TZ from an empty one, so the destructor restores the exact prior
  // state; tzset makes the C library read the new value.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeText, LocalZoneFollowsTheProcessZone) {
  ScopedZone zone("XYZ+3");  // three hours west of UTC, in POSIX notation
  const auto t = Utc(2024, 9, 29, 2, 33, 22, 987654321ns);
  // 02:33:22 UTC minus three hours is 23:33:22 on the day before, and .987654321 truncates to
  // .987.
  EXPECT_EQ(TimeEncoder(t), "2024-09-28 23:33:22.987");
  // The console line shows the same local time, without milliseconds.
  EXPECT_EQ(console::FormatLine(LocalCivilTime(t), "m", nullptr), "2024/09/28 23:33:22 m\n");
}

// A console line is local time to the second (the 123 ms are dropped), a blank, an optional
// "file:line: " with the file's base name, then the message. One newline is added only when the
// message lacks a final one; inner newlines stay.
TEST(ConsoleLine, PrefixPositionAndLineEnd) {
  const CivilTime at{2024, 9, 29, 10, 33, 22, 123};
  const auto here = std::source_location::current();
  // Built from the same source_location passed as the position, so the expected line number
  // matches.
  const std::string pos = "format_test.cpp:" + std::to_string(here.line()) + ": ";
  const struct {
    const char* message;
    const std::source_location* position;
    std::string want;
  } cases[] = {
      {"started", nullptr, "2024/09/29 10:33:22 started\n"},
      {"ends with a line feed\n", nullptr, "2024/09/29 10:33:22 ends with a line feed\n"},
      {"", nullptr, "2024/09/29 10:33:22 \n"},
      {"two\nlines", nullptr, "2024/09/29 10:33:22 two\nlines\n"},
      {"started", &here, "2024/09/29 10:33:22 " + pos + "started\n"},
      {"done\n", &here, "2024/09/29 10:33:22 " + pos + "done\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console::FormatLine(at, c.message, c.position), c.want);
  }
}

TEST(Caller, LastDirectoryFileAndLine) {
  const auto here = std::source_location::current();
  // Unlike the console position, the caller keeps the last directory as well as the file name.
  EXPECT_EQ(ShortCaller(here), "logger/format_test.cpp:" + std::to_string(here.line()));
}

// Elements are time, level name, caller when enabled, and message, joined by tabs and ended by a
// newline. Without a caller there is no empty element, and an empty message still leaves its tab.
TEST(FileLine, TabSeparatedElementsWithAndWithoutCaller) {
  const auto t = Utc(2024, 9, 29, 2, 33, 22, 123456789ns);
  const auto here = std::source_location::current();
  const std::string caller = "logger/format_test.cpp:" + std::to_string(here.line());
  const FileLogger withCaller(nullptr, /*addCaller=*/true, /*fixedCst=*/true);
  const FileLogger noCaller(nullptr, /*addCaller=*/false, /*fixedCst=*/true);

  EXPECT_EQ(withCaller.FormatLine(t, Level::Info, "start to collect", here),
            "2024-09-29 10:33:22.123\tinfo\t" + caller + "\tstart to collect\n");
  EXPECT_EQ(withCaller.FormatLine(t, Level::Error, "a\nb", here),
            "2024-09-29 10:33:22.123\terror\t" + caller + "\ta\nb\n");
  EXPECT_EQ(noCaller.FormatLine(t, Level::Debug, "", here), "2024-09-29 10:33:22.123\tdebug\t\n");
  // The message is not quoted or escaped.
  EXPECT_EQ(noCaller.FormatLine(t, Level::Info, "\"q\"\t\\", here),
            "2024-09-29 10:33:22.123\tinfo\t\"q\"\t\\\n");
}

TEST(FileLine, LocalTimeWhenNotFixed) {
  // The same entry one hour east: 02:33:22.005 UTC becomes 03:33:22.005.
  ScopedZone zone("XYZ-1");  // one hour east of UTC
  const FileLogger local(nullptr, false, /*fixedCst=*/false);
  EXPECT_EQ(local.FormatLine(Utc(2024, 9, 29, 2, 33, 22, 5ms), Level::Info, "m",
                             std::source_location::current()),
            "2024-09-29 03:33:22.005\tinfo\tm\n");
}

// The first argument chooses console rules; the file rules put a blank between every pair of
// operands.
TEST(PrintStyle, JoiningRulesOfFileAndConsole) {
  using detail::JoinOperands;
  const std::string path = "/opt/corvane/conf/local_isp.json";
  // Both nullptr and a null int pointer print as "<nil>" below, and the uint64 maximum prints
  // unsigned.
  const int* none = nullptr;
  // File logger: one blank between every two operands.
  EXPECT_EQ(JoinOperands(false, "local isp path", path), "local isp path " + path);
  EXPECT_EQ(JoinOperands(false, 1, 2, "x", 3.5), "1 2 x 3.5");
  EXPECT_EQ(JoinOperands(false, "a", "b"), "a b");
  // Console: a blank only between two operands that are both non-texts.
  EXPECT_EQ(JoinOperands(true, "local isp path", path), "local isp path" + path);
  // 1 and 2 are both non-texts and get a blank, while "x" is a text, so nothing surrounds it: "1
  // 2x3.5".
  EXPECT_EQ(JoinOperands(true, 1, 2, "x", 3.5), "1 2x3.5");
  EXPECT_EQ(JoinOperands(true, "n=", 5, "s"), "n=5s");
  EXPECT_EQ(JoinOperands(true, "a", "b"), "ab");
  // Default text forms.
  EXPECT_EQ(JoinOperands(false, nullptr, none, -7, uint64_t{18446744073709551615ULL}),
            "<nil> <nil> -7 18446744073709551615");
  EXPECT_EQ(JoinOperands(true, "err:", corvane::Error("no such file")), "err:no such file");
  EXPECT_EQ(JoinOperands(false, std::make_error_code(std::errc::permission_denied)),
            std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(JoinOperands(false), "");
}

}  // namespace
}  // namespace corvane::logger
