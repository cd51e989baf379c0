// The traffic the host end-to-end tests send inside the daemon's first period,
// with what the private namespace's own IP counters saw leave for it.
#pragma once

#include <cstdint>

namespace corvane::e2e {

struct KnownTraffic {
  uint64_t tcpOut = 0;   // IPv4 octets out for the TCP exchange, headers included
  uint64_t tcp6Out = 0;  // IPv6 octets out for the TCP exchange, headers included
};

// Over this run's addresses (Addr()): TCP over IPv4, .2 sends 100000 bytes to
// .3, which answers 50000; UDP over IPv4, connected both ways, 10 datagrams of
// 1000 bytes from .2 to .3; TCP over IPv6, the first address sends 30000 bytes
// to the second. Fails the calling test (fatally) when an exchange goes wrong;
// call it under ASSERT_NO_FATAL_FAILURE.
void SendKnownTraffic(KnownTraffic& sent);

}  // namespace corvane::e2e
