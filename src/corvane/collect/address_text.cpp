/*
 * Formats raw IPv4 and IPv6 address bytes as text into a caller's buffer through a compile-time
 * decimal table. The std::string wrappers use a stack buffer of kAddressTextRoom bytes. IPv4/IPv6
 * field pairs are folded into the 16-byte mapped form, whose text the IPv6 writer produces.
 */
#include "corvane/collect/address_text.h"

#include <cstring>

#include "base/address_text.h"

namespace corvane {
namespace {

// The texts are written by hand: a full cycle writes some of them for every
// flow it logs, where general-purpose formatting dominated the cost.

// "0" to "255" without leading zeros.
struct DecimalOctet {
  char digits[3];
  uint8_t length;
};

// Built at compile time: 205 gives digits '2','0','5' with length 3, and 7 gives '7' with length
// 1, the unused digit bytes staying zero.
constexpr std::array<DecimalOctet, 256> kDecimalOctets = [] {
  std::array<DecimalOctet, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    auto& d = table[v];
    if (v >= 100) d.digits[d.length++] = char('0' + v / 100);
    if (v >= 10) d.digits[d.length++] = char('0' + v / 10 % 10);
    d.digits[d.length++] = char('0' + v % 10);
  }
  return table;
}();

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool allZero(const uint8_t* b, size_t n) {
  uint8_t any = 0;
  // Scans all n bytes with no early exit.
  for (size_t i = 0; i < n; ++i) any |= b[i];
  return any == 0;
}

char* writeDotted(char* out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *out++ = '.';
    const DecimalOctet& d = kDecimalOctets[b[i]];
    // Bytes past d.length are overwritten by the next '.' or lie beyond the returned end, so only
    // the text up to the return value counts.
    std::memcpy(out, d.digits, 3);  // callers leave room for three
    out += d.length;
  }
  return out;
}

}  // namespace

char* WriteIpv4Text(char* out, const uint8_t* ip4) {
  if (allZero(ip4, 4)) return out;
  return writeDotted(out, ip4);
}

char* WriteIpv6Text(char* out, const uint8_t* ip6) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (allZero(ip6, 16)) return out;
  if (std::memcmp(ip6, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
    return writeDotted(out, ip6 + 12);
  }
  for (size_t i = 0; i < 16; ++i) {
    // A colon before every even byte index after the first groups two bytes into four hex digits,
    // so the text is at most 39 characters.
    if (i != 0 && i % 2 == 0) *out++ = ':';
    *out++ = kHex[ip6[i] >> 4];
    *out++ = kHex[ip6[i] & 0xf];
  }
  return out;
}

std::string Ipv4Text(std::span<const uint8_t, 4> ip) {
  char buf[kAddressTextRoom];
  return std::string(buf, WriteIpv4Text(buf, ip.data()));
}

std::string Ipv6Text(std::span<const uint8_t, 16> ip) {
  char buf[kAddressTextRoom];
  return std::string(buf, WriteIpv6Text(buf, ip.data()));
}

Address16 MappedAddress(const uint8_t* ip4) {
  Address16 a{};
  std::memcpy(a.data(), kMappedPrefix, sizeof(kMappedPrefix));
  std::memcpy(a.data() + 12, ip4, 4);
  return a;
}

Address16 PairAddress(const uint8_t* ip4, const uint8_t* ip6) {
  // A set IPv4 field wins even when the IPv6 field is set too.
  if (!allZero(ip4, 4)) return MappedAddress(ip4);
  Address16 a;
  std::memcpy(a.data(), ip6, 16);
  return a;
}

bool ParseAddressText(std::string_view text, Address16& out) {
  // out is cleared first, so the empty text yields the all-zero address and returns true without
  // parsing.
  out = {};
  return text.empty() || ParseIpText(text, out);
}

}  // namespace corvane
