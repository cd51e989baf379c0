// corvane-traffic [KIB]
// corvane-traffic --wait-probes AFTER_ID SECONDS
// Drives known traffic between addresses that every Linux host carries on its
// loopback interface (127.0.0.0/8), plus 2001:db8::1 and 2001:db8::2 when they
// are configured: TCP both ways, connected UDP, and TCP over IPv6. Prints one
// line per exchange. KIB scales the amounts (default 256).
// --wait-probes waits until the daemon's probes of a new load are attached
// (links of its kprobe or tracepoint programs, all with ids above AFTER_ID)
// and prints the highest id.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace {

using corvane::UniqueFd;

// A new descriptor, owned; a failed call throws with its errno.
UniqueFd owned(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return UniqueFd(fd);
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

Addr parse(const std::string& ip, uint16_t port) {
  Addr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof *v6;
  } else {
    throw std::invalid_argument("not an address: " + ip);
  }
  return a;
}

UniqueFd bound(const std::string& ip, int type) {
  const Addr a = parse(ip, 0);
  UniqueFd fd = owned(::socket(a.family(), type | SOCK_CLOEXEC, 0), "socket");
  check(::bind(fd.Get(), a.sa(), a.len) == 0, "bind " + ip);
  return fd;
}

Addr localOf(int fd) {
  Addr a;
  a.len = sizeof a.ss;
  check(::getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len) == 0, "getsockname");
  return a;
}

void sendAll(int fd, size_t n) {
  std::vector<char> buf(65536, 'x');
  while (n > 0) {
    const ssize_t k = ::send(fd, buf.data(), std::min(n, buf.size()), MSG_NOSIGNAL);
    check(k > 0, "send");
    n -= static_cast<size_t>(k);
  }
}

void readExactly(int fd, size_t n) {
  std::vector<char> buf(65536);
  while (n > 0) {
    const ssize_t k = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    check(k > 0, "recv");
    n -= static_cast<size_t>(k);
  }
}

// from → to over TCP: `out` bytes there, `back` bytes in reply.
void tcpExchange(const std::string& from, const std::string& to, size_t out, size_t back) {
  const UniqueFd listener = bound(to, SOCK_STREAM);
  check(::listen(listener.Get(), 1) == 0, "listen");
  const Addr server = localOf(listener.Get());
  const UniqueFd client = bound(from, SOCK_STREAM);
  check(::connect(client.Get(), server.sa(), server.len) == 0, "connect " + to);
  const UniqueFd conn = owned(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC), "accept");
  std::thread writer([&] { sendAll(client.Get(), out); });
  readExactly(conn.Get(), out);
  writer.join();
  sendAll(conn.Get(), back);
  readExactly(client.Get(), back);
  fmt::print("tcp  {:>14} -> {:<14} {:>9} bytes, {:>9} bytes back\n", from, to, out, back);
}

// from → to over connected UDP: `count` datagrams of `size` bytes.
void udpExchange(const std::string& from, const std::string& to, int count, size_t size) {
  const UniqueFd tx = bound(from, SOCK_DGRAM);
  const UniqueFd rx = bound(to, SOCK_DGRAM);
  const Addr txAt = localOf(tx.Get()), rxAt = localOf(rx.Get());
  check(::connect(tx.Get(), rxAt.sa(), rxAt.len) == 0, "connect");
  check(::connect(rx.Get(), txAt.sa(), txAt.len) == 0, "connect");
  std::vector<char> buf(size, 'u');
  for (int i = 0; i < count; ++i) {
    check(::send(tx.Get(), buf.data(), buf.size(), 0) == static_cast<ssize_t>(size), "send");
    check(::recv(rx.Get(), buf.data(), buf.size(), 0) == static_cast<ssize_t>(size), "recv");
  }
  fmt::print("udp  {:>14} -> {:<14} {:>9} datagrams of {} bytes\n", from, to, count, size);
}

bool haveAddress(const std::string& ip) {
  try {
    bound(ip, SOCK_DGRAM);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Ids of the attached links whose program is one of the daemon's: its kprobes
// ("kprobe_...") or its tracepoints ("tp_btf_..." or "raw_tp_..."); the kernel
// keeps 15 characters of a program name.
std::set<uint32_t> probeLinkIds() {
  std::set<uint32_t> ids;
  uint32_t id = 0;
  while (bpf_link_get_next_id(id, &id) == 0) {
    const UniqueFd linkFd(bpf_link_get_fd_by_id(id));
    if (!linkFd) continue;
    bpf_link_info link{};
    uint32_t len = sizeof link;
    if (bpf_obj_get_info_by_fd(linkFd.Get(), &link, &len) != 0) continue;
    const UniqueFd progFd(bpf_prog_get_fd_by_id(link.prog_id));
    if (!progFd) continue;
    bpf_prog_info prog{};
    len = sizeof prog;
    if (bpf_obj_get_info_by_fd(progFd.Get(), &prog, &len) != 0) continue;
    const std::string_view name = prog.name;
    if (name.starts_with("kprobe_") || name.starts_with("tp_btf_") || name.starts_with("raw_tp_")) {
      ids.insert(id);
    }
  }
  return ids;
}

// The probes of a load are attached one after the other; the load is
// complete once links of ours newer than `after` exist and their number has
// stopped growing for a few polls.
int waitForProbes(uint32_t after, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::set<uint32_t> last;
  int stable = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::set<uint32_t> ids;
    for (uint32_t id : probeLinkIds()) {
      if (id > after) ids.insert(id);
    }
    stable = !ids.empty() && ids == last ? stable + 1 : 0;
    if (stable >= 4) {
      fmt::print("{}\n", *ids.rbegin());
      return 0;
    }
    last = std::move(ids);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fmt::print(stderr, "corvane-traffic: the probes were not attached within {} s\n", seconds);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--wait-probes") {
    return waitForProbes(static_cast<uint32_t>(std::stoul(argv[2])), std::stoi(argv[3]));
  }
  try {
    const size_t kib = argc > 1 ? std::stoul(argv[1]) : 256;
    const size_t unit = kib * 1024;
    tcpExchange("127.0.0.2", "127.0.0.3", 4 * unit, unit);
    tcpExchange("127.0.0.2", "127.0.0.4", 2 * unit, unit / 4);
    tcpExchange("127.0.0.2", "127.0.0.5", unit, 0);
    udpExchange("127.0.0.2", "127.0.0.3", 200, 1200);
    udpExchange("127.0.0.2", "127.0.0.4", 50, 512);
    tcpExchange("127.0.0.1", "127.0.0.3", unit, unit);  // loopback itself: never counted
    if (haveAddress("2001:db8::1") && haveAddress("2001:db8::2")) {
      tcpExchange("2001:db8::1", "2001:db8::2", unit, unit / 2);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "corvane-traffic: {}\n", e.what());
    return 1;
  }
  return 0;
}
