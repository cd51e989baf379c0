#include "flow_key.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <sstream>

namespace corvane::vmtest {

namespace {

FlowKey Bytes(const netflow_key_t& k) {
  FlowKey key;
  std::memcpy(key.data(), &k, sizeof(k));
  return key;
}

}  // namespace

FlowKey V4Key(const char* local, const char* remote) {
  netflow_key_t k{};
  k.family = AF_INET;
  inet_pton(AF_INET, local, k.sip);
  inet_pton(AF_INET, remote, k.dip);
  return Bytes(k);
}

FlowKey V6Key(const char* local, const char* remote) {
  netflow_key_t k{};
  k.family = AF_INET6;
  inet_pton(AF_INET6, local, k.sip6);
  inet_pton(AF_INET6, remote, k.dip6);
  return Bytes(k);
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
  const FlowKey clean = k.family == AF_INET ? V4Key(local, remote) : V6Key(local, remote);
  if (clean != key) out << " (with stray bytes)";
  return out.str();
}

}  // namespace corvane::vmtest
