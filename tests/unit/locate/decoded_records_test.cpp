// The cache of decoded records, written and read by several threads at once:
// a hit must always be the location stored for that very offset, never a mix
// of two stores into one slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/locate/mmdb_reader.h"

namespace corvane::locate {
namespace {

// Codes that differ in every field from offset to offset, so that a torn read
// of two records sharing a slot cannot pass for either.
Location locationOf(uint32_t offset) {
  Location loc;
  loc.Country = offset * 3 + 1;
  loc.Prov = offset * 5 + 2;
  loc.Isp = offset * 7 + 3;
  loc.BaseStation = offset * 11 + 4;
  return loc;
}

TEST(DecodedRecordsTest, HitsAreTheLocationStoredForTheOffset) {
  DecodedRecords cache;
  EXPECT_FALSE(cache.Find(0).has_value());
  cache.Store(0, locationOf(0));
  ASSERT_TRUE(cache.Find(0).has_value());
  EXPECT_EQ(*cache.Find(0), locationOf(0));

  // Four times as many offsets as slots, so that threads keep overwriting
  // each other's slots with other records while others read them.
  constexpr uint32_t kOffsets = 1u << 14;
  constexpr int kThreads = 4;
  std::atomic<uint64_t> hits{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t x = 2463534242u + static_cast<uint32_t>(t);
      for (int i = 0; i < 2000000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint32_t offset = x % kOffsets;
        if (i % 2 == 0) {
          cache.Store(offset, locationOf(offset));
        } else if (const auto found = cache.Find(offset)) {
          ++hits;
          if (*found != locationOf(offset)) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(hits.load(), 0u);  // the readers did meet stored records
}

}  // namespace
}  // namespace corvane::locate
