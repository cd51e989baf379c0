/*
 * Finds the descriptors of both counter-map sets and their control maps, and moves the active
 * set's flows into a snapshot when it fills. Check reads which set is active and sums each of its
 * maps' per-CPU new-flow counts. When any map has reached half the capacity, Check calls Drain.
 * Drain flips counter_set, waits for running programs, drains the old set's maps into the
 * snapshot, then zeroes that set's flow counts. ReadSecondSet reads each map of set 1 through
 * Snapshot::ReadMap.
 */
#include "corvane/collect/map_drain.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/errno_text.h"
#include "corvane/collect/context.h"
#include "logger/logger.h"

namespace corvane {
namespace {

Unexpected<Error> systemError(std::string_view what) {
  return MakeErrorf("{}: {}", what, ErrnoText(errno));
}

// Returns once every program run that started before the call has ended. The
// programs run inside RCU read-side sections, so an RCU grace period is what
// is waited for; MEMBARRIER_CMD_GLOBAL waits for one. Where the kernel refuses
// it, a pause far longer than any program run stands in.
void waitForRunningPrograms() {
  // Any failure of the membarrier call falls through to the fixed pause.
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

Expected<CounterMapSets> CounterMapSetsOf(const CorvaneCtx& ctx) {
  if (!ctx.Coll) return MakeError("no counter set maps");
  const CounterMaps maps = ctx.Coll.counterMaps();
  CounterMapSets sets;
  for (size_t set = 0; set < COUNTER_SETS; ++set) {
    for (size_t i = 0; i < kCounterMaps; ++i) {
      sets.counters[set][i] = bpf_map__fd(maps.sets[set][i]);
      if (sets.counters[set][i] < 0)
        return MakeErrorf("no counter map pair {}", kCounterMapNames[i]);
    }
  }
  sets.active = bpf_map__fd(maps.active);
  sets.added = bpf_map__fd(maps.added);
  if (sets.active < 0 || sets.added < 0) return MakeError("no counter set maps");
  bpf_map_info info{};
  uint32_t len = sizeof(info);
  // One capacity, read from set 0's first map, serves as the threshold for every map of both sets
  // in Check.
  if (bpf_obj_get_info_by_fd(sets.counters[0][0], &info, &len) != 0) {
    return systemError("counter map info");
  }
  sets.capacity = info.max_entries;
  return sets;
}

Expected<uint32_t> MapDrain::activeSet() const {
  const uint32_t key = 0;
  uint32_t set = 0;
  if (bpf_map_lookup_elem(sets_.active, &key, &set) != 0) return systemError("counter set");
  // Any nonzero value counts as set 1. The result is therefore always 0 or 1, fit to index
  // `counters` and to compute `1 - set` in Drain.
  return set != 0 ? 1u : 0u;
}

Expected<std::array<uint64_t, kCounterMaps>> MapDrain::AddedFlows(uint32_t set) const {
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return MakeErrorf("possible CPUs: {}", ErrnoText(-cpus));
  std::vector<uint64_t> perCpu(static_cast<size_t>(cpus));
  std::array<uint64_t, kCounterMaps> added{};
  for (uint32_t i = 0; i < kCounterMaps; ++i) {
    // Each (set, map) pair has its own per-CPU slot in set_flows. The loop below sums that slot's
    // CPU counts.
    const uint32_t key = set_flows_slot(set, i);
    if (bpf_map_lookup_elem(sets_.added, &key, perCpu.data()) != 0) {
      return systemError("set flows");
    }
    for (uint64_t v : perCpu) added[i] += v;
  }
  return added;
}

Expected<bool> MapDrain::Check(Snapshot& snapshot) {
  const auto set = activeSet();
  if (!set) return Unexpected<Error>(set.error());
  const auto added = AddedFlows(*set);
  if (!added) return Unexpected<Error>(added.error());
  bool full = false;
  // Integer halving: a capacity of 65536 gives a threshold of 32768 new flows. A single map
  // reaching it is enough to drain.
  for (uint64_t n : *added) full = full || n >= sets_.capacity / 2;
  if (!full) return false;
  auto drained = Drain(snapshot);
  if (!drained) return Unexpected<Error>(drained.error());
  return true;
}

Expected<size_t> MapDrain::Drain(Snapshot& snapshot) {
  const auto start = std::chrono::steady_clock::now();
  const auto old = activeSet();
  if (!old) return Unexpected<Error>(old.error());
  // With `old` limited to 0 or 1, `next` is always the other set.
  const uint32_t next = 1 - *old;
  const uint32_t key = 0;
  if (bpf_map_update_elem(sets_.active, &key, &next, BPF_ANY) != 0) {
    return systemError("switch counter set");
  }
  // The wait must precede the drain, so that no program still adds to an entry that DrainMap
  // deletes.
  waitForRunningPrograms();

  size_t moved = 0;
  for (size_t i = 0; i < kCounterMaps; ++i) {
    auto n = snapshot.DrainMap(i, sets_.counters[*old][i]);
    if (!n) return Unexpected<Error>(n.error());
    moved += *n;
  }
  // The old set is empty again: its fill level starts from zero.
  const int cpus = libbpf_num_possible_cpus();
  // A per-CPU update takes one value per possible CPU. At least one zero is kept for when the CPU
  // count fails.
  const std::vector<uint64_t> zeros(static_cast<size_t>(cpus > 0 ? cpus : 1), 0);
  for (uint32_t i = 0; i < kCounterMaps; ++i) {
    const uint32_t at = set_flows_slot(*old, i);
    if (bpf_map_update_elem(sets_.added, &at, zeros.data(), BPF_ANY) != 0) {
      return systemError("reset set flows");
    }
  }
  logger::Infof("drained {} flows of counter map set {} in {}", moved, *old,
                logger::DurationText(std::chrono::steady_clock::now() - start));
  return moved;
}

Expected<void> MapDrain::ReadSecondSet(Snapshot& snapshot) {
  // Set 1 is fixed here, whatever set is currently active.
  for (size_t i = 0; i < kCounterMaps; ++i) {
    if (auto read = snapshot.ReadMap(i, sets_.counters[1][i]); !read) return read;
  }
  return {};
}

}  // namespace corvane
