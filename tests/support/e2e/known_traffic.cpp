/*
 * Runs three fixed exchanges over this run's loopback addresses: IPv4 TCP, IPv4 UDP and IPv6 TCP.
 * It records the interface octet counters' rise across each TCP exchange, so the tests can compare
 * it with what the daemon reports.
 */
#include "e2e/known_traffic.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "e2e/private_host.h"
#include "exchange.h"
#include "net.h"

namespace corvane::e2e {

void SendKnownTraffic(KnownTraffic& sent) {
  const uint64_t outBefore = vmtest::QuiescentIpv4OutOctets();
  {
    auto tcp = vmtest::ConnectTcp(AF_INET, Addr().two, Addr().three);
    vmtest::SendAll(tcp.client.Get(), 100000);
    vmtest::ReadExactly(tcp.server.Get(), 100000);
    vmtest::SendAll(tcp.server.Get(), 50000);
    vmtest::ReadExactly(tcp.client.Get(), 50000);
  }
  // The delta covers only the first block, so the UDP and IPv6 exchanges that follow are not in
  // tcpOut.
  sent.tcpOut = vmtest::QuiescentIpv4OutOctets() - outBefore;
  {
    const auto udp = vmtest::ConnectedUdp(AF_INET, Addr().two, Addr().three);
    for (int i = 0; i < 10; ++i) {
      vmtest::SendDatagram(udp.a.Get(), 1000);
      ASSERT_EQ(vmtest::ReceiveDatagram(udp.b.Get()), 1000u);
    }
  }
  const uint64_t out6Before = vmtest::Ipv6OutOctets();
  {
    auto tcp6 = vmtest::ConnectTcp(AF_INET6, Addr().six1, Addr().six2);
    vmtest::SendAll(tcp6.client.Get(), 30000);
    vmtest::ReadExactly(tcp6.server.Get(), 30000);
  }
  vmtest::QuiescentIpv4OutOctets();
  sent.tcp6Out = vmtest::Ipv6OutOctets() - out6Before;
}

}  // namespace corvane::e2e
