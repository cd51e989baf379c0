// The collection cycle's snapshot and aggregation over the counter maps of the
// real embedded object, loaded into the host kernel (without attaching the
// probes, which need a kernel with kprobes) and filled from user space.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "aggregation_fixture.h"
#include "corvane/aggregate/aggregate.h"
#include "corvane/aggregate/exceptional_flows.h"
#include "corvane/collect/context.h"
#include "flow_key.h"
#include "testkit/key_string.h"
#include "testkit/probe_context.h"
#include "tupleflow_contract.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using locate::testing::TempDir;

using vmtest::V4Key;
using vmtest::V6Key;

// Builds a 16-byte IPv6 address with a fixed four-byte prefix, net in byte 5 and host in the last
// byte, so doc6(1, 1) and doc6(1, 5) share their first 64 bits while doc6(2, 9) differs there.
std::array<uint8_t, 16> doc6(uint8_t net, uint8_t host) {
  return {0x20, 0x01, 0x0d, 0xb8, 0, net, 0, 0, 0, 0, 0, 0, 0, 0, 0, host};
}

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading the probe object needs root";
    // A one-entry per-CPU hash map checks that the kernel allows BPF map creation at all, so a
    // restricted host skips the test instead of failing inside the loader.
    const int probe = bpf_map_create(BPF_MAP_TYPE_PERCPU_HASH, nullptr, 4, 8, 1, nullptr);
    if (probe < 0) GTEST_SKIP() << "bpf map creation refused: " << std::strerror(errno);
    close(probe);
    // No attach rows: the maps and programs are created, no kprobe is attached.
    ctx_.emplace(testkit::LoadedContext({.attach = false}));
  }
  void TearDown() override {
    if (ctx_) ExitCorvaneCtx(*ctx_);
  }

  // Writes one value per possible CPU into the map picked by the member pointer. The vector is
  // resized to the possible-CPU count, so on a 4-CPU host {1, 2} becomes {1, 2, 0, 0}, and on a
  // 1-CPU host it shrinks to {1}.
  void put(bpf_map* TupleflowMaps::*map, const netflow_key_t& key, std::vector<uint64_t> perCpu) {
    perCpu.resize(libbpf_num_possible_cpus(), 0);
    const int fd = bpf_map__fd(ctx_->Coll.maps().*map);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bpf_map_update_elem(fd, &key, perCpu.data(), BPF_ANY), 0) << std::strerror(errno);
  }

  // Stays empty when SetUp skips, so TearDown only exits a context that was actually loaded.
  std::optional<CorvaneCtx> ctx_;
};

TEST_F(Cycle, SnapshotReadsTheFourMapsByNameInOrder) {
  put(&TupleflowMaps::tcp_send_bytes, V4Key({10, 0, 0, 2}, {8, 8, 8, 8}), {1, 2});
  put(&TupleflowMaps::udp_recv_bytes, V4Key({10, 0, 0, 2}, {8, 8, 4, 4}), {3});
  put(&TupleflowMaps::udp_recv_bytes, V6Key(doc6(1, 1), doc6(1, 5)), {4});

  Snapshot snapshot;
  ::testing::internal::CaptureStderr();
  ReadSnapshot(snapshot, ctx_->Coll.counterMaps());
  const std::string log = ::testing::internal::GetCapturedStderr();

  // Expected entry counts in kCounterMapNames order: index 0 gets the single tcp_send_bytes key
  // and index 3 the two udp_recv_bytes keys.
  const size_t flows[] = {1, 0, 0, 2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(snapshot.Map(i).Size(), flows[i]) << kCounterMapNames[i];
  }
  // The total is the sum over CPUs, so {1, 2} gives 3 when a second CPU exists; with one CPU put
  // drops the 2 and the total is 1.
  const uint64_t both = libbpf_num_possible_cpus() > 1 ? 3 : 1;
  ASSERT_EQ(snapshot.Map(0).Size(), 1u);
  const FlowEntry& sent = snapshot.Map(0).Entries()[0];
  EXPECT_EQ(testkit::KeyString(sent), "10.0.0.2,8.8.8.8,,");
  EXPECT_EQ(Ipv6Text(LocalAddress(sent)), "10.0.0.2");
  EXPECT_EQ(Ipv6Text(RemoteAddress(sent)), "8.8.8.8");
  EXPECT_EQ(sent.value.total, both);

  // The per-map lines, in map order, with the counts of the empty previous
  // snapshot and of the new one.
  size_t at = 0;
  // Each line is searched from the end of the previous match, so the four lines must appear in
  // this order and the maps in map order, with other log text allowed between them.
  for (size_t i = 0; i < 4; ++i) {
    const std::string name = kCounterMapNames[i];
    for (const std::string& line :
         {"before calc, previous data count:0 for map:" + name + "\n",
          "for map name:" + name + "\n", "after calc, previous data count:0 for map:" + name + "\n",
          "after all,valid data count:" + std::to_string(flows[i]) + " for map:" + name + "\n"}) {
      const size_t found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << log;
      at = found + line.size();
    }
  }
  EXPECT_EQ(log.find("error occurs"), std::string::npos) << log;
}

TEST_F(Cycle, AggregatesTheSnapshotByLocation) {
  TempDir dbDir;
  const auto databases = OpenFixtureDatabases(dbDir);
  ASSERT_TRUE(databases);
  TempDir dir;
  // AggregatePeriod is given this file's path as the local identity.
  std::ofstream(dir / "local_isp.json") << kLocalIdentity;

  put(&TupleflowMaps::tcp_send_bytes, V4Key({10, 0, 0, 2}, {198, 51, 100, 1}), {100});
  // As in the snapshot test, {40, 10} sums to 50 with more than one CPU and to 40 with one.
  put(&TupleflowMaps::tcp_send_bytes, V4Key({10, 0, 0, 2}, {203, 0, 113, 7}), {40, 10});
  put(&TupleflowMaps::udp_send_bytes, V4Key({10, 0, 0, 3}, {203, 0, 113, 7}), {7});
  put(&TupleflowMaps::tcp_recv_bytes, V4Key({10, 0, 0, 2}, {198, 51, 100, 200}), {20});
  put(&TupleflowMaps::udp_recv_bytes, V6Key(doc6(1, 1), doc6(2, 9)), {30});
  // An IPv6 socket talking to an IPv4 peer: mapped addresses, IPv4 location.
  std::array<uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 8};
  put(&TupleflowMaps::udp_recv_bytes, V6Key(doc6(1, 1), mapped), {5});

  Snapshot snapshot;
  ReadSnapshot(snapshot, ctx_->Coll.counterMaps());
  Aggregator aggregator;
  exceptflow::ExceptionalFlowLog flows(dir / "exceptional_flow.log");
  const auto table =
      AggregatePeriod(aggregator, snapshot, *databases, flows, dir / "local_isp.json");

  const uint64_t both = libbpf_num_possible_cpus() > 1 ? 50 : 40;
  const AggregatedData expected = {
      {kHome4, {.TcpSend = 100}},
      {kHome4OtherStation, {.TcpRecv = 20}},
      {kOtherProv4, {.TcpSend = both, .UdpSend = 7, .UdpRecv = 5}},
      {kOtherIsp6, {.UdpRecv = 30}},
  };
  EXPECT_EQ(table, expected);
  EXPECT_EQ(ExceptionalBytes(flows).size(), 1u);
  EXPECT_EQ(ExceptionalBytes(flows).at("203.0.113.7"), both + 7);
}

}  // namespace
}  // namespace corvane
