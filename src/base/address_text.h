// Reading an address text: the one parser of the programs, so that every
// place that takes an address from a person accepts the same texts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace corvane {

// The 16-byte form of an address text, as inet_pton reads it: a text with a
// colon is IPv6, any other dotted-decimal IPv4, stored IPv4-mapped
// (::ffff:a.b.c.d). False for anything else: the empty text, zone suffixes
// (fe80::1%eth0) and texts holding a NUL included.
bool ParseIpText(std::string_view text, std::array<uint8_t, 16>& out);

}  // namespace corvane
