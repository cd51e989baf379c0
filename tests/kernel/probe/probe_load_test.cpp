// The embedded tupleflow object against the host kernel: verifier, maps,
// programs, license, per-CPU values, and the verifier-log capture.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "corvane/collect/object.h"
#include "flow_key.h"
#include "probe_env.h"
#include "testkit/bpf_object.h"
#include "tupleflow_contract.h"

namespace corvane {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Skips when the bpf syscall is unusable or the kernel BTF cannot be loaded; otherwise keeps that
// BTF so every load in the fixture resolves against the same kernel types.
class ProbeLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::BpfUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto btf = LoadKernelBtf();
    if (!btf) GTEST_SKIP() << "kernel BTF unavailable: " << btf.error().message;
    kernelBtf_ = std::move(*btf);
  }

  // The embedded object, loaded into the kernel without attaching anything.
  TupleflowObject LoadTupleflow() {
    // Copied once so the first open and every reopen inside the lambda use the same BTF path.
    const std::string path = kernelBtf_.path;
    auto object = LoadKProbeTupleflow(path);
    EXPECT_TRUE(object) << object.error().message;
    // An empty object comes back, which each test's ASSERT_TRUE(coll) then stops on.
    if (!object) return {};
    TupleflowObject scratch;
    // LoadObject is handed a way to open a fresh copy of the object; the copy is kept in scratch
    // so the bpf_object pointer returned stays valid for as long as LoadObject may use it.
    auto reopen = [&]() -> Expected<bpf_object*> {
      auto fresh = LoadKProbeTupleflow(path);
      if (!fresh) return Unexpected<Error>(fresh.error());
      scratch = std::move(*fresh);
      return scratch.object();
    };
    if (auto loaded = LoadObject(object->object(), reopen); !loaded) {
      const LoadError& err = loaded.error();
      // When the verifier refused a program, its detailed log is appended so the failure shows
      // why.
      ADD_FAILURE() << err.message << (err.verifier ? "\n" + err.verifier->Detailed() : "");
      return {};
    }
    return std::move(*object);
  }

  KernelBtf kernelBtf_;
};

TEST_F(ProbeLoadTest, EmbeddedObjectPassesTheVerifier) {
  TupleflowObject coll = LoadTupleflow();
  ASSERT_TRUE(coll);
  bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, coll.object()) {
    // A program with autoload off is never loaded and has no descriptor, so only autoloaded ones
    // must have one.
    if (!bpf_program__autoload(prog)) continue;
    EXPECT_GE(bpf_program__fd(prog), 0) << bpf_program__name(prog);
  }
  // The skeleton's typed members are the loaded maps.
  EXPECT_EQ(coll.maps().tcp_send_bytes,
            bpf_object__find_map_by_name(coll.object(), "tcp_send_bytes"));
  EXPECT_GE(bpf_map__fd(coll.maps().udp_recv_bytes), 0);
}

// One map as the kernel should report it: type, key and value sizes in bytes, and max_entries.
struct MapRow {
  const char* name;
  bpf_map_type type;
  uint32_t keySize;
  uint32_t valueSize;
  uint32_t maxEntries;
};

// The counter maps are keyed by the 112-byte flow key, checked against netflow_key_t at the end of
// the map test; tcpsock holds twice the counters' 10240 entries; for the ring buffer, key and
// value sizes are zero and max_entries is its size in bytes.
constexpr MapRow kMaps[] = {
    {"tcpsock", BPF_MAP_TYPE_LRU_HASH, 8, 112, 20480},
    {"tcp_send_bytes", BPF_MAP_TYPE_PERCPU_HASH, 112, 8, 10240},
    {"udp_send_bytes", BPF_MAP_TYPE_PERCPU_HASH, 112, 8, 10240},
    {"tcp_recv_bytes", BPF_MAP_TYPE_PERCPU_HASH, 112, 8, 10240},
    {"udp_recv_bytes", BPF_MAP_TYPE_PERCPU_HASH, 112, 8, 10240},
    {"flow_drops", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 16, 4},
    {"lost_flows", BPF_MAP_TYPE_LRU_HASH, 116, 1, 10240},
    {"tcp_reads", BPF_MAP_TYPE_LRU_HASH, 8, 16, 10240},
    {"ipvlan_sends", BPF_MAP_TYPE_LRU_HASH, 8, 112, 1024},
    // The second set of counter maps, and what switches and watches the sets.
    {"tcp_send_bytes2", BPF_MAP_TYPE_PERCPU_HASH, 112, 8, 10240},
    {"udp_send_bytes2", BPF_MAP_TYPE_PERCPU_HASH, 112, 8, 10240},
    {"tcp_recv_bytes2", BPF_MAP_TYPE_PERCPU_HASH, 112, 8, 10240},
    {"udp_recv_bytes2", BPF_MAP_TYPE_PERCPU_HASH, 112, 8, 10240},
    {"counter_set", BPF_MAP_TYPE_ARRAY, 4, 4, 1},
    {"set_flows", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 8},
    // Counts that found their map full, on their way to the daemon.
    {"overflow", BPF_MAP_TYPE_RINGBUF, 0, 0, OVERFLOW_RING_BYTES},
};

TEST_F(ProbeLoadTest, KernelMapsAreExactlyTheDeclaredOnes) {
  TupleflowObject coll = LoadTupleflow();
  ASSERT_TRUE(coll);
  std::vector<std::string> names;
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, coll.object()) names.emplace_back(bpf_map__name(map));
  std::vector<std::string> declared;
  for (const MapRow& row : kMaps) declared.emplace_back(row.name);
  // The object has neither more nor fewer maps than the table, in any order.
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(declared));

  for (const MapRow& row : kMaps) {
    SCOPED_TRACE(row.name);
    bpf_map* m = bpf_object__find_map_by_name(coll.object(), row.name);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(bpf_map__is_pinned(m));
    // What the kernel created, not what libbpf parsed.
    bpf_map_info info{};
    uint32_t len = sizeof(info);
    ASSERT_EQ(bpf_obj_get_info_by_fd(bpf_map__fd(m), &info, &len), 0);
    EXPECT_EQ(info.type, static_cast<uint32_t>(row.type));
    EXPECT_EQ(info.key_size, row.keySize);
    EXPECT_EQ(info.value_size, row.valueSize);
    EXPECT_EQ(info.max_entries, row.maxEntries);
    // No map carries any creation flag.
    EXPECT_EQ(info.map_flags, 0u);
    EXPECT_STREQ(info.name, row.name);
  }
  // kMaps[1] is tcp_send_bytes, so the daemon's flow key struct must be exactly as large as the
  // key the kernel created the map with.
  EXPECT_EQ(sizeof(netflow_key_t), kMaps[1].keySize);
}

TEST_F(ProbeLoadTest, ProgramsOfBothSetsUnderAGplCompatibleLicense) {
  struct ProgramRow {
    const char* name;
    const char* section;
    bpf_prog_type type;
  };
  constexpr ProgramRow kPrograms[] = {
      {"kprobe_tcp_sendmsg", "kprobe/tcp_sendmsg", BPF_PROG_TYPE_KPROBE},
      {"kprobe_tcp_cleanup_rbuf", "kprobe/tcp_cleanup_rbuf", BPF_PROG_TYPE_KPROBE},
      {"kprobe_skb_consume_udp", "kprobe/skb_consume_udp", BPF_PROG_TYPE_KPROBE},
      {"kprobe_ip_output", "kprobe/ip_output", BPF_PROG_TYPE_KPROBE},
      {"kprobe_ip6_output", "kprobe/ip6_output", BPF_PROG_TYPE_KPROBE},
      {"kprobe_tcp_recvmsg", "kprobe/tcp_recvmsg", BPF_PROG_TYPE_KPROBE},
      {"kretprobe_tcp_recvmsg", "kretprobe/tcp_recvmsg", BPF_PROG_TYPE_KPROBE},
      {"tp_btf_tcp_sendmsg_locked", "tp_btf/tcp_sendmsg_locked", BPF_PROG_TYPE_TRACING},
      {"raw_tp_tcp_sendmsg_locked", "raw_tp/tcp_sendmsg_locked", BPF_PROG_TYPE_RAW_TRACEPOINT},
      {"tp_btf_net_dev_queue", "tp_btf/net_dev_queue", BPF_PROG_TYPE_TRACING},
      {"raw_tp_net_dev_queue", "raw_tp/net_dev_queue", BPF_PROG_TYPE_RAW_TRACEPOINT},
      {"tp_btf_sock_recv_length", "tp_btf/sock_recv_length", BPF_PROG_TYPE_TRACING},
      {"raw_tp_sock_recv_length", "raw_tp/sock_recv_length", BPF_PROG_TYPE_RAW_TRACEPOINT},
  };
  // Every program of the object through the host kernel's verifier at once.
  TupleflowObject coll = LoadTupleflow();
  ASSERT_TRUE(coll);
  size_t count = 0;
  bpf_program* p = nullptr;
  // Counting every program and comparing with the table's size means a program added to the object
  // without a row here fails the test.
  bpf_object__for_each_program(p, coll.object())++ count;
  EXPECT_EQ(count, std::size(kPrograms));

  for (const ProgramRow& row : kPrograms) {
    SCOPED_TRACE(row.name);
    bpf_program* prog = bpf_object__find_program_by_name(coll.object(), row.name);
    ASSERT_NE(prog, nullptr);
    EXPECT_STREQ(bpf_program__section_name(prog), row.section);
    bpf_prog_info info{};
    uint32_t len = sizeof(info);
    ASSERT_EQ(bpf_obj_get_info_by_fd(bpf_program__fd(prog), &info, &len), 0);
    EXPECT_EQ(info.type, static_cast<uint32_t>(row.type));
    // The kernel keeps the first 15 characters of a program name.
    EXPECT_THAT(row.name, StartsWith(info.name));
    // The kernel sets this from the license the object declares, and GPL-only helpers are callable
    // only when it is set.
    EXPECT_EQ(info.gpl_compatible, 1u);
  }
}

// The contents of the named section of an ELF64 object in memory.
std::string ElfSection(std::span<const std::byte> object, std::string_view wanted) {
  // The image is read as a well-formed ELF64 object; headers are copied out with memcpy so that no
  // struct is read at an unaligned address.
  const auto* base = reinterpret_cast<const char*>(object.data());
  Elf64_Ehdr eh;
  std::memcpy(&eh, base, sizeof(eh));
  auto header = [&](size_t i) {
    Elf64_Shdr sh;
    // Section header i sits at e_shoff plus i times e_shentsize.
    std::memcpy(&sh, base + eh.e_shoff + i * eh.e_shentsize, sizeof(sh));
    return sh;
  };
  // Section e_shstrndx holds the section names, and each sh_name is an offset into it.
  const Elf64_Shdr names = header(eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = header(i);
    // Names are NUL-terminated, so the view ends at the terminator and a longer name with the same
    // prefix does not match.
    if (std::string_view(base + names.sh_offset + sh.sh_name) == wanted) {
      return std::string(base + sh.sh_offset, sh.sh_size);
    }
  }
  // A section that is not found yields an empty string, which the .BTF checks read as absent.
  return {};
}

TEST(TupleflowObject, CarriesLicenseAndTypeInformation) {
  // The object as the skeleton embeds it in the daemon.
  size_t size = 0;
  const void* embedded = tupleflow_bpf__elf_bytes(&size);
  const std::span bytes(static_cast<const std::byte*>(embedded), size);
  ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr));
  // The section holds the C array with its terminating NUL, so 12 characters plus the NUL give 13
  // bytes.
  EXPECT_EQ(ElfSection(bytes, "license"), std::string("Dual BSD/GPL\0", 13));
  // CO-RE needs the object's own BTF and its relocation records.
  EXPECT_FALSE(ElfSection(bytes, ".BTF").empty());
  EXPECT_FALSE(ElfSection(bytes, ".BTF.ext").empty());
}

// A per-CPU map takes and returns one 8-byte value for each possible CPU, not only for each online
// one.
TEST_F(ProbeLoadTest, PerCpuValuesReadBackOnePerPossibleCpu) {
  TupleflowObject coll = LoadTupleflow();
  ASSERT_TRUE(coll);
  const int cpus = libbpf_num_possible_cpus();
  ASSERT_GT(cpus, 0);

  const netflow_key_t key = vmtest::V4Key({192, 0, 2, 1}, {198, 51, 100, 7});

  for (const char* name :
       {"tcp_send_bytes", "udp_send_bytes", "tcp_recv_bytes", "udp_recv_bytes"}) {
    SCOPED_TRACE(name);
    const int fd = bpf_map__fd(bpf_object__find_map_by_name(coll.object(), name));
    std::vector<uint64_t> written(cpus);
    // Even CPUs get zero and odd ones distinct numbers, for example CPU 1 gets 2001 and CPU 3 gets
    // 4001, so a value dropped or shifted by one CPU would show.
    for (int c = 0; c < cpus; ++c) written[c] = (c % 2 == 0) ? 0 : 1000u * (c + 1) + 1;
    ASSERT_EQ(bpf_map_update_elem(fd, &key, written.data(), BPF_ANY), 0) << std::strerror(errno);

    // Filled with all ones so that any slot the lookup failed to write differs from what was
    // written.
    std::vector<uint64_t> read(cpus, ~uint64_t{0});
    ASSERT_EQ(bpf_map_lookup_elem(fd, &key, read.data()), 0);
    EXPECT_EQ(read, written);

    // The walk hands back all 112 key bytes as written.
    netflow_key_t next{};
    // The key just written is the map's only one, so the walk's first key must be exactly it.
    ASSERT_EQ(bpf_map_get_next_key(fd, nullptr, &next), 0);
    EXPECT_EQ(std::memcmp(&next, &key, sizeof(key)), 0);
  }
}

// udp_recv_bytes is a plain per-CPU hash of 10240 entries, not an LRU one, so once full it evicts
// nothing.
TEST_F(ProbeLoadTest, FullCounterMapRefusesNewKeysAndKeepsKnownOnes) {
  TupleflowObject coll = LoadTupleflow();
  ASSERT_TRUE(coll);
  const int fd = bpf_map__fd(bpf_object__find_map_by_name(coll.object(), "udp_recv_bytes"));
  std::vector<uint64_t> value(libbpf_num_possible_cpus(), 1);
  netflow_key_t key = vmtest::V6Key(std::array<uint8_t, 16>{}, std::array<uint8_t, 16>{});
  for (uint32_t i = 0; i < 10240; ++i) {
    // The last four bytes of the destination address carry i, giving 10240 distinct keys numbered
    // 0 to 10239.
    std::memcpy(key.dip6 + 12, &i, sizeof(i));
    ASSERT_EQ(bpf_map_update_elem(fd, &key, value.data(), BPF_ANY), 0) << "key " << i;
  }
  uint32_t extra = 10240;
  std::memcpy(key.dip6 + 12, &extra, sizeof(extra));
  // The 10241st key finds no room, and the kernel answers E2BIG.
  EXPECT_NE(bpf_map_update_elem(fd, &key, value.data(), BPF_ANY), 0);
  EXPECT_EQ(errno, E2BIG);

  // Key 77 is already present, so updating it in place still succeeds in a full map.
  uint32_t known = 77;
  std::memcpy(key.dip6 + 12, &known, sizeof(known));
  value.assign(value.size(), 5);
  EXPECT_EQ(bpf_map_update_elem(fd, &key, value.data(), BPF_ANY), 0);
}

TEST_F(ProbeLoadTest, ANewCollectionStartsWithEmptyMaps) {
  TupleflowObject first = LoadTupleflow();
  ASSERT_TRUE(first);
  const netflow_key_t key = vmtest::V4Key(std::array<uint8_t, 4>{}, std::array<uint8_t, 4>{});
  std::vector<uint64_t> value(libbpf_num_possible_cpus(), 9);
  const int fd = bpf_map__fd(bpf_object__find_map_by_name(first.object(), "tcp_recv_bytes"));
  ASSERT_EQ(bpf_map_update_elem(fd, &key, value.data(), BPF_ANY), 0);

  // Releasing the first collection before the second load checks that the new load creates fresh
  // maps and does not see the entry written here.
  first.reset();
  TupleflowObject second = LoadTupleflow();
  ASSERT_TRUE(second);
  for (const MapRow& row : kMaps) {
    const int mapFd = bpf_map__fd(bpf_object__find_map_by_name(second.object(), row.name));
    // An array's lookup succeeds for every slot, so emptiness is checked as all-zero bytes instead
    // of as a missing key.
    if (row.type == BPF_MAP_TYPE_PERCPU_ARRAY || row.type == BPF_MAP_TYPE_ARRAY) {
      // An array always has all its slots; empty means zero on every CPU.
      const size_t copies = row.type == BPF_MAP_TYPE_ARRAY ? 1 : libbpf_num_possible_cpus();
      // A plain array returns one value per slot, a per-CPU array one per possible CPU: set_flows
      // on 4 CPUs gives 8 × 4 = 32 bytes a slot.
      std::vector<std::byte> values(row.valueSize * copies);
      for (uint32_t slot = 0; slot < row.maxEntries; ++slot) {
        ASSERT_EQ(bpf_map_lookup_elem(mapFd, &slot, values.data()), 0) << row.name;
        EXPECT_EQ(std::count(values.begin(), values.end(), std::byte{0}),
                  static_cast<std::ptrdiff_t>(values.size()))
            << row.name << " slot " << slot;
      }
      continue;
    }
    if (row.type == BPF_MAP_TYPE_RINGBUF) {
      // Nothing waits in a new ring.
      ring_buffer* ring = ring_buffer__new(
          mapFd, [](void*, void*, size_t) { return 0; }, nullptr, nullptr);
      ASSERT_NE(ring, nullptr) << row.name;
      // ring_buffer__consume returns how many records it handled, and a new ring has none.
      EXPECT_EQ(ring_buffer__consume(ring), 0) << row.name;
      ring_buffer__free(ring);
      continue;
    }
    std::vector<std::byte> next(row.keySize);
    // Each remaining map is a hash, and an empty hash has no first key: get_next_key from null
    // fails with ENOENT.
    EXPECT_NE(bpf_map_get_next_key(mapFd, nullptr, next.data()), 0) << row.name;
    EXPECT_EQ(errno, ENOENT) << row.name;
  }
}

// The verifier's refusal, through the same loader the daemon uses.
class VerifierLogTest : public ProbeLoadTest {
 protected:
  void SetUp() override {
    ProbeLoadTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so this SetUp must stop on its
    // own.
    if (IsSkipped()) return;
    std::ifstream in(REFUSED_BPF_OBJECT, std::ios::binary);
    ASSERT_TRUE(in) << REFUSED_BPF_OBJECT;
    // The whole file is read and then copied into bytes_, which every open in Refusal reuses.
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes_.resize(raw.size());
    std::memcpy(bytes_.data(), raw.data(), raw.size());
  }

  // Opens the object from bytes_ against the kernel BTF and loads it through the test loader,
  // whose verifier log starts at initialLogSize bytes; the opener lets the loader open a fresh
  // copy whenever it needs one. An open failure or an unexpected success is recorded, and a
  // default LoadError without verifier details is returned.
  LoadError Refusal(size_t initialLogSize) {
    const std::string path = kernelBtf_.path;
    auto opener = [this, path] { return testkit::OpenBpfObject(bytes_, "refused", path); };
    auto spec = opener();
    EXPECT_TRUE(spec);
    if (!spec) return {};
    auto loaded = testkit::LoadCollection(std::move(*spec), opener, initialLogSize);
    EXPECT_FALSE(loaded) << "the verifier accepted the refused program";
    if (loaded) return {};
    return loaded.error();
  }

  std::vector<std::byte> bytes_;
};

TEST_F(VerifierLogTest, RefusalCarriesTheWholeLogOfTheRefusedProgram) {
  // 16 << 20 is 16 MiB, room for the refused program's whole log on the first attempt.
  const LoadError roomy = Refusal(size_t{16} << 20);
  ASSERT_TRUE(roomy.verifier) << roomy.message;
  const VerifierError& v = *roomy.verifier;
  EXPECT_EQ(v.program, "refused");
  EXPECT_EQ(v.errnum, EACCES);
  // At least the state at the first instruction, the reason for the refusal and the closing
  // statistics.
  ASSERT_GE(v.log.size(), 3u);
  // From the state at the first instruction to the verifier's statistics;
  // the reason for the refusal is in the summary as well.
  EXPECT_THAT(v.log, Contains(StartsWith("0: R1=ctx")));
  EXPECT_THAT(v.log, Contains(HasSubstr("invalid mem access")));
  EXPECT_THAT(v.log.back(), StartsWith("processed "));
  EXPECT_THAT(v.Summary(), StartsWith("load program refused: "));
  EXPECT_THAT(v.Summary(), HasSubstr("invalid mem access"));
  EXPECT_EQ(roomy.message, v.Summary());

  // Detailed is the summary followed by each log line, each after a newline and a tab.
  std::string detailed = v.Summary();
  for (const auto& line : v.log) detailed += "\n\t" + line;
  EXPECT_EQ(v.Detailed(), detailed);

  // Starting from the kernel's smallest buffer gives the same complete log.
  const LoadError cramped = Refusal(128);
  ASSERT_TRUE(cramped.verifier) << cramped.message;
  // With a 128-byte buffer, the loader has to grow the log buffer until the log fits; equal lines
  // show that nothing is lost or repeated along the way.
  EXPECT_EQ(cramped.verifier->log, v.log);
}

}  // namespace
}  // namespace corvane
