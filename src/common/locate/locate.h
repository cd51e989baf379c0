// Location of a remote address, resolved in the two encrypted location
// databases (one for IPv4, one for IPv6) that a program opens at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// One result of FindRecords: the record, or a failed lookup (the address's
// tree walk left its database).
struct FoundRecord {
  RecordRef Record;
  bool Failed = false;
};

// The build epochs (metadata "build_epoch") of an open pair and when it was
// opened, in Unix seconds.
struct OpenDatabases {
  uint64_t Ipv4BuildEpoch = 0;
  uint64_t Ipv6BuildEpoch = 0;
  int64_t LoadedUnix = 0;
};

// The step of opening a pair of databases that failed, and why.
struct OpenFailure {
  enum class Step { Key, Ipv4, Ipv6 } step;
  Error why;
};

// An open pair of location databases (IPv4 and IPv6); every lookup of a
// program goes through the one it opened. Replaced whole when the files
// change, never while a lookup runs.
class Databases {
 public:
  Databases(MmdbReader ipv4, MmdbReader ipv6, int64_t loadedUnix = 0);
  Databases(Databases&&) noexcept;
  Databases& operator=(Databases&&) noexcept;
  ~Databases();

  // Opens a pair with the key file's setting: the key file, then IPv4, then
  // IPv6; the failure names the step.
  static Expected<Databases, OpenFailure> Open(const std::string& ipv4Path,
                                               const std::string& ipv6Path,
                                               const std::string& keyPath);

  // Resolves an address text (as ParseIpText reads it; anything else is the
  // error "invalid ip address").
  Expected<Location> Lookup(std::string_view ip) const;

  // The record of each address (16 bytes at addresses[i], IPv4 as
  // IPv4-mapped) into records[i] (of at least as many), with the tree walks of
  // many addresses advanced in step, so that their memory loads overlap.
  void FindRecords(std::span<const uint8_t* const> addresses, std::span<FoundRecord> records) const;

  // The location of a record FindRecords gave, from the same pair.
  Expected<Location> RecordLocation(const RecordRef& record) const;

  OpenDatabases Figures() const;

 private:
  std::unique_ptr<MmdbReader> ipv4_, ipv6_;
  int64_t loadedUnix_ = 0;
};

// Opens the installation's pair (or the given files) as a program does at
// start. The error is the line the program ends with: "locate init ipv4.mmdb
// failed: <why>" (a key file that cannot be used included) or "locate init
// ipv6.mmdb failed: <why>".
Expected<Databases> Init();
Expected<Databases> Init(const std::string& ipv4Path, const std::string& ipv6Path,
                         const std::string& keyPath);

// Reads, decrypts and opens one database file. The ciphertext is released
// before the reader is returned.
Expected<MmdbReader> InitDbReader(const std::string& path, const KeySetting& key);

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
