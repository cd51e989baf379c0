/*
 * Reads the probes' per-CPU drop counters and sums them into one {flows, bytes} pair per counter
 * map. ReadFlowDrops builds that table, FlowDropsText turns it into one line, and LogFlowDrops
 * logs the line only when something was dropped.
 */
#include "corvane/collect/flow_drops.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/errno_text.h"
#include "corvane/collect/snapshot.h"
#include "logger/logger.h"

namespace corvane {

Expected<FlowDropTable> ReadFlowDrops(int mapFd) {
  const int cpus = libbpf_num_possible_cpus();
  // libbpf_num_possible_cpus reports failure as a negative errno, so its negation is the error
  // code.
  if (cpus <= 0) return MakeErrorf("counting possible CPUs: {}", ErrnoText(-cpus));
  std::vector<FlowDrops> perCpu(static_cast<size_t>(cpus));
  FlowDropTable table{};
  for (uint32_t slot = 0; slot < table.size(); ++slot) {
    // A per-CPU array lookup writes one value per possible CPU, so the buffer must hold `cpus`
    // records.
    if (bpf_map_lookup_elem(mapFd, &slot, perCpu.data()) != 0) {
      return MakeErrorf("reading flow drops of {}: {}", kCounterMapNames[slot], ErrnoText(errno));
    }
    for (const FlowDrops& cpu : perCpu) {
      table[slot].flows += cpu.flows;
      table[slot].bytes += cpu.bytes;
    }
  }
  return table;
}

std::string FlowDropsText(const FlowDropTable& drops) {
  // An all-zero table gives an empty string, which LogFlowDrops takes as nothing to log.
  if (std::all_of(drops.begin(), drops.end(),
                  [](const FlowDrops& d) { return d == FlowDrops{}; })) {
    return {};
  }
  std::string text = "flows dropped, map full:";
  for (size_t i = 0; i < drops.size(); ++i) {
    // Every entry but the first is preceded by a comma, so the maps read as one list.
    text += fmt::format("{} {} {} flows {} bytes", i == 0 ? "" : ",", kCounterMapNames[i],
                        drops[i].flows, drops[i].bytes);
  }
  return text;
}

void LogFlowDrops(const FlowDropTable& drops) {
  if (std::string text = FlowDropsText(drops); !text.empty()) logger::Infof("{}", text);
}

}  // namespace corvane
