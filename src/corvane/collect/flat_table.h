// A hash table keyed by a fixed number of raw bytes, for the per-flow and
// per-address tables of a collection cycle.
//
// Entries lie in one dense array in insertion order; an open-addressed slot
// array (linear probing) points into it. Clearing keeps both allocations, so a
// table reserved for a map's capacity and reused across cycles allocates
// nothing per entry; it grows (and rehashes) only past what it has held before.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace corvane {

template <size_t KeySize, typename Value>
class FlatTable {
  static_assert(KeySize % 8 == 0, "keys are hashed eight bytes at a time");

 public:
  struct Entry {
    uint8_t key[KeySize];
    Value value;
  };

  // Room for n entries without growing.
  void Reserve(size_t n) {
    entries_.reserve(n);
    if (slotsFor(n) > slots_.size()) rehash(slotsFor(n));
  }

  // Empties the table in place, keeping its storage.
  void Clear() {
    if (entries_.empty()) return;
    // Touch only the slots in use: a table reserved for a large map that held
    // few entries has most of its slot pages never written. Once there are
    // about as many entries as cache lines of slots, every line is written
    // anyway, and in order is cheaper than at random.
    constexpr size_t kSlotsPerLine = 64 / sizeof(uint64_t);
    if (slotOfEntry_.size() * kSlotsPerLine >= slots_.size()) {
      std::fill(slots_.begin(), slots_.end(), 0);
    } else {
      for (const uint32_t slot : slotOfEntry_) slots_[slot] = 0;
    }
    entries_.clear();
    slotOfEntry_.clear();
  }

  // The entry of `key`, and whether it was inserted (with a value-initialised
  // value) by this call. The reference is valid until the next insertion.
  std::pair<Entry&, bool> FindOrInsert(const uint8_t* key) {
    indexAppended();
    return findOrInsert(key, hash(key));
  }

  // Appends a value-initialised entry for a key the caller knows the table
  // does not hold, without indexing it: for many entries that are added at
  // once and looked up later, if at all. The next insertion indexes them;
  // Find finds them before that too. The reference is valid until the next
  // insertion.
  Entry& AppendNew(const uint8_t* key) {
    Entry& e = entries_.emplace_back();
    std::memcpy(e.key, key, KeySize);
    return e;
  }

  // FindOrInsert of n keys in order: keyAt(i, out) writes key i to out, and
  // fn(entry, inserted, i) receives its entry. While one key is handled, the
  // slots of the next few are already being loaded, and the entries those
  // slots point to after them, so a table larger than the caches costs about
  // one memory latency per group of keys, not two per key.
  template <typename KeyAt, typename Fn>
  void FindOrInsertEach(size_t n, KeyAt&& keyAt, Fn&& fn) {
    // Slots are loaded kAhead keys ahead, entries kAhead / 2 keys ahead.
    constexpr size_t kAhead = 32;
    struct Pending {
      uint8_t key[KeySize];
      uint64_t hash;
    };
    Pending ahead[kAhead];
    indexAppended();
    auto loadSlot = [&](size_t i) {
      Pending& p = ahead[i % kAhead];
      keyAt(i, p.key);
      p.hash = hash(p.key);
      if (!slots_.empty()) __builtin_prefetch(&slots_[p.hash & (slots_.size() - 1)]);
    };
    auto loadEntry = [&](size_t i) {
      if (slots_.empty()) return;
      const uint64_t h = ahead[i % kAhead].hash;
      const uint64_t s = slots_[h & (slots_.size() - 1)];
      // Only a likely match is worth loading; the entry index is below the
      // entries' count whenever the slot is in use.
      if (s != 0 && static_cast<uint32_t>(s >> 32) == static_cast<uint32_t>(h >> 32)) {
        __builtin_prefetch(&entries_[static_cast<uint32_t>(s) - 1]);
      }
    };
    for (size_t i = 0; i < std::min(n, kAhead); ++i) loadSlot(i);
    for (size_t i = 0; i < std::min(n, kAhead / 2); ++i) loadEntry(i);
    for (size_t i = 0; i < n; ++i) {
      const Pending& p = ahead[i % kAhead];
      auto [entry, inserted] = findOrInsert(p.key, p.hash);
      fn(entry, inserted, i);
      if (i + kAhead / 2 < n) loadEntry(i + kAhead / 2);
      if (i + kAhead < n) loadSlot(i + kAhead);
    }
  }

  const Entry* Find(const uint8_t* key) const {
    if (!slots_.empty()) {
      const uint64_t h = hash(key);
      const uint32_t tag = static_cast<uint32_t>(h >> 32);
      const size_t mask = slots_.size() - 1;
      for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
        const uint64_t s = slots_[slot];
        if (s == 0) break;
        if (static_cast<uint32_t>(s >> 32) == tag) {
          const Entry& e = entries_[static_cast<uint32_t>(s) - 1];
          if (std::memcmp(e.key, key, KeySize) == 0) return &e;
        }
      }
    }
    // Entries appended since the last insertion have no slots yet.
    for (size_t i = slotOfEntry_.size(); i < entries_.size(); ++i) {
      if (std::memcmp(entries_[i].key, key, KeySize) == 0) return &entries_[i];
    }
    return nullptr;
  }

  std::span<Entry> Entries() { return entries_; }
  std::span<const Entry> Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

 private:
  // At most half the slots in use keeps probe runs short.
  static size_t slotsFor(size_t n) { return std::bit_ceil(std::max<size_t>(16, n * 2)); }

  // The high and low halves of the 128-bit product, folded: every bit of
  // either factor reaches every bit of the result.
  static uint64_t fold(uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
  }

  // Two words of the key per multiplication, and the multiplications of a
  // key independent of each other: a chain of one multiplication per word
  // made hashing a 40-byte flow key a good part of the cost of storing it.
  // The words are added in as well, so that a word equal to its seed (a zero
  // factor) does not take its partner out of the hash.
  static uint64_t hash(const uint8_t* key) {
    constexpr uint64_t kSeeds[2] = {0x9E3779B97F4A7C15ULL, 0xD6E8FEB86659FD93ULL};
    constexpr size_t kWords = KeySize / 8;
    uint64_t words[kWords];
    std::memcpy(words, key, KeySize);
    uint64_t h = KeySize;
    for (size_t i = 0; i + 1 < kWords; i += 2) {
      const uint64_t a = words[i], b = words[i + 1];
      h ^= fold(a ^ kSeeds[0], b ^ kSeeds[1]) + (a ^ std::rotl(b, 29));
    }
    if constexpr (kWords % 2 == 1) h ^= fold(words[kWords - 1] ^ kSeeds[0], kSeeds[1]);
    return fold(h ^ kSeeds[1], kSeeds[0]);
  }

  std::pair<Entry&, bool> findOrInsert(const uint8_t* key, uint64_t h) {
    if (slotsFor(entries_.size() + 1) > slots_.size()) {
      rehash(std::max<size_t>(slots_.size() * 2, slotsFor(entries_.size() + 1)));
    }
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      const uint64_t s = slots_[slot];
      if (s == 0) {
        Entry& e = entries_.emplace_back();
        std::memcpy(e.key, key, KeySize);
        slotOfEntry_.push_back(static_cast<uint32_t>(slot));
        slots_[slot] = (uint64_t{tag} << 32) | entries_.size();
        return {e, true};
      }
      if (static_cast<uint32_t>(s >> 32) == tag) {
        Entry& e = entries_[static_cast<uint32_t>(s) - 1];
        if (std::memcmp(e.key, key, KeySize) == 0) return {e, false};
      }
    }
  }

  // Gives the entries appended since the last insertion their slots.
  void indexAppended() {
    if (slotOfEntry_.size() == entries_.size()) return;
    if (slotsFor(entries_.size()) > slots_.size()) {
      rehash(std::max<size_t>(slots_.size() * 2, slotsFor(entries_.size())));
      return;
    }
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOfEntry_.size(); i < entries_.size(); ++i) {
      const uint64_t h = hash(entries_[i].key);
      size_t slot = h & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = (h & 0xFFFFFFFF00000000ULL) | (i + 1);
      slotOfEntry_.push_back(static_cast<uint32_t>(slot));
    }
  }

  void rehash(size_t count) {
    slots_.assign(count, 0);
    slotOfEntry_.resize(entries_.size());
    const size_t mask = count - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint64_t h = hash(entries_[i].key);
      size_t slot = h & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = (h & 0xFFFFFFFF00000000ULL) | (i + 1);
      slotOfEntry_[i] = static_cast<uint32_t>(slot);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> slotOfEntry_;  // the slot of each indexed entry, for Clear
  std::vector<uint64_t> slots_;        // tag << 32 | (1 + entry index); 0 is free
};

}  // namespace corvane
