// Snapshot of the four per-flow byte-counter maps and the decoding of the
// kernel flow key into address texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

struct CorvaneCtx;

// One flow of a snapshot.
struct TrafficStats {
  std::string sip;     // local address text
  std::string dip;     // remote address text
  uint64_t total = 0;  // bytes, summed over all CPUs
  bool operator==(const TrafficStats&) const = default;
};

// Snapshot of one kernel map: key text to flow.
struct MapData {
  std::string name;
  std::unordered_map<std::string, TrafficStats> data;
};

// The daemon's view of the first 108 bytes of the kernel's 112-byte flow key.
struct netflowKey {
  uint32_t family;
  uint8_t sip[4];
  uint8_t dip[4];
  uint8_t sip6[16];
  uint8_t dip6[16];
  uint8_t container_id[64];
};
static_assert(sizeof(netflowKey) == 108);

// Size of a key in the kernel counter maps and of one CPU's value in them.
inline constexpr size_t kKernelKeySize = 112;
inline constexpr size_t kCounterValueSize = sizeof(uint64_t);

// The four counter maps, in the order every snapshot list follows.
inline constexpr const char* kCounterMapNames[4] = {"tcp_send_bytes", "udp_send_bytes",
                                                    "tcp_recv_bytes", "udp_recv_bytes"};

// How a counter map is read: with batch lookups, with a key-by-key walk, or
// with batch lookups falling back to the walk on kernels that lack them.
enum class MapReadMethod { Auto, Batch, KeyWalk };

// Four records named after the counter maps, in order, with empty tables: the
// previous snapshot of a period that starts from zero.
std::vector<MapData> emptyMapDataList();

// Reads the four counter maps of the probe context. `previous` holds at least
// four records; flows that did not grow since it are left out (and removed from it).
std::vector<MapData> getCurrentMapData(CorvaneCtx& ctx, std::vector<MapData>& previous);

// Same, over the four maps given by descriptor in that order.
std::vector<MapData> getCurrentMapData(const std::array<int, 4>& mapFds,
                                       std::vector<MapData>& previous,
                                       MapReadMethod method = MapReadMethod::Auto);

// Reads the kernel map named previous.name into current.data.
void calcIncrement(CorvaneCtx& ctx, MapData& previous, MapData& current);

// Same, for a per-CPU hash map given by its file descriptor (key 112 bytes,
// value 8 bytes per CPU).
void calcIncrement(int mapFd, MapData& previous, MapData& current,
                   MapReadMethod method = MapReadMethod::Auto);

// "sip,dip,sip6,dip6" with each part as its address text.
std::string keyString(const netflowKey& key);

// Dotted decimal, or the empty text for 0.0.0.0.
std::string byteToIpv4(std::span<const uint8_t, 4> ip);

// Eight groups of four lower-case hex digits; dotted decimal for an
// IPv4-mapped address; the empty text for the all-zero address.
std::string byteToIpv6(std::span<const uint8_t, 16> ip);

// The IPv4 text when the 4-byte field is set, else the IPv6 text.
std::string translateRawIp(std::span<const uint8_t, 4> ip4, std::span<const uint8_t, 16> ip6);

}  // namespace corvane
