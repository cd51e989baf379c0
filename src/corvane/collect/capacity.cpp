/*
 * Gathers every counter map with maxFlows entries, plus tcpsock with twice that, and then sizes
 * each one in that order, stopping at the first failure.
 */
#include "corvane/collect/capacity.h"

#include <bpf/libbpf.h>

#include <utility>
#include <vector>

#include "base/errno_text.h"

namespace corvane {

Expected<void> SetFlowCapacity(TupleflowObject& object, uint32_t maxFlows) {
  std::vector<std::pair<bpf_map*, uint64_t>> sizes;
  for (const auto& set : object.counterMaps().sets) {
    for (bpf_map* map : set) sizes.emplace_back(map, maxFlows);
  }
  sizes.emplace_back(object.maps().tcpsock, uint64_t{maxFlows} * 2);
  for (const auto& [map, entries] : sizes) {
    // Checked per map: a zero count fails at the first map, while tcpsock's doubled count above
    // UINT32_MAX (maxFlows over 2147483647) fails only after the counter maps were sized.
    if (maxFlows == 0 || entries > UINT32_MAX) {
      return MakeErrorf("map {}: no capacity of {} flows", bpf_map__name(map), maxFlows);
    }
    if (const int err = bpf_map__set_max_entries(map, static_cast<uint32_t>(entries)); err != 0) {
      // libbpf reports a negative errno, hence -err.
      return MakeErrorf("sizing map {} to {} entries: {}", bpf_map__name(map), entries,
                        ErrnoText(-err));
    }
  }
  return {};
}

}  // namespace corvane
