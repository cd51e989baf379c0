// The drop counters of the probe object, written per CPU from user space into
// the real kernel map and read back through the daemon's reader.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "corvane/collect/context.h"
#include "corvane/collect/flow_drops.h"
#include "testkit/probe_context.h"

namespace corvane {
namespace {

class FlowDropsKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading the probe object needs root";
    const int probe = bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, nullptr, 4, 16, 1, nullptr);
    if (probe < 0) GTEST_SKIP() << "bpf map creation refused: " << std::strerror(errno);
    close(probe);
    ctx_.emplace(testkit::LoadedContext({.attach = false}));  // maps and programs only
    fd_ = bpf_map__fd(ctx_->Coll.maps().flow_drops);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (ctx_) ExitCorvaneCtx(*ctx_);
  }

  std::optional<CorvaneCtx> ctx_;
  int fd_ = -1;
};

TEST_F(FlowDropsKernel, SumsEveryCpuOfEachMapsSlot) {
  const int cpus = libbpf_num_possible_cpus();
  ASSERT_GT(cpus, 0);
  EXPECT_EQ(ReadFlowDrops(fd_).value(), FlowDropTable{});

  // Slot 1 (udp_send_bytes) on every CPU, slot 3 (udp_recv_bytes) on the last one.
  std::vector<FlowDrops> perCpu(static_cast<size_t>(cpus));
  for (int cpu = 0; cpu < cpus; ++cpu)
    perCpu[cpu] = {uint64_t(cpu) + 1, 1000 * (uint64_t(cpu) + 1)};
  uint32_t slot = 1;
  ASSERT_EQ(bpf_map_update_elem(fd_, &slot, perCpu.data(), BPF_ANY), 0) << std::strerror(errno);
  std::vector<FlowDrops> lastOnly(static_cast<size_t>(cpus));
  lastOnly.back() = {7, 7777};
  slot = 3;
  ASSERT_EQ(bpf_map_update_elem(fd_, &slot, lastOnly.data(), BPF_ANY), 0) << std::strerror(errno);

  const uint64_t n = static_cast<uint64_t>(cpus);
  const FlowDropTable want{{{0, 0}, {n * (n + 1) / 2, 1000 * n * (n + 1) / 2}, {0, 0}, {7, 7777}}};
  auto read = ReadFlowDrops(fd_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, want);
}

}  // namespace
}  // namespace corvane
