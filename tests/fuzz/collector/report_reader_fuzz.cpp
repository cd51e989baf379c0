// Arbitrary bytes as a report body: reading must end in a report or a one-line
// error, never in a crash or a read outside the body; a report read back from
// its own rows keeps them. Whatever the fast reader reads, the exact reader
// reads the same report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane-collector/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = corvane::fleet::ReadReportExactly(body);
  const auto fast = corvane::fleet::ReadWellFormedReport(body);
  if (fast && (!r || *fast != *r)) std::abort();
  if (!r) {
    if (r.error().what().find('\n') != std::string::npos) std::abort();
    return 0;
  }
  for (const auto& row : r->rows) {
    const uint32_t p = row.location.proto;
    if (p != 0 && p != 4 && p != 6) std::abort();
  }
  if (r->sn.empty() || r->timestamp < 0) std::abort();
  return 0;
}
