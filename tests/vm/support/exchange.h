// The exchanges the probe tests count on the host and in the guests: a TCP
// request and reply, and a series of datagrams, each of known size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "net.h"

namespace corvane::vmtest {

inline constexpr size_t kRequest = 10000;
inline constexpr size_t kReply = 3000;

// The pair after the exchange, still open (closing would send more packets),
// and what each side's kernel counted for it.
struct TcpExchange {
  TcpPair pair;
  TcpCounters client, server;
};

// The client sends kRequest bytes and half-closes, the server reads to the
// end of the stream (the last read copies nothing) and replies with kReply
// bytes; the counters are taken once the namespace's output is quiet.
TcpExchange ExchangeTcp(TcpPair pair);

// The sizes of the datagrams of one exchange, the empty one included.
inline const std::vector<size_t> kDatagrams{0, 1, 100, 1400, 9000};
uint64_t DatagramPayload();

// Sends kDatagrams from `from` (to `destination`, or its connected peer) and
// receives each on `to`.
void ExchangeDatagrams(int from, int to, const Endpoint* destination = nullptr);

struct UdpPair {
  UniqueFd a, b;
};

// Two UDP sockets connected to each other, bound to `a` and `b`. A connect
// that fails fails the test, and both sockets time out on receive, so that a
// broken pair ends the test instead of leaving it waiting for a datagram.
UdpPair ConnectedUdp(int family, std::string_view a, std::string_view b);
// The same with `b` already bound (a socket of another network namespace, say).
UdpPair ConnectedUdp(int family, std::string_view a, UniqueFd b);

}  // namespace corvane::vmtest
