// What the probes could not count in a period because a counter map was full.
//
//   auto drops = ReadFlowDrops(fd);   // fd of the probes' "flow_drops" map
//   LogFlowDrops(*drops);             // one info line, only when something was lost
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/expected.h"
#include "tupleflow_contract.h"

// Drop records compare by their counts. Beside the type, where lookup finds it.
inline bool operator==(const flow_drop& a, const flow_drop& b) {
  return a.flows == b.flows && a.bytes == b.bytes;
}

namespace corvane {

// The flows a full map turned away and the bytes of theirs it did not count,
// as the programs record them.
using FlowDrops = flow_drop;

// One entry per counter map, in the contract's order (enum counter_map).
using FlowDropTable = std::array<FlowDrops, COUNTER_MAPS>;

// Sums the per-CPU slots of the probes' drop counters: a per-CPU array with
// one {flows, bytes} pair of 64-bit counters per counter map, in map order.
Expected<FlowDropTable> ReadFlowDrops(int mapFd);

// "flows dropped, map full: tcp_send_bytes <flows> flows <bytes> bytes, ..." over
// all four maps; empty when nothing was dropped.
std::string FlowDropsText(const FlowDropTable& drops);

// Logs FlowDropsText at info level when it is not empty.
void LogFlowDrops(const FlowDropTable& drops);

}  // namespace corvane
