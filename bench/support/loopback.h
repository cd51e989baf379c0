// Loopback traffic for the guest benchmarks: sockets bound to guest addresses
// (IPv4 or IPv6), a bulk TCP stream and a stream of small UDP datagrams, each
// timed on its receiving side. Failures throw std::system_error: a benchmark whose traffic
// cannot flow has nothing to report.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/files.h"

namespace corvane::bench {

using Fd = corvane::UniqueFd;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A socket of `type` bound to address:port (port 0: any port), IPv4 or IPv6
// as the address is written.
Fd BoundSocket(int type, const std::string& address, uint16_t port = 0);
SocketAddress LocalAddress(int fd);

// Restricts the calling thread to one CPU; a CPU the machine lacks is ignored.
void PinThisThread(int cpu);

struct StreamResult {
  uint64_t bytes = 0;
  std::chrono::nanoseconds elapsed{};
  double BytesPerSecond() const;
};

// `from` streams writes of `chunk` bytes to `to` over one TCP connection for
// `duration`, then closes; the reader (another thread) times the transfer from
// the first write to the end of the stream. With pinning, the writer runs on
// CPU 0 and the reader on CPU 1.
StreamResult TcpStream(const std::string& from, const std::string& to,
                       std::chrono::nanoseconds duration, size_t chunk = 64 * 1024,
                       bool pin = true);

struct DatagramResult {
  uint64_t sent = 0;      // datagrams the sender's calls accepted
  uint64_t received = 0;  // datagrams the receiver read
  std::chrono::nanoseconds elapsed{};
  double SentPerSecond() const;
  double ReceivedPerSecond() const;
};

// Connected UDP sockets `from` -> `to`: one thread sends `payload`-byte
// datagrams for `duration` while another drains them. Datagrams the receiver
// could not keep up with are dropped by the kernel, so both rates are counted.
DatagramResult UdpFlood(const std::string& from, const std::string& to,
                        std::chrono::nanoseconds duration, size_t payload = 64, bool pin = true);

// Connected UDP sockets `from` -> `to` driven by one thread pinned to CPU 0:
// send one `payload`-byte datagram, read it, again, for `duration`. Nothing is
// dropped and no other thread takes part, so the rate is the cost of one
// datagram's way through the stack, with less noise than a flood.
DatagramResult UdpLockstep(const std::string& from, const std::string& to,
                           std::chrono::nanoseconds duration, size_t payload = 64, bool pin = true);

}  // namespace corvane::bench
