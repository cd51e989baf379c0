// What a probe test expects a counter map to hold after its traffic, and the
// check of a map against it: the host's tracepoint tests and the guests'
// probe tests count the same exchanges the same way.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>

#include "flow_key.h"
#include "net.h"

namespace corvane::vmtest {

// The expected count of one key: exact, or a range for TCP sends, whose share
// of the kernel's octet count is bounded by the headers of their segments.
struct Range {
  uint64_t min = 0;
  uint64_t max = 0;
};
Range Exactly(uint64_t n);

// Bytes of IP header in every packet of a family.
uint64_t IpHeader(int family);

// The IP packets of `segments` TCP segments carrying `payload` bytes: each
// segment has its IP header and a TCP header of 20 to 60 bytes. The kernel
// does not count the SYN-ACK of a passively opened socket in its segments, so
// one more segment is allowed at the top.
Range TcpPackets(uint64_t payload, uint64_t segments, int family = AF_INET);
Range TcpPackets(const TcpCounters& c, int family = AF_INET);

// The IP packets of one exchange of kDatagrams: each datagram is one packet,
// its IP header and 8 bytes of UDP header.
uint64_t DatagramPackets(int family = AF_INET);

using ExpectedCounts = std::map<FlowKey, Range>;
// What a map holds: each key's count summed over all CPUs.
using CountTotals = std::map<FlowKey, uint64_t>;

// Every expected key is in `actual` with a count in its range, and `actual`
// holds no other key; failures name the map and the key.
void ExpectContents(const char* map, const CountTotals& actual, const ExpectedCounts& expected);

}  // namespace corvane::vmtest
