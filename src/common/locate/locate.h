// Location of a remote address, resolved in the two encrypted location
// databases (one for IPv4, one for IPv6) that the daemon opens at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane::locate {

class MmdbReader;
class KeySetting;

// The codes of one location. A plain value: equal only when all six fields
// are equal, so it can key the aggregation tables as a whole.
struct Location {
  uint32_t Country = 0;
  uint32_t Prov = 0;
  uint32_t City = 0;  // never filled from the databases
  uint32_t Isp = 0;
  uint32_t Proto = 0;  // 4 or 6 after a successful lookup, 0 after a failed one
  uint32_t BaseStation = 0;

  bool operator==(const Location&) const = default;
};

// Opens both databases of the installation (IPv4 first) with the key setting
// of the installation and puts them in place for every later lookup. The
// error is the line a program ends with: "locate init ipv4.mmdb failed: <why>"
// (a key file that cannot be used included) or "locate init ipv6.mmdb failed:
// <why>"; nothing is put in place then.
Expected<void> Init();

// The same with explicit files, for programs and tests that run outside an
// installation tree.
Expected<void> Init(const std::string& ipv4Path, const std::string& ipv6Path,
                    const std::string& keyPath);

// Reads, decrypts and opens one database file. The ciphertext is released
// before the reader is returned.
Expected<MmdbReader> InitDbReader(const std::string& path, const KeySetting& key);

// The databases open now: their build epochs (metadata "build_epoch") and
// when they were opened, in Unix seconds; zeros before Init.
struct OpenDatabases {
  uint64_t Ipv4BuildEpoch = 0;
  uint64_t Ipv6BuildEpoch = 0;
  int64_t LoadedUnix = 0;
};
OpenDatabases CurrentDatabases();

// Opens the pair with the rules of Init (key file, then IPv4, then IPv6) and,
// when both open, puts them in place of the open pair for every later lookup.
// On failure the open pair stays and the error names the file that failed.
// Not for use while another thread looks addresses up.
Expected<void> ReopenDatabases(const std::string& ipv4Path, const std::string& ipv6Path,
                               const std::string& keyPath);

// Resolves an address text in the databases opened by Init.
Expected<Location> Lookup(std::string_view ip);

// Resolves an address text in the given pair of databases.
Expected<Location> Lookup(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db, std::string_view ip);

// Resolves a 16-byte address (IPv4 as IPv4-mapped, ::ffff:a.b.c.d) in the
// databases opened by Init: the same result as Lookup of its text, without
// the text.
Expected<Location> LookupAddress(std::span<const uint8_t, 16> address);

// The same in the given pair of databases.
Expected<Location> LookupAddress(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db,
                                 std::span<const uint8_t, 16> address);

// The record an address leads to, before it is decoded. Many addresses lead
// to one record, so a caller resolving many addresses can decode each record
// once (RecordLocation) and keep its result by the record.
struct RecordRef {
  uint8_t Proto = 0;    // the database searched: 4 (IPv4-mapped addresses) or 6
  bool Found = false;   // false: the database has no record for the address
  uint32_t Offset = 0;  // the record's offset in that database's data section, when found

  // One number per record (and one per database for not-found addresses).
  uint64_t Key() const { return (uint64_t{Proto} << 33) | (uint64_t{Found} << 32) | Offset; }
};

// The first half of LookupAddress: the tree walk, in the databases opened by
// Init or in the given pair.
Expected<RecordRef> FindRecord(std::span<const uint8_t, 16> address);
Expected<RecordRef> FindRecord(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db,
                               std::span<const uint8_t, 16> address);

// One result of FindRecords: the record, or a failed lookup, whose error is
// what FindRecord of the address gives.
struct FoundRecord {
  RecordRef Record;
  bool Failed = false;
};

// FindRecord of each address (16 bytes at addresses[i]) into records[i] (of
// at least as many): the same records, with the tree walks of many addresses
// advanced in step, so that their memory loads overlap. For callers that
// resolve many addresses at a time.
void FindRecords(std::span<const uint8_t* const> addresses, std::span<FoundRecord> records);
void FindRecords(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db,
                 std::span<const uint8_t* const> addresses, std::span<FoundRecord> records);

// The second half: the location of a record FindRecord returned, from the
// same databases. LookupAddress(a) is RecordLocation(FindRecord(a)).
Expected<Location> RecordLocation(const RecordRef& record);
Expected<Location> RecordLocation(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db,
                                  const RecordRef& record);

}  // namespace corvane::locate

template <>
struct std::hash<corvane::locate::Location> {
  std::size_t operator()(const corvane::locate::Location& l) const noexcept {
    // Mix every field; the codes are small, so plain xor would collide often.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint32_t v : {l.Country, l.Prov, l.City, l.Isp, l.Proto, l.BaseStation}) {
      h ^= v;
      h *= 0x100000001b3ULL;
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};
