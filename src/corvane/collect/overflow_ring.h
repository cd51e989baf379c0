// Counts the probes could not add to a full counter map, read from their
// overflow ring into the period's snapshot while the period runs.
//
//   auto ring = OverflowRing::Create();      // once, for the daemon's life
//   ProbeOptions{.overflowRing = ring->Fd()} ... every load of the probes
//   poll(ring->Fd()) ... ring->Consume(snapshot);   // every waiting record
//
// A flood of new flows can fill the active counter map set faster than the
// daemon switches and drains it; the ring takes what does not fit, and the
// daemon empties it as soon as it is woken. Memory stays bounded by the
// ring's fixed size (OVERFLOW_RING_BYTES): what finds the ring full too is
// counted as dropped by the probes. One ring serves every load of the
// probes, so that a reload neither maps a second ring nor loses what the
// first still holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/expected.h"
#include "base/unique_fd.h"
#include "corvane/collect/ring_reader.h"
#include "corvane/collect/snapshot.h"

namespace corvane {

class OverflowRing {
 public:
  // A new ring of OVERFLOW_RING_BYTES, and its reader.
  static Expected<OverflowRing> Create();
  // Over the ring map `mapFd` of a loaded object (tests, benchmarks).
  static Expected<OverflowRing> Open(int mapFd);

  // The ring's map: the probes' loads write to it, and it is readable while
  // records wait.
  int Fd() const { return reader_.Fd(); }
  // Adds every waiting record to `snapshot`; returns how many it took.
  // Records that are not a count of one of the four maps are skipped.
  size_t Consume(Snapshot& snapshot);
  // The ring's pages out of the daemon's memory while it loads the probes,
  // whose own passing need would add to them; see RingReader::Rest.
  void Rest() { reader_.Rest(); }
  Expected<void> Resume() { return reader_.Resume(); }
  // Records added to a snapshot since the last call.
  uint64_t TakeCounted() { return std::exchange(counted_, 0); }

 private:
  explicit OverflowRing(RingReader reader) : reader_(std::move(reader)) {}
  RingReader reader_;
  uint64_t counted_ = 0;
};

}  // namespace corvane
