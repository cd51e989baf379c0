/*
 * Reads per-CPU counter maps back through their file descriptors into ordered maps keyed by
 * FlowKey, then folds each key's per-CPU values into totals. ReadCounterMap walks a map's keys and
 * looks up each kept one, ReadCounterMaps does so for the four maps of one set, and Sum and Totals
 * reduce the result.
 */
#include "counter_contents.h"

#include <bpf/bpf.h>
#include <gtest/gtest.h>

#include <numeric>

namespace corvane::vmtest {

uint64_t Counted::Total() const {
  return std::accumulate(perCpu.begin(), perCpu.end(), uint64_t{0});
}

MapContents ReadCounterMap(int fd, const KeyFilter& keep) {
  MapContents contents;
  const int cpus = libbpf_num_possible_cpus();
  EXPECT_GT(cpus, 0);
  FlowKey key{};
  FlowKey next{};
  const void* previous = nullptr;
  // The walk starts from a null key to get the first one and ends when no next key is returned.
  while (bpf_map_get_next_key(fd, previous, next.data()) == 0) {
    if (!keep || keep(next)) {
      // One slot per possible CPU, the size a per-CPU lookup fills.
      Counted counted{std::vector<uint64_t>(static_cast<size_t>(cpus))};
      EXPECT_EQ(bpf_map_lookup_elem(fd, next.data(), counted.perCpu.data()), 0) << KeyText(next);
      contents.emplace(next, std::move(counted));
    }
    // `next` is overwritten by the following call, so the previous key is kept in its own buffer.
    key = next;
    previous = key.data();
  }
  return contents;
}

CounterContents ReadCounterMaps(const std::array<bpf_map*, COUNTER_MAPS>& set,
                                const KeyFilter& keep) {
  // Brace order must match the fields of CounterContents: tcpSend, udpSend, tcpRecv, udpRecv.
  return {ReadCounterMap(bpf_map__fd(set[COUNTER_TCP_SEND]), keep),
          ReadCounterMap(bpf_map__fd(set[COUNTER_UDP_SEND]), keep),
          ReadCounterMap(bpf_map__fd(set[COUNTER_TCP_RECV]), keep),
          ReadCounterMap(bpf_map__fd(set[COUNTER_UDP_RECV]), keep)};
}

uint64_t Sum(const MapContents& m) {
  uint64_t total = 0;
  for (const auto& [key, counted] : m) total += counted.Total();
  return total;
}

CountTotals Totals(const MapContents& m) {
  CountTotals totals;
  for (const auto& [key, counted] : m) totals.emplace(key, counted.Total());
  return totals;
}

}  // namespace corvane::vmtest
