/*
 * Builds flow keys from address text and prints them back. KeyOf fills a zeroed netflow_key_t and
 * copies all of its bytes into a FlowKey. KeyText reverses that copy, formats the addresses and
 * rebuilds a key from the text, so that it can flag bytes the text cannot show.
 */
#include "flow_key.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <sstream>

namespace corvane::vmtest {

namespace {

FlowKey KeyOf(int family, const char* local, const char* remote) {
  // Zeroing first keeps every byte that no field below sets at zero, so equal addresses give
  // byte-equal keys.
  netflow_key_t k{};
  k.family = static_cast<uint32_t>(family);
  uint8_t* sip = family == AF_INET ? k.sip : k.sip6;
  uint8_t* dip = family == AF_INET ? k.dip : k.dip6;
  if (inet_pton(family, local, sip) != 1 || inet_pton(family, remote, dip) != 1) {
    // The key is still returned, with the address that failed to parse left zero.
    ADD_FAILURE() << "not a pair of family " << family << " addresses: " << local << ", " << remote;
  }
  FlowKey key;
  std::memcpy(key.data(), &k, sizeof(k));
  return key;
}

}  // namespace

FlowKey V4Key(const char* local, const char* remote) {
  return KeyOf(AF_INET, local, remote);
}

FlowKey V6Key(const char* local, const char* remote) {
  return KeyOf(AF_INET6, local, remote);
}

std::string KeyText(const FlowKey& key) {
  netflow_key_t k;
  std::memcpy(&k, key.data(), sizeof(k));
  char local[INET6_ADDRSTRLEN] = "";
  char remote[INET6_ADDRSTRLEN] = "";
  if (k.family == AF_INET) {
    inet_ntop(AF_INET, k.sip, local, sizeof(local));
    inet_ntop(AF_INET, k.dip, remote, sizeof(remote));
  } else {
    inet_ntop(AF_INET6, k.sip6, local, sizeof(local));
    inet_ntop(AF_INET6, k.dip6, remote, sizeof(remote));
  }
  std::ostringstream out;
  out << "family " << k.family << " " << local << " -> " << remote;
  // A key whose family is not AF_INET is rebuilt as IPv6.
  const FlowKey clean = k.family == AF_INET ? V4Key(local, remote) : V6Key(local, remote);
  if (clean != key) out << " (with stray bytes)";
  return out.str();
}

}  // namespace corvane::vmtest
