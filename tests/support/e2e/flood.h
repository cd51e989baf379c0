// A period with far more flows than a counter map holds: one datagram to each
// of many distinct addresses of 100.64.0.0/10, which the fixture databases
// place in one location of their own (province 30, ISP 30; the host memory
// benchmark floods 100.96.0.0/11, province 31, ISP 31, so that a test
// running beside it on the same host does not add to its row). Shared by the
// host and the guest end-to-end tests and that benchmark.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "collector.h"
#include "e2e/install_tree.h"

namespace corvane::e2e {

struct Flood {
  uint32_t destinations = 200000;
  size_t payload = 32;
  // The pace of new flows, in bursts of `burst` datagrams; 0 sends as fast as
  // the sender can.
  uint32_t flowsPerSecond = 40000;
  uint32_t burst = 2000;
  // The first destination (host order); the others follow it.
  uint32_t firstAddress = 0x64400002;  // 100.64.0.2

  // What the probes count for the whole flood: IPv4 and UDP headers included.
  uint64_t Bytes() const { return uint64_t{destinations} * (20 + 8 + payload); }
};

// Routes 100.64.0.0/10 out through the loopback device from 100.64.0.1: the
// device queues every datagram (where the tracepoint set counts it) and hands
// it back to a host that does not forward, so nothing answers. Throws when
// the route cannot be set up.
void RouteFloodThroughLoopback();

// Sends the flood from 100.64.0.1 to 100.64.0.2 on, paced from `start`;
// returns how long it took. A failed send fails the test.
std::chrono::steady_clock::duration SendFlood(const Flood& flood,
                                              std::chrono::steady_clock::time_point start);

// Sends the flood from the moment the daemon's probes were attached
// (`attachedAt`) and checks the first period (`period` long): the flood fits
// into it, its report (the next `collector` receives) carries every byte of
// the flood, exactly, as UDP sends of the flood's location and nothing else
// there, and the daemon's log shows that it drained the maps (the drain lines
// are printed).
void ExpectFloodPeriodReportsEveryByte(const Flood& flood,
                                       std::chrono::steady_clock::time_point attachedAt,
                                       std::chrono::milliseconds period,
                                       collector::Collector& collector, const InstallTree& tree,
                                       std::vector<std::string>& bodies);

}  // namespace corvane::e2e
