/*
 * Creates or opens the overflow ring map and drains it into a snapshot: each record is copied into
 * an overflow_flow, short records and those whose counter index is out of range are skipped, and
 * the rest are added to that counter's table and tallied for TakeCounted.
 */
#include "corvane/collect/overflow_ring.h"

#include <cstring>

namespace corvane {

Expected<OverflowRing> OverflowRing::Create() {
  auto map = CreateRingMap("overflow", OVERFLOW_RING_BYTES);
  if (!map) return MakeErrorf("overflow ring: {}", map.error());
  return Open(map->Get());
}

Expected<OverflowRing> OverflowRing::Open(int mapFd) {
  auto reader = RingReader::Open(mapFd);
  if (!reader) return MakeErrorf("overflow ring: {}", reader.error());
  return OverflowRing(std::move(*reader));
}

size_t OverflowRing::Consume(Snapshot& snapshot) {
  size_t counted = 0;
  reader_.Consume([&](std::span<const std::byte> data) {
    overflow_flow record;
    if (data.size() < sizeof(record)) return;
    // The record is copied out because the span's bytes, possibly from the reader's joined buffer,
    // carry no alignment guarantee.
    std::memcpy(&record, data.data(), sizeof(record));
    if (record.counter >= kCounterMaps) return;
    snapshot.Add(record.counter, record.addresses, record.bytes);
    ++counted;
  });
  counted_ += counted;
  return counted;
}

}  // namespace corvane
