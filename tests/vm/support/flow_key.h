// The counter maps' flow keys as the probe tests build and print them.
#pragma once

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

// "family 2 127.0.0.2 -> 127.0.0.3", marked "(with stray bytes)" when the key
// differs from the one its readable form builds.
std::string KeyText(const FlowKey& key);

}  // namespace corvane::vmtest
