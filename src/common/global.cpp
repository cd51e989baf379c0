/*
 * Formats a byte count by trying binary units from the largest down and dividing by the first one
 * that fits, so values below 1024 print as plain bytes.
 */
#include "common/global.h"

#include <fmt/format.h>

namespace corvane::global {

std::string GetReadableSize(uint64_t n) {
  struct Unit {
    int shift;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{60, "EB"}, {50, "PB"}, {40, "TB"},
                                    {30, "GB"}, {20, "MB"}, {10, "KB"}};
  for (const auto& u : kUnits) {
    const uint64_t size = uint64_t{1} << u.shift;
    if (n >= size) {
      // Example: n = 1536 is below the EB to MB thresholds, meets KB (1024), and gives 1536 / 1024
      // = "1.50 KB".
      return fmt::format("{:.2f} {}", static_cast<double>(n) * (1.0 / static_cast<double>(size)),
                         u.name);
    }
  }
  return fmt::format("{:.2f} Bytes", static_cast<double>(n));
}

}  // namespace corvane::global
