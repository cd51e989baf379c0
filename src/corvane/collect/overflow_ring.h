// Counts the probes could not add to a full counter map, read from their
// overflow ring into the period's snapshot while the period runs.
//
//   auto ring = OverflowRing::Open(overflowMapFd, &snapshot);
//   poll(ring->Fd()) ... ring->Consume();   // every waiting record into the snapshot
//
// A flood of new flows can fill the active counter map set faster than the
// daemon switches and drains it; the ring takes what does not fit, and the
// daemon empties it as soon as it is woken. Memory stays bounded by the
// ring's fixed size (OVERFLOW_RING_BYTES): what finds the ring full too is
// counted as dropped by the probes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/expected.h"
#include "corvane/collect/snapshot.h"

struct ring_buffer;

namespace corvane {

class OverflowRing {
 public:
  // Over the probes' ring map `mapFd`; records are added to `*snapshot`,
  // which must outlive the ring.
  static Expected<OverflowRing> Open(int mapFd, Snapshot* snapshot);

  OverflowRing(OverflowRing&&) noexcept;
  OverflowRing& operator=(OverflowRing&&) noexcept;
  ~OverflowRing();

  // Readable while records wait.
  int Fd() const;
  // Adds every waiting record to the snapshot; returns how many it took.
  // Records that are not a count of one of the four maps are skipped.
  Expected<size_t> Consume();
  // Records added to the snapshot since the last call.
  uint64_t TakeCounted();

 private:
  struct State;
  explicit OverflowRing(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane
