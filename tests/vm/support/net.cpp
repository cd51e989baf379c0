/*
 * Socket helpers for guest tests that drive real TCP and UDP traffic and read the kernel's
 * counters. Endpoint carries a parsed address, and BoundSocket and ConnectTcp use it to bind
 * sockets and to set up connected pairs. The send and receive helpers loop over partial transfers
 * and EINTR. The counter readers parse the calling thread's /proc net files, and the quiescent
 * variants poll them until they settle.
 */
#include "net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::vmtest {

namespace {

// Must be called before anything else can change errno, so the message matches the failed call.
std::string Errno() {
  return std::strerror(errno);
}

}  // namespace

Endpoint Endpoint::Parse(std::string_view address, uint16_t port) {
  Endpoint e;
  std::string text(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    e.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    e.length = sizeof(sockaddr_in6);
  } else {
    // Length stays 0 and the family unset, so later calls given this endpoint fail on their own.
    ADD_FAILURE() << "not an address: " << text;
  }
  return e;
}

uint16_t Endpoint::Port() const {
  if (Family() == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  // Every family other than AF_INET is read as sockaddr_in6.
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

Endpoint LocalEndpoint(int fd) {
  Endpoint e;
  // getsockname reads length as the buffer size and writes back the real address size.
  e.length = sizeof(e.storage);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&e.storage), &e.length) != 0) {
    ADD_FAILURE() << "getsockname: " << Errno();
  }
  return e;
}

UniqueFd BoundSocket(int family, int type, const Endpoint& local) {
  UniqueFd fd(socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    ADD_FAILURE() << "socket: " << Errno();
    return fd;
  }
  int on = 1;
  // Lets a test bind an address and port again while older sockets on it linger in TIME_WAIT.
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (family == AF_INET6) {
    int off = 0;
    setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  // An IPv4 address given to an IPv6 socket is meant in its mapped form.
  Endpoint bindTo = local;
  if (family == AF_INET6 && local.Family() == AF_INET) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr, text,
              sizeof(text));
    bindTo = Endpoint::Parse(std::string("::ffff:") + text, local.Port());
  }
  if (bind(fd.Get(), bindTo.Addr(), bindTo.length) != 0) {
    ADD_FAILURE() << "bind: " << Errno();
  }
  // Returned even when bind failed, so the caller still owns and closes it.
  return fd;
}

TcpPair ConnectTcp(int clientFamily, std::string_view clientAddress, int serverFamily,
                   std::string_view serverAddress, std::string_view connectTo) {
  // Port 0, so the kernel picks a free port and the other overload reads it back.
  UniqueFd listener = BoundSocket(serverFamily, SOCK_STREAM, Endpoint::Parse(serverAddress));
  return ConnectTcp(listener, clientFamily, clientAddress, connectTo);
}

TcpPair ConnectTcp(const UniqueFd& listener, int clientFamily, std::string_view clientAddress,
                   std::string_view connectTo) {
  TcpPair pair;
  if (listen(listener.Get(), 4) != 0) {
    ADD_FAILURE() << "listen: " << Errno();
    return pair;
  }
  // The port comes from the listener itself, which works for listeners bound elsewhere with any
  // port.
  Endpoint target = Endpoint::Parse(connectTo, LocalEndpoint(listener.Get()).Port());
  pair.client = BoundSocket(clientFamily, SOCK_STREAM, Endpoint::Parse(clientAddress));
  if (connect(pair.client.Get(), target.Addr(), target.length) != 0) {
    ADD_FAILURE() << "connect: " << Errno();
    return pair;
  }
  // The kernel completes the handshake during connect, so the connection is already queued on the
  // listener when accept runs.
  pair.server = UniqueFd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!pair.server) {
    ADD_FAILURE() << "accept: " << Errno();
  }
  return pair;
}

void SendAll(int fd, size_t bytes, int flags) {
  std::vector<char> buffer(65536, 'x');
  while (bytes > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE.
    ssize_t n = send(fd, buffer.data(), std::min(bytes, buffer.size()), flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "send: " << Errno();
      return;
    }
    // send may take less than asked, so the loop continues until every byte is out.
    bytes -= static_cast<size_t>(n);
  }
}

void ReadExactly(int fd, size_t bytes, size_t chunk) {
  std::vector<char> buffer(chunk);
  while (bytes > 0) {
    ssize_t n = recv(fd, buffer.data(), std::min(bytes, chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    // A 0 return means the peer closed before all bytes arrived.
    if (n <= 0) {
      ADD_FAILURE() << "recv ended with " << bytes
                    << " bytes missing: " << (n < 0 ? Errno() : "end of stream");
      return;
    }
    bytes -= static_cast<size_t>(n);
  }
}

size_t ReadToEnd(int fd) {
  std::vector<char> buffer(65536);
  size_t total = 0;
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "recv: " << Errno();
      // On an error, the bytes read so far are still returned.
      return total;
    }
    if (n == 0) return total;
    total += static_cast<size_t>(n);
  }
}

void SendDatagram(int fd, size_t bytes, const Endpoint* to) {
  std::vector<char> buffer(bytes, 'u');
  // With no destination, the socket must already be connected.
  ssize_t n = to ? sendto(fd, buffer.data(), bytes, 0, to->Addr(), to->length)
                 : send(fd, buffer.data(), bytes, 0);
  if (n != static_cast<ssize_t>(bytes)) {
    ADD_FAILURE() << "sendto: " << (n < 0 ? Errno() : "short datagram");
  }
}

size_t ReceiveDatagram(int fd) {
  std::vector<char> buffer(65536);
  ssize_t n;
  do {
    // A datagram longer than the buffer is truncated, and the truncated length is returned.
    n = recv(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ADD_FAILURE() << "recv: " << Errno();
    return 0;
  }
  return static_cast<size_t>(n);
}

TcpCounters TcpInfo(int fd) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    ADD_FAILURE() << "TCP_INFO: " << Errno();
    // On failure, all three counters are zero.
    return {};
  }
  return {info.tcpi_bytes_sent, info.tcpi_bytes_received, info.tcpi_segs_out};
}

uint64_t Ipv4OutOctets() {
  // netstat holds pairs of lines: "IpExt: <names...>" then "IpExt: <values...>". The
  // thread's own view: /proc/net shows the main thread's namespace.
  std::ifstream in("/proc/thread-self/net/netstat");
  std::string names;
  std::string values;
  // Lines are read two at a time, a names line and its values line, which keeps each pair aligned.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("IpExt:", 0) != 0) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    // Names and values are walked in step, so the n-th name pairs with the n-th value.
    while (n >> name && v >> value) {
      if (name == "OutOctets") return std::stoull(value);
    }
  }
  ADD_FAILURE() << "no IpExt OutOctets in /proc/net/netstat";
  return 0;
}

uint64_t QuiescentIpv4OutOctets() {
  using namespace std::chrono_literals;
  uint64_t last = Ipv4OutOctets();
  // Needs three unchanged reads in a row, each after 100 ms, and gives up after 100 rounds (about
  // 10 s). Either way it returns the last read.
  for (int stable = 0, rounds = 0; stable < 3 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(100ms);
    uint64_t now = Ipv4OutOctets();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

uint64_t Ipv6OutOctets() {
  // One "<name> <value>" pair per line.
  std::ifstream in("/proc/thread-self/net/snmp6");
  std::string name;
  std::string value;
  while (in >> name >> value) {
    if (name == "Ip6OutOctets") return std::stoull(value);
  }
  ADD_FAILURE() << "no Ip6OutOctets in /proc/net/snmp6";
  return 0;
}

OutOctets QuiescentOutOctets() {
  using namespace std::chrono_literals;
  OutOctets last{Ipv4OutOctets(), Ipv6OutOctets()};
  for (int stable = 0, rounds = 0; stable < 3 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(100ms);
    OutOctets now{Ipv4OutOctets(), Ipv6OutOctets()};
    // Any change in either family restarts the count of stable rounds.
    stable = now.v4 == last.v4 && now.v6 == last.v6 ? stable + 1 : 0;
    last = now;
  }
  return last;
}

void PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu == kAllCpus) {
    // CPUs are taken to be numbered 0 to the online count minus 1.
    for (long i = 0; i < sysconf(_SC_NPROCESSORS_ONLN); ++i) CPU_SET(i, &set);
  } else {
    CPU_SET(cpu, &set);
  }
  // Pid 0 applies the mask to the calling thread only.
  if (sched_setaffinity(0, sizeof(set), &set) != 0) {
    ADD_FAILURE() << "sched_setaffinity(" << cpu << "): " << Errno();
  }
}

}  // namespace corvane::vmtest
