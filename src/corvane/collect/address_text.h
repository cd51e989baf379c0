// Address texts of raw address bytes, as every text of the daemon writes them
// (log lines, the exceptional-flow log, the flow key text): dotted decimal for
// IPv4 and IPv4-mapped IPv6, eight unshortened groups of four lower-case hex
// digits for other IPv6, the empty text for the all-zero address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// An address in its 16-byte form; IPv4 as IPv4-mapped IPv6 (::ffff:a.b.c.d).
using Address16 = std::array<uint8_t, 16>;

inline constexpr size_t kMaxIpv4Text = 15;  // 255.255.255.255
inline constexpr size_t kMaxIpv6Text = 39;  // eight groups of four digits
// Room a writer below needs: the dotted writer copies three digits at a time.
inline constexpr size_t kAddressTextRoom = kMaxIpv6Text + 2;

// Writes the IPv4 text at `out`, nothing for 0.0.0.0; returns the end.
char* WriteIpv4Text(char* out, const uint8_t* ip4);
// Writes the IPv6 text at `out` (dotted for IPv4-mapped, nothing for the
// all-zero address); returns the end.
char* WriteIpv6Text(char* out, const uint8_t* ip6);

std::string Ipv4Text(std::span<const uint8_t, 4> ip);
std::string Ipv6Text(std::span<const uint8_t, 16> ip);

// The 16-byte form of a 4-byte IPv4 address.
Address16 MappedAddress(const uint8_t* ip4);

// One address of an IPv4/IPv6 field pair as one 16-byte value: the mapped
// IPv4 field when it is set, else the IPv6 field. Ipv6Text of the result is
// the pair's address text, and two pairs have the same text exactly when they
// have the same result.
Address16 PairAddress(const uint8_t* ip4, const uint8_t* ip6);

// Inverse of Ipv6Text for the texts it writes (and any text ParseIpText
// reads): the empty text is the all-zero address. False for anything else.
bool ParseAddressText(std::string_view text, Address16& out);

}  // namespace corvane
