// The flow key of the kernel counter maps, as user space sees it: 112 bytes,
// no gaps, addresses in network byte order, family in host byte order. It
// must match `netflow_key_t` of bpf/tupleflow.bpf.c byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

struct netflow_key_t {
  uint32_t family;           // 2 (AF_INET) or 10 (AF_INET6)
  uint8_t sip[4];            // IPv4 local address; zero in IPv6 keys
  uint8_t dip[4];            // IPv4 remote address; zero in IPv6 keys
  uint8_t sip6[16];          // IPv6 local address; zero in IPv4 keys
  uint8_t dip6[16];          // IPv6 remote address; zero in IPv4 keys
  uint8_t container_id[68];  // never written by the probes
};

static_assert(sizeof(netflow_key_t) == 112);
static_assert(offsetof(netflow_key_t, family) == 0);
static_assert(offsetof(netflow_key_t, sip) == 4);
static_assert(offsetof(netflow_key_t, dip) == 8);
static_assert(offsetof(netflow_key_t, sip6) == 12);
static_assert(offsetof(netflow_key_t, dip6) == 28);
static_assert(offsetof(netflow_key_t, container_id) == 44);

}  // namespace corvane
