// What the probes could not count in a period because a counter map was full.
//
//   auto drops = ReadFlowDrops(fd);   // fd of the probes' "flow_drops" map
//   LogFlowDrops(*drops);             // one info line, only when something was lost
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/expected.h"

namespace corvane {

// The flows a full map turned away and the bytes of theirs it did not count.
struct FlowDrops {
  uint64_t flows = 0;
  uint64_t bytes = 0;
  bool operator==(const FlowDrops&) const = default;
};

// One entry per counter map, in the order of kCounterMapNames.
using FlowDropTable = std::array<FlowDrops, 4>;

// Sums the per-CPU slots of the probes' drop counters: a per-CPU array with
// one {flows, bytes} pair of 64-bit counters per counter map, in map order.
Expected<FlowDropTable> ReadFlowDrops(int mapFd);

// "flows dropped, map full: tcp_send_bytes <flows> flows <bytes> bytes, ..." over
// all four maps; empty when nothing was dropped.
std::string FlowDropsText(const FlowDropTable& drops);

// Logs FlowDropsText at info level when it is not empty.
void LogFlowDrops(const FlowDropTable& drops);

}  // namespace corvane
