#include "corvane/handle_data.h"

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

#include "common/expected.h"
#include "corvane/netflow_key.h"
#include "corvane/probe/context.h"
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

// The address texts are written by hand into one buffer: a full map means
// 40960 flows and 160k texts per cycle, where general-purpose formatting and
// one string per text dominated the cost.

// "0" to "255" without leading zeros.
struct DecimalOctet {
  char digits[3];
  uint8_t length;
};

constexpr std::array<DecimalOctet, 256> kDecimalOctets = [] {
  std::array<DecimalOctet, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    auto& d = table[v];
    if (v >= 100) d.digits[d.length++] = char('0' + v / 100);
    if (v >= 10) d.digits[d.length++] = char('0' + v / 10 % 10);
    d.digits[d.length++] = char('0' + v % 10);
  }
  return table;
}();

constexpr size_t kMaxIpv4Text = 15;  // 255.255.255.255
constexpr size_t kMaxIpv6Text = 39;  // eight groups of four digits

bool allZero(const uint8_t* b, size_t n) {
  uint8_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= b[i];
  return any == 0;
}

char* writeDotted(char* out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *out++ = '.';
    const DecimalOctet& d = kDecimalOctets[b[i]];
    std::memcpy(out, d.digits, 3);  // the buffer always has room for three
    out += d.length;
  }
  return out;
}

// The IPv4 text, nothing for 0.0.0.0. `out` has room for kMaxIpv4Text + 2.
char* writeIpv4(char* out, const uint8_t* b) {
  if (allZero(b, 4)) return out;
  return writeDotted(out, b);
}

// The IPv6 text, dotted for an IPv4-mapped address, nothing for the all-zero
// address. `out` has room for kMaxIpv6Text.
char* writeIpv6(char* out, const uint8_t* b) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr char kHex[] = "0123456789abcdef";
  if (allZero(b, 16)) return out;
  if (std::memcmp(b, kMappedPrefix, sizeof(kMappedPrefix)) == 0) return writeDotted(out, b + 12);
  for (size_t i = 0; i < 16; ++i) {
    if (i != 0 && i % 2 == 0) *out++ = ':';
    *out++ = kHex[b[i] >> 4];
    *out++ = kHex[b[i] & 0xf];
  }
  return out;
}

// The key text of a flow, built in place, with the bounds of its four parts
// so that the flow's own address texts are taken from it rather than built again.
class KeyText {
 public:
  explicit KeyText(const netflowKey& key) {
    char* out = buf_;
    part(0, out, writeIpv4(out, key.sip));
    *out++ = ',';
    part(1, out, writeIpv4(out, key.dip));
    *out++ = ',';
    part(2, out, writeIpv6(out, key.sip6));
    *out++ = ',';
    part(3, out, writeIpv6(out, key.dip6));
  }
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;

  std::string_view text() const { return {buf_, end_[3]}; }
  // translateRawIp of the local and the remote field pair.
  std::string_view local() const { return address(0, 2); }
  std::string_view remote() const { return address(1, 3); }

 private:
  // Two digits of slack after the last part: writeDotted copies three at a time.
  char buf_[2 * (kMaxIpv4Text + 1) + 2 * (kMaxIpv6Text + 1) + 2];
  uint8_t begin_[4] = {}, end_[4] = {};

  void part(size_t i, char*& from, char* to) {
    begin_[i] = static_cast<uint8_t>(from - buf_);
    end_[i] = static_cast<uint8_t>(to - buf_);
    from = to;
  }
  std::string_view address(size_t v4, size_t v6) const {
    const size_t i = begin_[v4] != end_[v4] ? v4 : v6;
    return {buf_ + begin_[i], size_t{end_[i]} - begin_[i]};
  }
};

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

// Key and value areas of the batch reads, kept across the four maps of a
// snapshot. Left uninitialised: the kernel writes what is read back.
class ReadBuffers {
 public:
  uint8_t* keys(size_t n) { return grow(keys_, keysSize_, n); }
  uint8_t* values(size_t n) { return grow(values_, valuesSize_, n); }

 private:
  std::unique_ptr<uint8_t[]> keys_, values_;
  size_t keysSize_ = 0, valuesSize_ = 0;

  static uint8_t* grow(std::unique_ptr<uint8_t[]>& area, size_t& size, size_t n) {
    if (n > size) {
      area = std::make_unique_for_overwrite<uint8_t[]>(n);
      size = n;
    }
    return area.get();
  }
};

// Receives the entries of one map: `expect(n)` before a batch of n entries,
// then the raw key bytes and the per-CPU value area of each entry.
template <typename V>
concept EntryVisitor = requires(V v, const uint8_t* p, size_t n) {
  v.expect(n);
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
      return MakeErrorf("next key: {}", std::strerror(errno));
    }
    key.swap(next);
    prev = key.data();
    if (bpf_map_lookup_elem(fd, key.data(), values.data()) != 0) {
      if (errno == ENOENT) continue;
      return MakeErrorf("lookup: {}", std::strerror(errno));
    }
    visit(key.data(), values.data());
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
                           ReadBuffers& buffers, EntryVisitor auto& visit) {
  const uint32_t chunk = shape.maxEntries > 0 ? shape.maxEntries : 1;
  const size_t valueSize = shape.valueStride * shape.cpus;
  uint8_t* keys = buffers.keys(shape.keySize * chunk);
  uint8_t* values = buffers.values(valueSize * chunk);
  // The batch cursor is opaque; for hash maps it is a 32-bit bucket index.
  uint64_t inBatch = 0, outBatch = 0;
  bool first = true;
  LIBBPF_OPTS(bpf_map_batch_opts, opts);
  while (true) {
    uint32_t count = chunk;
    const int rc = bpf_map_lookup_batch(fd, first ? nullptr : &inBatch, &outBatch, keys, values,
                                        &count, &opts);
    const int err = rc != 0 ? errno : 0;
    if (rc != 0 && first && fallback && batchUnsupported(err)) {
      return walkKeys(fd, shape, visit);
    }
    if (rc != 0 && err == EFAULT) return MakeErrorf("batch lookup: {}", std::strerror(err));
    const uint32_t got = std::min(count, chunk);
    visit.expect(got);
    for (uint32_t i = 0; i < got; ++i) {
      visit(keys + i * shape.keySize, values + i * valueSize);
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
                              ReadBuffers& buffers, EntryVisitor auto& visit) {
  switch (method) {
    case MapReadMethod::KeyWalk:
      return walkKeys(fd, shape, visit);
    case MapReadMethod::Batch:
      return readBatches(fd, shape, false, buffers, visit);
    case MapReadMethod::Auto:
      break;
  }
  return readBatches(fd, shape, true, buffers, visit);
}

// Stores each entry into `current`, or drops a flow that did not grow since `previous`.
class FlowRecorder {
 public:
  FlowRecorder(const CounterMapShape& shape, MapData& previous, MapData& current)
      : shape_(shape), previous_(previous), current_(current) {}

  // The table grows to what the kernel returned, not to the map's capacity:
  // most maps are far from full.
  void expect(size_t n) { current_.data.reserve(current_.data.size() + n); }

  void operator()(const uint8_t* rawKey, const uint8_t* values) {
    netflowKey key;
    std::memcpy(&key, rawKey, sizeof(key));
    const KeyText text(key);
    uint64_t sum = 0;
    for (size_t cpu = 0; cpu < shape_.cpus; ++cpu) {
      uint64_t v;
      std::memcpy(&v, values + cpu * shape_.valueStride, sizeof(v));
      sum += v;
    }
    std::string keyText(text.text());
    if (!previous_.data.empty()) {
      if (auto it = previous_.data.find(keyText);
          it != previous_.data.end() && it->second.total >= sum) {
        previous_.data.erase(it);
        return;
      }
    }
    current_.data.insert_or_assign(
        std::move(keyText),
        TrafficStats{std::string(text.local()), std::string(text.remote()), sum});
  }

 private:
  const CounterMapShape& shape_;
  MapData& previous_;
  MapData& current_;
};

void readInto(int mapFd, MapData& previous, MapData& current, MapReadMethod method,
              ReadBuffers& buffers) {
  const auto start = std::chrono::steady_clock::now();
  const auto shape = counterMapShape(mapFd);
  Expected<void> walked = shape ? Expected<void>() : MakeError(shape.error().message);
  if (shape) {
    FlowRecorder record(*shape, previous, current);
    walked = readCounterMap(mapFd, *shape, method, buffers, record);
  }
  if (!walked) {
    logger::Infof("error occurs!!!!!!!!!");
  }
  logger::Infof("calcIncrement elapsed time:{} for map name:{}",
                logger::DurationText(std::chrono::steady_clock::now() - start), previous.name);
}

// The four-map snapshot; `mapFd(i)` gives the map to read for previous[i].
template <typename MapFdOf>
std::vector<MapData> snapshot(std::vector<MapData>& previous, MapReadMethod method,
                              MapFdOf&& mapFd) {
  std::vector<MapData> current = emptyMapDataList();
  ReadBuffers buffers;
  for (size_t i = 0; i < current.size(); ++i) {
    logger::Infof("before calc, previous data count:{} for map:{}", previous[i].data.size(),
                  previous[i].name);
    readInto(mapFd(i), previous[i], current[i], method, buffers);
    logger::Infof("after calc, previous data count:{} for map:{}", previous[i].data.size(),
                  previous[i].name);
    logger::Infof("after all,valid data count:{} for map:{}", current[i].data.size(),
                  current[i].name);
  }
  return current;
}

}  // namespace

void calcIncrement(int mapFd, MapData& previous, MapData& current, MapReadMethod method) {
  ReadBuffers buffers;
  readInto(mapFd, previous, current, method, buffers);
}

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

std::string byteToIpv4(std::span<const uint8_t, 4> ip) {
  char buf[kMaxIpv4Text + 2];
  return std::string(buf, writeIpv4(buf, ip.data()));
}

std::string byteToIpv6(std::span<const uint8_t, 16> ip) {
  char buf[kMaxIpv6Text];
  return std::string(buf, writeIpv6(buf, ip.data()));
}

std::string translateRawIp(std::span<const uint8_t, 4> ip4, std::span<const uint8_t, 16> ip6) {
  if (!allZero(ip4.data(), 4)) return byteToIpv4(ip4);
  return byteToIpv6(ip6);
}

std::string keyString(const netflowKey& key) {
  return std::string(KeyText(key).text());
}

}  // namespace corvane
