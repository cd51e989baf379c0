// A byte count as the daemon's log lines and the test collector's tables show it.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::global {

// n with two decimals and a binary unit: "0.00 Bytes", "1.50 KB", "16.00 EB".
std::string GetReadableSize(uint64_t n);

}  // namespace corvane::global
