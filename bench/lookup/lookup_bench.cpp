// Lookup speed: our reader against libmaxminddb on the same database and the
// same random addresses, in one run, reported as ratios. By address bytes: our
// reader's walk of one address and its decoding against MMDB_lookup_sockaddr;
// in groups: our FindRecords of 256
// addresses at a time and RecordLocation of each, against the same
// MMDB_lookup_sockaddr; by text: our Lookup against MMDB_lookup_string; each
// followed on their side by the four MMDB_get_value calls.
//
// The lookups run in rounds, one pass over the addresses per reader and
// round, the order of the readers alternating from round to round; each pass
// is timed in the thread's CPU time, and the ratio is the median of the
// rounds' ratios, so that load from other processes that comes and goes during
// the run moves both sides of a ratio alike.
//
//   locate_lookup_bench [DATABASE.mmdb] [LOOKUPS]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <maxminddb.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/locate/locate.h"
#include "common/locate/mmdb_reader.h"

namespace {

namespace locate = corvane::locate;

struct Address {
  std::string text;
  std::array<uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped
  sockaddr_storage sockaddr{};
};

std::vector<Address> randomAddresses(std::size_t n) {
  std::mt19937 rng(1234);
  std::vector<Address> out;
  char buf[INET6_ADDRSTRLEN];
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t b[16];
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    Address a;
    if (i % 4 == 3) {
      b[0] = 0x24;  // where the generator puts its IPv6 networks
      b[1] &= 0x03;
      b[2] = 0;
      inet_ntop(AF_INET6, b, buf, sizeof buf);
      std::memcpy(a.bytes.data(), b, 16);
      auto* sa = reinterpret_cast<sockaddr_in6*>(&a.sockaddr);
      sa->sin6_family = AF_INET6;
      std::memcpy(&sa->sin6_addr, b, 16);
    } else {
      inet_ntop(AF_INET, b, buf, sizeof buf);
      a.bytes[10] = a.bytes[11] = 0xff;
      std::memcpy(a.bytes.data() + 12, b, 4);
      auto* sa = reinterpret_cast<sockaddr_in*>(&a.sockaddr);
      sa->sin_family = AF_INET;
      std::memcpy(&sa->sin_addr, b, 4);
    }
    a.text = buf;
    out.push_back(std::move(a));
  }
  return out;
}

struct Tally {
  uint64_t sum = 0, found = 0;
  bool operator==(const Tally&) const = default;
};

void add(Tally& t, const corvane::Expected<locate::Location>& loc) {
  if (loc) {
    t.sum += loc->Country + loc->Prov + loc->Isp + loc->BaseStation;
    t.found += loc->Country != 0;
  }
}

void add(Tally& t, MMDB_lookup_result_s& r, int err) {
  if (err != MMDB_SUCCESS || !r.found_entry) return;
  for (const char* key : {"country", "prov", "isp", "base_station"}) {
    MMDB_entry_data_s d{};
    if (MMDB_get_value(&r.entry, &d, key, nullptr) == MMDB_SUCCESS && d.has_data &&
        d.type == MMDB_DATA_TYPE_UINT32) {
      t.sum += d.uint32;
      if (key[0] == 'c') t.found += d.uint32 != 0;
    }
  }
}

double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

template <typename Fn>
double timeNs(std::size_t count, Fn&& fn) {
  const double t0 = threadCpuNs();
  for (std::size_t i = 0; i < count; ++i) fn(i);
  return threadCpuNs() - t0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Per-lookup times of both sides and their ratio, as medians over the rounds.
struct Comparison {
  double oursNs = 0, theirsNs = 0, ratio = 0;
};

template <typename Ours, typename Theirs>
Comparison compare(std::size_t rounds, std::size_t perRound, Ours&& ours, Theirs&& theirs) {
  std::vector<double> oursNs, theirsNs, ratios;
  for (std::size_t round = 0; round < rounds; ++round) {
    double o = 0, t = 0;
    if (round % 2 == 0) {
      o = timeNs(perRound, ours);
      t = timeNs(perRound, theirs);
    } else {
      t = timeNs(perRound, theirs);
      o = timeNs(perRound, ours);
    }
    oursNs.push_back(o / double(perRound));
    theirsNs.push_back(t / double(perRound));
    ratios.push_back(t / o);
  }
  return Comparison{median(oursNs), median(theirsNs), median(ratios)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "bench-100k.mmdb";
  const std::size_t lookups = argc > 2 ? std::stoul(argv[2]) : 1000000;

  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // One reader alone, and the file as both databases of a pair.
  auto single = locate::MmdbReader::Open(std::vector<uint8_t>(bytes));
  auto opened = locate::MmdbReader::Open(std::vector<uint8_t>(bytes));
  auto openedAgain = locate::MmdbReader::Open(std::move(bytes));
  if (!single || !opened || !openedAgain) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(),
                 (!single  ? single
                  : opened ? openedAgain
                           : opened)
                     .error()
                     .message.c_str());
    return 1;
  }
  const uint32_t nodeCount = opened->Metadata().NodeCount;
  const locate::Databases ours(std::move(*opened), std::move(*openedAgain));
  MMDB_s theirs{};
  if (const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &theirs); rc != MMDB_SUCCESS) {
    std::fprintf(stderr, "libmaxminddb open %s: %s\n", path.c_str(), MMDB_strerror(rc));
    return 1;
  }

  const auto addresses = randomAddresses(65536);
  // At least three rounds, so that a median means something.
  const std::size_t rounds = std::max<std::size_t>(3, lookups / addresses.size());
  const std::size_t perRound = addresses.size();
  Tally bytesOurs, bytesTheirs, textOurs, textTheirs;
  const Comparison byBytes = compare(
      rounds, perRound,
      [&](std::size_t i) {
        // The reader's own walk of one address, routed as the pair routes it.
        const auto& a = addresses[i].bytes;
        const bool v4 = IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(a.data()));
        const auto entry = v4 ? single->LookupIPv4(std::span(a).subspan<12, 4>())
                              : single->LookupIPv6(std::span(a));
        if (entry) add(bytesOurs, single->DecodeLocation(*entry));
      },
      [&](std::size_t i) {
        int err = 0;
        MMDB_lookup_result_s r = MMDB_lookup_sockaddr(
            &theirs, reinterpret_cast<const sockaddr*>(&addresses[i].sockaddr), &err);
        add(bytesTheirs, r, err);
      });
  // The aggregation's way: the tree walks of a group of addresses advanced
  // together (FindRecords), then each record decoded.
  constexpr std::size_t kGroup = 256;
  std::vector<const uint8_t*> starts;
  for (const auto& a : addresses) starts.push_back(a.bytes.data());
  std::vector<locate::FoundRecord> found(kGroup);
  Tally groupsOurs, groupsTheirs;
  const Comparison inGroups = compare(
      rounds, perRound,
      [&](std::size_t i) {
        if (i % kGroup == 0) {
          ours.FindRecords(std::span(starts).subspan(i, std::min(kGroup, starts.size() - i)),
                           found);
        }
        const auto& record = found[i % kGroup];
        if (!record.Failed) add(groupsOurs, ours.RecordLocation(record.Record));
      },
      [&](std::size_t i) {
        int err = 0;
        MMDB_lookup_result_s r = MMDB_lookup_sockaddr(
            &theirs, reinterpret_cast<const sockaddr*>(&addresses[i].sockaddr), &err);
        add(groupsTheirs, r, err);
      });
  const Comparison byText = compare(
      rounds, perRound, [&](std::size_t i) { add(textOurs, ours.Lookup(addresses[i].text)); },
      [&](std::size_t i) {
        int gai = 0, err = 0;
        MMDB_lookup_result_s r = MMDB_lookup_string(&theirs, addresses[i].text.c_str(), &gai, &err);
        if (gai == 0) add(textTheirs, r, err);
      });
  MMDB_close(&theirs);

  const std::size_t total = rounds * perRound;
  fmt::print("database {} ({} nodes), {} rounds of {} distinct addresses, CPU time, medians\n",
             path, nodeCount, rounds, perRound);
  fmt::print("by bytes: ours {:6.1f} ns, libmaxminddb {:6.1f} ns: {:.2f}x (goal >= 4)\n",
             byBytes.oursNs, byBytes.theirsNs, byBytes.ratio);
  fmt::print("in groups of {} by bytes: ours {:6.1f} ns, libmaxminddb {:6.1f} ns: {:.2f}x\n",
             kGroup, inGroups.oursNs, inGroups.theirsNs, inGroups.ratio);
  fmt::print("by text:  ours {:6.1f} ns, libmaxminddb {:6.1f} ns: {:.2f}x\n", byText.oursNs,
             byText.theirsNs, byText.ratio);
  fmt::print("{} of {} lookups with a country\n", bytesOurs.found, total);
  if (!(bytesOurs == bytesTheirs && textOurs == textTheirs && bytesOurs == textOurs &&
        groupsOurs == bytesOurs && groupsTheirs == bytesTheirs)) {
    fmt::print("results differ\n");
    return 1;
  }
  return 0;
}
