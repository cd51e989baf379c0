#include "corvane/collect/snapshot.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/errno_text.h"
#include "corvane/collect/object.h"
#include "logger/logger.h"

namespace corvane {

static_assert(offsetof(netflow_key_t, dip) - NETFLOW_KEY_ADDRESSES_OFFSET == kRemote4At);
static_assert(offsetof(netflow_key_t, sip6) - NETFLOW_KEY_ADDRESSES_OFFSET == kLocal6At);
static_assert(offsetof(netflow_key_t, dip6) - NETFLOW_KEY_ADDRESSES_OFFSET == kRemote6At);

namespace {

// A map is read as counters when its keys hold at least the family, the
// addresses and 64 bytes of the container id: the snapshot takes only the
// addresses, and a shorter key cannot be a flow key of the probes.
constexpr size_t kMinKeySize = offsetof(netflow_key_t, container_id) + 64;
static_assert(kMinKeySize == 108);

// Per-CPU values are laid out in 8-byte aligned slots, one per possible CPU.
constexpr size_t roundUp8(size_t n) {
  return (n + 7) & ~size_t{7};
}

struct CounterMapShape {
  size_t keySize;
  size_t valueStride;  // bytes between two CPUs' copies of one value
  size_t cpus;
  uint32_t maxEntries;
};

Expected<CounterMapShape> counterMapShape(int fd) {
  bpf_map_info info{};
  uint32_t len = sizeof(info);
  if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0) {
    return MakeErrorf("map info: {}", ErrnoText(errno));
  }
  if (info.key_size < kMinKeySize || info.value_size < kCounterValueSize) {
    return MakeErrorf("map of key size {} and value size {} holds no flow counters", info.key_size,
                      info.value_size);
  }
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return MakeErrorf("possible CPUs: {}", ErrnoText(-cpus));
  return CounterMapShape{info.key_size, roundUp8(info.value_size), static_cast<size_t>(cpus),
                         info.max_entries};
}

// Receives the entries of one map: the raw key bytes and the per-CPU value
// area of each entry.
template <typename V>
concept EntryVisitor = requires(V v, const uint8_t* p) {
  v(p, p);
};

// Key-by-key walk. A key that vanishes between finding and reading it is
// skipped, as the walk of a changing map should.
Expected<void> walkKeys(int fd, const CounterMapShape& shape, EntryVisitor auto& visit) {
  std::vector<uint8_t> key(shape.keySize), next(shape.keySize);
  std::vector<uint8_t> values(shape.valueStride * shape.cpus);
  const void* prev = nullptr;
  while (true) {
    if (bpf_map_get_next_key(fd, prev, next.data()) != 0) {
      if (errno == ENOENT) return {};
      return MakeErrorf("next key: {}", ErrnoText(errno));
    }
    key.swap(next);
    prev = key.data();
    if (bpf_map_lookup_elem(fd, key.data(), values.data()) != 0) {
      if (errno == ENOENT) continue;
      return MakeErrorf("lookup: {}", ErrnoText(errno));
    }
    visit(key.data(), values.data());
  }
}

// Kernels without batch operations for the map type answer with one of these.
bool batchUnsupported(int err) {
  return err == EINVAL || err == ENOTSUP || err == 524;
}

}  // namespace

// Key and value areas of the batch reads, kept across maps and periods. Left
// uninitialised: the kernel writes what is read back.
struct Snapshot::Buffers {
  std::unique_ptr<uint8_t[]> keys, values;
  size_t keysSize = 0, valuesSize = 0;

  static uint8_t* grow(std::unique_ptr<uint8_t[]>& area, size_t& size, size_t n) {
    if (n > size) {
      area = std::make_unique_for_overwrite<uint8_t[]>(n);
      size = n;
    }
    return area.get();
  }
};

namespace {

// Batch read, `batchEntries` entries at a time at first: buffers that small
// stay in the CPU's caches between the kernel's copy and the visit. The kernel
// returns whole hash buckets only and refuses (ENOSPC) a request smaller than
// the next bucket, so such a request is retried with twice the room. With
// `fallback`, a kernel that refuses the first batch call is read with the key
// walk instead.
template <typename Buffers>
Expected<void> readBatches(int fd, const CounterMapShape& shape, uint32_t batchEntries,
                           bool fallback, Buffers& buffers, EntryVisitor auto& visit,
                           bool andDelete = false) {
  uint32_t chunk = std::max<uint32_t>(1, std::min(batchEntries, shape.maxEntries));
  const size_t valueSize = shape.valueStride * shape.cpus;
  uint8_t* keys = nullptr;
  uint8_t* values = nullptr;
  auto reserve = [&] {
    keys = Buffers::grow(buffers.keys, buffers.keysSize, shape.keySize * chunk);
    values = Buffers::grow(buffers.values, buffers.valuesSize, valueSize * chunk);
  };
  reserve();
  // The batch cursor is opaque; for hash maps it is a 32-bit bucket index.
  uint64_t inBatch = 0, outBatch = 0;
  bool first = true;
  LIBBPF_OPTS(bpf_map_batch_opts, opts);
  while (true) {
    uint32_t count = chunk;
    const int rc = andDelete
                       ? bpf_map_lookup_and_delete_batch(fd, first ? nullptr : &inBatch, &outBatch,
                                                         keys, values, &count, &opts)
                       : bpf_map_lookup_batch(fd, first ? nullptr : &inBatch, &outBatch, keys,
                                              values, &count, &opts);
    const int err = rc != 0 ? errno : 0;
    if (rc != 0 && first && fallback && batchUnsupported(err)) {
      return walkKeys(fd, shape, visit);
    }
    if (rc != 0 && err == EFAULT) return MakeErrorf("batch lookup: {}", ErrnoText(err));
    if (rc != 0 && err == ENOSPC && count == 0 && chunk < UINT32_MAX / 2) {
      chunk *= 2;  // nothing was read or deleted: the same cursor again
      reserve();
      continue;
    }
    const uint32_t got = std::min(count, chunk);
    if constexpr (requires { visit.Batch(keys, values, got); }) {
      visit.Batch(keys, values, got);
    } else {
      for (uint32_t i = 0; i < got; ++i) {
        visit(keys + i * shape.keySize, values + i * valueSize);
      }
    }
    if (rc != 0) {
      if (err == ENOENT) return {};
      return MakeErrorf("batch lookup: {}", ErrnoText(err));
    }
    inBatch = outBatch;
    first = false;
  }
}

// Stores each entry into a flow table under read number `read`.
class FlowRecorder {
 public:
  FlowRecorder(const CounterMapShape& shape, FlowTable& table, uint32_t read)
      : shape_(shape), table_(table), read_(read) {}

  void operator()(const uint8_t* rawKey, const uint8_t* values) {
    auto [flow, inserted] = table_.FindOrInsert(rawKey + NETFLOW_KEY_ADDRESSES_OFFSET);
    add(flow.value, inserted, sum(values));
  }

  // The n entries of one batch read, as n calls of the above would store them.
  void Batch(const uint8_t* rawKeys, const uint8_t* values, uint32_t n) {
    const size_t valueSize = shape_.valueStride * shape_.cpus;
    table_.FindOrInsertEach(
        n,
        [&](size_t i, uint8_t* key) {
          std::memcpy(key, rawKeys + i * shape_.keySize + NETFLOW_KEY_ADDRESSES_OFFSET,
                      kFlowAddressesSize);
        },
        [&](FlowEntry& flow, bool inserted, size_t i) {
          add(flow.value, inserted, sum(values + i * valueSize));
        });
  }

 private:
  uint64_t sum(const uint8_t* values) const {
    uint64_t sum = 0;
    for (size_t cpu = 0; cpu < shape_.cpus; ++cpu) {
      uint64_t v;
      std::memcpy(&v, values + cpu * shape_.valueStride, sizeof(v));
      sum += v;
    }
    return sum;
  }

  void add(FlowCount& c, bool inserted, uint64_t sum) const {
    if (inserted) {
      c = FlowCount{sum, 0, read_};
    } else if (c.read == read_) {
      c.total = c.earlier + sum;  // the same flow twice in one read: the last one stands
    } else {
      c.earlier = c.total;
      c.total += sum;
      c.read = read_;
    }
  }

  const CounterMapShape& shape_;
  FlowTable& table_;
  const uint32_t read_;
};

void logElapsed(std::chrono::steady_clock::time_point start, std::string_view name) {
  logger::Infof("calcIncrement elapsed time:{} for map name:{}",
                logger::DurationText(std::chrono::steady_clock::now() - start), name);
}

}  // namespace

Snapshot::Snapshot(uint32_t readBatchEntries)
    : buffers_(std::make_unique<Buffers>()), readBatchEntries_(readBatchEntries) {}
Snapshot::~Snapshot() = default;
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;

size_t Snapshot::Flows() const {
  size_t n = 0;
  for (const auto& m : maps_) n += m.Size();
  return n;
}

void Snapshot::Clear() {
  for (auto& m : maps_) m.Clear();
}

Expected<void> Snapshot::ReadMap(size_t i, int fd, MapReadMethod method) {
  FlowTable& table = maps_.at(i);
  const auto shape = counterMapShape(fd);
  if (!shape) return Unexpected<Error>(shape.error());
  // A period holds at least what the map can.
  table.Reserve(shape->maxEntries);
  FlowRecorder record(*shape, table, ++reads_);
  switch (method) {
    case MapReadMethod::KeyWalk:
      return walkKeys(fd, *shape, record);
    case MapReadMethod::Batch:
      return readBatches(fd, *shape, readBatchEntries_, false, *buffers_, record);
    case MapReadMethod::Auto:
      break;
  }
  return readBatches(fd, *shape, readBatchEntries_, true, *buffers_, record);
}

Expected<size_t> Snapshot::DrainMap(size_t i, int fd) {
  FlowTable& table = maps_.at(i);
  const auto shape = counterMapShape(fd);
  if (!shape) return Unexpected<Error>(shape.error());
  FlowRecorder record(*shape, table, ++reads_);
  // Counts what it stores.
  struct Counter {
    FlowRecorder& record;
    size_t moved = 0;
    void operator()(const uint8_t* key, const uint8_t* values) {
      record(key, values);
      ++moved;
    }
    void Batch(const uint8_t* keys, const uint8_t* values, uint32_t n) {
      record.Batch(keys, values, n);
      moved += n;
    }
  } count{record};
  auto drained = readBatches(fd, *shape, readBatchEntries_, false, *buffers_, count, true);
  if (!drained) return Unexpected<Error>(drained.error());
  return count.moved;
}

void Snapshot::Add(size_t i, const uint8_t* addresses, uint64_t bytes) {
  auto [flow, inserted] = maps_.at(i).FindOrInsert(addresses);
  const uint32_t read = ++reads_;
  flow.value.earlier = inserted ? 0 : flow.value.total;
  flow.value.total = flow.value.earlier + bytes;
  flow.value.read = read;
}

namespace {

// The per-map lines of a cycle around one read. Their "previous data count"
// stays 0: every period starts from an empty snapshot, and the lines keep the
// fields that readers of the log look for.
template <typename ReadOne>
void readLogged(std::string_view name, size_t previousBefore, ReadOne&& readOne) {
  logger::Infof("before calc, previous data count:{} for map:{}", previousBefore, name);
  const auto start = std::chrono::steady_clock::now();
  const auto [walked, previousAfter, flows] = readOne();
  if (!walked) {
    logger::Infof("error occurs!!!!!!!!!");
    logger::Errorf("reading map {} failed: {}", name, walked.error());
  }
  logElapsed(start, name);
  logger::Infof("after calc, previous data count:{} for map:{}", previousAfter, name);
  logger::Infof("after all,valid data count:{} for map:{}", flows, name);
}

struct ReadOutcome {
  Expected<void> walked;
  size_t previousAfter;
  size_t flows;
};

}  // namespace

void ReadSnapshot(Snapshot& snapshot, const std::array<int, kCounterMaps>& mapFds,
                  MapReadMethod method) {
  for (size_t i = 0; i < kCounterMaps; ++i) {
    readLogged(kCounterMapNames[i], 0, [&] {
      auto walked = snapshot.ReadMap(i, mapFds[i], method);
      return ReadOutcome{std::move(walked), 0, snapshot.Map(i).Size()};
    });
  }
}

void ReadSnapshot(Snapshot& snapshot, const CounterMaps& maps) {
  std::array<int, kCounterMaps> fds{};
  for (size_t i = 0; i < kCounterMaps; ++i) fds[i] = bpf_map__fd(maps.sets[0][i]);
  ReadSnapshot(snapshot, fds);
}

}  // namespace corvane
