// The flow capacity the daemon configures, as the kernel created the maps.
#include "corvane/collect/capacity.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "corvane/collect/context.h"
#include "probe_env.h"
#include "testkit/probe_context.h"

namespace corvane {
namespace {

// Asks the kernel for the map's info through its descriptor, so the value is what was actually
// created; if the query fails, the failure is recorded and the zero-initialised info yields 0.
uint32_t CreatedEntries(bpf_map* map) {
  bpf_map_info info{};
  uint32_t len = sizeof(info);
  EXPECT_EQ(bpf_obj_get_info_by_fd(bpf_map__fd(map), &info, &len), 0) << bpf_map__name(map);
  return info.max_entries;
}

class FlowCapacity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::BpfUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(FlowCapacity, CounterMapsTakeMaxFlowsAndTheSocketMapTwice) {
  for (uint32_t maxFlows : {uint32_t{1}, uint32_t{16}, kDefaultFlowCapacity, uint32_t{100000}}) {
    SCOPED_TRACE(maxFlows);
    CorvaneCtx ctx = testkit::LoadedContext({.attach = false, .maxFlows = maxFlows});
    const TupleflowMaps& maps = ctx.Coll.maps();
    for (bpf_map* counter :
         {maps.tcp_send_bytes, maps.udp_send_bytes, maps.tcp_recv_bytes, maps.udp_recv_bytes}) {
      EXPECT_EQ(CreatedEntries(counter), maxFlows) << bpf_map__name(counter);
    }
    // The socket map takes twice the flow capacity: with maxFlows 16 it must report 32 entries.
    EXPECT_EQ(CreatedEntries(maps.tcpsock), 2 * maxFlows);
    ExitCorvaneCtx(ctx);
  }
}

TEST_F(FlowCapacity, ALoadedObjectOrNoCapacityIsRefused) {
  auto opened = TupleflowObject::Open();
  ASSERT_TRUE(opened) << opened.error().message;
  // Zero is refused even on an object that is only opened, where a resize could still take effect.
  EXPECT_FALSE(SetFlowCapacity(*opened, 0));

  CorvaneCtx ctx = testkit::LoadedContext({.attach = false});
  auto resized = SetFlowCapacity(ctx.Coll, 16);
  // Once loaded, the map sizes are fixed, so the call must fail and the created map must keep the
  // default capacity.
  ASSERT_FALSE(resized);
  EXPECT_EQ(CreatedEntries(ctx.Coll.maps().tcp_send_bytes), kDefaultFlowCapacity);
  ExitCorvaneCtx(ctx);
}

}  // namespace
}  // namespace corvane
