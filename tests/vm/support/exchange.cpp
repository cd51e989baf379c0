#include "exchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <numeric>
#include <utility>

namespace corvane::vmtest {

TcpExchange ExchangeTcp(TcpPair pair) {
  TcpExchange x{std::move(pair), {}, {}};
  SendAll(x.pair.client.Get(), kRequest);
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
  return std::accumulate(kDatagrams.begin(), kDatagrams.end(), uint64_t{0});
}

void ExchangeDatagrams(int from, int to, const Endpoint* destination) {
  for (size_t n : kDatagrams) {
    SendDatagram(from, n, destination);
    EXPECT_EQ(ReceiveDatagram(to), n);
  }
}

}  // namespace corvane::vmtest
