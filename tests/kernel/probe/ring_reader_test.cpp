// The ring reader on a real kernel ring of 4 KiB, written by a program of the
// test's own (ring_writer.bpf.c) through the daemon's loader and the same
// hand-over of the ring the probes get: records come out whole and in order
// where they run past the end of the data area, discarded ones are skipped,
// and the space read is given back to the writer.
#include "corvane/collect/ring_reader.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "probe_env.h"
#include "testkit/bpf_object.h"

namespace corvane {
namespace {

constexpr uint32_t kDataBytes = 4096;
// As ring_writer.bpf.c writes them: 100 bytes, 112 with the header.
constexpr size_t kRecordBytes = 100, kRecordSpan = 112;
constexpr size_t kRecordsThatFit = kDataBytes / kRecordSpan;  // 36

struct WriteArgs {
  uint32_t seq;
  uint32_t discard;
};

// The record the writer makes for `seq`.
std::vector<std::byte> WrittenRecord(uint32_t seq) {
  std::vector<std::byte> record(kRecordBytes);
  std::memcpy(record.data(), &seq, sizeof(seq));
  for (size_t i = 0; i < 96; ++i) record[4 + i] = static_cast<std::byte>(seq + i);
  return record;
}

class RingReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::BpfUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto map = CreateRingMap("test_ring", kDataBytes);
    ASSERT_TRUE(map) << map.error().message;
    map_ = std::move(*map);

    std::ifstream in(RING_WRITER_BPF_OBJECT, std::ios::binary);
    ASSERT_TRUE(in) << RING_WRITER_BPF_OBJECT;
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    bytes_.resize(raw.size());
    std::memcpy(bytes_.data(), raw.data(), raw.size());
    auto opener = [this]() -> Expected<testkit::BpfObjectPtr> {
      auto object = testkit::OpenBpfObject(bytes_, "ring_writer");
      if (!object) return object;
      bpf_map* ring = bpf_object__find_map_by_name(object->get(), "ring");
      if (ring == nullptr) return MakeError("no map ring");
      if (const int err = bpf_map__reuse_fd(ring, map_.Get()); err != 0) {
        return MakeErrorf("reusing the ring: {}", err);
      }
      return object;
    };
    auto spec = opener();
    ASSERT_TRUE(spec) << spec.error().message;
    auto loaded = testkit::LoadCollection(std::move(*spec), opener);
    ASSERT_TRUE(loaded) << loaded.error().message;
    object_ = std::move(*loaded);
    program_ = bpf_program__fd(bpf_object__find_program_by_name(object_.get(), "write_record"));
    ASSERT_GE(program_, 0);
  }

  // True when the record went in (or was discarded), false when the ring
  // had no room for it.
  bool Write(uint32_t seq, bool discard = false) {
    WriteArgs args{seq, discard ? 1u : 0u};
    LIBBPF_OPTS(bpf_test_run_opts, run, .ctx_in = &args, .ctx_size_in = sizeof(args));
    const int err = bpf_prog_test_run_opts(program_, &run);
    EXPECT_EQ(err, 0) << "test run: " << err;
    return err == 0 && run.retval == 0;
  }

  // Every waiting record, copied out.
  std::vector<std::vector<std::byte>> Read(RingReader& reader) {
    std::vector<std::vector<std::byte>> records;
    const size_t taken = reader.Consume([&](std::span<const std::byte> record) {
      records.emplace_back(record.begin(), record.end());
    });
    EXPECT_EQ(taken, records.size());
    return records;
  }

  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  UniqueFd map_;
  std::vector<std::byte> bytes_;
  testkit::BpfObjectPtr object_;
  int program_ = -1;
};

// Record 36 of a ring written from its start has its header at 4032 and its
// bytes at 4040-4139: the last 44 of them are at the start of the data area.
static_assert((36 * kRecordSpan) % kDataBytes + 8 + kRecordBytes > kDataBytes);

TEST_F(RingReaderTest, RecordsComeOutWholeAndInOrderAcrossTheEndOfTheDataArea) {
  auto reader = RingReader::Open(map_.Get());
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->DataBytes(), kDataBytes);
  EXPECT_FALSE(Readable(reader->Fd()));
  EXPECT_TRUE(Read(*reader).empty());

  // Two rounds of 30: the second runs past the end of the data area.
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t seq = round * 30; seq < round * 30 + 30; ++seq) ASSERT_TRUE(Write(seq)) << seq;
    EXPECT_TRUE(Readable(reader->Fd())) << "round " << round;
    const auto records = Read(*reader);
    ASSERT_EQ(records.size(), 30u) << "round " << round;
    for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(records[i], WrittenRecord(round * 30 + i)) << i;
    EXPECT_FALSE(Readable(reader->Fd()));
  }
}

TEST_F(RingReaderTest, DiscardedRecordsAreSkippedAndTheSpaceReadIsGivenBack) {
  auto reader = RingReader::Open(map_.Get());
  ASSERT_TRUE(reader) << reader.error().message;
  // A full ring, every third record discarded: discarded records take their
  // space until the reader passes them.
  for (uint32_t seq = 0; seq < kRecordsThatFit; ++seq) ASSERT_TRUE(Write(seq, seq % 3 == 2));
  EXPECT_FALSE(Write(kRecordsThatFit)) << "the ring took more than it holds";

  const auto records = Read(*reader);
  ASSERT_EQ(records.size(), kRecordsThatFit - kRecordsThatFit / 3);
  size_t at = 0;
  for (uint32_t seq = 0; seq < kRecordsThatFit; ++seq) {
    if (seq % 3 != 2) {
      EXPECT_EQ(records[at++], WrittenRecord(seq)) << seq;
    }
  }
  // The whole ring is free again, across its end.
  for (uint32_t seq = 100; seq < 100 + kRecordsThatFit; ++seq) ASSERT_TRUE(Write(seq)) << seq;
  const auto again = Read(*reader);
  ASSERT_EQ(again.size(), kRecordsThatFit);
  for (uint32_t i = 0; i < kRecordsThatFit; ++i) EXPECT_EQ(again[i], WrittenRecord(100 + i)) << i;
}

}  // namespace
}  // namespace corvane
