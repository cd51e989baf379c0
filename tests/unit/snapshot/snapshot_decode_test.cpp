// Address texts and key texts of the kernel flow key.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "corvane/collect/snapshot.h"
#include "testkit/key_string.h"

namespace corvane {
namespace {

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

// Builds the IPv4-mapped IPv6 address ::ffff:a.b.c.d, which is ten zero bytes, two 0xff bytes,
// then the four IPv4 bytes.
V6 mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(Ipv4Text, DottedDecimalOrEmpty) {
  struct Case {
    V4 ip;
    std::string text;
  } cases[] = {
      {{192, 168, 1, 10}, "192.168.1.10"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {{10, 0, 0, 0}, "10.0.0.0"},
      {{0, 0, 0, 1}, "0.0.0.1"},
      {{0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Ipv4Text(c.ip), c.text);
}

// Ipv6Text prints all eight groups as four lowercase hex digits, so 0xAB becomes "ab". Only the
// ::ffff:0:0/96 prefix turns into dotted IPv4, and the all-zero address gives an empty string.
TEST(Ipv6Text, FullGroupsMappedOrEmpty) {
  struct Case {
    V6 ip;
    std::string text;
  } cases[] = {
      // 2001:db8::1 is never shortened
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89},
       "fe80:0000:0000:0000:abcd:ef01:2345:6789"},
      // ::1 keeps all eight groups
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0000:0000:0000:0000:0000:0000:0000:0001"},
      {mapped(1, 2, 3, 4), "1.2.3.4"},
      {mapped(203, 0, 113, 255), "203.0.113.255"},
      // only ::ffff:0:0/96 is mapped; the IPv4-compatible and the NAT64 forms are not
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "0000:0000:0000:0000:0000:0000:0102:0304"},
      {{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
       "0064:ff9b:0000:0000:0000:0000:0102:0304"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 1, 2, 3, 4},
       "0000:0000:0000:0000:0000:fffe:0102:0304"},
      {V6{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Ipv6Text(c.ip), c.text);
}

// PairAddress takes the IPv4 field whenever it is nonzero, even beside a set IPv6 field. Otherwise
// it passes the IPv6 field on, so an all-zero pair prints as an empty string.
TEST(PairAddress, PrefersTheIpv4Field) {
  const V6 v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  auto text = [](const V4& ip4, const V6& ip6) {
    return Ipv6Text(PairAddress(ip4.data(), ip6.data()));
  };
  EXPECT_EQ(text(V4{8, 8, 8, 8}, V6{}), "8.8.8.8");
  EXPECT_EQ(text(V4{8, 8, 8, 8}, v6), "8.8.8.8");
  EXPECT_EQ(text(V4{}, v6), "2001:0db8:0000:0000:0000:0000:0000:0002");
  EXPECT_EQ(text(V4{}, mapped(1, 2, 3, 4)), "1.2.3.4");
  EXPECT_EQ(text(V4{}, V6{}), "");
}

// A key as the kernel lays it out: 112 bytes, fields at fixed offsets.
struct RawKey {
  // The family sits at byte 0, IPv4 source and destination at 4 and 8, and IPv6 source and
  // destination at 12 and 28.
  std::array<uint8_t, 112> bytes{};
  // The family is copied in host byte order; the cases use 2 and 10, the Linux values of AF_INET
  // and AF_INET6.
  RawKey& family(uint32_t f) {
    std::memcpy(&bytes[0], &f, 4);
    return *this;
  }
  RawKey& v4(V4 s, V4 d) {
    std::memcpy(&bytes[4], s.data(), 4);
    std::memcpy(&bytes[8], d.data(), 4);
    return *this;
  }
  RawKey& v6(V6 s, V6 d) {
    std::memcpy(&bytes[12], s.data(), 16);
    std::memcpy(&bytes[28], d.data(), 16);
    return *this;
  }
  // The text of the flow the snapshot makes of this key.
  std::string text() const {
    Snapshot snapshot;
    // Add receives the key from NETFLOW_KEY_ADDRESSES_OFFSET on, with a count of 1, into map 0.
    // That map's only entry is then read back through Entries()[0].
    snapshot.Add(0, bytes.data() + NETFLOW_KEY_ADDRESSES_OFFSET, 1);
    return testkit::KeyString(snapshot.Map(0).Entries()[0]);
  }
};

TEST(KeyString, JoinsTheFourAddressFieldsAtTheKernelOffsets) {
  const V6 local6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const V6 remote6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  struct Case {
    RawKey key;
    std::string text;
  } cases[] = {
      {RawKey().family(2).v4({10, 0, 0, 2}, {8, 8, 8, 8}), "10.0.0.2,8.8.8.8,,"},
      {RawKey().family(2).v4({192, 168, 1, 10}, {203, 0, 113, 5}), "192.168.1.10,203.0.113.5,,"},
      {RawKey().family(10).v6(local6, remote6),
       ",,2001:0db8:0000:0000:0000:0000:0000:0001,2001:0db8:0000:0000:0000:0000:0000:0002"},
      {RawKey().family(10).v6(mapped(10, 0, 0, 2), mapped(1, 2, 3, 4)), ",,10.0.0.2,1.2.3.4"},
      {RawKey(), ",,,"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.text(), c.text);
}

}  // namespace
}  // namespace corvane
