// The wall clock in whole Unix seconds, as reports, telemetry and the
// location databases' load time carry it.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane {

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace corvane
