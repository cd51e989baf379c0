// Draining the counter maps during a period, so that a period with more
// flows than the maps hold still reports every byte.
//
// The programs count into one of two sets of the four counter maps, as the
// `counter_set` map says, and count each set's new flows per map in
// `set_flows`. Between the period's ticks the daemon watches those counts;
// when a map of the active set has taken in half its capacity, it switches
// the programs to the other (empty) set, waits for an RCU grace period so
// that no program can still be adding to the old set, and then moves the old
// set's entries into the period's snapshot, deleting them from the kernel.
// Deleting only entries no program can touch any more is what keeps a
// preallocated element from being reused for another flow while a program
// still adds to it. The period's own read at the tick takes both sets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "base/expected.h"
#include "corvane/collect/snapshot.h"

namespace corvane {

struct CorvaneCtx;

// The descriptors of the two sets and their control maps in one loaded object.
struct CounterMapSets {
  std::array<std::array<int, kCounterMaps>, COUNTER_SETS> counters{};  // [set][enum counter_map]
  int active = -1;                                                     // counter_set
  int added = -1;                                                      // set_flows
  uint32_t capacity = 0;  // entries each counter map holds
};

// The sets of the probe context's object; an error when one of the maps is missing.
Expected<CounterMapSets> CounterMapSetsOf(const CorvaneCtx& ctx);

// Between the checks, how often the daemon looks at the fill level. A busy
// host adds tens of thousands of flows a second, and a check must come before
// the remaining half of a map is used up.
inline constexpr std::chrono::milliseconds kDrainCheckInterval{20};

class MapDrain {
 public:
  explicit MapDrain(const CounterMapSets& sets) : sets_(sets) {}

  // Drains the active set into `snapshot` when one of its maps has taken in
  // at least half its capacity in new flows; logs each drain. True when it drained.
  Expected<bool> Check(Snapshot& snapshot);

  // Switches the sets and drains the old one, whatever the fill level.
  // Returns the number of flows moved.
  Expected<size_t> Drain(Snapshot& snapshot);

  // Reads the set that is not the default one into `snapshot` (at the
  // period's end, before the default set's logged read).
  Expected<void> ReadSecondSet(Snapshot& snapshot);

  // New flows of each map of set `set` since it was last emptied.
  Expected<std::array<uint64_t, kCounterMaps>> AddedFlows(uint32_t set) const;

 private:
  Expected<uint32_t> activeSet() const;

  CounterMapSets sets_;
};

}  // namespace corvane
