// The user-space end of a BPF ring buffer map (BPF_MAP_TYPE_RINGBUF).
//
//   auto map = CreateRingMap("overflow", 16u << 20);
//   auto reader = RingReader::Open(map->Get());
//   poll(reader->Fd()) ... reader->Consume([](std::span<const std::byte> record) { ... });
//
// The kernel maps every page of a ring into the reader at mmap time, so the
// mapping is the reader's resident memory: the data area is mapped once, and
// the few records that run past its end are copied out in two pieces rather
// than read through a second mapping of the data behind the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace corvane {

// A new ring map of `dataBytes` (a power of two and a multiple of the page
// size, as the kernel requires), to be shared by the programs that write to
// it (bpf_map__reuse_fd) and a reader.
Expected<UniqueFd> CreateRingMap(const char* name, uint32_t dataBytes);

class RingReader {
 public:
  // Over the ring map `mapFd`, which the reader keeps open on its own.
  static Expected<RingReader> Open(int mapFd);

  RingReader(RingReader&&) noexcept = default;
  RingReader& operator=(RingReader&&) noexcept = default;

  // The map: readable while records wait.
  int Fd() const { return map_.Get(); }
  uint32_t DataBytes() const { return static_cast<uint32_t>(mask_ + 1); }

  // Gives the data area's pages back while the reader has no use for them
  // (the kernel keeps the ring and whatever is written to it meanwhile);
  // Consume takes nothing until Resume has mapped them again.
  void Rest() { producer_ = Mapping(); }
  Expected<void> Resume();
  bool Resting() const { return producer_.Bytes() == nullptr; }

  // Hands `take` each committed record in the order written, skipping the
  // discarded ones, and gives their space back to the writers as it goes;
  // stops at the first record still being written, or when the ring is
  // empty (or resting). A record is valid only during its call. Returns the records taken.
  using Take = std::function<void(std::span<const std::byte>)>;
  size_t Consume(const Take& take);

 private:
  // One mapping of the map's pages; unmapped when destroyed.
  class Mapping {
   public:
    Mapping() = default;
    Mapping(void* at, size_t length) : at_(at), length_(length) {}
    Mapping(Mapping&& o) noexcept : at_(std::exchange(o.at_, nullptr)), length_(o.length_) {}
    Mapping& operator=(Mapping&& o) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    std::byte* Bytes() const { return static_cast<std::byte*>(at_); }

   private:
    void* at_ = nullptr;
    size_t length_ = 0;
  };

  RingReader(UniqueFd map, Mapping consumer, size_t pageSize, uint64_t mask)
      : map_(std::move(map)), consumer_(std::move(consumer)), pageSize_(pageSize), mask_(mask) {}

  UniqueFd map_;
  Mapping consumer_;  // the consumer position, the reader's to write
  Mapping producer_;  // the producer position's page, then the data area once
  size_t pageSize_ = 0;
  uint64_t mask_ = 0;
  std::vector<std::byte> wrapped_;  // a record that runs past the data's end, joined
};

}  // namespace corvane
