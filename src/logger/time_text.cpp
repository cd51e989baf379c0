/*
 * Turns a system_clock instant into broken-down wall-clock fields and formats them as the log-line
 * text. The fields come from one of two zones. A fixed offset is worked out with the chrono
 * calendar types. The process's local zone comes from localtime_r. Both paths take the millisecond
 * from the unshifted instant, since every offset here is whole seconds or hours.
 */
#include "logger/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace corvane::logger {
namespace {

using std::chrono::system_clock;

std::string LineTimeText(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.millisecond);
}

// Milliseconds within the second, rounded towards the past also before 1970.
int MillisecondOf(system_clock::time_point t) {
  // Flooring rather than truncating keeps the result in 0..999 before 1970: one millisecond before
  // the epoch gives ms = -1 and s = -1000 ms, so 999.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch());
  const auto s = std::chrono::floor<std::chrono::seconds>(ms);
  return static_cast<int>((ms - s).count());
}

}  // namespace

CivilTime CivilTimeAt(system_clock::time_point t, std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto shifted = floor<milliseconds>(t) + offset;
  // Flooring to days and keeping the remainder keeps the hours non-negative; for example t = 0
  // with offset 8 h gives 1970-01-01 08:00:00.
  const auto day = floor<days>(shifted);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(shifted - day)};
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())),
                   static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count()),
                   MillisecondOf(t)};
}

CivilTime LocalCivilTime(system_clock::time_point t) {
  // Floors to whole seconds so an instant before 1970 falls in the earlier second, the same second
  // MillisecondOf measures from.
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,      tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     MillisecondOf(t)};
}

std::string TimeEncoder(system_clock::time_point t) {
  return LineTimeText(LocalCivilTime(t));
}

std::string TimeEncoderFixedCstZone(system_clock::time_point t) {
  return LineTimeText(CivilTimeAt(t, std::chrono::hours(8)));
}

}  // namespace corvane::logger
