// Arbitrary bytes as a location database: opening, looking up and decoding
// must end in a result or an error, never in a read outside the buffer, a
// crash or a hang.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/locate/locate.h"
#include "common/locate/mmdb_reader.h"

namespace {

using corvane::locate::Location;
using corvane::locate::MmdbEntry;
using corvane::locate::MmdbReader;

void decode(const MmdbReader& db, const corvane::Expected<MmdbEntry>& entry) {
  if (!entry) return;
  const auto loc = db.DecodeLocation(*entry);
  if (loc && !entry->Found && !(*loc == Location{})) __builtin_trap();
  if (entry->Found) (void)db.DescribeData(entry->DataOffset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto db = MmdbReader::Open(std::vector<uint8_t>(data, data + size));
  if (!db) return 0;

  // Addresses that reach the edges of the tree, and one taken from the input
  // so that the fuzzer can steer the walk.
  std::vector<std::array<uint8_t, 16>> addresses = {
      {},
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff},
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  std::array<uint8_t, 16> fromInput{};
  for (std::size_t i = 0; i < fromInput.size() && i < size; ++i) fromInput[i] = data[size - 1 - i];
  addresses.push_back(fromInput);

  for (const auto& a : addresses) {
    decode(*db, db->LookupIPv4(std::span<const uint8_t, 4>(a.data(), 4)));
    decode(*db, db->LookupIPv6(std::span<const uint8_t, 16>(a)));
  }
  // The walks in step end where the single walks end.
  std::vector<const uint8_t*> starts;
  for (const auto& a : addresses) starts.push_back(a.data());
  std::vector<MmdbReader::WalkEnd> ends(starts.size());
  for (const bool v4 : {true, false}) {
    db->WalkEach(v4, starts, ends);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const auto one = v4 ? db->LookupIPv4(std::span<const uint8_t, 4>(starts[i], 4))
                          : db->LookupIPv6(std::span<const uint8_t, 16>(starts[i], 16));
      const auto many = db->Entry(ends[i]);
      if (one.has_value() != many.has_value()) __builtin_trap();
      if (one && (one->Found != many->Found || one->DataOffset != many->DataOffset ||
                  one->PrefixLength != many->PrefixLength)) {
        __builtin_trap();
      }
    }
  }
  // The whole path from address text, as the daemon takes it.
  auto again = MmdbReader::Open(std::vector<uint8_t>(data, data + size));
  if (!again) __builtin_trap();
  const corvane::locate::Databases pair(std::move(*db), std::move(*again));
  for (const char* text : {"1.2.3.4", "::ffff:127.0.0.2", "2001:db8::1", "::1.2.3.4"}) {
    const auto loc = pair.Lookup(text);
    if (loc && loc->Proto != 4 && loc->Proto != 6) __builtin_trap();
    if (loc && loc->City != 0) __builtin_trap();
  }
  return 0;
}
