// Address text to Location in a pair of open databases. Kept apart from the
// process-wide readers so that it depends on nothing but the reader.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "common/locate/locate.h"
#include "common/locate/mmdb_reader.h"

namespace corvane::locate {

namespace {

// Dotted-decimal IPv4 in the one form inet_pton accepts: four parts of one
// to three digits, each at most 255 and without leading zeros.
bool parseIPv4(std::string_view text, uint8_t* out) {
  unsigned part = 0, digits = 0, value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits > 0 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      ++digits;
    } else if (c == '.' && digits > 0 && part < 3) {
      out[part++] = static_cast<uint8_t>(value);
      digits = value = 0;
    } else {
      return false;
    }
  }
  if (part != 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text as inet_pton reads it: groups of one to four hex digits, at most
// one "::", and optionally a dotted-decimal IPv4 part in the last 32 bits.
bool parseIPv6(std::string_view text, uint8_t* out) {
  std::array<uint8_t, 16> tmp{};
  std::size_t filled = 0;        // bytes written to tmp
  std::size_t gap = tmp.size();  // where "::" stands, if it was seen
  std::size_t i = 0, group = 0;  // group: start of the current group's text
  unsigned value = 0, digits = 0;
  if (text.empty()) return false;
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return false;
    i = 1;
    group = 1;
  }
  while (i < text.size()) {
    const char c = text[i++];
    if (const int h = hexValue(c); h >= 0) {
      if (digits == 4) return false;
      value = (value << 4) | static_cast<unsigned>(h);
      ++digits;
      continue;
    }
    if (c == ':') {
      group = i;
      if (digits == 0) {
        if (gap != tmp.size()) return false;
        gap = filled;
        continue;
      }
      if (i == text.size() || filled + 2 > tmp.size()) return false;
      tmp[filled++] = static_cast<uint8_t>(value >> 8);
      tmp[filled++] = static_cast<uint8_t>(value);
      value = digits = 0;
      continue;
    }
    // The IPv4 part takes the rest of the text from the current group on.
    if (c == '.' && filled + 4 <= tmp.size() && parseIPv4(text.substr(group), &tmp[filled])) {
      filled += 4;
      digits = 0;
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (filled + 2 > tmp.size()) return false;
    tmp[filled++] = static_cast<uint8_t>(value >> 8);
    tmp[filled++] = static_cast<uint8_t>(value);
  }
  if (gap != tmp.size()) {
    // "::" stands for at least one zero group.
    if (filled == tmp.size()) return false;
    const std::size_t tail = filled - gap;
    std::memmove(&tmp[tmp.size() - tail], &tmp[gap], tail);
    std::memset(&tmp[gap], 0, tmp.size() - tail - gap);
    filled = tmp.size();
  }
  if (filled != tmp.size()) return false;
  std::memcpy(out, tmp.data(), tmp.size());
  return true;
}

// The address in its 16-byte form (IPv4 as IPv4-mapped). Texts with a colon
// are IPv6; zone suffixes (fe80::1%eth0) are refused.
bool parseAddress(std::string_view ip, std::array<uint8_t, 16>& bytes) {
  if (ip.find(':') != std::string_view::npos) return parseIPv6(ip, bytes.data());
  if (!parseIPv4(ip, bytes.data() + 12)) return false;
  bytes[10] = bytes[11] = 0xff;
  return true;
}

}  // namespace

Expected<Location> Lookup(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db, std::string_view ip) {
  std::array<uint8_t, 16> bytes{};
  if (!parseAddress(ip, bytes)) {
    return MakeError("invalid ip address");
  }
  return LookupAddress(ipv4Db, ipv6Db, bytes);
}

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

Expected<RecordRef> FindRecord(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db,
                               std::span<const uint8_t, 16> address) {
  const bool ipv4 = isMapped(address.data());
  auto entry = ipv4 ? ipv4Db.LookupIPv4(address.subspan<12, 4>()) : ipv6Db.LookupIPv6(address);
  if (!entry) return Unexpected<Error>(entry.error());
  return RecordRef{static_cast<uint8_t>(ipv4 ? 4 : 6), entry->Found, entry->DataOffset};
}

void FindRecords(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db,
                 std::span<const uint8_t* const> addresses, std::span<FoundRecord> records) {
  // A group of addresses at a time, split by database: each database's walks
  // advance in step, and the results are put back in the order of the addresses.
  constexpr size_t kGroup = 256;
  const uint8_t* walks[2][kGroup];
  MmdbReader::WalkEnd ends[2][kGroup];
  bool ipv4[kGroup];
  const MmdbReader* dbs[2] = {&ipv6Db, &ipv4Db};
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

Expected<Location> RecordLocation(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db,
                                  const RecordRef& record) {
  MmdbEntry entry;
  entry.Found = record.Found;
  entry.DataOffset = record.Offset;
  auto loc = (record.Proto == 4 ? ipv4Db : ipv6Db).DecodeLocation(entry);
  if (!loc) return loc;
  loc->City = 0;
  loc->Proto = record.Proto;
  return loc;
}

Expected<Location> LookupAddress(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db,
                                 std::span<const uint8_t, 16> address) {
  auto record = FindRecord(ipv4Db, ipv6Db, address);
  if (!record) return Unexpected<Error>(record.error());
  return RecordLocation(ipv4Db, ipv6Db, *record);
}

}  // namespace corvane::locate
