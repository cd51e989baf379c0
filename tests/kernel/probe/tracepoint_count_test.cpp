// The tracepoint probe set on the host kernel, counting real TCP/UDP traffic.
//
// The test process moves into a network namespace of its own before any test
// runs, so its traffic runs over a private loopback and the namespace's own
// IPv4/IPv6 output counters see nothing else. The probes see every namespace
// of the host, though, so only keys of this run's addresses (127.n.0.0/16,
// 2001:db8:n::/48 and their mapped forms, n chosen per run) are checked; other
// traffic of the host lands in the maps beside them.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/ip_icmp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/probe/context.h"
#include "net.h"
#include "netflow_key.h"
#include "probe_env.h"

namespace corvane {
namespace {

using namespace corvane::vmtest;  // the socket helpers
using Key = std::array<uint8_t, sizeof(netflow_key_t)>;

// This run's second address byte: the probes see every namespace of the
// host, so two runs at the same time must not share addresses.
uint8_t RunOctet() {
  static const uint8_t n = static_cast<uint8_t>(61 + ::getpid() % 150);
  return n;
}

// An address of the test as written (127.61.x.y, 2001:db8:61::y and mapped
// forms) moved to this run's own 127.n.x.y and 2001:db8:n::y.
const char* A(const char* written) {
  static std::set<std::string> interned;
  std::string text = written;
  char v4[16], v6[16];
  std::snprintf(v4, sizeof(v4), "127.%u.", RunOctet());
  std::snprintf(v6, sizeof(v6), "2001:db8:%x:", RunOctet());
  if (auto at = text.find("127.61."); at != std::string::npos) text.replace(at, 7, v4);
  if (auto at = text.find("2001:db8:61:"); at != std::string::npos) text.replace(at, 12, v6);
  return interned.insert(text).first->c_str();
}

// Why the namespace could not be set up; empty when it was.
std::string& NamespaceProblem() {
  static std::string problem = "not set up";
  return problem;
}

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto why = testing::BpfUnavailableReason(); !why.empty()) {
      NamespaceProblem() = why;
      return;
    }
    // Before GoogleTest starts any thread: a namespace is per thread, and
    // threads and children inherit the creator's.
    if (unshare(CLONE_NEWNET) != 0) {
      NamespaceProblem() = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    for (const std::string& command :
         {std::string("ip link set lo up"),
          std::string("ip -6 addr add ") + A("2001:db8:61::1") + "/128 dev lo nodad",
          std::string("ip -6 addr add ") + A("2001:db8:61::2") + "/128 dev lo nodad"}) {
      if (std::system(command.c_str()) != 0) {
        NamespaceProblem() = std::string("failed: ") + command;
        return;
      }
    }
    NamespaceProblem().clear();
  }
};

[[maybe_unused]] ::testing::Environment* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

Key MakeKey(const netflow_key_t& k) {
  Key key;
  std::memcpy(key.data(), &k, sizeof(k));
  return key;
}

Key V4(const char* local, const char* remote) {
  netflow_key_t k{};
  k.family = AF_INET;
  inet_pton(AF_INET, local, k.sip);
  inet_pton(AF_INET, remote, k.dip);
  return MakeKey(k);
}

Key V6(const char* local, const char* remote) {
  netflow_key_t k{};
  k.family = AF_INET6;
  inet_pton(AF_INET6, local, k.sip6);
  inet_pton(AF_INET6, remote, k.dip6);
  return MakeKey(k);
}

std::string KeyText(const Key& key) {
  netflow_key_t k;
  std::memcpy(&k, key.data(), sizeof(k));
  char local[INET6_ADDRSTRLEN] = "";
  char remote[INET6_ADDRSTRLEN] = "";
  if (k.family == AF_INET) {
    inet_ntop(AF_INET, k.sip, local, sizeof(local));
    inet_ntop(AF_INET, k.dip, remote, sizeof(remote));
  } else {
    inet_ntop(AF_INET6, k.sip6, local, sizeof(local));
    inet_ntop(AF_INET6, k.dip6, remote, sizeof(remote));
  }
  std::ostringstream out;
  out << "family " << k.family << " " << local << " -> " << remote;
  Key clean = k.family == AF_INET ? V4(local, remote) : V6(local, remote);
  if (clean != key) out << " (with stray bytes)";
  return out.str();
}

// Whether an address of the key is one of this test's.
bool IsOurs(const Key& key) {
  netflow_key_t k;
  std::memcpy(&k, key.data(), sizeof(k));
  auto v4 = [](const uint8_t* a) { return a[0] == 127 && a[1] == RunOctet(); };
  auto v6 = [&](const uint8_t* a) {
    const uint8_t kPrefix[6] = {0x20, 0x01, 0x0d, 0xb8, 0x00, RunOctet()};
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, kPrefix, 6) == 0 || (std::memcmp(a, kMapped, 12) == 0 && v4(a + 12));
  };
  return v4(k.sip) || v4(k.dip) || v6(k.sip6) || v6(k.dip6);
}

using Counts = std::map<Key, uint64_t>;  // key -> total over all CPUs

Counts ReadOurs(int fd) {
  Counts counts;
  const int cpus = libbpf_num_possible_cpus();
  Key key{}, next{};
  const void* previous = nullptr;
  while (bpf_map_get_next_key(fd, previous, next.data()) == 0) {
    if (IsOurs(next)) {
      std::vector<uint64_t> perCpu(static_cast<size_t>(cpus));
      if (bpf_map_lookup_elem(fd, next.data(), perCpu.data()) == 0) {
        counts[next] = std::accumulate(perCpu.begin(), perCpu.end(), uint64_t{0});
      }
    }
    key = next;
    previous = key.data();
  }
  return counts;
}

struct Maps {
  Counts tcpSend, udpSend, tcpRecv, udpRecv;
};

Maps ReadMaps(const CorvaneCtx& ctx) {
  const TupleflowMaps& m = ctx.Coll.maps();
  return {ReadOurs(bpf_map__fd(m.tcp_send_bytes)), ReadOurs(bpf_map__fd(m.udp_send_bytes)),
          ReadOurs(bpf_map__fd(m.tcp_recv_bytes)), ReadOurs(bpf_map__fd(m.udp_recv_bytes))};
}

uint64_t Sum(const Counts& m) {
  uint64_t total = 0;
  for (const auto& [key, n] : m) total += n;
  return total;
}

// The namespace's IPv6 output octets ("Ip6OutOctets" in /proc/net/snmp6).
uint64_t Ipv6OutOctets() {
  std::ifstream in("/proc/net/snmp6");
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value) {
    if (name == "Ip6OutOctets") return value;
  }
  ADD_FAILURE() << "no Ip6OutOctets in /proc/net/snmp6";
  return 0;
}

struct Octets {
  uint64_t v4 = 0, v6 = 0;
};
Octets QuiescentOctets() {
  const uint64_t v4 = QuiescentIpv4OutOctets();  // waits until the namespace is quiet
  return {v4, Ipv6OutOctets()};
}

struct Range {
  uint64_t min = 0, max = 0;
};
Range Exactly(uint64_t n) {
  return {n, n};
}

// The IP packets of `segments` TCP segments carrying `payload` bytes: an IP
// header of `ipHeader` bytes and a TCP header of 20 to 60 bytes each; one more
// segment is allowed for a passively opened socket's SYN-ACK, which the
// kernel does not count in its segments.
Range TcpPackets(uint64_t payload, uint64_t segments, uint64_t ipHeader = 20) {
  return {payload + (ipHeader + 20) * segments, payload + (ipHeader + 60) * (segments + 1)};
}
Range TcpPackets(const TcpCounters& c, uint64_t ipHeader = 20) {
  return TcpPackets(c.bytesSent, c.segmentsOut, ipHeader);
}

using Expected = std::map<Key, Range>;

void ExpectContents(const char* map, const Counts& actual, const Expected& expected) {
  for (const auto& [key, range] : expected) {
    auto it = actual.find(key);
    if (it == actual.end()) {
      ADD_FAILURE() << map << ": no entry for " << KeyText(key);
      continue;
    }
    EXPECT_TRUE(it->second >= range.min && it->second <= range.max)
        << map << ": " << KeyText(key) << " counted " << it->second << ", expected "
        << (range.min == range.max ? std::to_string(range.min)
                                   : std::to_string(range.min) + ".." + std::to_string(range.max));
  }
  for (const auto& [key, n] : actual) {
    EXPECT_TRUE(expected.count(key)) << map << ": unexpected entry " << KeyText(key) << " = " << n;
  }
}

struct Outcome {
  Expected tcpSend, udpSend, tcpRecv, udpRecv;
  std::vector<UniqueFd> open;  // closing would send more packets before the maps are read
};

// How the counted sends of a case relate to the namespace's output octets.
enum class Output {
  AllCounted,   // every IPv4 and IPv6 octet sent is in a send map
  NoneCounted,  // packets went out, none of them counted
};

struct Case {
  const char* name;
  Output output;
  std::function<Outcome()> traffic;
};

constexpr size_t kRequest = 10000;
constexpr size_t kReply = 3000;

struct TcpExchange {
  TcpPair pair;
  TcpCounters client, server;
};

TcpExchange ExchangeTcp(TcpPair pair) {
  TcpExchange x{std::move(pair), {}, {}};
  SendAll(x.pair.client.Get(), kRequest);
  shutdown(x.pair.client.Get(), SHUT_WR);
  EXPECT_EQ(ReadToEnd(x.pair.server.Get()), kRequest);
  SendAll(x.pair.server.Get(), kReply);
  ReadExactly(x.pair.client.Get(), kReply, 1000);
  QuiescentIpv4OutOctets();
  x.client = TcpInfo(x.pair.client.Get());
  x.server = TcpInfo(x.pair.server.Get());
  return x;
}

const std::vector<size_t> kDatagrams{0, 1, 100, 1400, 9000};

uint64_t DatagramPayload() {
  return std::accumulate(kDatagrams.begin(), kDatagrams.end(), uint64_t{0});
}
// One IP packet per datagram: the IP header and 8 bytes of UDP header.
uint64_t DatagramPackets(uint64_t ipHeader = 20) {
  return DatagramPayload() + (ipHeader + 8) * kDatagrams.size();
}

void ExchangeDatagrams(int from, int to, const Endpoint* destination = nullptr) {
  for (size_t n : kDatagrams) {
    SendDatagram(from, n, destination);
    EXPECT_EQ(ReceiveDatagram(to), n);
  }
}

struct UdpPair {
  UniqueFd a, b;
};

UdpPair ConnectedUdp(int family, const char* a, const char* b) {
  UdpPair p{BoundSocket(family, SOCK_DGRAM, Endpoint::Parse(a)),
            BoundSocket(family, SOCK_DGRAM, Endpoint::Parse(b))};
  Endpoint ea = LocalEndpoint(p.a.Get());
  Endpoint eb = LocalEndpoint(p.b.Get());
  EXPECT_EQ(connect(p.a.Get(), eb.Addr(), eb.length), 0) << std::strerror(errno);
  EXPECT_EQ(connect(p.b.Get(), ea.Addr(), ea.length), 0) << std::strerror(errno);
  return p;
}

Outcome Keep(std::vector<UniqueFd> fds) {
  Outcome o;
  o.open = std::move(fds);
  return o;
}

Outcome NotCountedTcp(int family, const char* client, const char* server) {
  TcpExchange x = ExchangeTcp(ConnectTcp(family, client, server));
  std::vector<UniqueFd> fds;
  fds.push_back(std::move(x.pair.client));
  fds.push_back(std::move(x.pair.server));
  return Keep(std::move(fds));
}

Outcome NotCountedUdp(int family, const char* a, const char* b) {
  UdpPair p = ConnectedUdp(family, a, b);
  ExchangeDatagrams(p.a.Get(), p.b.Get());
  ExchangeDatagrams(p.b.Get(), p.a.Get());
  std::vector<UniqueFd> fds;
  fds.push_back(std::move(p.a));
  fds.push_back(std::move(p.b));
  return Keep(std::move(fds));
}

Outcome CountedTcp(int family, const char* client, const char* server, uint64_t ipHeader) {
  TcpExchange x = ExchangeTcp(ConnectTcp(family, client, server));
  auto key = family == AF_INET ? V4 : V6;
  Outcome o;
  o.tcpSend = {{key(client, server), TcpPackets(x.client, ipHeader)},
               {key(server, client), TcpPackets(x.server, ipHeader)}};
  o.tcpRecv = {{key(server, client), Exactly(kRequest)}, {key(client, server), Exactly(kReply)}};
  o.open.push_back(std::move(x.pair.client));
  o.open.push_back(std::move(x.pair.server));
  return o;
}

Outcome CountedUdp(int family, const char* a, const char* b, uint64_t ipHeader) {
  UdpPair p = ConnectedUdp(family, a, b);
  ExchangeDatagrams(p.a.Get(), p.b.Get());
  SendDatagram(p.b.Get(), 500);
  EXPECT_EQ(ReceiveDatagram(p.a.Get()), 500u);
  auto key = family == AF_INET ? V4 : V6;
  Outcome o;
  o.udpSend = {{key(a, b), Exactly(DatagramPackets(ipHeader))},
               {key(b, a), Exactly(500 + ipHeader + 8)}};
  o.udpRecv = {{key(b, a), Exactly(DatagramPayload())}, {key(a, b), Exactly(500)}};
  o.open.push_back(std::move(p.a));
  o.open.push_back(std::move(p.b));
  return o;
}

const Case kCases[] = {
    {"Ipv4Tcp", Output::AllCounted,
     [] { return CountedTcp(AF_INET, A("127.61.0.2"), A("127.61.0.3"), 20); }},
    {"Ipv4UdpConnected", Output::AllCounted,
     [] { return CountedUdp(AF_INET, A("127.61.0.2"), A("127.61.0.3"), 20); }},
    {"Ipv6Tcp", Output::AllCounted,
     [] { return CountedTcp(AF_INET6, A("2001:db8:61::1"), A("2001:db8:61::2"), 40); }},
    {"Ipv6UdpConnected", Output::AllCounted,
     [] { return CountedUdp(AF_INET6, A("2001:db8:61::1"), A("2001:db8:61::2"), 40); }},
    {"UdpOnAnAddressBoundUnconnectedSocketCountsUnderItsOwnAddress", Output::AllCounted,
     [] {
       UniqueFd bound = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.3")));
       UniqueFd from = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.4")));
       Endpoint to = LocalEndpoint(bound.Get());
       ExchangeDatagrams(from.Get(), bound.Get(), &to);
       Outcome o;
       o.udpSend = {{V4(A("127.61.0.4"), A("127.61.0.3")), Exactly(DatagramPackets())}};
       o.udpRecv = {{V4(A("127.61.0.3"), "0.0.0.0"), Exactly(DatagramPayload())}};
       return o;
     }},
    {"Ipv4TcpWith127_0_0_1AsClientIsNotCounted", Output::NoneCounted,
     [] { return NotCountedTcp(AF_INET, "127.0.0.1", A("127.61.0.3")); }},
    {"Ipv4TcpWith127_0_0_1AsServerIsNotCounted", Output::NoneCounted,
     [] { return NotCountedTcp(AF_INET, A("127.61.0.2"), "127.0.0.1"); }},
    {"Ipv4UdpWith127_0_0_1IsNotCounted", Output::NoneCounted,
     [] { return NotCountedUdp(AF_INET, "127.0.0.1", A("127.61.0.3")); }},
    {"Ipv4TcpBetweenEqualAddressesIsNotCounted", Output::NoneCounted,
     [] { return NotCountedTcp(AF_INET, A("127.61.0.2"), A("127.61.0.2")); }},
    {"Ipv4UdpBetweenEqualAddressesIsNotCounted", Output::NoneCounted,
     [] { return NotCountedUdp(AF_INET, A("127.61.0.3"), A("127.61.0.3")); }},
    {"Ipv6TcpWithLoopbackIsNotCounted", Output::NoneCounted,
     [] { return NotCountedTcp(AF_INET6, "::1", A("2001:db8:61::2")); }},
    {"Ipv6UdpWithLoopbackIsNotCounted", Output::NoneCounted,
     [] { return NotCountedUdp(AF_INET6, A("2001:db8:61::1"), "::1"); }},
    {"Ipv6TcpBetweenEqualAddressesIsNotCounted", Output::NoneCounted,
     [] { return NotCountedTcp(AF_INET6, A("2001:db8:61::1"), A("2001:db8:61::1")); }},
    {"Ipv6UdpBetweenEqualAddressesIsNotCounted", Output::NoneCounted,
     [] { return NotCountedUdp(AF_INET6, A("2001:db8:61::2"), A("2001:db8:61::2")); }},
    {"Ipv6SocketsWithMappedLoopbackAreNotCounted", Output::NoneCounted,
     [] {
       Outcome tcp = NotCountedTcp(AF_INET6, "::ffff:127.0.0.1", A("::ffff:127.61.0.3"));
       Outcome udp = NotCountedUdp(AF_INET6, A("::ffff:127.61.0.2"), "::ffff:127.0.0.1");
       for (auto& fd : udp.open) tcp.open.push_back(std::move(fd));
       return tcp;
     }},
    {"Ipv6TcpSocketWithIpv4PeerCountsUnderItsMappedKey", Output::AllCounted,
     [] {
       // Until its first send the socket has no remembered key, so the handshake
       // packets it sends count under the packets' own IPv4 addresses.
       TcpExchange x = ExchangeTcp(ConnectTcp(AF_INET6, A("::ffff:127.61.0.2"), AF_INET,
                                              A("127.61.0.3"), A("::ffff:127.61.0.3")));
       constexpr uint64_t kHandshake = 2;  // SYN and the ACK of the SYN-ACK
       Outcome o;
       o.tcpSend = {{V6(A("::ffff:127.61.0.2"), A("::ffff:127.61.0.3")),
                     TcpPackets(x.client.bytesSent, x.client.segmentsOut - kHandshake)},
                    {V4(A("127.61.0.2"), A("127.61.0.3")), TcpPackets(0, kHandshake)},
                    {V4(A("127.61.0.3"), A("127.61.0.2")), TcpPackets(x.server)}};
       o.tcpRecv = {{V4(A("127.61.0.3"), A("127.61.0.2")), Exactly(kRequest)},
                    {V6(A("::ffff:127.61.0.2"), A("::ffff:127.61.0.3")), Exactly(kReply)}};
       o.open.push_back(std::move(x.pair.client));
       o.open.push_back(std::move(x.pair.server));
       return o;
     }},
    {"Ipv6UdpSocketWithIpv4PeerCountsReceiptUnderItsMappedKey", Output::AllCounted,
     [] {
       UniqueFd v6 = BoundSocket(AF_INET6, SOCK_DGRAM, Endpoint::Parse(A("::ffff:127.61.0.2")));
       UniqueFd v4 = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.3")));
       Endpoint toV4 = Endpoint::Parse(A("::ffff:127.61.0.3"), LocalEndpoint(v4.Get()).Port());
       Endpoint toV6 = Endpoint::Parse(A("127.61.0.2"), LocalEndpoint(v6.Get()).Port());
       EXPECT_EQ(connect(v6.Get(), toV4.Addr(), toV4.length), 0) << std::strerror(errno);
       EXPECT_EQ(connect(v4.Get(), toV6.Addr(), toV6.length), 0) << std::strerror(errno);
       ExchangeDatagrams(v6.Get(), v4.Get());
       ExchangeDatagrams(v4.Get(), v6.Get());
       Outcome o;
       // Sends count under the IPv4 header's addresses.
       o.udpSend = {{V4(A("127.61.0.2"), A("127.61.0.3")), Exactly(DatagramPackets())},
                    {V4(A("127.61.0.3"), A("127.61.0.2")), Exactly(DatagramPackets())}};
       o.udpRecv = {
           {V4(A("127.61.0.3"), A("127.61.0.2")), Exactly(DatagramPayload())},
           {V6(A("::ffff:127.61.0.2"), A("::ffff:127.61.0.3")), Exactly(DatagramPayload())}};
       o.open.push_back(std::move(v6));
       o.open.push_back(std::move(v4));
       return o;
     }},
    {"PeekedBytesCountOnceWhenRead", Output::AllCounted,
     [] {
       TcpPair tcp = ConnectTcp(AF_INET, A("127.61.0.2"), A("127.61.0.3"));
       UdpPair udp = ConnectedUdp(AF_INET, A("127.61.0.4"), A("127.61.0.5"));
       SendAll(tcp.client.Get(), 1000);
       SendDatagram(udp.a.Get(), 700);
       std::vector<char> buffer(4096);
       // Wait for the segment, peek twice, then read it.
       for (int i = 0; i < 2; ++i) {
         EXPECT_EQ(recv(tcp.server.Get(), buffer.data(), 1000, MSG_PEEK | MSG_WAITALL), 1000);
         EXPECT_EQ(recv(udp.b.Get(), buffer.data(), buffer.size(), MSG_PEEK), 700);
       }
       ReadExactly(tcp.server.Get(), 1000);
       EXPECT_EQ(ReceiveDatagram(udp.b.Get()), 700u);
       QuiescentIpv4OutOctets();
       TcpCounters client = TcpInfo(tcp.client.Get());
       TcpCounters server = TcpInfo(tcp.server.Get());
       Outcome o;
       o.tcpSend = {{V4(A("127.61.0.2"), A("127.61.0.3")), TcpPackets(client)},
                    {V4(A("127.61.0.3"), A("127.61.0.2")), TcpPackets(0, server.segmentsOut)}};
       o.tcpRecv = {{V4(A("127.61.0.3"), A("127.61.0.2")), Exactly(1000)}};
       o.udpSend = {{V4(A("127.61.0.4"), A("127.61.0.5")), Exactly(700 + 28)}};
       o.udpRecv = {{V4(A("127.61.0.5"), A("127.61.0.4")), Exactly(700)}};
       o.open.push_back(std::move(tcp.client));
       o.open.push_back(std::move(tcp.server));
       o.open.push_back(std::move(udp.a));
       o.open.push_back(std::move(udp.b));
       return o;
     }},
    {"WaitingReadCountsWhatItReturnedOnce", Output::AllCounted,
     [] {
       // One MSG_WAITALL read and one read under a raised SO_RCVLOWAT, each
       // of 262144 bytes arriving in four pieces.
       constexpr size_t kChunk = 65536;
       constexpr size_t kTotal = 4 * kChunk;
       TcpPair waitAll = ConnectTcp(AF_INET, A("127.61.0.2"), A("127.61.0.3"));
       TcpPair lowat = ConnectTcp(AF_INET, A("127.61.0.4"), A("127.61.0.5"));
       int mark = static_cast<int>(kTotal);
       EXPECT_EQ(setsockopt(lowat.server.Get(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof(mark)), 0);
       for (auto [pair, flags] : {std::pair<TcpPair*, int>{&waitAll, MSG_WAITALL},
                                  std::pair<TcpPair*, int>{&lowat, 0}}) {
         const int client = pair->client.Get();
         std::thread sender([client] {
           for (int i = 0; i < 4; ++i) {
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             SendAll(client, kChunk);
           }
         });
         std::vector<char> buffer(kTotal);
         EXPECT_EQ(recv(pair->server.Get(), buffer.data(), buffer.size(), flags),
                   static_cast<ssize_t>(kTotal));
         sender.join();
       }
       QuiescentIpv4OutOctets();
       Outcome o;
       for (auto [pair, client, server] : {std::tuple{&waitAll, A("127.61.0.2"), A("127.61.0.3")},
                                           std::tuple{&lowat, A("127.61.0.4"), A("127.61.0.5")}}) {
         o.tcpSend[V4(client, server)] = TcpPackets(TcpInfo(pair->client.Get()));
         o.tcpSend[V4(server, client)] = TcpPackets(0, TcpInfo(pair->server.Get()).segmentsOut);
         o.tcpRecv[V4(server, client)] = Exactly(kTotal);
         o.open.push_back(std::move(pair->client));
         o.open.push_back(std::move(pair->server));
       }
       return o;
     }},
    {"IcmpIsNotCounted", Output::NoneCounted,
     [] {
       UniqueFd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
       EXPECT_TRUE(raw) << std::strerror(errno);
       Endpoint from = Endpoint::Parse(A("127.61.0.2"));
       EXPECT_EQ(bind(raw.Get(), from.Addr(), from.length), 0) << std::strerror(errno);
       Endpoint to = Endpoint::Parse(A("127.61.0.3"));
       std::array<uint8_t, 64> packet{};
       auto* echo = reinterpret_cast<icmphdr*>(packet.data());
       echo->type = ICMP_ECHO;
       echo->un.echo.id = htons(0x4356);
       uint32_t sum = 0;
       for (size_t i = 0; i < packet.size(); i += 2) sum += packet[i] << 8 | packet[i + 1];
       while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
       echo->checksum = htons(static_cast<uint16_t>(~sum));
       EXPECT_EQ(sendto(raw.Get(), packet.data(), packet.size(), 0, to.Addr(), to.length),
                 static_cast<ssize_t>(packet.size()))
           << std::strerror(errno);
       std::array<uint8_t, 256> reply{};
       bool gotReply = false;
       for (int i = 0; i < 2 && !gotReply; ++i) {
         ssize_t n = recv(raw.Get(), reply.data(), reply.size(), 0);
         gotReply = n >= 28 && reply[20] == ICMP_ECHOREPLY;
       }
       EXPECT_TRUE(gotReply);
       std::vector<UniqueFd> fds;
       fds.push_back(std::move(raw));
       return Keep(std::move(fds));
     }},
    // Where the sets differ by design: a datagram's sender is out of sight
    // when the read returns, so an unconnected socket's receipts count even
    // when they come from 127.0.0.1 (the kprobe set tests the packet).
    {"UdpFrom127_0_0_1ToAnUnconnectedSocketCountsUnderTheSocketsKey", Output::NoneCounted,
     [] {
       UniqueFd receiver = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.3")));
       UniqueFd sender = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.1"));
       Endpoint to = LocalEndpoint(receiver.Get());
       ExchangeDatagrams(sender.Get(), receiver.Get(), &to);
       Outcome o;
       o.udpRecv = {{V4(A("127.61.0.3"), "0.0.0.0"), Exactly(DatagramPayload())}};
       return o;
     }},
};

// Each case runs with both forms of the tracepoint programs.
struct Param {
  const Case* c;
  bool raw;
};

class TracepointCounting : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!NamespaceProblem().empty()) GTEST_SKIP() << NamespaceProblem();
  }
};

TEST_P(TracepointCounting, OwnKeysHoldExactlyTheCountedBytes) {
  const Case& c = *GetParam().c;
  CorvaneCtx ctx =
      InitCorvaneCtx({.probes = ProbeChoice::Tracepoint, .rawTracepoints = GetParam().raw});
  ASSERT_EQ(ctx.Set, ProbeSet::Tracepoint);
  ASSERT_EQ(ctx.Attached.size(), 3u);
  const Octets before = QuiescentOctets();
  Outcome expected = c.traffic();
  const Octets after = QuiescentOctets();
  Maps maps = ReadMaps(ctx);

  ExpectContents("tcp_send_bytes", maps.tcpSend, expected.tcpSend);
  ExpectContents("udp_send_bytes", maps.udpSend, expected.udpSend);
  ExpectContents("tcp_recv_bytes", maps.tcpRecv, expected.tcpRecv);
  ExpectContents("udp_recv_bytes", maps.udpRecv, expected.udpRecv);

  // Only this test sends in its namespace, so the counted sends of its keys
  // are all the octets that left the namespace's IP output.
  const uint64_t sent = (after.v4 - before.v4) + (after.v6 - before.v6);
  const uint64_t countedSends = Sum(maps.tcpSend) + Sum(maps.udpSend);
  if (c.output == Output::AllCounted) {
    EXPECT_EQ(countedSends, sent) << "counted sends against the namespace's IP output octets";
  } else {
    EXPECT_GT(sent, 0u) << "the case sent no packet";
    EXPECT_EQ(countedSends, 0u);
  }
  expected.open.clear();
  QuiescentIpv4OutOctets();
  ExitCorvaneCtx(ctx);
}

INSTANTIATE_TEST_SUITE_P(Traffic, TracepointCounting, ::testing::ValuesIn([] {
                           std::vector<Param> params;
                           for (const Case& c : kCases) {
                             params.push_back({&c, false});
                             params.push_back({&c, true});
                           }
                           return params;
                         }()),
                         [](const auto& info) {
                           return std::string(info.param.c->name) +
                                  (info.param.raw ? "_raw_tp" : "_tp_btf");
                         });

// The all-zero key of wildcard-bound unconnected sockets is shared with every
// such socket of the host, so its count is taken as a difference and the
// exchange is repeated when other traffic of the host lands in between.
TEST(TracepointWildcard, UnconnectedWildcardSocketCountsUnderTheZeroKey) {
  if (!NamespaceProblem().empty()) GTEST_SKIP() << NamespaceProblem();
  const Key zero4 = V4("0.0.0.0", "0.0.0.0");
  const Key zero6 = V6("::", "::");
  CorvaneCtx ctx = InitCorvaneCtx({.probes = ProbeChoice::Tracepoint});
  const int fd = bpf_map__fd(ctx.Coll.maps().udp_recv_bytes);
  auto total = [fd](const Key& key) {
    std::vector<uint64_t> perCpu(static_cast<size_t>(libbpf_num_possible_cpus()));
    if (bpf_map_lookup_elem(fd, key.data(), perCpu.data()) != 0) return uint64_t{0};
    return std::accumulate(perCpu.begin(), perCpu.end(), uint64_t{0});
  };
  UniqueFd wildcard4 = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("0.0.0.0"));
  UniqueFd wildcard6 = BoundSocket(AF_INET6, SOCK_DGRAM, Endpoint::Parse("::"));
  UniqueFd from4 = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.2")));
  UniqueFd from6 = BoundSocket(AF_INET6, SOCK_DGRAM, Endpoint::Parse(A("2001:db8:61::1")));
  Endpoint to4 = Endpoint::Parse(A("127.61.0.3"), LocalEndpoint(wildcard4.Get()).Port());
  Endpoint to6 = Endpoint::Parse(A("2001:db8:61::2"), LocalEndpoint(wildcard6.Get()).Port());
  uint64_t got4 = 0, got6 = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint64_t before4 = total(zero4), before6 = total(zero6);
    ExchangeDatagrams(from4.Get(), wildcard4.Get(), &to4);
    ExchangeDatagrams(from6.Get(), wildcard6.Get(), &to6);
    got4 = total(zero4) - before4;
    got6 = total(zero6) - before6;
    if (got4 == DatagramPayload() && got6 == DatagramPayload()) break;
  }
  EXPECT_EQ(got4, DatagramPayload());
  EXPECT_EQ(got6, DatagramPayload());
  ExitCorvaneCtx(ctx);
}

class TracepointChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespaceProblem().empty()) GTEST_SKIP() << NamespaceProblem();
  }
};

TEST_F(TracepointChoice, AutoPicksTheTracepointSetOnAKernelWithoutKprobes) {
  if (KernelHasKprobes()) GTEST_SKIP() << "this kernel has kprobes: auto picks them";
  CorvaneCtx ctx = InitCorvaneCtx();
  EXPECT_EQ(ctx.Set, ProbeSet::Tracepoint);
  EXPECT_THAT(ctx.Attached,
              ::testing::ElementsAre("tp_btf_net_dev_queue", "tp_btf_tcp_sendmsg_locked",
                                     "tp_btf_sock_recv_length"));
  EXPECT_EQ(ctx.Tracker.links().size(), 3u);
  ExitCorvaneCtx(ctx);
}

TEST_F(TracepointChoice, AMissingTracepointIsLeftOutSilently) {
  const TracepointRow rows[] = {
      {"corvane_test_no_such_tracepoint", &TupleflowPrograms::tp_btf_net_dev_queue,
       &TupleflowPrograms::raw_tp_net_dev_queue},
      kTracepointRows[2],
  };
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  CorvaneCtx ctx = InitCorvaneCtx({.probes = ProbeChoice::Tracepoint, .tracepointRows = rows});
  const std::string out =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(ctx.Attached, ::testing::ElementsAre("tp_btf_sock_recv_length"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("corvane_test_no_such_tracepoint")));
  EXPECT_THAT(out, ::testing::HasSubstr("probe set tracepoint attached: tp_btf_sock_recv_length"));

  // The programs of the missing tracepoint and of the other set are not loaded.
  EXPECT_LT(bpf_program__fd(ctx.Coll.progs().tp_btf_net_dev_queue), 0);
  EXPECT_LT(bpf_program__fd(ctx.Coll.progs().raw_tp_sock_recv_length), 0);
  EXPECT_LT(bpf_program__fd(ctx.Coll.progs().kprobe_ip_output), 0);
  ExitCorvaneCtx(ctx);
}

}  // namespace
}  // namespace corvane
