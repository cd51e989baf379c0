/*
 * Turns a test's traffic into expected counter ranges and checks a summed counter map against
 * them. TcpPackets and DatagramPackets derive packet bytes from payload, header sizes and segment
 * counts. ExpectContents compares the expected map with the actual one in both directions.
 */
#include "expected_counts.h"

#include <gtest/gtest.h>

#include <string>

#include "exchange.h"

namespace corvane::vmtest {

Range Exactly(uint64_t n) {
  return {n, n};
}

uint64_t IpHeader(int family) {
  // Any family other than AF_INET6 gets IPv4's 20 bytes.
  return family == AF_INET6 ? 40 : 20;
}

Range TcpPackets(uint64_t payload, uint64_t segments, int family) {
  const uint64_t ip = IpHeader(family);
  // E.g. 1000 payload bytes in 5 IPv4 segments: the minimum is 1000+40*5=1200 and the maximum is
  // 1000+80*6=1480.
  return {payload + (ip + 20) * segments, payload + (ip + 60) * (segments + 1)};
}

Range TcpPackets(const TcpCounters& c, int family) {
  return TcpPackets(c.bytesSent, c.segmentsOut, family);
}

uint64_t DatagramPackets(int family) {
  return DatagramPayload() + (IpHeader(family) + 8) * kDatagrams.size();
}

void ExpectContents(const char* map, const CountTotals& actual, const ExpectedCounts& expected) {
  for (const auto& [key, range] : expected) {
    auto it = actual.find(key);
    if (it == actual.end()) {
      // Skips the range check, since there is no count to compare.
      ADD_FAILURE() << map << ": no entry for " << KeyText(key);
      continue;
    }
    EXPECT_TRUE(it->second >= range.min && it->second <= range.max)
        << map << ": " << KeyText(key) << " counted " << it->second << ", expected "
        << (range.min == range.max ? std::to_string(range.min)
                                   : std::to_string(range.min) + ".." + std::to_string(range.max));
  }
  // A second pass, so that a key that was counted but not expected also fails.
  for (const auto& [key, n] : actual) {
    EXPECT_TRUE(expected.count(key)) << map << ": unexpected entry " << KeyText(key) << " = " << n;
  }
}

}  // namespace corvane::vmtest
