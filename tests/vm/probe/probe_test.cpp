// The counting of the tupleflow probes on a real kernel: real TCP/UDP/ICMP traffic
// between the guest's loopback addresses, then the exact key bytes and counts of the
// four counter maps, read raw through the probe context's collection.
//
// Sent bytes are checked against the kernel's own count of octets handed to its IPv4
// output routine ("IpExt OutOctets") and of IPv6 octets sent ("Ip6OutOctets"): the
// guest runs nothing else, so the counted sends of a case must add up to exactly
// that delta.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/collect/capacity.h"
#include "corvane/collect/context.h"
#include "corvane/collect/flow_drops.h"
#include "counter_contents.h"
#include "exchange.h"
#include "expected_counts.h"
#include "flow_key.h"
#include "net.h"
#include "testkit/probe_context.h"
#include "tupleflow_contract.h"

namespace corvane::vmtest {
namespace {

using Key = FlowKey;

using Maps = CounterContents;

Maps ReadMaps(const CorvaneCtx& ctx) {
  return ReadCounterMaps(ctx.Coll.counterMaps().sets[0]);
}

// What a case left in the maps, for the test log: the figures behind each verdict.
void PrintMaps(const Maps& maps, const OutOctets& sent) {
  std::cout << "[ COUNTED  ] output octets: IPv4 " << sent.v4 << ", IPv6 " << sent.v6 << "\n";
  const std::pair<const char*, const MapContents*> named[] = {{"tcp_send_bytes", &maps.tcpSend},
                                                              {"udp_send_bytes", &maps.udpSend},
                                                              {"tcp_recv_bytes", &maps.tcpRecv},
                                                              {"udp_recv_bytes", &maps.udpRecv}};
  for (const auto& [name, contents] : named) {
    for (const auto& [key, counted] : *contents) {
      std::cout << "[ COUNTED  ] " << name << " " << KeyText(key) << " = " << counted.Total()
                << " (per CPU";
      for (uint64_t v : counted.perCpu) std::cout << " " << v;
      std::cout << ")\n";
    }
  }
}

// What a case's traffic should have left in the maps.
struct Outcome {
  ExpectedCounts tcpSend, udpSend, tcpRecv, udpRecv;
  // The sockets stay open until the maps are read: closing would send more packets.
  std::vector<UniqueFd> open;
};

// How the counted sends relate to the kernel's IPv4 and IPv6 output octets.
enum class Output {
  AllCounted,   // every octet sent is in a send map
  NoneCounted,  // traffic went out, none of it counted
  // An ipvlan in L3 mode routes each packet again below itself, so the kernel
  // counts its octets twice; the send maps hold each octet once.
  RoutedTwice,
};

// The probe set a case runs under, as loaded on this kernel.
struct Probing {
  ProbeSet set = ProbeSet::Kprobe;
  // Whether the set remembers each TCP socket's key in tcpsock: the kprobe set
  // always, the tracepoint set where the kernel has tcp:tcp_sendmsg_locked.
  bool remembersTcpSockets = true;
};

bool AnySet(const Probing&) {
  return true;
}
bool KprobeSet(const Probing& p) {
  return p.set == ProbeSet::Kprobe;
}
bool TracepointSet(const Probing& p) {
  return p.set == ProbeSet::Tracepoint;
}
bool RemembersTcpSockets(const Probing& p) {
  return p.remembersTcpSockets;
}
bool ForgetsTcpSockets(const Probing& p) {
  return !p.remembersTcpSockets;
}

struct Case {
  std::string name;
  Output output;
  std::function<Outcome(const Probing&)> traffic;
  // The sets the row is for; rows that differ between the sets by design are
  // rows of their own.
  bool (*applies)(const Probing&) = AnySet;
};

Outcome NotCountedTcp(int family, const char* client, const char* server) {
  TcpExchange x = ExchangeTcp(ConnectTcp(family, client, server));
  Outcome o;
  o.open.push_back(std::move(x.pair.client));
  o.open.push_back(std::move(x.pair.server));
  return o;
}

Outcome NotCountedUdp(int family, const char* a, const char* b) {
  UdpPair p = ConnectedUdp(family, a, b);
  ExchangeDatagrams(p.a.Get(), p.b.Get());
  ExchangeDatagrams(p.b.Get(), p.a.Get());
  Outcome o;
  o.open.push_back(std::move(p.a));
  o.open.push_back(std::move(p.b));
  return o;
}

// The client sends kPieces pieces with pauses between them while the server's one
// read waits for them all, either by MSG_WAITALL or by a receive low-water mark of
// the whole amount. Each read counts the bytes it returned, once.
constexpr size_t kPiece = 65536;
constexpr int kPieces = 4;

Outcome ReadWaitingForPieces(bool waitAll) {
  constexpr size_t kTotal = kPiece * kPieces;
  TcpPair pair = ConnectTcp(AF_INET, "127.0.0.2", "127.0.0.3");
  if (!waitAll) {
    int lowat = static_cast<int>(kTotal);
    EXPECT_EQ(setsockopt(pair.server.Get(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat)), 0);
  }
  std::thread sender([&] {
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SendAll(pair.client.Get(), kPiece);
    }
  });
  std::vector<char> buffer(kTotal);
  const ssize_t n =
      recv(pair.server.Get(), buffer.data(), buffer.size(), waitAll ? MSG_WAITALL : 0);
  sender.join();
  EXPECT_EQ(n, static_cast<ssize_t>(kTotal)) << std::strerror(errno);
  QuiescentOutOctets();
  Outcome o;
  o.tcpSend = {{V4Key("127.0.0.2", "127.0.0.3"), TcpPackets(TcpInfo(pair.client.Get()))},
               {V4Key("127.0.0.3", "127.0.0.2"), TcpPackets(TcpInfo(pair.server.Get()))}};
  o.tcpRecv = {{V4Key("127.0.0.3", "127.0.0.2"), Exactly(kTotal)}};
  o.open.push_back(std::move(pair.client));
  o.open.push_back(std::move(pair.server));
  return o;
}

// The server takes the client's request off the socket with splice() into a pipe:
// the kernel's receive-buffer clean-up sees it, no receive call returns it.
Outcome SpliceRead(const Probing& p) {
  TcpPair pair = ConnectTcp(AF_INET, "127.0.0.2", "127.0.0.3");
  SendAll(pair.client.Get(), kRequest);
  int pipeFds[2];
  EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0) << std::strerror(errno);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  size_t moved = 0;
  std::vector<char> drain(kRequest);
  while (moved < kRequest) {
    const ssize_t n =
        splice(pair.server.Get(), nullptr, writeEnd.Get(), nullptr, kRequest - moved, 0);
    if (n <= 0) {
      ADD_FAILURE() << "splice: " << (n < 0 ? std::strerror(errno) : "end of stream");
      break;
    }
    EXPECT_EQ(read(readEnd.Get(), drain.data(), static_cast<size_t>(n)), n);
    moved += static_cast<size_t>(n);
  }
  QuiescentOutOctets();
  Outcome o;
  o.tcpSend = {{V4Key("127.0.0.2", "127.0.0.3"), TcpPackets(TcpInfo(pair.client.Get()))},
               {V4Key("127.0.0.3", "127.0.0.2"), TcpPackets(TcpInfo(pair.server.Get()))}};
  if (p.set == ProbeSet::Kprobe) o.tcpRecv = {{V4Key("127.0.0.3", "127.0.0.2"), Exactly(kRequest)}};
  o.open.push_back(std::move(pair.client));
  o.open.push_back(std::move(pair.server));
  return o;
}

// Two ipvlan devices, each on a dummy device of its own (a lower device takes
// one mode for all its ipvlans), made once per guest run with the guest's
// iproute2:
//  - cvipl2 in L2 mode with 198.18.62.1/24 on cvlow2; 198.18.62.2 is a
//    neighbour with a fixed address, so the frames leave without resolution;
//  - cvipl3 in L3 mode with 198.18.63.1/24 on cvlow3, a device without ARP.
// The dummies drop what they are given: the datagrams are sent, not received.
// The lower devices' MTU lets the largest datagram leave unfragmented.
constexpr const char* kIp = "/usr/sbin/ip";

const std::string& IpvlanProblem() {
  static const std::string problem = [] {
    const std::string ip = kIp;
    // Without IPv6 on the new devices, which would send their own packets
    // (router solicitations, listener reports) into the first case's count.
    const auto noIpv6 = [](const char* dev) {
      return std::string("echo 1 > /proc/sys/net/ipv6/conf/") + dev + "/disable_ipv6";
    };
    const std::vector<std::string> steps = {
        ip + " link add cvlow2 mtu 16000 type dummy",
        noIpv6("cvlow2"),
        ip + " link set cvlow2 up",
        ip + " link add cvipl2 link cvlow2 type ipvlan mode l2",
        noIpv6("cvipl2"),
        ip + " addr add 198.18.62.1/24 dev cvipl2",
        ip + " link set cvipl2 up",
        ip + " neigh replace 198.18.62.2 lladdr 02:00:00:00:62:02 dev cvipl2",
        ip + " link add cvlow3 mtu 16000 type dummy",
        noIpv6("cvlow3"),
        ip + " link set cvlow3 up",
        ip + " link add cvipl3 link cvlow3 type ipvlan mode l3",
        noIpv6("cvipl3"),
        ip + " addr add 198.18.63.1/24 dev cvipl3",
        ip + " link set cvipl3 up",
    };
    for (const auto& step : steps) {
      if (std::system(step.c_str()) != 0) return "failed: " + step;
    }
    return std::string();
  }();
  return problem;
}

// Datagrams from `local`, on an ipvlan, to `remote` behind it.
Outcome UdpThroughIpvlan(const char* local, const char* remote) {
  Outcome o;
  if (const std::string& problem = IpvlanProblem(); !problem.empty()) {
    ADD_FAILURE() << "ipvlan devices: " << problem;
    return o;
  }
  UniqueFd tx = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(local));
  const Endpoint to = Endpoint::Parse(remote, 9);
  EXPECT_EQ(connect(tx.Get(), to.Addr(), to.length), 0) << std::strerror(errno);
  for (size_t size : kDatagrams) SendDatagram(tx.Get(), size);
  o.udpSend = {{V4Key(local, remote), Exactly(DatagramPackets())}};
  o.open.push_back(std::move(tx));
  return o;
}

const Case kCases[] = {
    {"TcpReadWithMsgWaitallInPiecesCountsTheBytesReadOnce", Output::AllCounted,
     [](const Probing&) { return ReadWaitingForPieces(true); }},
    {"TcpReadWithRaisedRcvlowatCountsTheBytesReadOnce", Output::AllCounted,
     [](const Probing&) { return ReadWaitingForPieces(false); }},
    {"TcpPeekedBytesCountWhenTheyAreRead", Output::AllCounted,
     [](const Probing&) {
       constexpr size_t kMessage = 5000;
       TcpPair pair = ConnectTcp(AF_INET, "127.0.0.2", "127.0.0.3");
       SendAll(pair.client.Get(), kMessage);
       std::vector<char> buffer(kMessage);
       // Twice: a peek leaves the bytes queued however often it looks.
       for (int i = 0; i < 2; ++i) {
         EXPECT_EQ(recv(pair.server.Get(), buffer.data(), buffer.size(), MSG_PEEK | MSG_WAITALL),
                   static_cast<ssize_t>(kMessage))
             << std::strerror(errno);
       }
       ReadExactly(pair.server.Get(), kMessage);
       QuiescentOutOctets();
       Outcome o;
       o.tcpSend = {{V4Key("127.0.0.2", "127.0.0.3"), TcpPackets(TcpInfo(pair.client.Get()))},
                    {V4Key("127.0.0.3", "127.0.0.2"), TcpPackets(TcpInfo(pair.server.Get()))}};
       o.tcpRecv = {{V4Key("127.0.0.3", "127.0.0.2"), Exactly(kMessage)}};
       o.open.push_back(std::move(pair.client));
       o.open.push_back(std::move(pair.server));
       return o;
     }},
    {"UdpOnUnconnectedSocketsCountsUnderTheSocketsOwnAddresses", Output::AllCounted,
     [](const Probing&) {
       // Two senders towards a wildcard-bound and an address-bound receiver.
       UniqueFd wildcard = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("0.0.0.0"));
       UniqueFd bound = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.3"));
       UniqueFd fromTwo = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.2"));
       UniqueFd fromFour = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.4"));
       Endpoint toWildcard = Endpoint::Parse("127.0.0.3", LocalEndpoint(wildcard.Get()).Port());
       Endpoint toBound = LocalEndpoint(bound.Get());
       ExchangeDatagrams(fromTwo.Get(), wildcard.Get(), &toWildcard);
       SendDatagram(fromFour.Get(), 700, &toWildcard);
       EXPECT_EQ(ReceiveDatagram(wildcard.Get()), 700u);
       SendDatagram(fromFour.Get(), 300, &toBound);
       EXPECT_EQ(ReceiveDatagram(bound.Get()), 300u);
       Outcome o;
       o.udpSend = {{V4Key("127.0.0.2", "127.0.0.3"), Exactly(DatagramPackets())},
                    {V4Key("127.0.0.4", "127.0.0.3"), Exactly(700 + 28 + 300 + 28)}};
       o.udpRecv = {{V4Key("0.0.0.0", "0.0.0.0"), Exactly(DatagramPayload() + 700)},
                    {V4Key("127.0.0.3", "0.0.0.0"), Exactly(300)}};
       return o;
     }},
    {"Ipv4TcpWith127_0_0_1AsClientIsNotCounted", Output::NoneCounted,
     [](const Probing&) { return NotCountedTcp(AF_INET, "127.0.0.1", "127.0.0.3"); }},
    {"Ipv4TcpWith127_0_0_1AsServerIsNotCounted", Output::NoneCounted,
     [](const Probing&) { return NotCountedTcp(AF_INET, "127.0.0.2", "127.0.0.1"); }},
    {"Ipv4UdpWith127_0_0_1IsNotCounted", Output::NoneCounted,
     [](const Probing&) { return NotCountedUdp(AF_INET, "127.0.0.1", "127.0.0.3"); }},
    {"UdpFrom127_0_0_1ToAnUnconnectedSocketIsNotCounted", Output::NoneCounted,
     [](const Probing&) {
       // The receiver's own addresses are not local; the packet's source is.
       UniqueFd receiver = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.3"));
       UniqueFd sender = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.1"));
       Endpoint to = LocalEndpoint(receiver.Get());
       ExchangeDatagrams(sender.Get(), receiver.Get(), &to);
       return Outcome{};
     },
     KprobeSet},
    {"UdpFrom127_0_0_1ToAnUnconnectedSocketCountsUnderTheSocketsKey", Output::NoneCounted,
     [](const Probing&) {
       // Read at the socket, the datagram's source is gone: only the socket's own
       // addresses can be tested, and 127.0.0.3 with no peer is not local.
       UniqueFd receiver = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.3"));
       UniqueFd sender = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.1"));
       Endpoint to = LocalEndpoint(receiver.Get());
       ExchangeDatagrams(sender.Get(), receiver.Get(), &to);
       Outcome o;
       o.udpRecv = {{V4Key("127.0.0.3", "0.0.0.0"), Exactly(DatagramPayload())}};
       return o;
     },
     TracepointSet},
    {"TcpSpliceReadIsCountedAtTheReceiveBufferCleanUp", Output::AllCounted,
     [](const Probing& p) { return SpliceRead(p); }, KprobeSet},
    {"TcpSpliceReadIsNotAReceiveCall", Output::AllCounted,
     [](const Probing& p) { return SpliceRead(p); }, TracepointSet},
    {"Ipv6TcpWithLoopbackIsNotCounted", Output::NoneCounted,
     [](const Probing&) { return NotCountedTcp(AF_INET6, "::1", "2001:db8::2"); }},
    {"Ipv6UdpWithLoopbackIsNotCounted", Output::NoneCounted,
     [](const Probing&) { return NotCountedUdp(AF_INET6, "2001:db8::1", "::1"); }},
    {"Ipv6SocketsWithMappedLoopbackAreNotCounted", Output::NoneCounted,
     [](const Probing&) {
       Outcome tcp = NotCountedTcp(AF_INET6, "::ffff:127.0.0.1", "::ffff:127.0.0.3");
       Outcome udp = NotCountedUdp(AF_INET6, "::ffff:127.0.0.2", "::ffff:127.0.0.1");
       for (auto& fd : udp.open) tcp.open.push_back(std::move(fd));
       return tcp;
     }},
    {"Ipv6TcpSocketWithIpv4PeerCountsUnderItsMappedKey", Output::AllCounted,
     [](const Probing&) {
       // Until its first send the socket has no remembered key, so the handshake
       // packets it sends count under the packets' own IPv4 addresses.
       TcpExchange x = ExchangeTcp(
           ConnectTcp(AF_INET6, "::ffff:127.0.0.2", AF_INET, "127.0.0.3", "::ffff:127.0.0.3"));
       constexpr uint64_t kHandshake = 2;  // SYN and the ACK of the SYN-ACK
       Outcome o;
       o.tcpSend = {{V6Key("::ffff:127.0.0.2", "::ffff:127.0.0.3"),
                     TcpPackets(x.client.bytesSent, x.client.segmentsOut - kHandshake)},
                    {V4Key("127.0.0.2", "127.0.0.3"), TcpPackets(0, kHandshake)},
                    {V4Key("127.0.0.3", "127.0.0.2"), TcpPackets(x.server)}};
       o.tcpRecv = {{V4Key("127.0.0.3", "127.0.0.2"), Exactly(kRequest)},
                    {V6Key("::ffff:127.0.0.2", "::ffff:127.0.0.3"), Exactly(kReply)}};
       o.open.push_back(std::move(x.pair.client));
       o.open.push_back(std::move(x.pair.server));
       return o;
     },
     RemembersTcpSockets},
    {"Ipv6TcpSocketWithIpv4PeerSendsUnderTheHeaderKeyWithoutTcpsock", Output::AllCounted,
     [](const Probing&) {
       TcpExchange x = ExchangeTcp(
           ConnectTcp(AF_INET6, "::ffff:127.0.0.2", AF_INET, "127.0.0.3", "::ffff:127.0.0.3"));
       Outcome o;
       o.tcpSend = {{V4Key("127.0.0.2", "127.0.0.3"), TcpPackets(x.client)},
                    {V4Key("127.0.0.3", "127.0.0.2"), TcpPackets(x.server)}};
       o.tcpRecv = {{V4Key("127.0.0.3", "127.0.0.2"), Exactly(kRequest)},
                    {V6Key("::ffff:127.0.0.2", "::ffff:127.0.0.3"), Exactly(kReply)}};
       o.open.push_back(std::move(x.pair.client));
       o.open.push_back(std::move(x.pair.server));
       return o;
     },
     ForgetsTcpSockets},
    {"Ipv6UdpSocketWithIpv4PeerCountsReceiptUnderItsMappedKey", Output::AllCounted,
     [](const Probing&) {
       UniqueFd v6 = BoundSocket(AF_INET6, SOCK_DGRAM, Endpoint::Parse("::ffff:127.0.0.2"));
       UniqueFd v4 = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.3"));
       Endpoint toV4 = Endpoint::Parse("::ffff:127.0.0.3", LocalEndpoint(v4.Get()).Port());
       Endpoint toV6 = Endpoint::Parse("127.0.0.2", LocalEndpoint(v6.Get()).Port());
       EXPECT_EQ(connect(v6.Get(), toV4.Addr(), toV4.length), 0) << std::strerror(errno);
       EXPECT_EQ(connect(v4.Get(), toV6.Addr(), toV6.length), 0) << std::strerror(errno);
       ExchangeDatagrams(v6.Get(), v4.Get());
       ExchangeDatagrams(v4.Get(), v6.Get());
       Outcome o;
       // Sends always count under the IPv4 header's addresses.
       o.udpSend = {{V4Key("127.0.0.2", "127.0.0.3"), Exactly(DatagramPackets())},
                    {V4Key("127.0.0.3", "127.0.0.2"), Exactly(DatagramPackets())}};
       o.udpRecv = {{V4Key("127.0.0.3", "127.0.0.2"), Exactly(DatagramPayload())},
                    {V6Key("::ffff:127.0.0.2", "::ffff:127.0.0.3"), Exactly(DatagramPayload())}};
       o.open.push_back(std::move(v6));
       o.open.push_back(std::move(v4));
       return o;
     }},
    {"IcmpIsNotCounted", Output::NoneCounted,
     [](const Probing&) {
       UniqueFd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
       EXPECT_TRUE(raw) << std::strerror(errno);
       Endpoint from = Endpoint::Parse("127.0.0.2");
       EXPECT_EQ(bind(raw.Get(), from.Addr(), from.length), 0) << std::strerror(errno);
       Endpoint to = Endpoint::Parse("127.0.0.3");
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
       // The request and the kernel's reply both come back on a raw ICMP socket.
       std::array<uint8_t, 256> reply{};
       bool gotReply = false;
       for (int i = 0; i < 2 && !gotReply; ++i) {
         ssize_t n = recv(raw.Get(), reply.data(), reply.size(), 0);
         gotReply = n >= 28 && reply[20] == ICMP_ECHOREPLY;
       }
       EXPECT_TRUE(gotReply);
       Outcome o;
       o.open.push_back(std::move(raw));
       return o;
     }},
    {"Ipv4UdpThroughAnIpvlanInL2ModeCountsOnce", Output::AllCounted,
     [](const Probing&) { return UdpThroughIpvlan("198.18.62.1", "198.18.62.2"); }},
    {"Ipv4UdpThroughAnIpvlanInL3ModeCountsOnce", Output::RoutedTwice,
     [](const Probing&) { return UdpThroughIpvlan("198.18.63.1", "198.18.63.2"); }},
};

// The two addresses each family's rows talk between.
struct Family {
  const char* name;  // how the names of its rows begin
  int family;
  const char* a;
  const char* b;
};
const Family kFamilies[] = {{"Ipv4", AF_INET, "127.0.0.2", "127.0.0.3"},
                            {"Ipv6", AF_INET6, "2001:db8::1", "2001:db8::2"}};

FlowKey FamilyKey(const Family& f, const char* local, const char* remote) {
  return f.family == AF_INET ? V4Key(local, remote) : V6Key(local, remote);
}

// Rows written once for both families, each a row of its own per family.
struct FamilyCase {
  const char* name;  // after the family's
  Output output;
  Outcome (*traffic)(const Family&);
};
const FamilyCase kFamilyCases[] = {
    {"TcpBetweenNonLoopbackAddressesCountsBothDirections", Output::AllCounted,
     [](const Family& f) {
       TcpExchange x = ExchangeTcp(ConnectTcp(f.family, f.a, f.b));
       Outcome o;
       o.tcpSend = {{FamilyKey(f, f.a, f.b), TcpPackets(x.client, f.family)},
                    {FamilyKey(f, f.b, f.a), TcpPackets(x.server, f.family)}};
       o.tcpRecv = {{FamilyKey(f, f.b, f.a), Exactly(kRequest)},
                    {FamilyKey(f, f.a, f.b), Exactly(kReply)}};
       o.open.push_back(std::move(x.pair.client));
       o.open.push_back(std::move(x.pair.server));
       return o;
     }},
    {"UdpConnectedCountsPacketsSentAndPayloadReceived", Output::AllCounted,
     [](const Family& f) {
       UdpPair p = ConnectedUdp(f.family, f.a, f.b);
       ExchangeDatagrams(p.a.Get(), p.b.Get());
       SendDatagram(p.b.Get(), 500);
       EXPECT_EQ(ReceiveDatagram(p.a.Get()), 500u);
       Outcome o;
       o.udpSend = {{FamilyKey(f, f.a, f.b), Exactly(DatagramPackets(f.family))},
                    {FamilyKey(f, f.b, f.a), Exactly(500 + IpHeader(f.family) + 8)}};
       o.udpRecv = {{FamilyKey(f, f.b, f.a), Exactly(DatagramPayload())},
                    {FamilyKey(f, f.a, f.b), Exactly(500)}};
       o.open.push_back(std::move(p.a));
       o.open.push_back(std::move(p.b));
       return o;
     }},
    {"TcpBetweenEqualAddressesIsNotCounted", Output::NoneCounted,
     [](const Family& f) { return NotCountedTcp(f.family, f.a, f.a); }},
    {"UdpBetweenEqualAddressesIsNotCounted", Output::NoneCounted,
     [](const Family& f) { return NotCountedUdp(f.family, f.b, f.b); }},
};

// The rows of kCases, then those of kFamilyCases for each family.
std::vector<Case> AllCases() {
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  for (const Family& f : kFamilies) {
    for (const FamilyCase& c : kFamilyCases) {
      cases.push_back({std::string(f.name) + c.name, c.output,
                       [&f, &c](const Probing&) { return c.traffic(f); }});
    }
  }
  return cases;
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// The sets this run covers: "--probe-sets=kprobe,tracepoint" on the command line,
// the kprobe set alone without it.
bool SetRequested(ProbeSet set) {
  std::string sets = "kprobe";
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    if (arg.rfind("--probe-sets=", 0) == 0) sets = arg.substr(std::strlen("--probe-sets="));
  }
  std::istringstream names(sets);
  for (std::string name; std::getline(names, name, ',');) {
    if (name == ProbeSetName(set)) return true;
  }
  return false;
}

// Loads and attaches `set` as the daemon would when told to use it.
CorvaneCtx LoadSet(ProbeSet set, uint32_t maxFlows = kDefaultFlowCapacity) {
  return testkit::LoadedContext(
      {.probes = set == ProbeSet::Kprobe ? ProbeChoice::Kprobe : ProbeChoice::Tracepoint,
       .maxFlows = maxFlows});
}

Probing ProbingOf(const CorvaneCtx& ctx) {
  Probing p{ctx.Set, true};
  if (ctx.Set == ProbeSet::Tracepoint) {
    p.remembersTcpSockets = std::any_of(ctx.Attached.begin(), ctx.Attached.end(), [](auto& name) {
      return name.find("tcp_sendmsg_locked") != std::string::npos;
    });
  }
  return p;
}

std::string SetName(const ::testing::TestParamInfo<ProbeSet>& info) {
  return std::string(ProbeSetName(info.param));
}

class ProbeCounting : public ::testing::TestWithParam<std::tuple<ProbeSet, Case>> {};

TEST_P(ProbeCounting, MapsHoldExactlyTheCountedFlows) {
  const auto& [set, c] = GetParam();
  if (!SetRequested(set)) GTEST_SKIP() << "probe set not requested in this run";
  CorvaneCtx ctx = LoadSet(set);
  ASSERT_EQ(ctx.Set, set);
  const Probing probing = ProbingOf(ctx);
  if (!c.applies(probing)) {
    ExitCorvaneCtx(ctx);
    GTEST_SKIP() << "a row of the other set, or of a kernel with other tracepoints";
  }
  const OutOctets before = QuiescentOutOctets();
  Outcome expected = c.traffic(probing);
  const OutOctets sent = QuiescentOutOctets() - before;
  Maps maps = ReadMaps(ctx);
  PrintMaps(maps, sent);

  ExpectContents("tcp_send_bytes", Totals(maps.tcpSend), expected.tcpSend);
  ExpectContents("udp_send_bytes", Totals(maps.udpSend), expected.udpSend);
  ExpectContents("tcp_recv_bytes", Totals(maps.tcpRecv), expected.tcpRecv);
  ExpectContents("udp_recv_bytes", Totals(maps.udpRecv), expected.udpRecv);

  const uint64_t countedSends = Sum(maps.tcpSend) + Sum(maps.udpSend);
  switch (c.output) {
    case Output::AllCounted:
      EXPECT_EQ(countedSends, sent.Total())
          << "counted sends against the kernel's IPv4 and IPv6 output octets";
      break;
    case Output::NoneCounted:
      EXPECT_GT(sent.Total(), 0u) << "the case sent no packet";
      EXPECT_EQ(countedSends, 0u);
      break;
    case Output::RoutedTwice:
      EXPECT_EQ(2 * countedSends, sent.Total())
          << "counted sends against half the kernel's IPv4 and IPv6 output octets";
      break;
  }
  // Nothing of this traffic was turned away.
  auto drops = ReadFlowDrops(bpf_map__fd(ctx.Coll.maps().flow_drops));
  ASSERT_TRUE(drops) << drops.error().message;
  EXPECT_EQ(*drops, FlowDropTable{});
  // Let the closing handshakes finish while this collection still counts them, so
  // that the next case starts from a quiet network.
  expected.open.clear();
  QuiescentOutOctets();
  ExitCorvaneCtx(ctx);
}

INSTANTIATE_TEST_SUITE_P(Traffic, ProbeCounting,
                         ::testing::Combine(::testing::Values(ProbeSet::Kprobe,
                                                              ProbeSet::Tracepoint),
                                            ::testing::ValuesIn(AllCases())),
                         [](const auto& info) {
                           return std::string(ProbeSetName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The per-CPU values of one key: exactly `expected` on the first CPUs, zero on the rest.
void ExpectPerCpu(const char* map, const MapContents& m, const Key& key,
                  const std::vector<uint64_t>& expected) {
  auto it = m.find(key);
  ASSERT_NE(it, m.end()) << map << ": no entry for " << KeyText(key);
  std::vector<uint64_t> want = expected;
  want.resize(it->second.perCpu.size(), 0);
  EXPECT_EQ(it->second.perCpu, want) << map << ": " << KeyText(key);
}

TEST(ProbeCountingCpus, FlowCountedOnTwoCpusKeepsOneValuePerCpu) {
  ASSERT_GE(libbpf_num_possible_cpus(), 2);
  CorvaneCtx ctx = testkit::LoadedContext();
  UdpPair p = ConnectedUdp(AF_INET, "127.0.0.2", "127.0.0.3");
  // Sending and receiving a datagram both run in the calling thread's context.
  const std::array<size_t, 2> sizes{100, 300};
  for (int cpu = 0; cpu < 2; ++cpu) {
    PinToCpu(cpu);
    SendDatagram(p.a.Get(), sizes[cpu]);
    EXPECT_EQ(ReceiveDatagram(p.b.Get()), sizes[cpu]);
  }
  Maps maps = ReadMaps(ctx);
  const Key forward = V4Key("127.0.0.2", "127.0.0.3");
  ExpectPerCpu("udp_send_bytes", maps.udpSend, forward, {sizes[0] + 28, sizes[1] + 28});
  ExpectPerCpu("udp_recv_bytes", maps.udpRecv, V4Key("127.0.0.3", "127.0.0.2"),
               {sizes[0], sizes[1]});
  EXPECT_EQ(maps.udpSend.at(forward).Total(), sizes[0] + sizes[1] + 56);
  PinToCpu(kAllCpus);
  ExitCorvaneCtx(ctx);
}

class ProbeCountingCapacity : public ::testing::TestWithParam<ProbeSet> {
 protected:
  void SetUp() override {
    if (!SetRequested(GetParam())) GTEST_SKIP() << "probe set not requested in this run";
  }
};

// What waits in the overflow ring, per counter map (kCounterMapNames order):
// key -> bytes. The ring carries a key's addresses only; the family is the
// one those addresses have.
std::array<std::map<Key, uint64_t>, 4> TakeOverflow(const CorvaneCtx& ctx) {
  std::array<std::map<Key, uint64_t>, 4> taken;
  auto add = [](void* out, void* data, size_t size) {
    overflow_flow record;
    if (size < sizeof(record)) return -1;
    std::memcpy(&record, data, sizeof(record));
    if (record.counter >= 4) return -1;
    netflow_key_t key{};
    std::memcpy(reinterpret_cast<uint8_t*>(&key) + NETFLOW_KEY_ADDRESSES_OFFSET, record.addresses,
                sizeof(record.addresses));
    const uint8_t none[4] = {};
    key.family = std::memcmp(key.sip, none, 4) != 0 || std::memcmp(key.dip, none, 4) != 0
                     ? AF_INET
                     : AF_INET6;
    Key k;
    std::memcpy(k.data(), &key, sizeof(key));
    (*static_cast<std::array<std::map<Key, uint64_t>, 4>*>(out))[record.counter][k] += record.bytes;
    return 0;
  };
  ring_buffer* ring = ring_buffer__new(bpf_map__fd(ctx.Coll.maps().overflow), add, &taken, nullptr);
  EXPECT_NE(ring, nullptr);
  if (ring != nullptr) {
    EXPECT_GE(ring_buffer__consume(ring), 0);
    ring_buffer__free(ring);
  }
  return taken;
}

TEST_P(ProbeCountingCapacity, FullCounterMapCountsKnownFlowsAndHandsNewOnesToTheRing) {
  CorvaneCtx ctx = LoadSet(GetParam());
  const int fd = bpf_map__fd(ctx.Coll.maps().udp_send_bytes);
  UdpPair known = ConnectedUdp(AF_INET, "127.0.0.2", "127.0.0.3");
  UdpPair fresh = ConnectedUdp(AF_INET, "127.0.0.4", "127.0.0.3");
  UdpPair another = ConnectedUdp(AF_INET, "127.0.0.5", "127.0.0.3");
  SendDatagram(known.a.Get(), 100);
  ASSERT_EQ(ReceiveDatagram(known.b.Get()), 100u);

  // Fill the map from user space with keys no traffic of this test can produce.
  std::vector<uint64_t> zeros(static_cast<size_t>(libbpf_num_possible_cpus()), 0);
  size_t entries = ReadCounterMap(fd).size();
  for (uint32_t i = 0;; ++i) {
    netflow_key_t k{};
    k.family = AF_INET;
    k.sip[0] = 10;
    std::memcpy(k.sip + 1, &i, 3);
    k.dip[0] = 10;
    if (bpf_map_update_elem(fd, &k, zeros.data(), BPF_NOEXIST) != 0) {
      EXPECT_EQ(errno, E2BIG) << std::strerror(errno);
      break;
    }
    ++entries;
    ASSERT_LE(entries, 10240u);
  }
  ASSERT_EQ(entries, 10240u);

  SendDatagram(known.a.Get(), 200);
  ASSERT_EQ(ReceiveDatagram(known.b.Get()), 200u);
  const uint64_t before = QuiescentIpv4OutOctets();
  // Two datagrams of one new flow, one of another: two flows lost.
  for (size_t n : {300, 400}) {
    SendDatagram(fresh.a.Get(), n);
    ASSERT_EQ(ReceiveDatagram(fresh.b.Get()), n);
  }
  SendDatagram(another.a.Get(), 500);
  ASSERT_EQ(ReceiveDatagram(another.b.Get()), 500u);
  ASSERT_EQ(QuiescentIpv4OutOctets() - before, 300u + 400 + 500 + 3 * 28)
      << "the new flows' datagrams did not go out";

  MapContents contents = ReadCounterMap(fd);
  EXPECT_EQ(contents.size(), 10240u);
  ASSERT_TRUE(contents.count(V4Key("127.0.0.2", "127.0.0.3")));
  EXPECT_EQ(contents.at(V4Key("127.0.0.2", "127.0.0.3")).Total(), 100u + 28 + 200 + 28);
  EXPECT_FALSE(contents.count(V4Key("127.0.0.4", "127.0.0.3")));
  EXPECT_FALSE(contents.count(V4Key("127.0.0.5", "127.0.0.3")));

  // The new flows' counts went to the overflow ring, one record per datagram;
  // the receiving side's map had room. Nothing was lost.
  const auto overflow = TakeOverflow(ctx);
  const std::map<Key, uint64_t> wantOverflow = {
      {V4Key("127.0.0.4", "127.0.0.3"), 300 + 400 + 2 * 28},
      {V4Key("127.0.0.5", "127.0.0.3"), 500 + 28}};
  EXPECT_EQ(overflow[1], wantOverflow);
  EXPECT_TRUE(overflow[0].empty() && overflow[2].empty() && overflow[3].empty());
  auto drops = ReadFlowDrops(bpf_map__fd(ctx.Coll.maps().flow_drops));
  ASSERT_TRUE(drops) << drops.error().message;
  EXPECT_EQ(*drops, FlowDropTable{}) << FlowDropsText(*drops);
  ExitCorvaneCtx(ctx);
}

TEST_P(ProbeCountingCapacity, MaxFlowsBoundsEveryCounterMap) {
  constexpr uint32_t kMaxFlows = 8;
  constexpr int kFlows = 12;
  constexpr size_t kDatagram = 100;
  CorvaneCtx ctx = LoadSet(GetParam(), kMaxFlows);
  const TupleflowMaps& m = ctx.Coll.maps();
  for (bpf_map* counter :
       {m.tcp_send_bytes, m.udp_send_bytes, m.tcp_recv_bytes, m.udp_recv_bytes}) {
    bpf_map_info info{};
    uint32_t len = sizeof(info);
    ASSERT_EQ(bpf_obj_get_info_by_fd(bpf_map__fd(counter), &info, &len), 0);
    EXPECT_EQ(info.max_entries, kMaxFlows) << bpf_map__name(counter);
  }

  // One datagram from one socket to each of kFlows addresses: kFlows send flows,
  // all received on one wildcard socket (one receive flow).
  UniqueFd receiver = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("0.0.0.0"));
  UniqueFd sender = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.2"));
  const uint16_t port = LocalEndpoint(receiver.Get()).Port();
  const OutOctets before = QuiescentOutOctets();
  std::vector<std::string> destinations;
  for (int i = 0; i < kFlows; ++i) {
    destinations.push_back("127.0.0." + std::to_string(10 + i));
    Endpoint to = Endpoint::Parse(destinations.back(), port);
    SendDatagram(sender.Get(), kDatagram, &to);
    ASSERT_EQ(ReceiveDatagram(receiver.Get()), kDatagram);
  }
  const OutOctets sent = QuiescentOutOctets() - before;
  ASSERT_EQ(sent.v4, kFlows * (kDatagram + 28));

  // The first kMaxFlows flows found room, the rest went to the overflow ring.
  MapContents udpSend = ReadCounterMap(bpf_map__fd(m.udp_send_bytes));
  ExpectedCounts want;
  for (uint32_t i = 0; i < kMaxFlows; ++i) {
    want[V4Key("127.0.0.2", destinations[i].c_str())] = Exactly(kDatagram + 28);
  }
  ExpectContents("udp_send_bytes", Totals(udpSend), want);
  ExpectContents("udp_recv_bytes", Totals(ReadCounterMap(bpf_map__fd(m.udp_recv_bytes))),
                 {{V4Key("0.0.0.0", "0.0.0.0"), Exactly(kFlows * kDatagram)}});
  std::map<Key, uint64_t> wantOverflow;
  for (uint32_t i = kMaxFlows; i < kFlows; ++i) {
    wantOverflow[V4Key("127.0.0.2", destinations[i].c_str())] = kDatagram + 28;
  }
  EXPECT_EQ(TakeOverflow(ctx)[1], wantOverflow);
  auto drops = ReadFlowDrops(bpf_map__fd(m.flow_drops));
  ASSERT_TRUE(drops) << drops.error().message;
  EXPECT_EQ(*drops, FlowDropTable{}) << FlowDropsText(*drops);
  ExitCorvaneCtx(ctx);
}

INSTANTIATE_TEST_SUITE_P(Sets, ProbeCountingCapacity,
                         ::testing::Values(ProbeSet::Kprobe, ProbeSet::Tracepoint), SetName);

// Where the kernel has kprobes, "auto" keeps the kprobe set, with every program of it
// attached: the guest kernels have each probed function.
TEST(ProbeChoiceAuto, PicksTheKprobeSetOnAKernelWithKprobes) {
  CorvaneCtx ctx = testkit::LoadedContext();
  EXPECT_EQ(ctx.Set, ProbeSet::Kprobe);
  std::vector<std::string> all;
  for (const auto& row : tupleflow::kAttachRows)
    all.emplace_back(bpf_program__name(ctx.Coll.program(row.program)));
  EXPECT_EQ(ctx.Attached, all);
  ExitCorvaneCtx(ctx);
}

TEST(ProbeCountingLifecycle, MapsAreEmptyAfterTheCollectionIsRecreated) {
  CorvaneCtx ctx = testkit::LoadedContext();
  {
    TcpExchange x = ExchangeTcp(ConnectTcp(AF_INET, "127.0.0.2", "127.0.0.3"));
    UdpPair u = ConnectedUdp(AF_INET, "127.0.0.2", "127.0.0.3");
    ExchangeDatagrams(u.a.Get(), u.b.Get());
    Maps counted = ReadMaps(ctx);
    ASSERT_FALSE(counted.tcpSend.empty() || counted.udpSend.empty() || counted.tcpRecv.empty() ||
                 counted.udpRecv.empty())
        << "the traffic before the reload was not counted";
  }
  ExitCorvaneCtx(ctx);
  ctx = testkit::LoadedContext();
  QuiescentIpv4OutOctets();  // the closed sockets' last packets went out before the reload
  Maps maps = ReadMaps(ctx);
  for (const auto* m : {&maps.tcpSend, &maps.udpSend, &maps.tcpRecv, &maps.udpRecv}) {
    for (const auto& [key, counted] : *m)
      ADD_FAILURE() << "left over: " << KeyText(key) << " = " << counted.Total();
  }
  ExitCorvaneCtx(ctx);
}

}  // namespace
}  // namespace corvane::vmtest
