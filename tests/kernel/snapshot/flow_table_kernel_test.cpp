// The daemon's binary snapshot and aggregation over real per-CPU hash maps of
// the counter shape, filled from user space: full maps at the default and at
// ten times the default capacity, mixed families, IPv4-mapped keys and the
// all-zero key, and reads that add up within one period.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aggregation_fixture.h"
#include "corvane/aggregate/aggregate.h"
#include "corvane/aggregate/exceptional_flows.h"
#include "corvane/collect/snapshot.h"
#include "flow_key.h"
#include "testkit/key_string.h"
#include "tupleflow_contract.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using locate::testing::TempDir;

constexpr uint32_t kDefaultCapacity = 10240;

size_t possibleCpus() {
  return static_cast<size_t>(libbpf_num_possible_cpus());
}

class CounterMap {
 public:
  explicit CounterMap(const char* name, uint32_t capacity = kDefaultCapacity)
      : fd_(bpf_map_create(BPF_MAP_TYPE_PERCPU_HASH, name, sizeof(netflow_key_t), 8, capacity,
                           nullptr)) {}
  CounterMap(const CounterMap&) = delete;
  CounterMap& operator=(const CounterMap&) = delete;
  ~CounterMap() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // Values of CPU 0, 1, ...; the CPUs not given count zero.
  void put(const netflow_key_t& key, std::vector<uint64_t> perCpu) {
    perCpu.resize(possibleCpus(), 0);
    ASSERT_EQ(bpf_map_update_elem(fd_, &key, perCpu.data(), BPF_ANY), 0) << std::strerror(errno);
  }
  // Many entries in one call; values[i * cpus + cpu].
  void putAll(const std::vector<netflow_key_t>& keys, const std::vector<uint64_t>& values) {
    uint32_t count = static_cast<uint32_t>(keys.size());
    ASSERT_EQ(bpf_map_update_batch(fd_, keys.data(), values.data(), &count, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(count, keys.size());
  }

 private:
  int fd_;
};

using vmtest::V4Key;
using vmtest::V6Key;

std::array<uint8_t, 16> mapped(std::array<uint8_t, 4> a) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a[0], a[1], a[2], a[3]};
}

std::array<uint8_t, 16> doc6(uint8_t net, uint32_t host) {
  return {0x20,
          0x01,
          0x0d,
          0xb8,
          0,
          net,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          uint8_t(host >> 16),
          uint8_t(host >> 8),
          uint8_t(host)};
}

// The four counter maps of one test, in kCounterMapNames order.
struct FourMaps {
  explicit FourMaps(uint32_t capacity = kDefaultCapacity)
      : maps{CounterMap(kCounterMapNames[0], capacity), CounterMap(kCounterMapNames[1], capacity),
             CounterMap(kCounterMapNames[2], capacity), CounterMap(kCounterMapNames[3], capacity)} {
  }
  std::array<int, 4> fds() const {
    return {maps[0].fd(), maps[1].fd(), maps[2].fd(), maps[3].fd()};
  }
  std::array<CounterMap, 4> maps;
};

class FlowTableKernel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    dbDir_ = new TempDir;
    databases_ = new std::optional<locate::Databases>(OpenFixtureDatabases(*dbDir_));
  }
  static void TearDownTestSuite() {
    delete databases_;
    databases_ = nullptr;
    delete dbDir_;
    dbDir_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating bpf maps needs root";
    CounterMap probe("probe", 1);
    if (probe.fd() < 0) GTEST_SKIP() << "bpf map creation refused: " << std::strerror(errno);
    // A fixture that failed to open fails each test here instead of crashing it.
    ASSERT_TRUE(databases_->has_value()) << "the fixture databases did not open";
    std::ofstream(dir_ / "local_isp.json") << kLocalIdentity;
  }

  AggregatedData aggregate(const Snapshot& snapshot) {
    return AggregatePeriod(aggregator_, snapshot, **databases_, flows_, dir_ / "local_isp.json");
  }
  std::map<std::string, uint64_t> exceptionalTable() const { return ExceptionalBytes(flows_); }

  static TempDir* dbDir_;
  static std::optional<locate::Databases>* databases_;
  TempDir dir_;
  Aggregator aggregator_;
  exceptflow::ExceptionalFlowLog flows_{dir_ / "exceptional_flow.log"};
};
TempDir* FlowTableKernel::dbDir_ = nullptr;
std::optional<locate::Databases>* FlowTableKernel::databases_ = nullptr;

// Full send and receive maps: every flow read once with all its CPUs, every
// byte in the row of its location, the sent bytes of foreign addresses in the
// exceptional table. The capacities are the default and ten times it.
TEST_F(FlowTableKernel, FullMapsAtDefaultAndTenfoldCapacity) {
  const size_t cpus = possibleCpus();
  for (const uint32_t capacity : {kDefaultCapacity, 10 * kDefaultCapacity}) {
    SCOPED_TRACE(capacity);
    FourMaps maps(capacity);
    std::vector<netflow_key_t> keys(capacity);
    std::vector<uint64_t> sent(capacity * cpus, 0), received(capacity * cpus, 0);
    AggregatedData want;
    std::map<std::string, uint64_t> wantExceptional;
    for (uint32_t i = 0; i < capacity; ++i) {
      const std::array<uint8_t, 4> local = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
      // Sent on CPU 0 and, where there is one, CPU 1; received on the last CPU.
      const uint64_t s0 = i + 1, s1 = cpus > 1 ? 3 : 0, r = 2 * uint64_t{i} + 5;
      sent[i * cpus] = s0;
      if (cpus > 1) sent[i * cpus + 1] = s1;
      received[i * cpus + cpus - 1] = r;
      switch (i % 4) {
        case 0:  // home network
          keys[i] = V4Key(local, {198, 51, 100, uint8_t(i % 128)});
          want[kHome4].TcpSend += s0 + s1;
          want[kHome4].TcpRecv += r;
          break;
        case 1:  // another province: exceptional, a few hundred remote addresses
          keys[i] = V4Key(local, {203, 0, 113, uint8_t(i % 256)});
          want[kOtherProv4].TcpSend += s0 + s1;
          want[kOtherProv4].TcpRecv += r;
          wantExceptional["203.0.113." + std::to_string(i % 256)] += s0 + s1;
          break;
        case 2: {  // an IPv6 socket to an IPv4 peer of the home network
          std::array<uint8_t, 4> l = local;
          keys[i] = V6Key(mapped(l), mapped({198, 51, 100, uint8_t(128 + i % 128)}));
          want[kHome4OtherStation].TcpSend += s0 + s1;
          want[kHome4OtherStation].TcpRecv += r;
          break;
        }
        default: {  // IPv6, another ISP: exceptional, one address per flow
          keys[i] = V6Key(doc6(1, i), doc6(2, i));
          want[kOtherIsp6].TcpSend += s0 + s1;
          want[kOtherIsp6].TcpRecv += r;
          char text[64];
          std::snprintf(text, sizeof text, "2001:0db8:0002:0000:0000:0000:00%02x:%04x", i >> 16,
                        i & 0xffff);
          wantExceptional[text] += s0 + s1;
        }
      }
    }
    maps.maps[0].putAll(keys, sent);
    maps.maps[2].putAll(keys, received);

    Snapshot snapshot;
    ReadSnapshot(snapshot, maps.fds());
    ASSERT_EQ(snapshot.Map(0).Size(), capacity);
    EXPECT_EQ(snapshot.Map(1).Size(), 0u);
    ASSERT_EQ(snapshot.Map(2).Size(), capacity);
    EXPECT_EQ(snapshot.Map(3).Size(), 0u);
    uint64_t sentTotal = 0;
    for (const FlowEntry& flow : snapshot.Map(0).Entries()) sentTotal += flow.value.total;
    uint64_t wantSent = 0;
    for (uint64_t v : sent) wantSent += v;
    EXPECT_EQ(sentTotal, wantSent);

    EXPECT_EQ(aggregate(snapshot), want);
    EXPECT_EQ(exceptionalTable(), wantExceptional);
  }
}

// Flows of both families, IPv4-mapped addresses and the all-zero key: flows
// stay apart by their key text, while the aggregation and the exceptional
// table go by the remote address text, which the IPv4 key and the mapped key
// to one peer share.
TEST_F(FlowTableKernel, MixedFamiliesMappedAndZeroKeys) {
  FourMaps maps;
  maps.maps[0].put(V4Key({10, 0, 0, 2}, {203, 0, 113, 7}), {100});
  maps.maps[0].put(V6Key(mapped({10, 0, 0, 2}), mapped({203, 0, 113, 7})), {50});
  maps.maps[1].put(netflow_key_t{}, {13});  // no address at all
  maps.maps[1].put(V6Key(doc6(1, 1), mapped({0, 0, 0, 0})), {2});
  maps.maps[3].put(V6Key(doc6(1, 1), doc6(1, 5)), {7});
  maps.maps[3].put(V4Key({10, 0, 0, 2}, {0, 0, 0, 0}), {3});

  Snapshot snapshot;
  ReadSnapshot(snapshot, maps.fds());
  std::map<std::string, uint64_t> texts[4];
  for (size_t i = 0; i < 4; ++i) {
    for (const FlowEntry& flow : snapshot.Map(i).Entries()) {
      texts[i][testkit::KeyString(flow)] = flow.value.total;
    }
  }
  const std::string a = "2001:0db8:0001:0000:0000:0000:0000:0001";
  const std::string b = "2001:0db8:0001:0000:0000:0000:0000:0005";
  EXPECT_EQ(texts[0], (std::map<std::string, uint64_t>{{"10.0.0.2,203.0.113.7,,", 100},
                                                       {",,10.0.0.2,203.0.113.7", 50}}));
  EXPECT_EQ(texts[1], (std::map<std::string, uint64_t>{{",,,", 13}, {",," + a + ",0.0.0.0", 2}}));
  EXPECT_TRUE(texts[2].empty());
  EXPECT_EQ(texts[3],
            (std::map<std::string, uint64_t>{{",," + a + "," + b, 7}, {"10.0.0.2,,,", 3}}));

  // ::ffff:0.0.0.0 has the text 0.0.0.0, which is looked up like any address.
  const AggregatedData want = {
      {kOtherProv4, {.TcpSend = 150}},
      {kFailed, {.UdpSend = 13, .UdpRecv = 3}},
      {kUnknown4, {.UdpSend = 2}},
      {kHome6, {.UdpRecv = 7}},
  };
  EXPECT_EQ(aggregate(snapshot), want);
  EXPECT_EQ(exceptionalTable(),
            (std::map<std::string, uint64_t>{{"203.0.113.7", 150}, {"", 13}, {"0.0.0.0", 2}}));
}

// A period read in several goes (a map drained during the period, then read at
// its end) adds up; a new period starts from nothing.
TEST_F(FlowTableKernel, ReadsOfOnePeriodAddUp) {
  FourMaps maps;
  const auto key = V4Key({10, 0, 0, 2}, {203, 0, 113, 7});
  maps.maps[1].put(key, {5, 6});
  const uint64_t once = possibleCpus() > 1 ? 11 : 5;

  Snapshot snapshot;
  ReadSnapshot(snapshot, maps.fds());
  ReadSnapshot(snapshot, maps.fds());
  ASSERT_EQ(snapshot.Map(1).Size(), 1u);
  EXPECT_EQ(snapshot.Map(1).Entries()[0].value.total, 2 * once);
  EXPECT_EQ(aggregate(snapshot), (AggregatedData{{kOtherProv4, {.UdpSend = 2 * once}}}));

  snapshot.Clear();
  EXPECT_EQ(snapshot.Flows(), 0u);
  ReadSnapshot(snapshot, maps.fds());
  EXPECT_EQ(snapshot.Map(1).Entries()[0].value.total, once);
  EXPECT_EQ(aggregate(snapshot), (AggregatedData{{kOtherProv4, {.UdpSend = once}}}));
}

}  // namespace
}  // namespace corvane
