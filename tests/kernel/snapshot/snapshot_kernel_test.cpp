// Snapshot of real per-CPU hash maps of the probes' counter shape, filled from
// user space, read through both the batch and the key-walk path.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "corvane/collect/snapshot.h"
#include "testkit/key_string.h"

namespace corvane {
namespace {

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

constexpr uint32_t kMaxEntries = 10240;

// A kernel key: 112 bytes, fields at the probes' offsets.
struct RawKey {
  std::array<uint8_t, kKernelKeySize> bytes{};

  static RawKey v4(V4 local, V4 remote) { return of(2, 4, local, remote); }
  static RawKey v6(V6 local, V6 remote) { return of(10, 12, local, remote); }

  // The family in bytes 0 to 3, the local address at byte `at` and the remote
  // one right after it.
  template <size_t N>
  static RawKey of(uint32_t family, size_t at, const std::array<uint8_t, N>& local,
                   const std::array<uint8_t, N>& remote) {
    RawKey k;
    std::memcpy(&k.bytes[0], &family, 4);
    std::memcpy(&k.bytes[at], local.data(), N);
    std::memcpy(&k.bytes[at + N], remote.data(), N);
    return k;
  }
};

V6 mapped(V4 a) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a[0], a[1], a[2], a[3]};
}
V6 doc6(uint16_t last) {
  return {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(last >> 8), uint8_t(last)};
}

size_t possibleCpus() {
  return static_cast<size_t>(libbpf_num_possible_cpus());
}

class CounterMap {
 public:
  explicit CounterMap(uint32_t keySize = kKernelKeySize)
      : fd_(bpf_map_create(BPF_MAP_TYPE_PERCPU_HASH, "tcp_send_bytes", keySize, 8, kMaxEntries,
                           nullptr)) {}
  bool ok() const { return fd_.Get() >= 0; }
  int fd() const { return fd_.Get(); }

  // Values of CPU 0, 1, ...; the CPUs not given count zero.
  void put(const RawKey& key, std::vector<uint64_t> perCpu) {
    perCpu.resize(possibleCpus(), 0);
    ASSERT_EQ(bpf_map_update_elem(fd(), key.bytes.data(), perCpu.data(), BPF_ANY), 0)
        << std::strerror(errno);
  }

 private:
  UniqueFd fd_;
};

// A flow as its texts show it.
struct FlowText {
  std::string local, remote;
  uint64_t total = 0;
  bool operator==(const FlowText&) const = default;
};
using FlowTexts = std::unordered_map<std::string, FlowText>;

class SnapshotKernel : public ::testing::TestWithParam<MapReadMethod> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating bpf maps needs root";
    CounterMap probe;
    if (!probe.ok()) GTEST_SKIP() << "bpf map creation refused: " << std::strerror(errno);
  }

  // One read of `map` into a fresh snapshot, each flow under its key text
  // with its local and remote address texts.
  static FlowTexts read(const CounterMap& map, MapReadMethod method) {
    Snapshot snapshot;
    const auto walked = snapshot.ReadMap(0, map.fd(), method);
    EXPECT_TRUE(walked) << walked.error().message;
    FlowTexts texts;
    for (const FlowEntry& flow : snapshot.Map(0).Entries()) {
      texts[testkit::KeyString(flow)] = {Ipv6Text(LocalAddress(flow)),
                                         Ipv6Text(RemoteAddress(flow)), flow.value.total};
    }
    return texts;
  }
};

TEST_P(SnapshotKernel, DecodesKeysAndSumsEveryCpu) {
  const size_t cpus = possibleCpus();
  CounterMap map;
  ASSERT_TRUE(map.ok());
  map.put(RawKey::v4({10, 0, 0, 2}, {8, 8, 8, 8}), {100});
  map.put(RawKey::v6(doc6(1), doc6(2)), {0, 7});
  map.put(RawKey::v6(mapped({10, 0, 0, 2}), mapped({1, 2, 3, 4})), {5, 6});
  map.put(RawKey::v4({10, 0, 0, 3}, {0, 0, 0, 0}), {9});
  // Every CPU counts, and the sum wraps at 2^64 like the counters themselves.
  std::vector<uint64_t> all(cpus, 3);
  all[0] = std::numeric_limits<uint64_t>::max();
  map.put(RawKey::v4({10, 0, 0, 2}, {9, 9, 9, 9}), all);

  const std::string a = "2001:0db8:0000:0000:0000:0000:0000:0001";
  const std::string b = "2001:0db8:0000:0000:0000:0000:0000:0002";
  const FlowTexts expected = {
      {"10.0.0.2,8.8.8.8,,", {"10.0.0.2", "8.8.8.8", 100}},
      {",," + a + "," + b, {a, b, cpus > 1 ? 7u : 0u}},
      {",,10.0.0.2,1.2.3.4", {"10.0.0.2", "1.2.3.4", cpus > 1 ? 11u : 5u}},
      {"10.0.0.3,,,", {"10.0.0.3", "", 9}},
      {"10.0.0.2,9.9.9.9,,", {"10.0.0.2", "9.9.9.9", 3 * (cpus - 1) - 1}},
  };
  EXPECT_EQ(read(map, GetParam()), expected);
}

TEST_P(SnapshotKernel, KeysDifferingOutsideTheAddressesShareOneEntry) {
  CounterMap map;
  ASSERT_TRUE(map.ok());
  RawKey a = RawKey::v4({10, 0, 0, 2}, {8, 8, 8, 8});
  RawKey b = a, c = a;
  b.bytes[44] = 1;   // container_id
  c.bytes[111] = 1;  // beyond the daemon's view
  map.put(a, {1});
  map.put(b, {2});
  map.put(c, {4});
  const FlowTexts got = read(map, GetParam());
  ASSERT_EQ(got.size(), 1u);
  // Whichever key the kernel hands out last wins; nothing is added up.
  const uint64_t total = got.at("10.0.0.2,8.8.8.8,,").total;
  EXPECT_TRUE(total == 1 || total == 2 || total == 4) << total;
}

TEST_P(SnapshotKernel, EmptyMapGivesEmptyTable) {
  CounterMap map;
  ASSERT_TRUE(map.ok());
  EXPECT_TRUE(read(map, GetParam()).empty());
}

// A full map: the batch read must cross all hash buckets and agree with the
// key walk entry for entry.
TEST_P(SnapshotKernel, FullMapReadsEveryFlow) {
  CounterMap map;
  ASSERT_TRUE(map.ok());
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    const uint8_t hi = uint8_t(i >> 8), lo = uint8_t(i);
    if (i % 2 == 0) {
      map.put(RawKey::v4({10, 1, hi, lo}, {198, 51, hi, lo}), {i, 1});
    } else {
      map.put(RawKey::v6(doc6(uint16_t(i)), mapped({203, 0, hi, lo})), {i});
    }
  }
  const FlowTexts got = read(map, GetParam());
  ASSERT_EQ(got.size(), kMaxEntries);
  const uint64_t second = possibleCpus() > 1 ? 1 : 0;
  EXPECT_EQ(got.at("10.1.0.0,198.51.0.0,,"), (FlowText{"10.1.0.0", "198.51.0.0", second}));
  EXPECT_EQ(got.at("10.1.39.254,198.51.39.254,,").total, 10238 + second);
  EXPECT_EQ(got.at(",,2001:0db8:0000:0000:0000:0000:0000:27ff,203.0.39.255"),
            (FlowText{"2001:0db8:0000:0000:0000:0000:0000:27ff", "203.0.39.255", 10239}));

  if (GetParam() == MapReadMethod::KeyWalk) {
    EXPECT_EQ(read(map, MapReadMethod::Batch), got);
  }
}

// Requests of one entry meet hash buckets of several: each such request is
// refused until it has room for the whole bucket. The table read that way, and
// a drain that way, hold what one request for the whole map reads.
TEST(SnapshotBatchSize, RequestsSmallerThanABucketGrowAndMissNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "creating bpf maps needs root";
  CounterMap map;
  if (!map.ok()) GTEST_SKIP() << "bpf map creation refused: " << std::strerror(errno);
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    map.put(RawKey::v4({10, 2, uint8_t(i >> 8), uint8_t(i)}, {192, 0, 2, uint8_t(i)}), {i + 1});
  }
  Snapshot whole(kMaxEntries), small(1), drained(1);
  ASSERT_TRUE(whole.ReadMap(0, map.fd(), MapReadMethod::Batch));
  ASSERT_TRUE(small.ReadMap(0, map.fd(), MapReadMethod::Batch));
  const auto moved = drained.DrainMap(0, map.fd());
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, kMaxEntries);
  ASSERT_EQ(whole.Map(0).Size(), kMaxEntries);
  for (const Snapshot* other : {&small, &drained}) {
    ASSERT_EQ(other->Map(0).Size(), kMaxEntries);
    for (const FlowEntry& flow : whole.Map(0).Entries()) {
      const FlowEntry* same = other->Map(0).Find(flow.key);
      ASSERT_NE(same, nullptr) << testkit::KeyString(flow);
      EXPECT_EQ(same->value.total, flow.value.total) << testkit::KeyString(flow);
    }
  }
  std::array<uint8_t, kKernelKeySize> next{};
  EXPECT_NE(bpf_map_get_next_key(map.fd(), nullptr, next.data()), 0) << "the drain left entries";
}

TEST_P(SnapshotKernel, LogsTheElapsedTimeAndReadErrors) {
  CounterMap good;
  ASSERT_TRUE(good.ok());
  good.put(RawKey::v4({10, 0, 0, 2}, {8, 8, 8, 8}), {1});
  CounterMap narrow(8);  // keys too short to hold a flow key
  ASSERT_TRUE(narrow.ok());
  const uint64_t narrowKey = 1, one[64] = {1};
  ASSERT_EQ(bpf_map_update_elem(narrow.fd(), &narrowKey, one, BPF_ANY), 0);

  struct Case {
    const char* name;
    int fd;
    size_t flows;
    bool error;
  } cases[] = {
      {"counter map", good.fd(), 1, false},
      {"map of another shape", narrow.fd(), 0, true},
      {"no map", -1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's map is the cycle's last, udp_recv_bytes; the others read well.
    Snapshot snapshot;
    ::testing::internal::CaptureStderr();
    ReadSnapshot(snapshot, {good.fd(), good.fd(), good.fd(), c.fd}, GetParam());
    const std::string all = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(snapshot.Map(3).Size(), c.flows);
    const auto from = all.find("before calc, previous data count:0 for map:udp_recv_bytes\n");
    ASSERT_NE(from, std::string::npos) << all;
    const std::string log = all.substr(from);
    EXPECT_EQ(log.find("error occurs!!!!!!!!!\n") != std::string::npos, c.error) << log;
    // The error's own text follows on a line of its own.
    EXPECT_EQ(log.find("reading map udp_recv_bytes failed: ") != std::string::npos, c.error) << log;
    const auto elapsed = log.find("calcIncrement elapsed time:");
    ASSERT_NE(elapsed, std::string::npos) << log;
    EXPECT_NE(log.find(" for map name:udp_recv_bytes\n", elapsed), std::string::npos) << log;
    EXPECT_NE(log.find("after all,valid data count:" + std::to_string(c.flows) +
                       " for map:udp_recv_bytes\n"),
              std::string::npos)
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(ReadMethods, SnapshotKernel,
                         ::testing::Values(MapReadMethod::Auto, MapReadMethod::Batch,
                                           MapReadMethod::KeyWalk),
                         [](const auto& info) {
                           switch (info.param) {
                             case MapReadMethod::Auto:
                               return "Auto";
                             case MapReadMethod::Batch:
                               return "Batch";
                             case MapReadMethod::KeyWalk:
                               return "KeyWalk";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace corvane
