#include "corvane/collect/overflow_ring.h"

#include <bpf/libbpf.h>

#include <cstring>

#include "base/errno_text.h"

namespace corvane {

struct OverflowRing::State {
  Snapshot* snapshot = nullptr;
  ring_buffer* ring = nullptr;
  uint64_t counted = 0;

  ~State() { ring_buffer__free(ring); }

  static int onRecord(void* ctx, void* data, size_t size) {
    auto* state = static_cast<State*>(ctx);
    overflow_flow record;
    if (size < sizeof(record)) return 0;
    std::memcpy(&record, data, sizeof(record));
    if (record.counter >= kCounterMaps) return 0;
    state->snapshot->Add(record.counter, record.addresses, record.bytes);
    ++state->counted;
    return 0;
  }
};

Expected<OverflowRing> OverflowRing::Open(int mapFd, Snapshot* snapshot) {
  auto state = std::make_unique<State>();
  state->snapshot = snapshot;
  state->ring = ring_buffer__new(mapFd, &State::onRecord, state.get(), nullptr);
  if (state->ring == nullptr) return MakeErrorf("overflow ring: {}", ErrnoText(errno));
  return OverflowRing(std::move(state));
}

OverflowRing::OverflowRing(std::unique_ptr<State> state) : state_(std::move(state)) {}
OverflowRing::OverflowRing(OverflowRing&&) noexcept = default;
OverflowRing& OverflowRing::operator=(OverflowRing&&) noexcept = default;
OverflowRing::~OverflowRing() = default;

int OverflowRing::Fd() const {
  return ring_buffer__epoll_fd(state_->ring);
}

Expected<size_t> OverflowRing::Consume() {
  const int n = ring_buffer__consume(state_->ring);
  if (n < 0) return MakeErrorf("reading the overflow ring: {}", ErrnoText(-n));
  return static_cast<size_t>(n);
}

uint64_t OverflowRing::TakeCounted() {
  return std::exchange(state_->counted, 0);
}

}  // namespace corvane
