// What a probe test reads back from one set of the counter maps: each key's
// value on every CPU. The host's tracepoint tests and the guests' probe tests
// read and sum the maps the same way.
#pragma once

#include <bpf/libbpf.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "expected_counts.h"
#include "flow_key.h"
#include "tupleflow_contract.h"

namespace corvane::vmtest {

struct Counted {
  std::vector<uint64_t> perCpu;
  uint64_t Total() const;
};
using MapContents = std::map<FlowKey, Counted>;

// The four counter maps of one set (enum counter_map order).
struct CounterContents {
  MapContents tcpSend, udpSend, tcpRecv, udpRecv;
};

// Picks the keys a test reads; the host's maps count the whole machine, so
// its tests keep only the addresses they use.
using KeyFilter = std::function<bool(const FlowKey&)>;

// Every key of a per-CPU counter map that `keep` accepts (all when empty).
MapContents ReadCounterMap(int fd, const KeyFilter& keep = {});
CounterContents ReadCounterMaps(const std::array<bpf_map*, COUNTER_MAPS>& set,
                                const KeyFilter& keep = {});

uint64_t Sum(const MapContents& m);
// Each key's count summed over all CPUs, as expectations are written.
CountTotals Totals(const MapContents& m);

}  // namespace corvane::vmtest
