/*
 * Checks FlowDropsText: with nothing given the text is empty. With four (flows, bytes) pairs,
 * every map is named in order with its counts, zero counts included, and the largest 64-bit byte
 * count prints in full.
 */
#include "corvane/collect/flow_drops.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(FlowDropsText, NamesEveryMapOnceAnythingWasDropped) {
  EXPECT_EQ(FlowDropsText({}), "");
  EXPECT_EQ(FlowDropsText({{{0, 0}, {3, 1284}, {0, 0}, {1, 18446744073709551615u}}}),
            "flows dropped, map full: tcp_send_bytes 0 flows 0 bytes, udp_send_bytes 3 flows "
            "1284 bytes, tcp_recv_bytes 0 flows 0 bytes, udp_recv_bytes 1 flows "
            "18446744073709551615 bytes");
}

}  // namespace
}  // namespace corvane
