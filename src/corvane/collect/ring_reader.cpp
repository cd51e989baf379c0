#include "corvane/collect/ring_reader.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace corvane {
namespace {

// The positions are the kernel's unsigned long, counted in bytes from the
// ring's creation; only their low bits (under the mask) are offsets.
using Position = unsigned long;

// A record's length word carries two flags in its top bits; the writer clears
// BUSY (with release semantics) once the record is complete.
constexpr uint32_t kFlagBits = BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT;

// The space a record of `length` bytes takes: its header, then its bytes
// rounded up to 8 so that the next header is aligned.
constexpr Position recordSpan(uint32_t length) {
  return (Position{length} + BPF_RINGBUF_HDR_SZ + 7) / 8 * 8;
}

}  // namespace

Expected<UniqueFd> CreateRingMap(const char* name, uint32_t dataBytes) {
  const int fd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, name, 0, 0, dataBytes, nullptr);
  if (fd < 0) return MakeErrorf("creating ring map {}: {}", name, ErrnoText(-fd));
  return UniqueFd(fd);
}

RingReader::Mapping& RingReader::Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    if (at_ != nullptr) munmap(at_, length_);
    at_ = std::exchange(o.at_, nullptr);
    length_ = o.length_;
  }
  return *this;
}

RingReader::Mapping::~Mapping() {
  if (at_ != nullptr) munmap(at_, length_);
}

Expected<RingReader> RingReader::Open(int mapFd) {
  bpf_map_info info{};
  uint32_t infoLength = sizeof(info);
  if (bpf_obj_get_info_by_fd(mapFd, &info, &infoLength) != 0) {
    return MakeErrorf("ring map: {}", ErrnoText(errno));
  }
  if (info.type != BPF_MAP_TYPE_RINGBUF) return MakeErrorf("map {} is not a ring", info.name);
  UniqueFd map(fcntl(mapFd, F_DUPFD_CLOEXEC, 0));
  if (!map) return MakeErrorf("ring map: {}", ErrnoText(errno));

  // The map's pages: the consumer position, the producer position, then the
  // data. Only the consumer's page may be mapped writable.
  const auto pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* consumer = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_SHARED, map.Get(), 0);
  if (consumer == MAP_FAILED)
    return MakeErrorf("mapping the ring's consumer page: {}", ErrnoText(errno));
  Mapping consumerPage(consumer, pageSize);
  RingReader reader(std::move(map), std::move(consumerPage), pageSize, info.max_entries - 1);
  if (auto mapped = reader.Resume(); !mapped) return Unexpected(std::move(mapped).error());
  return reader;
}

Expected<void> RingReader::Resume() {
  if (!Resting()) return {};
  const size_t length = pageSize_ + mask_ + 1;
  void* producer =
      mmap(nullptr, length, PROT_READ, MAP_SHARED, map_.Get(), static_cast<off_t>(pageSize_));
  if (producer == MAP_FAILED) return MakeErrorf("mapping the ring's data: {}", ErrnoText(errno));
  producer_ = Mapping(producer, length);
  return {};
}

size_t RingReader::Consume(const Take& take) {
  if (Resting()) return 0;
  auto* consumerPos = reinterpret_cast<Position*>(consumer_.Bytes());
  const auto* producerPos = reinterpret_cast<const Position*>(producer_.Bytes());
  const std::byte* data = producer_.Bytes() + pageSize_;
  const size_t dataBytes = mask_ + 1;

  size_t taken = 0;
  Position consumed = __atomic_load_n(consumerPos, __ATOMIC_ACQUIRE);
  for (;;) {
    const Position produced = __atomic_load_n(producerPos, __ATOMIC_ACQUIRE);
    if (consumed >= produced) return taken;
    while (consumed < produced) {
      // Headers are 8-byte aligned and the data area a multiple of 8: a
      // header never runs past the end, its record may.
      const auto* header = reinterpret_cast<const uint32_t*>(data + (consumed & mask_));
      const uint32_t word = __atomic_load_n(header, __ATOMIC_ACQUIRE);
      if ((word & BPF_RINGBUF_BUSY_BIT) != 0) return taken;
      const uint32_t length = word & ~kFlagBits;
      if ((word & BPF_RINGBUF_DISCARD_BIT) == 0) {
        const size_t at = (consumed + BPF_RINGBUF_HDR_SZ) & mask_;
        if (at + length <= dataBytes) {
          take(std::span<const std::byte>(data + at, length));
        } else {
          const size_t head = dataBytes - at;
          wrapped_.resize(length);
          std::memcpy(wrapped_.data(), data + at, head);
          std::memcpy(wrapped_.data() + head, data, length - head);
          take(std::span<const std::byte>(wrapped_));
        }
        ++taken;
      }
      consumed += recordSpan(length);
      // Each record's space goes back at once: a writer that finds the ring
      // full loses its record.
      __atomic_store_n(consumerPos, consumed, __ATOMIC_RELEASE);
    }
  }
}

}  // namespace corvane
