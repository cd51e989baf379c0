/*
 * Runs the exchanges the probe tests count. A TCP pair sends a request and a reply, and each
 * side's counters are then snapshotted. A fixed series of datagrams is sent and each one is
 * checked on receipt. UDP sockets are paired by connecting each to the other's bound address.
 */
#include "exchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <utility>

namespace corvane::vmtest {

TcpExchange ExchangeTcp(TcpPair pair) {
  TcpExchange x{std::move(pair), {}, {}};
  SendAll(x.pair.client.Get(), kRequest);
  // Without the half-close, ReadToEnd on the server would never see the end of the stream.
  shutdown(x.pair.client.Get(), SHUT_WR);
  EXPECT_EQ(ReadToEnd(x.pair.server.Get()), kRequest);
  SendAll(x.pair.server.Get(), kReply);
  ReadExactly(x.pair.client.Get(), kReply, 1000);
  QuiescentOutOctets();
  x.client = TcpInfo(x.pair.client.Get());
  x.server = TcpInfo(x.pair.server.Get());
  return x;
}

uint64_t DatagramPayload() {
  // Total bytes of one series: 0 + 1 + 100 + 1400 + 9000 = 10501.
  return std::accumulate(kDatagrams.begin(), kDatagrams.end(), uint64_t{0});
}

void ExchangeDatagrams(int from, int to, const Endpoint* destination) {
  for (size_t n : kDatagrams) {
    SendDatagram(from, n, destination);
    // The empty datagram is checked too, as a zero-length receive.
    EXPECT_EQ(ReceiveDatagram(to), n);
  }
}

UdpPair ConnectedUdp(int family, std::string_view a, std::string_view b) {
  return ConnectedUdp(family, a, BoundSocket(family, SOCK_DGRAM, Endpoint::Parse(b)));
}

UdpPair ConnectedUdp(int family, std::string_view a, UniqueFd b) {
  UdpPair p{BoundSocket(family, SOCK_DGRAM, Endpoint::Parse(a)), std::move(b)};
  // Connect targets the addresses the sockets actually hold, not the parsed text.
  const Endpoint ea = LocalEndpoint(p.a.Get());
  const Endpoint eb = LocalEndpoint(p.b.Get());
  EXPECT_EQ(connect(p.a.Get(), eb.Addr(), eb.length), 0) << std::strerror(errno);
  EXPECT_EQ(connect(p.b.Get(), ea.Addr(), ea.length), 0) << std::strerror(errno);
  // The 20-second receive timeout applies to both sockets.
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  for (const UniqueFd* fd : {&p.a, &p.b}) {
    EXPECT_EQ(setsockopt(fd->Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0)
        << std::strerror(errno);
  }
  return p;
}

}  // namespace corvane::vmtest
