// The reader on the public MaxMind DB format test vectors: on valid databases
// it must agree with libmaxminddb on every network the files hold; on damaged
// or hostile ones it must fail cleanly (the sanitizer build runs these too).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <maxminddb.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/locate/locate.h"
#include "common/locate/mmdb_reader.h"
#include "fixture_db.h"

namespace corvane::locate {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;

// Every test builds its file paths from here: the vectors sit one level above CORVANE_SOURCE_DIR,
// under shared/mmdb-test-data.
fs::path VectorsDir() {
  return fs::path(CORVANE_SOURCE_DIR) / ".." / "shared" / "mmdb-test-data";
}

// Lists only the .mmdb files of one subdirectory, such as "valid" or "broken". directory_iterator
// throws if that subdirectory does not exist, and the skip macro checks only "valid".
std::vector<fs::path> Files(const std::string& sub) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(VectorsDir() / sub)) {
    if (e.path().extension() == ".mmdb") out.push_back(e.path());
  }
  // Directory order is unspecified, so sorting keeps failures and printed summaries in the same
  // file order on every run.
  std::sort(out.begin(), out.end());
  return out;
}

// Expands to a bare if statement, so it belongs at the top of a test body; GTEST_SKIP returns from
// that body, and nothing after it runs.
#define SKIP_WITHOUT_VECTORS()                                                   \
  if (!fs::is_directory(VectorsDir() / "valid")) {                               \
    GTEST_SKIP() << "format test vectors not found at " << VectorsDir().string() \
                 << " (shared/ beside the source tree)";                         \
  }

// libmaxminddb's flattened value list in the canonical text of DescribeData.
const MMDB_entry_data_list_s* Describe(const MMDB_entry_data_list_s* n, std::string& out) {
  // Consumes exactly one value from libmaxminddb's flattened list and returns the node that
  // follows it. A map or array node holds its element count in data_size, and its children come
  // after it in the list. Example: a map with key "a" holding 5 is the list [map size 1, "a", 5].
  // It prints map{"a":u32:5} and returns the node after 5.
  const MMDB_entry_data_s& d = n->entry_data;
  switch (d.type) {
    case MMDB_DATA_TYPE_MAP: {
      out += "map{";
      const uint32_t size = d.data_size;
      // Each map entry is a key string node followed by the nodes of its value; the key is printed
      // as raw bytes, without escaping.
      n = n->next;
      for (uint32_t i = 0; i < size; ++i) {
        if (i > 0) out += ',';
        out += fmt::format("\"{}\":",
                           std::string_view(n->entry_data.utf8_string, n->entry_data.data_size));
        // n->next steps over the key node, so the recursion starts at the value and returns past
        // it.
        n = Describe(n->next, out);
      }
      out += '}';
      // Returns n itself, not n->next, because the recursive calls have already moved past the
      // last child.
      return n;
    }
    case MMDB_DATA_TYPE_ARRAY: {
      out += "array[";
      const uint32_t size = d.data_size;
      n = n->next;
      for (uint32_t i = 0; i < size; ++i) {
        if (i > 0) out += ',';
        n = Describe(n, out);
      }
      out += ']';
      return n;
    }
    case MMDB_DATA_TYPE_UTF8_STRING:
      out += fmt::format("str:\"{}\"", std::string_view(d.utf8_string, d.data_size));
      break;
    case MMDB_DATA_TYPE_BYTES:
      out += "bytes:";
      // Each byte is printed as two lowercase hex digits, so a 3-byte value gives 6 characters.
      for (uint32_t i = 0; i < d.data_size; ++i) out += fmt::format("{:02x}", d.bytes[i]);
      break;
    case MMDB_DATA_TYPE_DOUBLE:
      out += fmt::format("double:{}", d.double_value);
      break;
    case MMDB_DATA_TYPE_FLOAT:
      out += fmt::format("float:{}", d.float_value);
      break;
    case MMDB_DATA_TYPE_UINT16:
      out += fmt::format("u16:{}", d.uint16);
      break;
    case MMDB_DATA_TYPE_UINT32:
      out += fmt::format("u32:{}", d.uint32);
      break;
    case MMDB_DATA_TYPE_INT32:
      out += fmt::format("i32:{}", d.int32);
      break;
    case MMDB_DATA_TYPE_UINT64:
      out += fmt::format("u64:{}", d.uint64);
      break;
    // Both build variants print 32 hex digits; the integer form prints the high 64 bits first,
    // then the low 64.
    case MMDB_DATA_TYPE_UINT128: {
#if MMDB_UINT128_IS_BYTE_ARRAY
      out += "u128:";
      for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", d.uint128[i]);
#else
      const auto v = static_cast<unsigned __int128>(d.uint128);
      out += fmt::format("u128:{:016x}{:016x}", static_cast<uint64_t>(v >> 64),
                         static_cast<uint64_t>(v));
#endif
      break;
    }
    case MMDB_DATA_TYPE_BOOLEAN:
      out += fmt::format("bool:{}", d.boolean ? 1 : 0);
      break;
    // Any other type prints its number, so a type the reader renders differently still shows up as
    // a text mismatch.
    default:
      out += fmt::format("type{}", d.type);
      break;
  }
  // A scalar takes up one node only.
  return n->next;
}

struct Network {
  std::array<uint8_t, 16> bytes{};  // first address; IPv4 trees use the first 4
  // Number of leading bits fixed so far, which equals the depth of the record in the tree.
  unsigned prefix = 0;
};

// Every network with data, found through libmaxminddb's own node reader.
void CollectNetworks(const MMDB_s& db, uint32_t node, Network net, std::vector<Network>& out,
                     unsigned depthLimit) {
  // Depth-first walk from node using libmaxminddb's node reader. The left record keeps bit
  // `prefix` at 0, and the right record sets it to 1.
  MMDB_search_node_s n{};
  // The depth limit caps recursion at 32 or 128 levels, even if the records of a tree point back
  // at earlier nodes.
  if (MMDB_read_node(&db, node, &n) != MMDB_SUCCESS || net.prefix >= depthLimit) return;
  for (int side = 0; side < 2; ++side) {
    Network child = net;
    // Example: with prefix 9, the bit goes into byte 1 with mask 0x80 >> 1 = 0x40.
    if (side == 1) child.bytes[net.prefix / 8] |= static_cast<uint8_t>(0x80u >> (net.prefix % 8));
    child.prefix = net.prefix + 1;
    const uint8_t type = side == 0 ? n.left_record_type : n.right_record_type;
    const uint64_t rec = side == 0 ? n.left_record : n.right_record;
    if (type == MMDB_RECORD_TYPE_SEARCH_NODE) {
      CollectNetworks(db, static_cast<uint32_t>(rec), child, out, depthLimit);
    } else if (type == MMDB_RECORD_TYPE_DATA) {
      out.push_back(child);
    }
  }
}

// Compares one lookup; returns false after reporting a difference.
bool Compare(const MMDB_s& oracle, const MmdbReader& ours, const uint8_t* addr, bool ipv4,
             const std::string& where) {
  // Zeroed storage leaves the port and every other field at 0; only the family and the address are
  // set.
  sockaddr_storage ss{};
  if (ipv4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, addr, 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, addr, 16);
  }
  int err = 0;
  MMDB_lookup_result_s want =
      MMDB_lookup_sockaddr(&oracle, reinterpret_cast<const sockaddr*>(&ss), &err);
  // The spans read 4 or 16 bytes from addr, so the caller must provide that many.
  auto got = ipv4 ? ours.LookupIPv4(std::span<const uint8_t, 4>(addr, 4))
                  : ours.LookupIPv6(std::span<const uint8_t, 16>(addr, 16));
  // If either side fails, both must fail; the two error messages are printed but not compared.
  if (err != MMDB_SUCCESS || !got) {
    EXPECT_EQ(err != MMDB_SUCCESS, !got) << where << ": libmaxminddb " << MMDB_strerror(err)
                                         << ", ours " << (got ? "ok" : got.error().message);
    // Returns true only when both sides failed.
    return (err != MMDB_SUCCESS) == !got;
  }
  EXPECT_EQ(got->Found, want.found_entry) << where;
  if (got->Found != want.found_entry) return false;
  // libmaxminddb counts an IPv4 walk in an IPv6 tree from 96 even when the
  // IPv4 subtree ends earlier; ours counts the bits actually walked.
  if (!(ipv4 && oracle.metadata.ip_version == 6)) {
    EXPECT_EQ(got->PrefixLength, want.netmask) << where;
  }
  // Without a found entry, there is no data to compare.
  if (!got->Found) return true;
  MMDB_entry_data_list_s* list = nullptr;
  const int rc = MMDB_get_entry_data_list(&want.entry, &list);
  auto ourText = ours.DescribeData(got->DataOffset);
  // If libmaxminddb cannot flatten the record, our description must fail too, and the list is
  // freed on this path as well.
  if (rc != MMDB_SUCCESS) {
    MMDB_free_entry_data_list(list);
    EXPECT_FALSE(ourText) << where << ": libmaxminddb " << MMDB_strerror(rc);
    return !ourText;
  }
  std::string wantText;
  Describe(list, wantText);
  MMDB_free_entry_data_list(list);
  // gtest evaluates the streamed message only when the check fails, so error() is called only on
  // an error result.
  EXPECT_TRUE(ourText) << where << ": " << ourText.error().message;
  if (!ourText) return false;
  EXPECT_EQ(*ourText, wantText) << where;
  return *ourText == wantText;
}

TEST(MmdbVectors, ValidDatabasesAgreeWithLibmaxminddb) {
  SKIP_WITHOUT_VECTORS();
  const auto files = Files("valid");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    MMDB_s oracle{};
    // ASSERT ends the whole test at the first file that libmaxminddb cannot open, without trying
    // the later files.
    ASSERT_EQ(MMDB_open(file.c_str(), MMDB_MODE_MMAP, &oracle), MMDB_SUCCESS);
    auto ours = MmdbReader::Open(ReadBytes(file.string()));
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(ours->Metadata().NodeCount, oracle.metadata.node_count);
    EXPECT_EQ(ours->Metadata().RecordSize, oracle.metadata.record_size);
    EXPECT_EQ(ours->Metadata().IpVersion, oracle.metadata.ip_version);
    EXPECT_EQ(ours->Metadata().DatabaseType, oracle.metadata.database_type);
    EXPECT_EQ(ours->Metadata().BuildEpoch, oracle.metadata.build_epoch);

    const bool v6 = oracle.metadata.ip_version == 6;
    std::vector<Network> nets;
    // Starts at node 0 and limits the walk to the address width of the tree.
    CollectNetworks(oracle, 0, Network{}, nets, v6 ? 128 : 32);
    EXPECT_FALSE(nets.empty());
    std::size_t compared = 0;
    for (const auto& net : nets) {
      // The network's first and last address.
      const Network first = net;
      Network last = net;
      const unsigned bits = v6 ? 128 : 32;
      for (unsigned b = net.prefix; b < bits; ++b) last.bytes[b / 8] |= 0x80u >> (b % 8);
      for (const Network* n : std::array<const Network*, 2>{&first, &last}) {
        // The label prints all 16 bytes; in an IPv4 tree only the first 4 are used, and the rest
        // stay zero.
        const std::string where = fmt::format("{:02x}/{}", fmt::join(n->bytes, ""), net.prefix);
        bool ok = Compare(oracle, *ours, n->bytes.data(), !v6, where);
        // Networks of the IPv4 subtree, looked up as IPv4 addresses.
        if (v6 && std::all_of(n->bytes.begin(), n->bytes.begin() + 12,
                              [](uint8_t b) { return b == 0; })) {
          // Compare is called before `&& ok`, so it still runs when the IPv6 comparison has
          // already failed.
          ok = Compare(oracle, *ours, n->bytes.data() + 12, true, where + " as IPv4") && ok;
        }
        ++compared;
        // Stops at the first failing end of a network, so one difference is not reported twice;
        // the loop over networks goes on.
        if (!ok) break;
      }
    }
    // A sweep of random addresses covers the gaps between networks.
    std::mt19937 rng(7);
    // The fixed seed makes the sweep repeat exactly. Each byte is the low 8 bits of a draw, and
    // the IPv4 lookup reads the first 4 of the 16 bytes.
    for (int i = 0; i < 2000; ++i) {
      uint8_t a[16];
      for (auto& x : a) x = static_cast<uint8_t>(rng());
      Compare(oracle, *ours, a, true, "random IPv4");
      if (v6) Compare(oracle, *ours, a, false, "random IPv6");
    }
    MMDB_close(&oracle);
    EXPECT_GT(compared, 0u);
  }
}

TEST(MmdbVectors, IPv4StartNodeStopsEarlyInATreeWithoutIPv4Subtree) {
  SKIP_WITHOUT_VECTORS();
  auto db = MmdbReader::Open(
      ReadBytes((VectorsDir() / "valid" / "MaxMind-DB-no-ipv4-search-tree.mmdb").string()));
  ASSERT_TRUE(db) << db.error().message;
  const uint8_t addr[4] = {1, 1, 1, 1};
  // The array converts to the fixed four-byte span.
  auto e = db->LookupIPv4(addr);
  ASSERT_TRUE(e) << e.error().message;
  // The zero path leaves the tree before 96 bits: every IPv4 address shares that record.
  EXPECT_TRUE(e->Found);
  // Any prefix of 96 or more would mean the walk reached the IPv4 part of the tree.
  EXPECT_LT(e->PrefixLength, 96);
}

// Every read path over a damaged file: open, lookups of many addresses,
// location decoding and full description of every record reached.
struct Outcome {
  // When false, openError holds the reader's message and every counter stays 0.
  bool opened = false;
  std::string openError;
  // found counts successful lookups that hit data; the other three count failures of each read
  // path.
  std::size_t lookupErrors = 0, decodeErrors = 0, describeErrors = 0, found = 0;
};

Outcome Exercise(const fs::path& file) {
  Outcome o;
  // If open fails, no reads are attempted.
  auto db = MmdbReader::Open(ReadBytes(file.string()));
  if (!db) {
    o.openError = db.error().message;
    return o;
  }
  o.opened = true;
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    uint8_t a[16];
    for (auto& x : a) x = static_cast<uint8_t>(rng());
    // The first 1024 addresses are aimed at the networks. Here i / 256 picks one of four low-word
    // patterns. Example: i = 300 uses {0,2,0,0}, and byte 15 becomes 300 & 0xff = 44, which gives
    // ::2:2c. The IPv4 lookup reads 1.1.1.44.
    if (i < 1024) {
      // Where the format's test databases keep their networks: 1.1.1.x,
      // ::1.1.1.x and ::2:0:x, read as IPv4 from the first four bytes.
      std::memset(a, 0, sizeof a);
      a[0] = a[1] = a[2] = 1;
      a[3] = static_cast<uint8_t>(i);
      const uint8_t v6[4][4] = {{1, 1, 1, 0}, {0, 2, 0, 0}, {0, 2, 0, 0x40}, {0, 4, 0, 0}};
      std::memcpy(a + 12, v6[i / 256], 4);
      a[15] = static_cast<uint8_t>(a[15] | i);
    }
    for (bool v4 : {true, false}) {
      // An IPv4-only database gets IPv4 lookups only.
      if (!v4 && db->Metadata().IpVersion == 4) continue;
      auto e = v4 ? db->LookupIPv4(std::span<const uint8_t, 4>(a, 4))
                  : db->LookupIPv6(std::span<const uint8_t, 16>(a, 16));
      if (!e) {
        ++o.lookupErrors;
        continue;
      }
      if (!e->Found) continue;
      ++o.found;
      // Each found entry goes through both decoding and full description; each failure is counted
      // on its own.
      if (!db->DecodeLocation(*e)) ++o.decodeErrors;
      if (!db->DescribeData(e->DataOffset)) ++o.describeErrors;
    }
  }
  return o;
}

TEST(MmdbVectors, BrokenDatabasesFailCleanly) {
  SKIP_WITHOUT_VECTORS();
  // What each damaged file must give: an open error, or errors on the reads
  // that reach the damage. Files absent from the table only have to survive.
  struct Expect {
    const char* file;
    const char* openError;  // nullptr: opens
    bool readErrors;        // some lookup, decode or description fails
  };
  // Every file that must fail to open has to give exactly this message.
  constexpr const char* kBadMetadata = "the MaxMind DB contains invalid metadata";
  const Expect table[] = {
      {"libmaxminddb-metadata-marker-only.mmdb", kBadMetadata, false},
      {"metadata-is-an-uint128.mmdb", kBadMetadata, false},
      {"invalid-bytes-length.mmdb", kBadMetadata, false},
      {"invalid-map-key-length.mmdb", kBadMetadata, false},
      {"invalid-string-length.mmdb", kBadMetadata, false},
      {"invalid-data-record-offset.mmdb", kBadMetadata, false},
      {"cyclic-data-structure.mmdb", kBadMetadata, false},
      {"libmaxminddb-offset-integer-overflow.mmdb", kBadMetadata, false},
      {"unexpected-bytes.mmdb", kBadMetadata, false},
      {"MaxMind-DB-test-broken-pointers-24.mmdb", nullptr, true},
      {"libmaxminddb-deep-nesting.mmdb", nullptr, true},
      {"libmaxminddb-deep-array-nesting.mmdb", nullptr, true},
      {"libmaxminddb-oversized-array.mmdb", nullptr, true},
      {"libmaxminddb-oversized-map.mmdb", nullptr, true},
      {"libmaxminddb-separator-record-max-left.mmdb", nullptr, true},
      {"libmaxminddb-separator-record-min-left.mmdb", nullptr, true},
      {"libmaxminddb-separator-record-min-right.mmdb", nullptr, true},
  };
  const auto files = Files("broken");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    // A file that is not listed passes as long as Exercise returns; a crash, or a sanitizer report
    // in that build, is its failure.
    const Outcome o = Exercise(file);
    std::cout << file.filename().string() << ": "
              << (o.opened
                      ? fmt::format("opens; {} found, {} lookup / {} decode / {} describe errors",
                                    o.found, o.lookupErrors, o.decodeErrors, o.describeErrors)
                      : "open error: " + o.openError)
              << "\n";
    for (const auto& t : table) {
      // A file matches an entry only if its bare file name is equal to the entry's name.
      if (file.filename() != t.file) continue;
      if (t.openError) {
        EXPECT_FALSE(o.opened);
        EXPECT_EQ(o.openError, t.openError);
      } else {
        EXPECT_TRUE(o.opened) << o.openError;
        if (t.readErrors) {
          // Any failing read path counts; the test does not require a particular one.
          EXPECT_GT(o.lookupErrors + o.decodeErrors + o.describeErrors, 0u);
        }
      }
    }
  }
}

// Walks advanced in step end where each walk alone ends, on every file that
// opens: the same entry or the same error, corrupt trees included.
TEST(MmdbVectors, WalksInStepEndWhereSingleWalksEnd) {
  SKIP_WITHOUT_VECTORS();
  // The addresses are drawn once and reused on every file, so each database sees the same inputs.
  std::vector<std::array<uint8_t, 16>> addresses(3000);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    for (auto& x : addresses[i]) x = static_cast<uint8_t>(rng());
    // Where the test files keep their networks: 1.1.1.x (as IPv4), ::1.1.1.x
    // and ::2:0:x (as IPv6).
    if (i % 3 != 2) {
      const uint8_t low[2][4] = {{1, 1, 1, 0}, {0, 2, 0, 0}};
      std::memset(addresses[i].data(), 0, 12);
      std::memcpy(addresses[i].data() + 12, low[i % 3], 3);
    }
  }
  // Valid and broken files together; files that do not open are skipped without being counted.
  auto files = Files("valid");
  const auto broken = Files("broken");
  files.insert(files.end(), broken.begin(), broken.end());
  std::size_t compared = 0, errors = 0;
  for (const auto& file : files) {
    auto db = MmdbReader::Open(ReadBytes(file.string()));
    if (!db) continue;
    SCOPED_TRACE(file.filename().string());
    for (const bool v4 : {true, false}) {
      std::vector<const uint8_t*> walks;
      // IPv4 walks read bytes 12 to 15, so the 1.1.1.x addresses fall in IPv4 space; IPv6 walks
      // read all 16 bytes.
      for (const auto& a : addresses) walks.push_back(v4 ? a.data() + 12 : a.data());
      // ends has one slot per walk, in the same order as walks.
      std::vector<MmdbReader::WalkEnd> ends(walks.size());
      db->WalkEach(v4, walks, ends);
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < walks.size(); ++i) {
        const auto want = v4 ? db->LookupIPv4(std::span<const uint8_t, 4>(walks[i], 4))
                             : db->LookupIPv6(std::span<const uint8_t, 16>(walks[i], 16));
        const auto got = db->Entry(ends[i]);
        // An address matches if both sides succeed with the same Found, DataOffset and
        // PrefixLength, or both fail with the same message.
        const bool same = want ? got && got->Found == want->Found &&
                                     got->DataOffset == want->DataOffset &&
                                     got->PrefixLength == want->PrefixLength
                               : !got && got.error().message == want.error().message;
        // Counted over all files, so the final check shows that at least one reference lookup into
        // a corrupt tree failed and was compared.
        if (!want) ++errors;
        // At most five failures are reported for each file and address family, but every mismatch
        // is counted for the check below.
        if (!same && ++mismatches <= 5) {
          ADD_FAILURE() << (v4 ? "IPv4" : "IPv6") << " address " << i
                        << " differs: " << (want ? "entry" : want.error().message);
        }
        ++compared;
      }
      EXPECT_EQ(mismatches, 0u);
    }
  }
  EXPECT_GT(compared, 0u);
  EXPECT_GT(errors, 0u) << "no walk into a corrupt tree compared";
}

}  // namespace
}  // namespace corvane::locate
