// The flat table's batch insertion against one FindOrInsert per key: the same
// entries in the same order, the same inserted flags, through growth and
// duplicates, and what a batch leaves behind after Clear.
#include "corvane/collect/flat_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace corvane {
namespace {

using Table = FlatTable<16, uint64_t>;

// Keys drawn from a small pool, so that a batch meets many keys twice.
std::vector<std::array<uint8_t, 16>> keysFrom(std::mt19937_64& rng, size_t n, uint64_t pool) {
  std::vector<std::array<uint8_t, 16>> keys(n);
  for (auto& key : keys) {
    const uint64_t a = rng() % pool, b = a * 0x9E3779B97F4A7C15ULL;
    std::memcpy(key.data(), &a, 8);
    std::memcpy(key.data() + 8, &b, 8);
  }
  return keys;
}

struct Seen {
  size_t index;  // of the entry in the table
  bool inserted;
  bool operator==(const Seen&) const = default;
};

TEST(FlatTableTest, BatchInsertionMatchesOneKeyAtATime) {
  struct Case {
    const char* name;
    size_t keys;
    uint64_t pool;
    size_t reserve;  // 0: the table grows during the batch
  };
  const Case cases[] = {
      {"empty batch", 0, 1, 0},
      {"fewer keys than the look-ahead", 5, 1000, 0},
      {"all distinct, growing", 20000, uint64_t{1} << 40, 0},
      {"mostly repeated, growing", 20000, 3000, 0},
      {"mostly repeated, reserved", 20000, 3000, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    const auto keys = keysFrom(rng, c.keys, c.pool);
    Table one, batch;
    one.Reserve(c.reserve);
    batch.Reserve(c.reserve);
    std::vector<Seen> seenOne, seenBatch;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto [entry, inserted] = one.FindOrInsert(keys[i].data());
      entry.value += i;
      seenOne.push_back({size_t(&entry - one.Entries().data()), inserted});
    }
    batch.FindOrInsertEach(
        keys.size(), [&](size_t i, uint8_t* out) { std::memcpy(out, keys[i].data(), 16); },
        [&](Table::Entry& entry, bool inserted, size_t i) {
          entry.value += i;
          seenBatch.push_back({size_t(&entry - batch.Entries().data()), inserted});
        });
    EXPECT_EQ(seenBatch, seenOne);
    ASSERT_EQ(batch.Size(), one.Size());
    for (size_t i = 0; i < one.Size(); ++i) {
      EXPECT_EQ(std::memcmp(batch.Entries()[i].key, one.Entries()[i].key, 16), 0);
      EXPECT_EQ(batch.Entries()[i].value, one.Entries()[i].value);
      // Every entry is found again by its key.
      EXPECT_EQ(batch.Find(one.Entries()[i].key), &batch.Entries()[i]);
    }
  }
}

TEST(FlatTableTest, ClearForgetsEveryKeyAndKeepsWorking) {
  // A table about as full as it gets, and one reserved far beyond its keys:
  // Clear empties the slots of the two in different ways.
  for (const size_t reserve : {size_t{0}, size_t{200000}}) {
    SCOPED_TRACE(reserve);
    std::mt19937_64 rng(11);
    const auto keys = keysFrom(rng, 5000, 1000);
    Table table;
    table.Reserve(reserve);
    auto keyAt = [&](size_t i, uint8_t* out) { std::memcpy(out, keys[i].data(), 16); };
    size_t inserted = 0;
    auto count = [&](Table::Entry&, bool isNew, size_t) { inserted += isNew; };
    table.FindOrInsertEach(keys.size(), keyAt, count);
    const size_t distinct = table.Size();
    EXPECT_EQ(inserted, distinct);
    table.Clear();
    EXPECT_TRUE(table.Empty());
    for (const auto& key : keys) EXPECT_EQ(table.Find(key.data()), nullptr);
    inserted = 0;
    table.FindOrInsertEach(keys.size(), keyAt, count);
    EXPECT_EQ(inserted, distinct);
    EXPECT_EQ(table.Size(), distinct);
  }
}

// Entries appended without their slots are found before any insertion,
// indexed by the next one (which then finds rather than duplicates them),
// and forgotten by Clear like any other.
TEST(FlatTableTest, AppendedEntriesAreFoundIndexedAndCleared) {
  std::mt19937_64 rng(13);
  const auto keys = keysFrom(rng, 3000, uint64_t{1} << 40);  // distinct
  for (const size_t reserve : {size_t{0}, size_t{100000}}) {
    SCOPED_TRACE(reserve);
    Table table;
    table.Reserve(reserve);
    // Some keys indexed first, the rest appended after them.
    for (size_t i = 0; i < 100; ++i) table.FindOrInsert(keys[i].data()).first.value = i;
    for (size_t i = 100; i < keys.size(); ++i) table.AppendNew(keys[i].data()).value = i;
    ASSERT_EQ(table.Size(), keys.size());
    for (size_t i = 0; i < keys.size(); i += 7) {
      const auto* found = table.Find(keys[i].data());
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(found->value, i);
    }
    auto [entry, inserted] = table.FindOrInsert(keys[2999].data());
    EXPECT_FALSE(inserted);
    EXPECT_EQ(entry.value, 2999u);
    size_t again = 0;
    table.FindOrInsertEach(
        keys.size(), [&](size_t i, uint8_t* out) { std::memcpy(out, keys[i].data(), 16); },
        [&](Table::Entry& e, bool isNew, size_t i) {
          again += isNew;
          EXPECT_EQ(e.value, i);
        });
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(table.Size(), keys.size());
    table.AppendNew(keys[0].data());  // a duplicate only to see Clear drop it unindexed
    table.Clear();
    for (size_t i = 0; i < keys.size(); i += 7) EXPECT_EQ(table.Find(keys[i].data()), nullptr);
    EXPECT_TRUE(table.FindOrInsert(keys[0].data()).second);
    EXPECT_EQ(table.Size(), 1u);
  }
}

}  // namespace
}  // namespace corvane
