#include "corvane/handle_data.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>

#include "common/expected.h"
#include "corvane/corvane.h"
#include "corvane/netflow_key.h"
#include "logger/logger.h"

namespace corvane {

// The daemon reads the kernel key through its own view of the first 108 bytes.
static_assert(sizeof(netflow_key_t) == kKernelKeySize);
static_assert(offsetof(netflowKey, sip) == offsetof(netflow_key_t, sip));
static_assert(offsetof(netflowKey, dip) == offsetof(netflow_key_t, dip));
static_assert(offsetof(netflowKey, sip6) == offsetof(netflow_key_t, sip6));
static_assert(offsetof(netflowKey, dip6) == offsetof(netflow_key_t, dip6));
static_assert(offsetof(netflowKey, container_id) == offsetof(netflow_key_t, container_id));

namespace {

// "%s,%s,%s,%s" of the four address texts.
std::string joinKeyText(const std::string& sip, const std::string& dip, const std::string& sip6,
                        const std::string& dip6) {
  std::string text;
  text.reserve(sip.size() + dip.size() + sip6.size() + dip6.size() + 3);
  text.append(sip).append(1, ',').append(dip).append(1, ',').append(sip6).append(1, ',').append(
      dip6);
  return text;
}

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
    return MakeErrorf("map info: {}", std::strerror(errno));
  }
  if (info.key_size < sizeof(netflowKey) || info.value_size < kCounterValueSize) {
    return MakeErrorf("map of key size {} and value size {} holds no flow counters", info.key_size,
                      info.value_size);
  }
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return MakeErrorf("possible CPUs: {}", std::strerror(-cpus));
  return CounterMapShape{info.key_size, roundUp8(info.value_size), static_cast<size_t>(cpus),
                         info.max_entries};
}

// Called with the raw key bytes and the per-CPU value area of one entry.
using EntryVisitor =
    std::function<void(const CounterMapShape& shape, const uint8_t* key, const uint8_t* values)>;

// Key-by-key walk. A key that vanishes between finding and reading it is
// skipped, as the walk of a changing map should.
Expected<void> walkKeys(int fd, const CounterMapShape& shape, const EntryVisitor& visit) {
  std::vector<uint8_t> key(shape.keySize), next(shape.keySize);
  std::vector<uint8_t> values(shape.valueStride * shape.cpus);
  const void* prev = nullptr;
  while (true) {
    if (bpf_map_get_next_key(fd, prev, next.data()) != 0) {
      if (errno == ENOENT) return {};
      return MakeErrorf("next key: {}", std::strerror(errno));
    }
    key.swap(next);
    prev = key.data();
    if (bpf_map_lookup_elem(fd, key.data(), values.data()) != 0) {
      if (errno == ENOENT) continue;
      return MakeErrorf("lookup: {}", std::strerror(errno));
    }
    visit(shape, key.data(), values.data());
  }
}

// Kernels without batch operations for the map type answer with one of these.
bool batchUnsupported(int err) {
  return err == EINVAL || err == ENOTSUP || err == 524;
}

// Batch read. Asking for max_entries at a time means no hash bucket can exceed
// the request (which the kernel would refuse with ENOSPC). With `fallback`, a
// kernel that refuses the first batch call is read with the key walk instead.
Expected<void> readBatches(int fd, const CounterMapShape& shape, bool fallback,
                           const EntryVisitor& visit) {
  const uint32_t chunk = shape.maxEntries > 0 ? shape.maxEntries : 1;
  std::vector<uint8_t> keys(shape.keySize * chunk);
  std::vector<uint8_t> values(shape.valueStride * shape.cpus * chunk);
  // The batch cursor is opaque; for hash maps it is a 32-bit bucket index.
  uint64_t inBatch = 0, outBatch = 0;
  bool first = true;
  LIBBPF_OPTS(bpf_map_batch_opts, opts);
  while (true) {
    uint32_t count = chunk;
    const int rc = bpf_map_lookup_batch(fd, first ? nullptr : &inBatch, &outBatch, keys.data(),
                                        values.data(), &count, &opts);
    const int err = rc != 0 ? errno : 0;
    if (rc != 0 && first && fallback && batchUnsupported(err)) {
      return walkKeys(fd, shape, visit);
    }
    if (rc != 0 && err == EFAULT) return MakeErrorf("batch lookup: {}", std::strerror(err));
    for (uint32_t i = 0; i < count && i < chunk; ++i) {
      visit(shape, &keys[i * shape.keySize], &values[i * shape.valueStride * shape.cpus]);
    }
    if (rc != 0) {
      if (err == ENOENT) return {};
      return MakeErrorf("batch lookup: {}", std::strerror(err));
    }
    inBatch = outBatch;
    first = false;
  }
}

Expected<void> readCounterMap(int fd, const CounterMapShape& shape, MapReadMethod method,
                              const EntryVisitor& visit) {
  switch (method) {
    case MapReadMethod::KeyWalk:
      return walkKeys(fd, shape, visit);
    case MapReadMethod::Batch:
      return readBatches(fd, shape, false, visit);
    case MapReadMethod::Auto:
      break;
  }
  return readBatches(fd, shape, true, visit);
}

// Storing into `current`, or dropping a flow that did not grow since `previous`.
void recordFlow(const CounterMapShape& shape, const uint8_t* rawKey, const uint8_t* values,
                MapData& previous, MapData& current) {
  netflowKey key;
  std::memcpy(&key, rawKey, sizeof(key));
  // Each address field is converted once, for the key text and the flow's texts.
  std::string sip = byteToIpv4(key.sip), dip = byteToIpv4(key.dip);
  std::string sip6 = byteToIpv6(key.sip6), dip6 = byteToIpv6(key.dip6);
  std::string text = joinKeyText(sip, dip, sip6, dip6);
  uint64_t sum = 0;
  for (size_t cpu = 0; cpu < shape.cpus; ++cpu) {
    uint64_t v;
    std::memcpy(&v, values + cpu * shape.valueStride, sizeof(v));
    sum += v;
  }
  if (auto it = previous.data.find(text); it != previous.data.end() && it->second.total >= sum) {
    previous.data.erase(it);
    return;
  }
  current.data.insert_or_assign(
      std::move(text),
      TrafficStats{translateRawIp(key.sip, key.sip6), translateRawIp(key.dip, key.dip6), sum});
}

}  // namespace

void calcIncrement(int mapFd, MapData& previous, MapData& current, MapReadMethod method) {
  const auto start = std::chrono::steady_clock::now();
  const auto shape = counterMapShape(mapFd);
  Expected<void> walked = shape ? Expected<void>() : MakeError(shape.error().message);
  if (shape) {
    current.data.reserve(current.data.size() + shape->maxEntries);
    walked =
        readCounterMap(mapFd, *shape, method,
                       [&](const CounterMapShape& s, const uint8_t* key, const uint8_t* values) {
                         recordFlow(s, key, values, previous, current);
                       });
  }
  if (!walked) {
    logger::Infof("error occurs!!!!!!!!!");
  }
  logger::Infof("calcIncrement elapsed time:{} for map name:{}",
                logger::DurationText(std::chrono::steady_clock::now() - start), previous.name);
}

namespace {

// The four-map snapshot; `mapFd(i)` gives the map to read for previous[i].
template <typename MapFdOf>
std::vector<MapData> snapshot(std::vector<MapData>& previous, MapReadMethod method,
                              MapFdOf&& mapFd) {
  std::vector<MapData> current = emptyMapDataList();
  for (size_t i = 0; i < current.size(); ++i) {
    logger::Infof("before calc, previous data count:{} for map:{}", previous[i].data.size(),
                  previous[i].name);
    calcIncrement(mapFd(i), previous[i], current[i], method);
    logger::Infof("after calc, previous data count:{} for map:{}", previous[i].data.size(),
                  previous[i].name);
    logger::Infof("after all,valid data count:{} for map:{}", current[i].data.size(),
                  current[i].name);
  }
  return current;
}

}  // namespace

std::vector<MapData> emptyMapDataList() {
  std::vector<MapData> list;
  list.reserve(std::size(kCounterMapNames));
  for (const char* name : kCounterMapNames) list.push_back(MapData{name, {}});
  return list;
}

std::vector<MapData> getCurrentMapData(CorvaneCtx& ctx, std::vector<MapData>& previous) {
  return snapshot(previous, MapReadMethod::Auto,
                  [&](size_t i) { return ctx.MapFd(previous[i].name); });
}

std::vector<MapData> getCurrentMapData(const std::array<int, 4>& mapFds,
                                       std::vector<MapData>& previous, MapReadMethod method) {
  return snapshot(previous, method, [&](size_t i) { return mapFds[i]; });
}

void calcIncrement(CorvaneCtx& ctx, MapData& previous, MapData& current) {
  // A map missing from the collection reads as a failed walk.
  calcIncrement(ctx.MapFd(previous.name), previous, current, MapReadMethod::Auto);
}

// The address texts are built by hand: a full map means 40960 flows and
// 160k texts per cycle, where general-purpose formatting dominated the cost.
namespace {

void appendDecimal(std::string& out, uint8_t v) {
  if (v >= 100) out.push_back(char('0' + v / 100));
  if (v >= 10) out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

std::string dotted(const uint8_t* b) {
  std::string text;
  text.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) text.push_back('.');
    appendDecimal(text, b[i]);
  }
  return text;
}

}  // namespace

std::string byteToIpv4(std::span<const uint8_t, 4> ip) {
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) return {};
  return dotted(ip.data());
}

std::string byteToIpv6(std::span<const uint8_t, 16> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kZero[16] = {};
  static constexpr char kHex[] = "0123456789abcdef";
  if (std::memcmp(ip.data(), kZero, sizeof(kZero)) == 0) return {};
  if (std::memcmp(ip.data(), kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
    return dotted(ip.data() + 12);
  }
  std::string text(39, ':');
  for (size_t i = 0; i < 16; ++i) {
    const size_t at = i / 2 * 5 + i % 2 * 2;  // groups of four digits and a colon
    text[at] = kHex[ip[i] >> 4];
    text[at + 1] = kHex[ip[i] & 0xf];
  }
  return text;
}

std::string translateRawIp(std::span<const uint8_t, 4> ip4, std::span<const uint8_t, 16> ip6) {
  std::string text = byteToIpv4(ip4);
  if (!text.empty()) return text;
  return byteToIpv6(ip6);
}

std::string keyString(const netflowKey& key) {
  return joinKeyText(byteToIpv4(key.sip), byteToIpv4(key.dip), byteToIpv6(key.sip6),
                     byteToIpv6(key.dip6));
}

}  // namespace corvane
