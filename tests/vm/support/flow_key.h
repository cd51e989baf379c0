// The counter maps' flow keys as the probe tests build and print them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "tupleflow_contract.h"

namespace corvane::vmtest {

// All 112 bytes of a key as the maps hold them, so that a key with a stray
// byte in a field no rule fills is a different key.
using FlowKey = std::array<uint8_t, sizeof(netflow_key_t)>;

// The key of a flow between two IPv4 addresses: bytes 12 to 111 stay zero.
FlowKey V4Key(const char* local, const char* remote);
// The key of a flow between two IPv6 addresses: bytes 4 to 11 and 44 to 111 stay zero.
FlowKey V6Key(const char* local, const char* remote);

// The same keys from address bytes, as the maps hold them.
inline netflow_key_t V4Key(std::array<uint8_t, 4> local, std::array<uint8_t, 4> remote) {
  netflow_key_t k{};
  k.family = 2;  // AF_INET
  std::copy(local.begin(), local.end(), k.sip);
  std::copy(remote.begin(), remote.end(), k.dip);
  return k;
}
inline netflow_key_t V6Key(std::array<uint8_t, 16> local, std::array<uint8_t, 16> remote) {
  netflow_key_t k{};
  k.family = 10;  // AF_INET6
  std::copy(local.begin(), local.end(), k.sip6);
  std::copy(remote.begin(), remote.end(), k.dip6);
  return k;
}

// "family 2 127.0.0.2 -> 127.0.0.3", marked "(with stray bytes)" when the key
// differs from the one its readable form builds.
std::string KeyText(const FlowKey& key);

}  // namespace corvane::vmtest
