// Snapshot of the four per-flow byte-counter maps.
//
// The daemon's own path is binary: a `Snapshot` holds one flat table per map,
// keyed by the bytes that identify a flow (the key's four address fields) and
// summed over the CPUs straight from the batch-read buffers. Its tables are
// reserved from the maps' capacities and reused period after period, so a
// cycle allocates nothing per flow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/expected.h"
#include "corvane/collect/address_text.h"
#include "corvane/collect/flat_table.h"
#include "tupleflow_contract.h"

namespace corvane {

struct CounterMaps;

// Size of a key in the kernel counter maps and of one CPU's value in them.
inline constexpr size_t kKernelKeySize = sizeof(netflow_key_t);
inline constexpr size_t kCounterValueSize = sizeof(uint64_t);

// The four counter maps, in the contract's order (enum counter_map), which
// every snapshot list follows; their names as the log lines give them.
inline constexpr size_t kCounterMaps = COUNTER_MAPS;
inline constexpr std::array<const char*, kCounterMaps> kCounterMapNames = [] {
  std::array<const char*, kCounterMaps> names{};
  names[COUNTER_TCP_SEND] = "tcp_send_bytes";
  names[COUNTER_UDP_SEND] = "udp_send_bytes";
  names[COUNTER_TCP_RECV] = "tcp_recv_bytes";
  names[COUNTER_UDP_RECV] = "udp_recv_bytes";
  return names;
}();

// How a counter map is read: with batch lookups, with a key-by-key walk, or
// with batch lookups falling back to the walk on kernels that lack them.
enum class MapReadMethod { Auto, Batch, KeyWalk };

// The bytes that identify a flow: local IPv4, remote IPv4, local IPv6, remote
// IPv6, as they lie in the kernel key from NETFLOW_KEY_ADDRESSES_OFFSET on.
// Two keys share a flow exactly when they share the flow's key text.
inline constexpr size_t kFlowAddressesSize = NETFLOW_KEY_ADDRESSES_SIZE;
inline constexpr size_t kLocal4At = 0, kRemote4At = 4, kLocal6At = 8, kRemote6At = 24;

// The count of one flow in a period.
struct FlowCount {
  uint64_t total = 0;    // bytes, summed over all CPUs and all reads of the period
  uint64_t earlier = 0;  // the part of `total` from reads before the last one
  uint32_t read = 0;     // number of the last read that saw the flow
};
using FlowTable = FlatTable<kFlowAddressesSize, FlowCount>;
using FlowEntry = FlowTable::Entry;

// The remote address of a flow in its 16-byte form (see PairAddress).
inline Address16 RemoteAddress(const FlowEntry& flow) {
  return PairAddress(flow.key + kRemote4At, flow.key + kRemote6At);
}
inline Address16 LocalAddress(const FlowEntry& flow) {
  return PairAddress(flow.key + kLocal4At, flow.key + kLocal6At);
}

// Entries a batch read asks the kernel for at a time: buffers of a few
// hundred KiB, which stay in the CPU's caches from the kernel's copy to the
// table, however large the map.
inline constexpr uint32_t kReadBatchEntries = 4096;

// One period's flows of the four maps. Move-only: it owns large buffers.
class Snapshot {
 public:
  // `readBatchEntries`: the first request of each batch read (grown when a
  // hash bucket of the map holds more).
  explicit Snapshot(uint32_t readBatchEntries = kReadBatchEntries);
  ~Snapshot();
  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(Snapshot&&) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The flows of counter map i (kCounterMapNames order).
  const FlowTable& Map(size_t i) const { return maps_.at(i); }
  size_t Flows() const;

  // Starts a new period; the tables keep their storage.
  void Clear();

  // Adds what the kernel map `fd` holds now to table i. A flow already in the
  // table from an earlier read of this period adds up (a drained map starts
  // again from zero); a flow met twice within one read keeps the value met
  // last, as keys that differ only outside the addresses replace each other.
  // Flows read before an error stay in the table.
  Expected<void> ReadMap(size_t i, int fd, MapReadMethod method = MapReadMethod::Auto);

  // Like ReadMap, and deletes every entry read: for a map no program adds to
  // any more. Entries read before an error are in the table and gone from the
  // map. Returns the number of entries moved.
  Expected<size_t> DrainMap(size_t i, int fd);

  // Adds one flow's count to table i as a read of its own would: how the
  // overflow ring's records join the period, and how tests build a period
  // without kernel maps.
  void Add(size_t i, const uint8_t* addresses, uint64_t bytes);

 private:
  struct Buffers;
  std::array<FlowTable, kCounterMaps> maps_;
  std::unique_ptr<Buffers> buffers_;  // batch-read areas, reused across reads
  uint32_t readBatchEntries_;
  uint32_t reads_ = 0;
};

// Reads the four maps (kCounterMapNames order) into `snapshot`, with the
// per-map log lines of a cycle.
void ReadSnapshot(Snapshot& snapshot, const std::array<int, kCounterMaps>& mapFds,
                  MapReadMethod method = MapReadMethod::Auto);
// The same, with the first set of the probes' counter maps.
void ReadSnapshot(Snapshot& snapshot, const CounterMaps& maps);

}  // namespace corvane
