// A reader of MaxMind DB (format version 2) databases held in memory.
//
// The whole database stays in one owned buffer; opening only parses the
// metadata, and a lookup is a walk of the search tree followed by decoding of
// the record it reaches. Every read is bounds-checked against the buffer, and
// nesting and pointer chains are limited, so arbitrary bytes are safe input.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"
#include "common/locate/locate.h"

namespace corvane::locate {

struct MmdbMetadata {
  uint32_t NodeCount = 0;
  uint16_t RecordSize = 0;
  uint16_t IpVersion = 0;
  uint16_t BinaryFormatMajorVersion = 0;
  uint16_t BinaryFormatMinorVersion = 0;
  uint64_t BuildEpoch = 0;
  std::string DatabaseType;
};

// Where a tree walk ended.
struct MmdbEntry {
  bool Found = false;         // false: the database has no record for the address
  uint32_t DataOffset = 0;    // offset of the record in the data section, when found
  uint16_t PrefixLength = 0;  // bits walked in the database's own tree (128-bit in IPv6 trees)
};

// Locations already decoded, by data-section offset. Many networks share one
// record, and decoding a record costs more than the tree walk that reaches it.
// Bounded: each offset has one slot, and a newer record takes the slot of an
// older one. Safe to use from several threads without a lock: each slot is
// written under a sequence number, and a reader that finds a store under way
// (or one that finished while it read) treats the slot as empty and decodes.
class DecodedRecords {
 public:
  std::optional<Location> Find(uint32_t offset) const;
  void Store(uint32_t offset, const Location& location);

 private:
  static constexpr unsigned kSlotBits = 12;
  struct Slot {
    std::atomic<uint32_t> sequence{0};  // 0: never written; odd: a store is under way
    std::atomic<uint32_t> offset{0};
    // Country, Prov, Isp, BaseStation: the only codes a record fills.
    std::array<std::atomic<uint32_t>, 4> codes{};
  };
  static std::size_t slotOf(uint32_t offset) {
    return (offset * 2654435761u) >> (32 - kSlotBits);  // multiplicative hashing
  }
  std::array<Slot, std::size_t{1} << kSlotBits> slots_{};
};

class MmdbReader {
 public:
  // Takes the plaintext database. Errors: the three texts of a bad file
  // ("error opening database: invalid MaxMind DB file", "the MaxMind DB
  // contains invalid metadata", "unknown record size: N") or a decoding error
  // of the metadata.
  static Expected<MmdbReader> Open(std::vector<uint8_t> database);

  // Movable: the views below point into the owned buffer, which a move keeps.
  MmdbReader(MmdbReader&&) noexcept = default;
  MmdbReader& operator=(MmdbReader&&) noexcept = default;
  MmdbReader(const MmdbReader&) = delete;
  MmdbReader& operator=(const MmdbReader&) = delete;

  const MmdbMetadata& Metadata() const { return metadata_; }

  // Walks 32 bits from the IPv4 start node (the node reached by 96 zero bits
  // in an IPv6 tree, the root in an IPv4 tree).
  Expected<MmdbEntry> LookupIPv4(std::span<const uint8_t, 4> address) const;
  // Walks 128 bits from the root; an error in an ip_version 4 database.
  Expected<MmdbEntry> LookupIPv6(std::span<const uint8_t, 16> address) const;

  // Where one walk of WalkEach stopped; Entry() turns it into the lookup's result.
  struct WalkEnd {
    uint32_t Node = 0;
    uint16_t PrefixLength = 0;
    bool Refused = false;  // an IPv6 walk in an ip_version 4 database
  };
  // The walks of LookupIPv4 (`ipv4`: 4 bytes at each address) or LookupIPv6
  // (16 bytes) of many addresses, ends[i] for addresses[i]. Several walks
  // advance in step, each loading the next node of its own while the others
  // wait for theirs, so that a tree larger than the caches costs about one
  // memory latency per step of a group instead of one per step of each walk.
  void WalkEach(bool ipv4, std::span<const uint8_t* const> addresses,
                std::span<WalkEnd> ends) const;
  // The result of LookupIPv4 or LookupIPv6 for a walk that ended at `end`.
  // Inline, so that a successful lookup costs no call for its result.
  Expected<MmdbEntry> Entry(const WalkEnd& end) const {
    MmdbEntry e;
    if (TryEntry(end, e)) return e;
    return walkError(end);
  }
  // The same without building a result: false where Entry gives an error.
  bool TryEntry(const WalkEnd& end, MmdbEntry& entry) const {
    const uint32_t nodeCount = metadata_.NodeCount;
    entry.PrefixLength = end.PrefixLength;
    if (end.Refused || end.Node < nodeCount) return false;
    entry.Found = end.Node != nodeCount;
    if (!entry.Found) return true;
    // Records past the tree point into the data section, after its separator.
    const uint64_t offset = uint64_t{end.Node} - nodeCount - kDataSeparatorSize;
    if (uint64_t{end.Node} < uint64_t{nodeCount} + kDataSeparatorSize || offset >= data_.size()) {
      return false;
    }
    entry.DataOffset = static_cast<uint32_t>(offset);
    return true;
  }

  // Decodes the record of a found entry into the four database codes
  // (Country, Prov, Isp, BaseStation); a not-found entry gives all zeros.
  // Records decoded before come from a bounded cache.
  Expected<Location> DecodeLocation(const MmdbEntry& entry) const;

  // The value at a data-section offset in a canonical text form that names
  // every type (u16:5, i32:-1, str:"x", map{"k":...}, ...), pointers resolved.
  // For comparing readers and for inspecting databases.
  Expected<std::string> DescribeData(uint32_t offset) const;

 private:
  MmdbReader() = default;
  // The node where the address bits run out or the walk leaves the tree.
  uint32_t walkTree(const uint8_t* address, unsigned bits, uint32_t start, unsigned& taken) const;
  WalkEnd walk(const uint8_t* address, unsigned bits, uint32_t start, uint16_t startDepth) const;
  // Why Entry(end) fails, for a walk TryEntry refuses.
  Unexpected<Error> walkError(const WalkEnd& end) const;
  template <unsigned RecordSize>
  void walkInStep(std::span<const uint8_t* const> addresses, unsigned bits, uint32_t start,
                  uint16_t startDepth, std::span<WalkEnd> ends) const;
  Expected<Location> decodeRecord(uint32_t offset) const;

  // Where the first kPrefixBits of a walk from one start node lead, by those
  // bits: a table lookup instead of the first kPrefixBits steps of every walk.
  struct PrefixTable {
    std::vector<uint32_t> node;  // node after the prefix, or where the walk left the tree
    std::vector<uint8_t> taken;  // bits taken (below kPrefixBits when it left early)
  };
  static constexpr unsigned kPrefixBits = 16;
  static constexpr std::size_t kDataSeparatorSize = 16;
  PrefixTable buildPrefixTable(uint32_t start) const;
  const PrefixTable* prefixTableFor(uint32_t start) const;

  std::vector<uint8_t> db_;
  std::span<const uint8_t> tree_;
  std::span<const uint8_t> data_;
  MmdbMetadata metadata_;
  uint32_t ipv4Start_ = 0;
  uint16_t ipv4StartDepth_ = 0;
  // Built at open for trees large enough to gain from them; empty otherwise.
  PrefixTable rootPrefixes_, ipv4Prefixes_;
  // Held by pointer so that the reader stays movable.
  std::unique_ptr<DecodedRecords> decoded_ = std::make_unique<DecodedRecords>();
};

}  // namespace corvane::locate
