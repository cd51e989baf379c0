// The tracepoint probe set on the host kernel, counting real TCP/UDP traffic.
//
// The test process moves into a network namespace of its own before any test
// runs, so its traffic runs over a private loopback (and a private bridge) and
// the namespace's own IPv4/IPv6 output counters see nothing else. The probes
// see every namespace of the host, though, so only keys of this run's
// addresses (127.n.0.0/16, 198.18.n.0/24, 2001:db8:n::/48 and their mapped
// forms, n chosen per run) are checked; other traffic of the host lands in the
// maps beside them.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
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
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/collect/context.h"
#include "corvane/collect/flow_drops.h"
#include "corvane/collect/overflow_ring.h"
#include "corvane/collect/snapshot.h"
#include "counter_contents.h"
#include "exchange.h"
#include "expected_counts.h"
#include "flow_key.h"
#include "net.h"
#include "probe_env.h"
#include "testkit/key_string.h"
#include "testkit/probe_context.h"
#include "tupleflow_contract.h"

namespace corvane {
namespace {

using namespace corvane::vmtest;  // the socket helpers
using Key = FlowKey;
// The text-form key builders, picked by family (the names are overloaded).
using KeyOf = FlowKey (*)(const char*, const char*);

// This run's second address byte: the probes see every namespace of the
// host, so two runs at the same time must not share addresses.
uint8_t RunOctet() {
  static const uint8_t n = static_cast<uint8_t>(61 + ::getpid() % 150);
  return n;
}

// An address of the test as written (127.61.x.y, 198.18.61.y, 2001:db8:61::y
// and mapped forms) moved to this run's own 127.n.x.y, 198.18.n.y and
// 2001:db8:n::y.
const char* A(const char* written) {
  static std::set<std::string> interned;
  std::string text = written;
  char loop[16], bridged[16], v6[16];
  std::snprintf(loop, sizeof(loop), "127.%u.", RunOctet());
  std::snprintf(bridged, sizeof(bridged), "198.18.%u.", RunOctet());
  std::snprintf(v6, sizeof(v6), "2001:db8:%x:", RunOctet());
  if (auto at = text.find("127.61."); at != std::string::npos) text.replace(at, 7, loop);
  if (auto at = text.find("198.18.61."); at != std::string::npos) text.replace(at, 10, bridged);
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
          std::string("ip -6 addr add ") + A("2001:db8:61::2") + "/128 dev lo nodad",
          std::string("ip -6 addr add ") + A("2001:db8:61::3") + "/128 dev lo nodad",
          std::string("ip -6 addr add ") + A("2001:db8:61::4") + "/128 dev lo nodad"}) {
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

// Whether an address of the key is one of this test's.
bool IsOurs(const Key& key) {
  netflow_key_t k;
  std::memcpy(&k, key.data(), sizeof(k));
  auto v4 = [](const uint8_t* a) {
    return (a[0] == 127 && a[1] == RunOctet()) || (a[0] == 198 && a[1] == 18 && a[2] == RunOctet());
  };
  auto v6 = [&](const uint8_t* a) {
    const uint8_t kPrefix[6] = {0x20, 0x01, 0x0d, 0xb8, 0x00, RunOctet()};
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, kPrefix, 6) == 0 || (std::memcmp(a, kMapped, 12) == 0 && v4(a + 12));
  };
  return v4(k.sip) || v4(k.dip) || v6(k.sip6) || v6(k.dip6);
}

using Maps = CounterContents;

// This run's flows that a full counter map turned away, as lost_flows keeps
// them ({key, map slot}).
std::vector<Key> OurLostFlows(const CorvaneCtx& ctx) {
  const int fd = bpf_map__fd(ctx.Coll.maps().lost_flows);
  std::array<uint8_t, sizeof(netflow_key_t) + sizeof(uint32_t)> lost{}, next{};
  std::vector<Key> ours;
  for (const void* previous = nullptr; bpf_map_get_next_key(fd, previous, next.data()) == 0;
       previous = lost.data()) {
    lost = next;
    Key key;
    std::memcpy(key.data(), lost.data(), key.size());
    if (IsOurs(key)) ours.push_back(key);
  }
  return ours;
}

Maps ReadMaps(const CorvaneCtx& ctx) {
  return ReadCounterMaps(ctx.Coll.counterMaps().sets[0], IsOurs);
}

struct Outcome {
  ExpectedCounts tcpSend, udpSend, tcpRecv, udpRecv;
  std::vector<UniqueFd> open;  // closing would send more packets before the maps are read
  uint64_t peerSent = 0;       // IP output octets of the peer namespace, under this run's keys
};

// How the counted sends of a case relate to the namespace's output octets.
enum class Output {
  AllCounted,   // every IPv4 and IPv6 octet sent is in a send map
  NoneCounted,  // packets went out, none of them counted
};

struct Case {
  std::string name;
  Output output;
  std::function<Outcome()> traffic;
  bool stacked = false;  // talks to the stacked peer, whose set-up must not fall into the case
};

// A network namespace beside the test's own. Its sockets are made by a thread
// that joins it for the call: a socket belongs to the namespace it was created
// in, whichever thread uses it afterwards.
class PeerNamespace {
 public:
  PeerNamespace() {
    std::thread([this] {
      if (unshare(CLONE_NEWNET) == 0) {
        fd_ = UniqueFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
      }
    }).join();
  }

  bool Valid() const { return fd_.Valid(); }

  // The namespace as a path other processes can open while this one lives.
  std::string Path() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_.Get());
  }

  // Runs `f` on a thread inside the namespace and returns what it returned (a
  // value-initialised result when the thread could not join).
  template <typename F>
  auto Run(F&& f) const {
    decltype(f()) result{};
    std::thread([&] {
      if (setns(fd_.Get(), CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns: " << std::strerror(errno);
        return;
      }
      result = f();
    }).join();
    return result;
  }

 private:
  UniqueFd fd_;
};

// The test's namespace and a second one, linked through stacks of devices:
//  - a bridge with 198.18.61.1 and 2001:db8:61:1::1 whose one port is a veth
//    device; its twin, cvpeer, carries 198.18.61.2 and 2001:db8:61:1::2. A
//    packet to the peer is queued on the bridge and again on the port, as on
//    every container host.
//  - a veth device, cvlow, with 198.18.61.129 and 2001:db8:61:3::1, under a
//    macvlan, cvmac, with 198.18.61.65 and 2001:db8:61:2::1; its twin,
//    cvlowpeer, carries 198.18.61.130, 2001:db8:61:3::2, 198.18.61.66 and
//    2001:db8:61:2::2. What leaves the macvlan is queued on it and again on
//    cvlow; cvlow's own packets only on cvlow.
//  - a second macvlan on cvlow in bridge mode, cvsib, moved to the peer's
//    namespace with 198.18.61.67 and 2001:db8:61:2::3: the two macvlans talk
//    straight to each other, past cvlow.
//  - a veth device, cvplow, under a macvlan in passthru mode, cvpass, with
//    198.18.61.193 and 2001:db8:61:4::1; cvpass takes cvplow's address. Its
//    twin, cvplowpeer, carries 198.18.61.194 and 2001:db8:61:4::2.
// The large MTU keeps the test's 9000-byte datagrams whole (fragments at the
// device are a difference from ip_output by design). Built once, for both
// program forms, and left to settle: new devices send IPv6 multicast reports
// and the like (not counted, but in the output octets) for a second or two.
// The neighbours are fixed, so that no address resolution adds to the octets
// of the first row that talks to the peer.
struct StackedPeer {
  PeerNamespace peer;
  std::string problem;  // empty when the network is up
};

constexpr const char* kBridge = "cvbridge";

const StackedPeer& Stacked() {
  static const StackedPeer stacked = [] {
    StackedPeer b;
    if (!b.peer.Valid()) {
      b.problem = std::string("no second network namespace: ") + std::strerror(errno);
      return b;
    }
    auto run = [](const std::string& command) {
      return std::system(command.c_str()) == 0 ? std::string() : "failed: " + command;
    };
    // Neither router solicitations, address probes, link-local addresses nor
    // IGMP reports, which go on for seconds (and then now and again).
    const std::string quiet =
        "sysctl -qw net.ipv6.conf.default.router_solicitations=0 "
        "net.ipv6.conf.default.dad_transmits=0 net.ipv6.conf.default.addr_gen_mode=1 "
        "net.ipv4.conf.default.force_igmp_version=2 net.ipv4.igmp_link_local_mcast_reports=0";
    // Before the veth pairs are made: their twins take the test namespace's defaults.
    b.problem = run(quiet);
    if (!b.problem.empty()) return b;
    auto neighbour = [](const char* ip, const char* lladdr, const std::string& dev) {
      return std::string("ip neigh add ") + A(ip) + " lladdr " + lladdr + " nud permanent dev " +
             dev;
    };
    auto address = [](const char* cidr, const std::string& dev) {
      const bool v6 = std::strchr(cidr, ':') != nullptr;
      return std::string(v6 ? "ip -6 addr add " : "ip addr add ") + A(cidr) + " dev " + dev +
             (v6 ? " nodad" : "");
    };
    struct Step {
      bool inPeer;
      std::string command;
    };
    std::vector<Step> steps;
    constexpr bool kPeer = true, kHere = false;
    auto add = [&](bool inPeer, std::string command) {
      steps.push_back({inPeer, std::move(command)});
    };
    // A veth pair made in the peer's namespace, its twin moved to the test's.
    auto veth = [&](const char* name, const char* lladdr, const char* twin,
                    const char* twinLladdr) {
      add(kPeer, std::string("ip link add ") + name + " address " + lladdr +
                     " mtu 16000 type veth peer name " + twin + " address " + twinLladdr +
                     " mtu 16000 netns " + std::to_string(getpid()));
    };
    // A device brought up with its addresses and fixed neighbours.
    using Neighbour = std::pair<const char*, const char*>;  // address, link-layer address
    auto configure = [&](bool inPeer, const std::string& dev,
                         std::initializer_list<const char*> cidrs,
                         std::initializer_list<Neighbour> neighbours) {
      add(inPeer, "ip link set " + dev + " up");
      for (const char* cidr : cidrs) add(inPeer, address(cidr, dev));
      for (const auto& [ip, lladdr] : neighbours) add(inPeer, neighbour(ip, lladdr, dev));
    };
    constexpr const char* kBridgeMac = "02:00:00:00:00:01";
    constexpr const char* kPeerMac = "02:00:00:00:00:02";
    constexpr const char* kLowMac = "02:00:00:00:00:03";
    constexpr const char* kLowPeerMac = "02:00:00:00:00:04";
    constexpr const char* kMacvlanMac = "02:00:00:00:00:05";
    constexpr const char* kSiblingMac = "02:00:00:00:00:06";
    constexpr const char* kPassLowMac = "02:00:00:00:00:07";
    constexpr const char* kPassLowPeerMac = "02:00:00:00:00:08";

    add(kPeer, quiet);
    add(kPeer, "ip link set lo up");
    veth("cvpeer", kPeerMac, "cvport", "02:00:00:00:00:09");
    configure(kPeer, "cvpeer", {"198.18.61.2/24", "2001:db8:61:1::2/64"},
              {{"198.18.61.1", kBridgeMac}, {"2001:db8:61:1::1", kBridgeMac}});
    add(kHere, std::string("ip link add ") + kBridge + " address " + kBridgeMac + " type bridge");
    add(kHere, std::string("ip link set cvport master ") + kBridge);
    add(kHere, "sysctl -qw net.ipv6.conf.cvport.disable_ipv6=1");
    add(kHere, "ip link set cvport up");
    add(kHere, std::string("ip link set ") + kBridge + " mtu 16000");
    configure(kHere, kBridge, {"198.18.61.1/24", "2001:db8:61:1::1/64"},
              {{"198.18.61.2", kPeerMac}, {"2001:db8:61:1::2", kPeerMac}});

    veth("cvlowpeer", kLowPeerMac, "cvlow", kLowMac);
    configure(kPeer, "cvlowpeer",
              {"198.18.61.66/26", "2001:db8:61:2::2/64", "198.18.61.130/26", "2001:db8:61:3::2/64"},
              {{"198.18.61.65", kMacvlanMac},
               {"2001:db8:61:2::1", kMacvlanMac},
               {"198.18.61.129", kLowMac},
               {"2001:db8:61:3::1", kLowMac}});
    configure(kHere, "cvlow", {"198.18.61.129/26", "2001:db8:61:3::1/64"},
              {{"198.18.61.130", kLowPeerMac}, {"2001:db8:61:3::2", kLowPeerMac}});
    add(kHere, std::string("ip link add cvmac link cvlow address ") + kMacvlanMac +
                   " type macvlan mode bridge");
    configure(kHere, "cvmac", {"198.18.61.65/26", "2001:db8:61:2::1/64"},
              {{"198.18.61.66", kLowPeerMac},
               {"2001:db8:61:2::2", kLowPeerMac},
               {"198.18.61.67", kSiblingMac},
               {"2001:db8:61:2::3", kSiblingMac}});
    add(kHere, std::string("ip link add cvsib link cvlow address ") + kSiblingMac +
                   " type macvlan mode bridge");
    add(kHere, "ip link set cvsib netns " + b.peer.Path());
    // The sibling's addresses share cvlowpeer's subnets: host routes send
    // what it says to cvmac through it.
    configure(kPeer, "cvsib", {"198.18.61.67/32", "2001:db8:61:2::3/128"},
              {{"198.18.61.65", kMacvlanMac}, {"2001:db8:61:2::1", kMacvlanMac}});
    add(kPeer, std::string("ip route add ") + A("198.18.61.65/32") + " dev cvsib");
    add(kPeer, std::string("ip -6 route add ") + A("2001:db8:61:2::1/128") + " dev cvsib");

    veth("cvplowpeer", kPassLowPeerMac, "cvplow", kPassLowMac);
    configure(kPeer, "cvplowpeer", {"198.18.61.194/26", "2001:db8:61:4::2/64"},
              {{"198.18.61.193", kPassLowMac}, {"2001:db8:61:4::1", kPassLowMac}});
    add(kHere, "ip link set cvplow up");
    add(kHere, "ip link add cvpass link cvplow type macvlan mode passthru");
    configure(kHere, "cvpass", {"198.18.61.193/26", "2001:db8:61:4::1/64"},
              {{"198.18.61.194", kPassLowPeerMac}, {"2001:db8:61:4::2", kPassLowPeerMac}});

    for (const Step& step : steps) {
      b.problem = step.inPeer ? b.peer.Run([&] { return run(step.command); }) : run(step.command);
      if (!b.problem.empty()) return b;
    }
    OutOctets last{};
    for (int round = 0; round < 10; ++round) {
      const OutOctets now{QuiescentOutOctets().Total(), b.peer.Run(QuiescentOutOctets).Total()};
      if (round > 0 && now.v4 == last.v4 && now.v6 == last.v6) break;
      last = now;
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    return b;
  }();
  return stacked;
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

// A TCP exchange counted under both sockets' keys; the server in `peer` when
// one is given.
Outcome CountedTcp(int family, const char* client, const char* server,
                   const PeerNamespace* peer = nullptr) {
  TcpPair pair = peer ? ConnectTcp(peer->Run([&] {
    return BoundSocket(family, SOCK_STREAM, Endpoint::Parse(server));
  }),
                                   family, client, server)
                      : ConnectTcp(family, client, server);
  TcpExchange x = ExchangeTcp(std::move(pair));
  const KeyOf key = family == AF_INET ? KeyOf{V4Key} : KeyOf{V6Key};
  Outcome o;
  o.tcpSend = {{key(client, server), TcpPackets(x.client, family)},
               {key(server, client), TcpPackets(x.server, family)}};
  o.tcpRecv = {{key(server, client), Exactly(kRequest)}, {key(client, server), Exactly(kReply)}};
  o.open.push_back(std::move(x.pair.client));
  o.open.push_back(std::move(x.pair.server));
  return o;
}

// Datagrams both ways counted under both sockets' keys; `b` in `peer` when
// one is given.
Outcome CountedUdp(int family, const char* a, const char* b, const PeerNamespace* peer = nullptr) {
  UdpPair p = peer ? ConnectedUdp(family, a, peer->Run([&] {
    return BoundSocket(family, SOCK_DGRAM, Endpoint::Parse(b));
  }))
                   : ConnectedUdp(family, a, b);
  ExchangeDatagrams(p.a.Get(), p.b.Get());
  SendDatagram(p.b.Get(), 500);
  EXPECT_EQ(ReceiveDatagram(p.a.Get()), 500u);
  const KeyOf key = family == AF_INET ? KeyOf{V4Key} : KeyOf{V6Key};
  Outcome o;
  o.udpSend = {{key(a, b), Exactly(DatagramPackets(family))},
               {key(b, a), Exactly(500 + IpHeader(family) + 8)}};
  o.udpRecv = {{key(b, a), Exactly(DatagramPayload())}, {key(a, b), Exactly(500)}};
  o.open.push_back(std::move(p.a));
  o.open.push_back(std::move(p.b));
  return o;
}

// TCP and UDP of one family between the test's namespace and the stacked
// peer, both ways: every packet counts once, at the device its route leads
// to, as at ip_output. The peer's own sends count under this run's keys too.
Outcome CountedStacked(int family, const char* local, const char* remote) {
  const StackedPeer& stacked = Stacked();
  const OutOctets before = stacked.peer.Run(QuiescentOutOctets);
  Outcome o = CountedTcp(family, local, remote, &stacked.peer);
  Outcome udp = CountedUdp(family, local, remote, &stacked.peer);
  o.udpSend = std::move(udp.udpSend);
  o.udpRecv = std::move(udp.udpRecv);
  for (auto& fd : udp.open) o.open.push_back(std::move(fd));
  o.peerSent = (stacked.peer.Run(QuiescentOutOctets) - before).Total();
  return o;
}

// The Internet checksum of IP and ICMP headers.
uint16_t InternetChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += bytes[i] << 8 | bytes[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// Writes an IPv4/UDP packet from `from` to `to` with `payload` bytes as a
// link-layer frame to every port of the bridge, through a packet socket. Its
// IP checksum is wrong, so the peer drops it without an answer.
void SendFrameOnBridge(const Endpoint& from, const Endpoint& to, size_t payload) {
  UniqueFd packet(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
  ASSERT_TRUE(packet) << std::strerror(errno);
  std::vector<uint8_t> frame(sizeof(iphdr) + sizeof(udphdr) + payload, 'x');
  auto* ip = reinterpret_cast<iphdr*>(frame.data());
  *ip = {};
  ip->version = 4;
  ip->ihl = 5;
  ip->tot_len = htons(static_cast<uint16_t>(frame.size()));
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = reinterpret_cast<const sockaddr_in*>(&from.storage)->sin_addr.s_addr;
  ip->daddr = reinterpret_cast<const sockaddr_in*>(&to.storage)->sin_addr.s_addr;
  ip->check = static_cast<uint16_t>(InternetChecksum({frame.data(), sizeof(iphdr)}) + 1);
  auto* udp = reinterpret_cast<udphdr*>(frame.data() + sizeof(iphdr));
  udp->source = htons(from.Port());
  udp->dest = htons(to.Port());
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload));
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_IP);
  link.sll_ifindex = static_cast<int>(if_nametoindex(kBridge));
  link.sll_halen = ETH_ALEN;
  std::memset(link.sll_addr, 0xff, ETH_ALEN);
  EXPECT_EQ(sendto(packet.Get(), frame.data(), frame.size(), 0,
                   reinterpret_cast<const sockaddr*>(&link), sizeof(link)),
            static_cast<ssize_t>(frame.size()))
      << std::strerror(errno);
}

const Case kCases[] = {
    {"UdpOnAnAddressBoundUnconnectedSocketCountsUnderItsOwnAddress", Output::AllCounted,
     [] {
       UniqueFd bound = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.3")));
       UniqueFd from = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.4")));
       Endpoint to = LocalEndpoint(bound.Get());
       ExchangeDatagrams(from.Get(), bound.Get(), &to);
       Outcome o;
       o.udpSend = {{V4Key(A("127.61.0.4"), A("127.61.0.3")), Exactly(DatagramPackets())}};
       o.udpRecv = {{V4Key(A("127.61.0.3"), "0.0.0.0"), Exactly(DatagramPayload())}};
       return o;
     }},
    {"Ipv4TcpWith127_0_0_1AsClientIsNotCounted", Output::NoneCounted,
     [] { return NotCountedTcp(AF_INET, "127.0.0.1", A("127.61.0.3")); }},
    {"Ipv4TcpWith127_0_0_1AsServerIsNotCounted", Output::NoneCounted,
     [] { return NotCountedTcp(AF_INET, A("127.61.0.2"), "127.0.0.1"); }},
    {"Ipv4UdpWith127_0_0_1IsNotCounted", Output::NoneCounted,
     [] { return NotCountedUdp(AF_INET, "127.0.0.1", A("127.61.0.3")); }},
    {"Ipv6TcpWithLoopbackIsNotCounted", Output::NoneCounted,
     [] { return NotCountedTcp(AF_INET6, "::1", A("2001:db8:61::2")); }},
    {"Ipv6UdpWithLoopbackIsNotCounted", Output::NoneCounted,
     [] { return NotCountedUdp(AF_INET6, A("2001:db8:61::1"), "::1"); }},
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
       o.tcpSend = {{V6Key(A("::ffff:127.61.0.2"), A("::ffff:127.61.0.3")),
                     TcpPackets(x.client.bytesSent, x.client.segmentsOut - kHandshake)},
                    {V4Key(A("127.61.0.2"), A("127.61.0.3")), TcpPackets(0, kHandshake)},
                    {V4Key(A("127.61.0.3"), A("127.61.0.2")), TcpPackets(x.server)}};
       o.tcpRecv = {{V4Key(A("127.61.0.3"), A("127.61.0.2")), Exactly(kRequest)},
                    {V6Key(A("::ffff:127.61.0.2"), A("::ffff:127.61.0.3")), Exactly(kReply)}};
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
       o.udpSend = {{V4Key(A("127.61.0.2"), A("127.61.0.3")), Exactly(DatagramPackets())},
                    {V4Key(A("127.61.0.3"), A("127.61.0.2")), Exactly(DatagramPackets())}};
       o.udpRecv = {
           {V4Key(A("127.61.0.3"), A("127.61.0.2")), Exactly(DatagramPayload())},
           {V6Key(A("::ffff:127.61.0.2"), A("::ffff:127.61.0.3")), Exactly(DatagramPayload())}};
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
       o.tcpSend = {{V4Key(A("127.61.0.2"), A("127.61.0.3")), TcpPackets(client)},
                    {V4Key(A("127.61.0.3"), A("127.61.0.2")), TcpPackets(0, server.segmentsOut)}};
       o.tcpRecv = {{V4Key(A("127.61.0.3"), A("127.61.0.2")), Exactly(1000)}};
       o.udpSend = {{V4Key(A("127.61.0.4"), A("127.61.0.5")), Exactly(700 + 28)}};
       o.udpRecv = {{V4Key(A("127.61.0.5"), A("127.61.0.4")), Exactly(700)}};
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
         o.tcpSend[V4Key(client, server)] = TcpPackets(TcpInfo(pair->client.Get()));
         o.tcpSend[V4Key(server, client)] = TcpPackets(0, TcpInfo(pair->server.Get()).segmentsOut);
         o.tcpRecv[V4Key(server, client)] = Exactly(kTotal);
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
       echo->checksum = InternetChecksum(packet);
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
    // A frame of a packet socket has no route and never passes ip_output,
    // whatever addresses it carries: only the datagram sent beside it counts.
    {"FramesOfPacketSocketsAreNotCounted", Output::AllCounted,
     [] {
       const StackedPeer& stacked = Stacked();
       UniqueFd sender = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("198.18.61.1")));
       UniqueFd receiver = stacked.peer.Run(
           [] { return BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("198.18.61.2"))); });
       const Endpoint to = Endpoint::Parse(A("198.18.61.2"), LocalEndpoint(receiver.Get()).Port());
       SendFrameOnBridge(LocalEndpoint(sender.Get()), to, 200);
       SendDatagram(sender.Get(), 100, &to);
       EXPECT_EQ(ReceiveDatagram(receiver.Get()), 100u);
       Outcome o;
       o.udpSend = {{V4Key(A("198.18.61.1"), A("198.18.61.2")), Exactly(100 + 28)}};
       o.udpRecv = {{V4Key(A("198.18.61.2"), "0.0.0.0"), Exactly(100)}};
       o.open.push_back(std::move(sender));
       o.open.push_back(std::move(receiver));
       return o;
     },
     true},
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
       o.udpRecv = {{V4Key(A("127.61.0.3"), "0.0.0.0"), Exactly(DatagramPayload())}};
       return o;
     }},
};

// Rows written once for both families: the traffic between two addresses of
// the family (as written; A() moves them to this run's), one row per family
// named "Ipv4..." and "Ipv6...".
struct FamilyCase {
  const char* name;  // after the family's
  Output output;
  std::array<const char*, 2> v4, v6;
  Outcome (*traffic)(int family, const char* a, const char* b);
  bool stacked = false;
};

const FamilyCase kFamilyCases[] = {
    {"Tcp",
     Output::AllCounted,
     {"127.61.0.2", "127.61.0.3"},
     {"2001:db8:61::1", "2001:db8:61::2"},
     [](int family, const char* a, const char* b) { return CountedTcp(family, a, b); }},
    {"UdpConnected",
     Output::AllCounted,
     {"127.61.0.2", "127.61.0.3"},
     {"2001:db8:61::1", "2001:db8:61::2"},
     [](int family, const char* a, const char* b) { return CountedUdp(family, a, b); }},
    {"TcpBetweenEqualAddressesIsNotCounted",
     Output::NoneCounted,
     {"127.61.0.2", "127.61.0.2"},
     {"2001:db8:61::1", "2001:db8:61::1"},
     NotCountedTcp},
    {"UdpBetweenEqualAddressesIsNotCounted",
     Output::NoneCounted,
     {"127.61.0.3", "127.61.0.3"},
     {"2001:db8:61::2", "2001:db8:61::2"},
     NotCountedUdp},
    {"ThroughABridgeCountsOnce",
     Output::AllCounted,
     {"198.18.61.1", "198.18.61.2"},
     {"2001:db8:61:1::1", "2001:db8:61:1::2"},
     CountedStacked,
     true},
    {"ThroughAMacvlanCountsOnce",
     Output::AllCounted,
     {"198.18.61.65", "198.18.61.66"},
     {"2001:db8:61:2::1", "2001:db8:61:2::2"},
     CountedStacked,
     true},
    {"ThroughAPassthruMacvlanCountsOnce",
     Output::AllCounted,
     {"198.18.61.193", "198.18.61.194"},
     {"2001:db8:61:4::1", "2001:db8:61:4::2"},
     CountedStacked,
     true},
    // Macvlans in bridge mode hand each other their packets past the lower
    // device: they count where they were queued first, on the macvlan.
    {"BetweenMacvlanSiblingsCountsOnce",
     Output::AllCounted,
     {"198.18.61.65", "198.18.61.67"},
     {"2001:db8:61:2::1", "2001:db8:61:2::3"},
     CountedStacked,
     true},
    // The lower device's own packets are queued on it alone.
    {"OfAMacvlansLowerDeviceCountsOnce",
     Output::AllCounted,
     {"198.18.61.129", "198.18.61.130"},
     {"2001:db8:61:3::1", "2001:db8:61:3::2"},
     CountedStacked,
     true},
};

// The rows of kCases, then those of kFamilyCases for each family.
const std::vector<Case>& AllCases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> all(std::begin(kCases), std::end(kCases));
    for (const FamilyCase& c : kFamilyCases) {
      for (int family : {AF_INET, AF_INET6}) {
        const auto& pair = family == AF_INET ? c.v4 : c.v6;
        all.push_back({std::string(family == AF_INET ? "Ipv4" : "Ipv6") + c.name, c.output,
                       [&c, &pair, family] { return c.traffic(family, A(pair[0]), A(pair[1])); },
                       c.stacked});
      }
    }
    return all;
  }();
  return cases;
}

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
      testkit::LoadedContext({.probes = ProbeChoice::Tracepoint, .rawTracepoints = GetParam().raw});
  ASSERT_EQ(ctx.Set, ProbeSet::Tracepoint);
  ASSERT_EQ(ctx.Attached.size(), 3u);
  if (c.stacked) {
    ASSERT_EQ(Stacked().problem, "");
  }
  const OutOctets before = QuiescentOutOctets();
  Outcome expected = c.traffic();
  const OutOctets after = QuiescentOutOctets();
  Maps maps = ReadMaps(ctx);
  // The maps count the whole host: a flood elsewhere can fill them, and then
  // this case's flows are turned away like any other.
  if (const auto lost = OurLostFlows(ctx); !lost.empty()) {
    GTEST_SKIP() << "the counter maps, filled by other traffic of the host, turned away "
                 << KeyText(lost.front()) << " and " << lost.size() - 1 << " more of ours";
  }

  ExpectContents("tcp_send_bytes", Totals(maps.tcpSend), expected.tcpSend);
  ExpectContents("udp_send_bytes", Totals(maps.udpSend), expected.udpSend);
  ExpectContents("tcp_recv_bytes", Totals(maps.tcpRecv), expected.tcpRecv);
  ExpectContents("udp_recv_bytes", Totals(maps.udpRecv), expected.udpRecv);

  // Only this test sends in its namespaces, so the counted sends of its keys
  // are all the octets that left their IP output.
  const uint64_t sent = (after - before).Total() + expected.peerSent;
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
                           for (const Case& c : AllCases()) {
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
  const Key zero4 = V4Key("0.0.0.0", "0.0.0.0");
  const Key zero6 = V6Key("::", "::");
  CorvaneCtx ctx = testkit::LoadedContext({.probes = ProbeChoice::Tracepoint});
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

// tcpsock keeps a socket's key after the socket is gone, and the kernel hands a
// closed TCP socket's memory straight to the next TCP socket it creates,
// anywhere on the host. Connections that never send data (so never store a key
// of their own) follow a closed one on the same CPU, where its sockets' memory
// is reused first: their handshakes and FINs count under their own keys, and
// the closed connection's keys keep what they held.
struct SocketReuseCase {
  const char* name;
  std::function<void()> closed;  // a connection with data both ways, closed
  std::vector<Key> closedOnly;   // keys the connections after it must not add to
  std::function<void()> quiet;   // one connection that never sends, closed
};

const SocketReuseCase kSocketReuseCases[] = {
    {"Ipv4",
     [] { ExchangeTcp(ConnectTcp(AF_INET, A("127.61.0.2"), A("127.61.0.3"))); },
     {V4Key(A("127.61.0.2"), A("127.61.0.3")), V4Key(A("127.61.0.3"), A("127.61.0.2"))},
     [] { ConnectTcp(AF_INET, A("127.61.0.4"), A("127.61.0.5")); }},
    {"Ipv6",
     [] { ExchangeTcp(ConnectTcp(AF_INET6, A("2001:db8:61::1"), A("2001:db8:61::2"))); },
     {V6Key(A("2001:db8:61::1"), A("2001:db8:61::2")),
      V6Key(A("2001:db8:61::2"), A("2001:db8:61::1"))},
     [] { ConnectTcp(AF_INET6, A("2001:db8:61::3"), A("2001:db8:61::4")); }},
    // An IPv6 socket with an IPv4 peer stores its mapped key; the IPv6 sockets
    // after it talk to other IPv4 peers.
    {"Ipv6SocketsWithIpv4Peers",
     [] {
       ExchangeTcp(ConnectTcp(AF_INET6, A("::ffff:127.61.0.2"), AF_INET, A("127.61.0.3"),
                              A("::ffff:127.61.0.3")));
     },
     {V6Key(A("::ffff:127.61.0.2"), A("::ffff:127.61.0.3"))},
     [] {
       ConnectTcp(AF_INET6, A("::ffff:127.61.0.4"), AF_INET6, A("::ffff:127.61.0.5"),
                  A("::ffff:127.61.0.5"));
     }},
};

class TracepointSocketReuse : public ::testing::TestWithParam<const SocketReuseCase*> {
 protected:
  void SetUp() override {
    if (!NamespaceProblem().empty()) GTEST_SKIP() << NamespaceProblem();
    PinToCpu(0);
  }
  void TearDown() override { PinToCpu(kAllCpus); }
};

TEST_P(TracepointSocketReuse, AClosedSocketsKeyCountsNothingOfTheSocketsAfterIt) {
  const SocketReuseCase& c = *GetParam();
  CorvaneCtx ctx = testkit::LoadedContext({.probes = ProbeChoice::Tracepoint});
  c.closed();
  const OutOctets closed = QuiescentOutOctets();
  const MapContents first = ReadMaps(ctx).tcpSend;
  for (const Key& key : c.closedOnly) ASSERT_TRUE(first.count(key)) << KeyText(key);

  for (int i = 0; i < 20; ++i) c.quiet();
  const OutOctets after = QuiescentOutOctets();
  const MapContents second = ReadMaps(ctx).tcpSend;
  for (const Key& key : c.closedOnly)
    EXPECT_EQ(second.at(key).Total(), first.at(key).Total()) << KeyText(key);
  EXPECT_EQ(Sum(second) - Sum(first), (after - closed).Total())
      << "counted sends of the quiet connections against the namespace's IP output octets";
  ExitCorvaneCtx(ctx);
}

INSTANTIATE_TEST_SUITE_P(Connections, TracepointSocketReuse, ::testing::ValuesIn([] {
                           std::vector<const SocketReuseCase*> cases;
                           for (const auto& c : kSocketReuseCases) cases.push_back(&c);
                           return cases;
                         }()),
                         [](const auto& info) { return std::string(info.param->name); });

class TracepointChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespaceProblem().empty()) GTEST_SKIP() << NamespaceProblem();
  }
};

TEST_F(TracepointChoice, AutoPicksTheTracepointSetOnAKernelWithoutKprobes) {
  if (KernelHasKprobes()) GTEST_SKIP() << "this kernel has kprobes: auto picks them";
  CorvaneCtx ctx = testkit::LoadedContext();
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
  CorvaneCtx ctx =
      testkit::LoadedContext({.probes = ProbeChoice::Tracepoint, .tracepointRows = rows});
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

// Counter maps with room for 16 flows, and one datagram to each of 400
// distinct destinations: what finds its map full reaches the daemon's
// snapshot through the overflow ring, which wakes its reader, and the
// period's table holds every flow with every byte; none is counted as dropped.
TEST(TracepointOverflow, CountsThatFindTheirMapFullReachTheSnapshotThroughTheRing) {
  if (!NamespaceProblem().empty()) GTEST_SKIP() << NamespaceProblem();
  CorvaneCtx ctx = testkit::LoadedContext({.probes = ProbeChoice::Tracepoint, .maxFlows = 16});
  Snapshot snapshot;
  auto ring = OverflowRing::Open(bpf_map__fd(ctx.Coll.maps().overflow));
  ASSERT_TRUE(ring) << ring.error().message;

  constexpr size_t kDestinations = 400, kPayload = 32;
  const auto socket = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.1")));
  const std::vector<char> payload(kPayload);
  std::set<std::string> sent;
  for (size_t i = 0; i < kDestinations; ++i) {
    const std::string to = fmt::format("127.{}.{}.{}", RunOctet(), 1 + i / 200, 1 + i % 200);
    const Endpoint peer = Endpoint::Parse(to, 9);
    ASSERT_EQ(::sendto(socket.Get(), payload.data(), payload.size(), 0, peer.Addr(), peer.length),
              static_cast<ssize_t>(kPayload))
        << std::strerror(errno);
    sent.insert(to);
  }
  pollfd woken{ring->Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&woken, 1, 2000), 1) << "the ring did not wake its reader";
  const size_t taken = ring->Consume(snapshot);
  const uint64_t viaRing = ring->TakeCounted();
  EXPECT_EQ(viaRing, taken);
  ASSERT_TRUE(snapshot.ReadMap(1, bpf_map__fd(ctx.Coll.maps().udp_send_bytes)));

  // Other traffic of the host shares the maps: only this run's flows count.
  std::map<std::string, uint64_t> ours;
  for (const FlowEntry& flow : snapshot.Map(1).Entries()) {
    const std::string remote = testkit::KeyString(flow);
    for (const std::string& to : sent) {
      if (remote.find("," + to + ",") != std::string::npos) ours[to] += flow.value.total;
    }
  }
  EXPECT_EQ(ours.size(), kDestinations);
  for (const auto& [to, bytes] : ours) EXPECT_EQ(bytes, 20 + 8 + kPayload) << to;
  EXPECT_GE(viaRing, kDestinations - 16);
  const auto drops = ReadFlowDrops(bpf_map__fd(ctx.Coll.maps().flow_drops));
  ASSERT_TRUE(drops) << drops.error().message;
  EXPECT_EQ((*drops)[1], FlowDrops{}) << FlowDropsText(*drops);
}

uint32_t MapId(int fd) {
  bpf_map_info info{};
  uint32_t length = sizeof(info);
  return bpf_obj_get_info_by_fd(fd, &info, &length) == 0 ? info.id : 0;
}

// One ring for every load, as the daemon keeps it: the counts handed over
// before a reload are read after it, each once, beside those of the reloaded
// probes, which write to the same ring. As in the daemon, the reader rests
// (its pages unmapped) while the probes load, and the reloaded probes write
// to the ring before it is mapped again.
TEST(TracepointOverflow, ARingKeptAcrossAReloadLosesAndRepeatsNothing) {
  if (!NamespaceProblem().empty()) GTEST_SKIP() << NamespaceProblem();
  auto ring = OverflowRing::Create();
  ASSERT_TRUE(ring) << ring.error().message;
  const ProbeOptions options{
      .probes = ProbeChoice::Tracepoint, .maxFlows = 16, .overflowRing = ring->Fd()};
  constexpr size_t kDestinations = 150, kPayload = 24, kPacket = 20 + 8 + kPayload;
  const auto socket = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.1")));
  const std::vector<char> payload(kPayload);
  auto destination = [](size_t i) {
    return fmt::format("127.{}.{}.{}", RunOctet(), 1 + i / 200, 1 + i % 200);
  };
  auto send = [&](size_t first) {
    for (size_t i = first; i < first + kDestinations; ++i) {
      const Endpoint peer = Endpoint::Parse(destination(i), 9);
      ASSERT_EQ(::sendto(socket.Get(), payload.data(), payload.size(), 0, peer.Addr(), peer.length),
                static_cast<ssize_t>(kPayload))
          << std::strerror(errno);
    }
  };

  CorvaneCtx ctx = testkit::LoadedContext(options);
  EXPECT_EQ(MapId(bpf_map__fd(ctx.Coll.maps().overflow)), MapId(ring->Fd()));
  send(0);
  ExitCorvaneCtx(ctx);
  ring->Rest();
  ctx = testkit::LoadedContext(options);
  EXPECT_EQ(MapId(bpf_map__fd(ctx.Coll.maps().overflow)), MapId(ring->Fd()));
  send(kDestinations);

  Snapshot snapshot;
  EXPECT_EQ(ring->Consume(snapshot), 0u) << "a resting ring read";
  const auto resumed = ring->Resume();
  ASSERT_TRUE(resumed) << resumed.error().message;
  (void)ring->Consume(snapshot);
  EXPECT_EQ(ring->Consume(snapshot), 0u) << "records read twice";
  std::map<std::string, uint64_t> viaRing;
  for (const FlowEntry& flow : snapshot.Map(1).Entries()) {
    const std::string remote = testkit::KeyString(flow);
    for (size_t i = 0; i < 2 * kDestinations; ++i) {
      if (remote.find("," + destination(i) + ",") != std::string::npos) {
        viaRing[destination(i)] += flow.value.total;
      }
    }
  }
  // Each load's maps took at most 16 flows; the rest of each round is in the
  // ring, one datagram each.
  size_t before = 0, after = 0;
  for (size_t i = 0; i < 2 * kDestinations; ++i) {
    const auto found = viaRing.find(destination(i));
    if (found == viaRing.end()) continue;
    EXPECT_EQ(found->second, kPacket) << found->first;
    ++(i < kDestinations ? before : after);
  }
  EXPECT_GE(before, kDestinations - 16);
  EXPECT_GE(after, kDestinations - 16);
  ExitCorvaneCtx(ctx);
}

// A ring nobody reads fills up: from then on a count that finds its map full
// is lost, and the probes count it as dropped, flow and bytes. Rounds of one
// datagram to each of 9,000 destinations until the counts exceed the ring's
// records by a few thousand: every byte of this run is in the map, in the
// ring or in the drop counters, and each of its flows that lost bytes is
// among the lost flows.
TEST(TracepointOverflow, WhatFindsTheRingFullTooIsCountedAsDropped) {
  if (!NamespaceProblem().empty()) GTEST_SKIP() << NamespaceProblem();
  CorvaneCtx ctx = testkit::LoadedContext({.probes = ProbeChoice::Tracepoint, .maxFlows = 16});
  constexpr size_t kDestinations = 9000, kPayload = 8, kPacket = 20 + 8 + kPayload;
  constexpr size_t kRingRecords = OVERFLOW_RING_BYTES / (sizeof(overflow_flow) + 8);
  constexpr size_t kRounds = kRingRecords / kDestinations + 1;
  const auto socket = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(A("127.61.0.1")));
  const std::vector<char> payload(kPayload);
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kDestinations; ++i) {
      const std::string to = fmt::format("127.{}.{}.{}", RunOctet(), 1 + i / 250, 1 + i % 250);
      const Endpoint peer = Endpoint::Parse(to, 9);
      ASSERT_EQ(::sendto(socket.Get(), payload.data(), payload.size(), 0, peer.Addr(), peer.length),
                static_cast<ssize_t>(kPayload))
          << std::strerror(errno);
    }
  }
  Snapshot snapshot;
  auto ring = OverflowRing::Open(bpf_map__fd(ctx.Coll.maps().overflow));
  ASSERT_TRUE(ring) << ring.error().message;
  (void)ring->Consume(snapshot);
  ASSERT_TRUE(snapshot.ReadMap(1, bpf_map__fd(ctx.Coll.maps().udp_send_bytes)));

  // Bytes counted per destination of this run.
  std::map<std::string, uint64_t> counted;
  const std::string ours = fmt::format(",127.{}.", RunOctet());
  for (const FlowEntry& flow : snapshot.Map(1).Entries()) {
    const std::string text = testkit::KeyString(flow);
    if (text.find(ours) != std::string::npos) counted[text] += flow.value.total;
  }
  uint64_t countedBytes = 0;
  size_t short_ = 0;
  for (const auto& [text, bytes] : counted) {
    countedBytes += bytes;
    if (bytes < kRounds * kPacket) ++short_;
  }
  short_ += kDestinations - counted.size();
  const uint64_t sent = kRounds * kDestinations * kPacket;
  ASSERT_LT(countedBytes, sent) << "the ring never filled";
  const auto drops = ReadFlowDrops(bpf_map__fd(ctx.Coll.maps().flow_drops));
  ASSERT_TRUE(drops) << drops.error().message;
  EXPECT_GE((*drops)[1].bytes, sent - countedBytes) << FlowDropsText(*drops);
  // lost_flows forgets beyond its capacity; this run's lost flows stay below it.
  ASSERT_LT(short_, 10240u);
  EXPECT_EQ(OurLostFlows(ctx).size(), short_);
}

}  // namespace
}  // namespace corvane
