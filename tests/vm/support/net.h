// Socket plumbing for guest tests: real TCP/UDP traffic between the addresses the
// guest carries on its loopback (127.0.0.0/8, ::1, 2001:db8::1, 2001:db8::2).
// Every helper fails the calling test (GoogleTest assertions) instead of returning
// errors: in the guest a failed socket call is a broken test setup.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.h"

namespace corvane::vmtest {

using corvane::UniqueFd;

// A socket address built from an address text ("127.0.0.2", "2001:db8::1",
// "::ffff:127.0.0.3") and a port; the family follows from the text.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static Endpoint Parse(std::string_view address, uint16_t port = 0);
  int Family() const { return storage.ss_family; }
  uint16_t Port() const;
  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Endpoint LocalEndpoint(int fd);

// A socket of the given family and type bound to `local` (port 0: any port).
// A family-10 socket accepts IPv4-mapped peers (IPV6_V6ONLY off).
UniqueFd BoundSocket(int family, int type, const Endpoint& local);

struct TcpPair {
  UniqueFd client;
  UniqueFd server;  // the accepted socket
};

// A connected TCP pair: a listener of `serverFamily` on `serverAddress`, a client of
// `clientFamily` bound to `clientAddress` connecting to `connectTo` (the server's
// address as the client names it; it may be a mapped form).
TcpPair ConnectTcp(int clientFamily, std::string_view clientAddress, int serverFamily,
                   std::string_view serverAddress, std::string_view connectTo);
// The same with a bound TCP socket as the listener (one of another network
// namespace, say).
TcpPair ConnectTcp(const UniqueFd& listener, int clientFamily, std::string_view clientAddress,
                   std::string_view connectTo);
inline TcpPair ConnectTcp(int family, std::string_view clientAddress,
                          std::string_view serverAddress) {
  return ConnectTcp(family, clientAddress, family, serverAddress, serverAddress);
}

void SendAll(int fd, size_t bytes, int flags = 0);
// Reads exactly `bytes` with ordinary reads of at most `chunk` bytes each.
void ReadExactly(int fd, size_t bytes, size_t chunk = 65536);
// Reads until end of stream; returns the number of bytes read after the call.
size_t ReadToEnd(int fd);

void SendDatagram(int fd, size_t bytes, const Endpoint* to = nullptr);
// Receives one datagram and returns its length.
size_t ReceiveDatagram(int fd);

struct TcpCounters {
  uint64_t bytesSent = 0;      // payload bytes, retransmissions included
  uint64_t bytesReceived = 0;  // payload bytes
  uint32_t segmentsOut = 0;    // every segment sent: SYN, data, pure ACKs, FIN
};
TcpCounters TcpInfo(int fd);

// The kernel's count of IPv4 octets passed to its output routine ("IpExt OutOctets"
// in /proc/net/netstat), all sockets of the calling thread's network namespace together.
uint64_t Ipv4OutOctets();
// Waits until Ipv4OutOctets stops moving (delayed ACKs, FIN exchanges) and returns it.
uint64_t QuiescentIpv4OutOctets();

// The kernel's count of IPv6 octets sent ("Ip6OutOctets" in /proc/net/snmp6), all
// sockets of the calling thread's network namespace together. It is taken after fragmentation, so
// it matches what enters the IPv6 output routine for packets that fit the path's MTU.
uint64_t Ipv6OutOctets();

// IPv4 and IPv6 output octets, read once both have stopped moving.
struct OutOctets {
  uint64_t v4 = 0;
  uint64_t v6 = 0;
  uint64_t Total() const { return v4 + v6; }
  OutOctets operator-(const OutOctets& o) const { return {v4 - o.v4, v6 - o.v6}; }
};
OutOctets QuiescentOutOctets();

// Restricts the calling thread to one CPU, or with kAllCpus lets it run on every online CPU.
inline constexpr int kAllCpus = -1;
void PinToCpu(int cpu);

}  // namespace corvane::vmtest
