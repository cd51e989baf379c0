// The open pair of databases and the lookups in it.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "base/address_text.h"
#include "common/locate/locate.h"
#include "common/locate/mmdb_reader.h"

namespace corvane::locate {

namespace {

// IPv4 addresses are looked up in the IPv4 database by their last four bytes.
bool isMapped(const uint8_t* address) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  uint64_t head, prefixHead;
  uint32_t tail, prefixTail;
  std::memcpy(&head, address, 8);
  std::memcpy(&tail, address + 8, 4);
  std::memcpy(&prefixHead, kMappedPrefix, 8);
  std::memcpy(&prefixTail, kMappedPrefix + 8, 4);
  return ((head ^ prefixHead) | (tail ^ prefixTail)) == 0;
}

}  // namespace

Databases::Databases(MmdbReader ipv4, MmdbReader ipv6, int64_t loadedUnix)
    : ipv4_(std::make_unique<MmdbReader>(std::move(ipv4))),
      ipv6_(std::make_unique<MmdbReader>(std::move(ipv6))),
      loadedUnix_(loadedUnix) {}
Databases::Databases(Databases&&) noexcept = default;
Databases& Databases::operator=(Databases&&) noexcept = default;
Databases::~Databases() = default;

Expected<Location> Databases::Lookup(std::string_view ip) const {
  std::array<uint8_t, 16> address{};
  if (!ParseIpText(ip, address)) {
    return MakeError("invalid ip address");
  }
  // One address: its walk's failure is worded, which FindRecords leaves out.
  const bool ipv4 = isMapped(address.data());
  auto entry =
      ipv4 ? ipv4_->LookupIPv4(std::span(address).subspan<12, 4>()) : ipv6_->LookupIPv6(address);
  if (!entry) return Unexpected<Error>(entry.error());
  return RecordLocation(
      RecordRef{static_cast<uint8_t>(ipv4 ? 4 : 6), entry->Found, entry->DataOffset});
}

void Databases::FindRecords(std::span<const uint8_t* const> addresses,
                            std::span<FoundRecord> records) const {
  // A group of addresses at a time, split by database: each database's walks
  // advance in step, and the results are put back in the order of the addresses.
  constexpr size_t kGroup = 256;
  const uint8_t* walks[2][kGroup];
  MmdbReader::WalkEnd ends[2][kGroup];
  bool ipv4[kGroup];
  const MmdbReader* dbs[2] = {ipv6_.get(), ipv4_.get()};
  addresses = addresses.first(std::min(addresses.size(), records.size()));
  while (!addresses.empty()) {
    const size_t n = std::min(kGroup, addresses.size());
    size_t count[2] = {0, 0};
    for (size_t i = 0; i < n; ++i) {
      ipv4[i] = isMapped(addresses[i]);
      walks[ipv4[i]][count[ipv4[i]]++] = ipv4[i] ? addresses[i] + 12 : addresses[i];
    }
    for (const int v : {0, 1}) {
      dbs[v]->WalkEach(v == 1, std::span(walks[v], count[v]), std::span(ends[v], count[v]));
    }
    size_t done[2] = {0, 0};
    for (size_t i = 0; i < n; ++i) {
      const int v = ipv4[i];
      MmdbEntry entry;
      const bool ok = dbs[v]->TryEntry(ends[v][done[v]++], entry);
      records[i] = ok ? FoundRecord{RecordRef{static_cast<uint8_t>(v == 1 ? 4 : 6), entry.Found,
                                              entry.DataOffset},
                                    false}
                      : FoundRecord{RecordRef{}, true};
    }
    addresses = addresses.subspan(n);
    records = records.subspan(n);
  }
}

Expected<Location> Databases::RecordLocation(const RecordRef& record) const {
  MmdbEntry entry;
  entry.Found = record.Found;
  entry.DataOffset = record.Offset;
  auto loc = (record.Proto == 4 ? *ipv4_ : *ipv6_).DecodeLocation(entry);
  if (!loc) return loc;
  loc->City = 0;
  loc->Proto = record.Proto;
  return loc;
}

}  // namespace corvane::locate
