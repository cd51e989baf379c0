// Time texts of log lines and backup names. All take the entry's time so that a
// line can be formatted after the fact and tests can pick the instant.
#pragma once

#include <chrono>
#include <string>

namespace corvane::logger {

// A broken-down wall-clock time, milliseconds truncated.
struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The time in a fixed zone `offset` east of UTC.
CivilTime CivilTimeAt(std::chrono::system_clock::time_point t, std::chrono::seconds offset);

// The time in the process's local zone.
CivilTime LocalCivilTime(std::chrono::system_clock::time_point t);

// "2024-09-29 10:33:22.123" in the local zone.
std::string TimeEncoder(std::chrono::system_clock::time_point t);

// The same text in the fixed zone "CST", eight hours east of UTC, without
// daylight saving (the zone's name does not appear in the text).
std::string TimeEncoderFixedCstZone(std::chrono::system_clock::time_point t);

}  // namespace corvane::logger
