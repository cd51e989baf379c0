// Lookup speed: our reader (address text to Location) against libmaxminddb
// (MMDB_lookup_string and the four MMDB_get_value calls) on the same database
// and the same random addresses, in one run, reported as a ratio.
//
//   locate_lookup_bench [DATABASE.mmdb] [LOOKUPS]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <maxminddb.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/locate/locate.h"
#include "common/locate/mmdb_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace locate = corvane::locate;

std::vector<std::string> randomAddresses(std::size_t n) {
  std::mt19937 rng(1234);
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN];
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t b[16];
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    if (i % 4 == 3) {
      b[0] = 0x24;  // where the generator puts its IPv6 networks
      b[1] &= 0x03;
      b[2] = 0;
      inet_ntop(AF_INET6, b, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET, b, buf, sizeof buf);
    }
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "bench-100k.mmdb";
  const std::size_t lookups = argc > 2 ? std::stoul(argv[2]) : 1000000;

  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  auto ours = locate::MmdbReader::Open(std::move(bytes));
  if (!ours) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), ours.error().message.c_str());
    return 1;
  }
  MMDB_s theirs{};
  if (const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &theirs); rc != MMDB_SUCCESS) {
    std::fprintf(stderr, "libmaxminddb open %s: %s\n", path.c_str(), MMDB_strerror(rc));
    return 1;
  }

  const auto addresses = randomAddresses(65536);
  uint64_t sink = 0, found = 0;

  auto t0 = Clock::now();
  for (std::size_t i = 0; i < lookups; ++i) {
    auto loc = locate::Lookup(*ours, *ours, addresses[i & 0xFFFF]);
    if (loc) {
      sink += loc->Country + loc->Prov + loc->Isp + loc->BaseStation;
      found += loc->Country != 0;
    }
  }
  const auto oursNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();

  uint64_t sink2 = 0, found2 = 0;
  t0 = Clock::now();
  for (std::size_t i = 0; i < lookups; ++i) {
    int gai = 0, err = 0;
    MMDB_lookup_result_s r = MMDB_lookup_string(&theirs, addresses[i & 0xFFFF].c_str(), &gai, &err);
    if (gai != 0 || err != MMDB_SUCCESS || !r.found_entry) continue;
    for (const char* key : {"country", "prov", "isp", "base_station"}) {
      MMDB_entry_data_s d{};
      if (MMDB_get_value(&r.entry, &d, key, nullptr) == MMDB_SUCCESS && d.has_data &&
          d.type == MMDB_DATA_TYPE_UINT32) {
        sink2 += d.uint32;
        if (key[0] == 'c') found2 += d.uint32 != 0;
      }
    }
  }
  const auto theirNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  MMDB_close(&theirs);

  fmt::print("database {} ({} nodes), {} lookups of {} distinct addresses\n", path,
             ours->Metadata().NodeCount, lookups, addresses.size());
  fmt::print("ours:        {:8.1f} ns/lookup ({} with a country)\n", oursNs / lookups, found);
  fmt::print("libmaxminddb:{:8.1f} ns/lookup ({} with a country)\n", theirNs / lookups, found2);
  fmt::print("ratio libmaxminddb/ours: {:.2f}x\n", theirNs / oursNs);
  if (sink != sink2 || found != found2) {
    fmt::print("results differ (checksum {} vs {})\n", sink, sink2);
    return 1;
  }
  return 0;
}
