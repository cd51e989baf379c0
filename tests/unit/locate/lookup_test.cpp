// Lookup on databases built by the fixture generator, checked against
// libmaxminddb reading the very same files.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <maxminddb.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/locate/locate.h"
#include "common/locate/mmdb_reader.h"
#include "fixture_db.h"

namespace corvane::locate {
namespace {

using testing::BuildDb;
using testing::DbOptions;
using testing::ReadBytes;
using testing::TempDir;

// Every value type the decoding rules tell apart, spread over the four keys
// that are read, plus "city" and "proto" in forms that must be skipped.
constexpr const char* kMainDb = R"({
  "types": {"country": "uint32", "prov": "uint16", "isp": "int32", "base_station": "uint64",
            "city": "map", "name": "utf8_string", "proto": ["array", "uint32"], "lat": "double"},
  "networks": [
    {"network": "1.2.3.0/24", "record": {"country": 47, "prov": 12, "isp": 1, "base_station": 3,
                                         "city": {"name": "somewhere"}, "proto": [6, 6], "lat": 1.5}},
    {"network": "5.6.7.0/24", "record": {"country": 47, "isp": -5}},
    {"network": "9.9.9.0/24", "record": {"country": 47, "base_station": "5000000000"}},
    {"network": "10.0.0.0/8", "record": {"country": 280, "prov": 65535, "isp": 2147483647,
                                         "base_station": "4294967295"}},
    {"network": "127.0.0.2/32", "record": {"country": 47, "prov": 1, "isp": 2}},
    {"network": "127.0.0.3/32", "record": {"country": 47, "prov": 2, "isp": 3}},
    {"network": "192.0.2.0/24", "record": {"name": "no codes at all"}},
    {"network": "2001:db8::/32", "record": {"country": 1, "prov": 2, "isp": 3, "base_station": 4}},
    {"network": "2001:db8:1::/48", "record": {"country": 1, "isp": -1}},
    {"network": "2001:db8:2::/48", "record": {"country": 1, "base_station": "18446744073709551615"}}
  ]
})";

// Types that can never be a code, one key each, per database (the writer
// takes one type per key name).
constexpr const char* kBadTypesA = R"({
  "types": {"country": "utf8_string", "prov": "double", "isp": "float", "base_station": "bytes"},
  "networks": [
    {"network": "1.0.0.0/24", "record": {"country": "47"}},
    {"network": "1.0.1.0/24", "record": {"prov": 1.0}},
    {"network": "1.0.2.0/24", "record": {"isp": 2.0}},
    {"network": "1.0.3.0/24", "record": {"base_station": "x"}}
  ]
})";
constexpr const char* kBadTypesB = R"({
  "types": {"country": "boolean", "prov": "map", "isp": ["array", "uint32"],
            "base_station": "uint128", "code": "uint32"},
  "networks": [
    {"network": "1.0.0.0/24", "record": {"country": true}},
    {"network": "1.0.1.0/24", "record": {"prov": {"code": 1}}},
    {"network": "1.0.2.0/24", "record": {"isp": [1]}},
    {"network": "1.0.3.0/24", "record": {"base_station": "1"}}
  ]
})";

struct MmdbCloser {
  void operator()(MMDB_s* db) const {
    MMDB_close(db);
    delete db;
  }
};
using Oracle = std::unique_ptr<MMDB_s, MmdbCloser>;

Oracle OpenOracle(const std::string& path) {
  Oracle db(new MMDB_s{});
  const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (rc != MMDB_SUCCESS) {
    ADD_FAILURE() << "libmaxminddb cannot open " << path << ": " << MMDB_strerror(rc);
    delete db.release();
  }
  return db;
}

MmdbReader OpenOurs(const std::string& path) {
  auto r = MmdbReader::Open(ReadBytes(path));
  if (!r) throw std::runtime_error("our reader cannot open " + path + ": " + r.error().message);
  return std::move(*r);
}

// Our pair of an IPv4 and an IPv6 database file (one file may serve as both).
Databases PairOf(const std::string& ipv4Path, const std::string& ipv6Path) {
  return Databases(OpenOurs(ipv4Path), OpenOurs(ipv6Path));
}

// The record one address leads to by a walk of its own: the reader's single
// lookup, routed as the pair routes it (IPv4-mapped addresses to the IPv4
// database by their last four bytes).
Expected<RecordRef> FindRecordAlone(const MmdbReader& v4, const MmdbReader& v6,
                                    const std::array<uint8_t, 16>& address) {
  const bool ipv4 = IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(address.data()));
  auto entry = ipv4 ? v4.LookupIPv4(std::span(address).subspan<12, 4>()) : v6.LookupIPv6(address);
  if (!entry) return Unexpected<Error>(entry.error());
  return RecordRef{static_cast<uint8_t>(ipv4 ? 4 : 6), entry->Found, entry->DataOffset};
}

// The location of 16 address bytes: FindRecords of the one address, then its record.
Expected<Location> LookupBytes(const Databases& pair, const std::array<uint8_t, 16>& address) {
  const uint8_t* addresses[] = {address.data()};
  FoundRecord found;
  pair.FindRecords(addresses, std::span(&found, 1));
  if (found.Failed) return MakeError("the walk failed");
  return pair.RecordLocation(found.Record);
}

// What the location rules make of libmaxminddb's view of a record:
// std::nullopt stands for "the lookup fails".
std::optional<Location> OracleLookup(MMDB_s* db, const std::string& ip) {
  // Route as the daemon does: IPv4-mapped addresses go to the IPv4 lookup.
  std::string text = ip;
  bool ipv4 = ip.find(':') == std::string::npos;
  in6_addr a6{};
  if (!ipv4 && inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    text = buf;
    ipv4 = true;
  }
  int gai = 0, err = 0;
  MMDB_lookup_result_s res = MMDB_lookup_string(db, text.c_str(), &gai, &err);
  EXPECT_EQ(gai, 0) << ip;
  if (err != MMDB_SUCCESS) return std::nullopt;
  Location loc;
  loc.Proto = ipv4 ? 4 : 6;
  if (!res.found_entry) return loc;
  const std::pair<const char*, uint32_t*> keys[] = {{"country", &loc.Country},
                                                    {"prov", &loc.Prov},
                                                    {"isp", &loc.Isp},
                                                    {"base_station", &loc.BaseStation}};
  MMDB_entry_data_s top{};
  if (MMDB_get_value(&res.entry, &top, nullptr) != MMDB_SUCCESS || top.type != MMDB_DATA_TYPE_MAP) {
    return std::nullopt;
  }
  for (auto [key, field] : keys) {
    MMDB_entry_data_s data{};
    const int rc = MMDB_get_value(&res.entry, &data, key, nullptr);
    // libmaxminddb reports a key absent from the map as a path mismatch.
    if (rc == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) continue;
    if (rc != MMDB_SUCCESS) return std::nullopt;
    if (!data.has_data) continue;
    switch (data.type) {
      case MMDB_DATA_TYPE_UINT16:
        *field = data.uint16;
        break;
      case MMDB_DATA_TYPE_UINT32:
        *field = data.uint32;
        break;
      case MMDB_DATA_TYPE_UINT64:
        if (data.uint64 > UINT32_MAX) return std::nullopt;
        *field = static_cast<uint32_t>(data.uint64);
        break;
      case MMDB_DATA_TYPE_INT32:
        if (data.int32 < 0) return std::nullopt;
        *field = static_cast<uint32_t>(data.int32);
        break;
      default:
        return std::nullopt;
    }
  }
  return loc;
}

std::string Show(const Expected<Location>& r) {
  if (!r) return "error: " + r.error().message;
  return fmt::format("{{country {} prov {} city {} isp {} proto {} base_station {}}}", r->Country,
                     r->Prov, r->City, r->Isp, r->Proto, r->BaseStation);
}
std::string Show(const std::optional<Location>& r) {
  if (!r) return "error";
  return Show(Expected<Location>(*r));
}

// Edge addresses of the lookup rules and of the fixture networks.
const std::vector<std::string> kEdgeAddresses = {
    "1.2.3.4",
    "::ffff:1.2.3.4",
    "::ffff:0102:0304",
    "::1.2.3.4",
    "1.2.3.0",
    "1.2.3.255",
    "1.2.4.0",
    "5.6.7.8",
    "9.9.9.9",
    "10.0.0.0",
    "10.255.255.255",
    "127.0.0.1",
    "127.0.0.2",
    "127.0.0.3",
    "192.0.2.7",
    "0.0.0.0",
    "255.255.255.255",
    "::",
    "::1",
    "2001:db8::1",
    "2001:db8::2",
    "2001:db8:1::1",
    "2001:db8:2::1",
    "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
    "2001:db9::",
    "fe80::1",
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "::ffff:127.0.0.2",
    "::ffff:10.1.1.1",
    "::10.1.1.1",
    "1.0.0.1",
    "1.0.1.1",
    "1.0.2.1",
    "1.0.3.1",
};

std::vector<std::string> RandomAddresses(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN];
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t b[16];
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    switch (i % 4) {
      case 0:  // IPv4, dotted
        inet_ntop(AF_INET, b, buf, sizeof buf);
        break;
      case 1: {  // IPv4-mapped IPv6
        uint8_t m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, b[0], b[1], b[2], b[3]};
        inet_ntop(AF_INET6, m, buf, sizeof buf);
        break;
      }
      case 2:  // IPv6 where the generator puts its random networks
        b[0] = 0x24;
        b[1] = static_cast<uint8_t>(b[1] & 0x03);
        b[2] = 0;
        inet_ntop(AF_INET6, b, buf, sizeof buf);
        break;
      default:  // IPv6 anywhere, including the IPv4 subtree ::/96
        if (b[4] < 64) std::fill(b, b + 12, 0);
        inet_ntop(AF_INET6, b, buf, sizeof buf);
        break;
    }
    out.emplace_back(buf);
  }
  return out;
}

class LookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (int ipVersion : {4, 6}) {
      for (int recordSize : {24, 28, 32}) {
        DbOptions o;
        o.ipVersion = ipVersion;
        o.recordSize = recordSize;
        o.randomNetworks = 1500;
        o.seed = recordSize + ipVersion;
        std::string json = kMainDb;
        if (ipVersion == 4) {
          // IPv6 networks cannot go into an IPv4 tree.
          json = json.substr(0, json.find(",\n    {\"network\": \"2001")) + "\n  ]\n}";
        }
        mainDbs_.push_back(
            BuildDb(*dir_, fmt::format("main-v{}-{}", ipVersion, recordSize), json, o));
      }
    }
    DbOptions v4;
    v4.ipVersion = 4;
    v4.recordSize = 24;
    badDbs_.push_back(BuildDb(*dir_, "bad-a-v6", kBadTypesA));
    badDbs_.push_back(BuildDb(*dir_, "bad-b-v6", kBadTypesB));
    badDbs_.push_back(BuildDb(*dir_, "bad-a-v4", kBadTypesA, v4));
    badDbs_.push_back(BuildDb(*dir_, "bad-b-v4", kBadTypesB, v4));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::vector<std::string> mainDbs_;
  static inline std::vector<std::string> badDbs_;
};

TEST_F(LookupTest, AgreesWithLibmaxminddbOnEdgeAndRandomAddresses) {
  std::vector<std::string> addresses = kEdgeAddresses;
  const auto random = RandomAddresses(8000, 20240601);
  addresses.insert(addresses.end(), random.begin(), random.end());

  std::vector<std::string> all = mainDbs_;
  all.insert(all.end(), badDbs_.begin(), badDbs_.end());
  for (const auto& path : all) {
    SCOPED_TRACE(path);
    Oracle oracle = OpenOracle(path);
    ASSERT_TRUE(oracle);
    const Databases ours = PairOf(path, path);
    std::size_t found = 0, failed = 0, mismatches = 0;
    for (const auto& ip : addresses) {
      const auto want = OracleLookup(oracle.get(), ip);
      const auto got = ours.Lookup(ip);
      const bool same = want ? (got && *got == *want) : !got.has_value();
      if (!same && ++mismatches <= 10) {
        ADD_FAILURE() << ip << ": ours " << Show(got) << ", libmaxminddb " << Show(want);
      }
      if (got && (got->Country | got->Prov | got->Isp | got->BaseStation) != 0) ++found;
      if (!got) ++failed;
    }
    EXPECT_EQ(mismatches, 0u);
    // The comparison is only worth something if both outcomes occur often.
    if (path.find("main-") != std::string::npos) {
      EXPECT_GT(found, addresses.size() / 20);
    }
    if (path.find("main-v6") != std::string::npos) {
      EXPECT_GT(failed, 0u);
    }
  }
}

// The rules themselves, on the record-size variants of one database.
TEST_F(LookupTest, DecodingRules) {
  const Location rich{47, 12, 0, 1, 4, 3};
  struct Case {
    const char* ip;
    std::optional<Location> want;  // nullopt: the lookup fails with the zero record
    bool ipv6Only;
  };
  const Case cases[] = {
      {"1.2.3.4", rich, false},
      {"::ffff:1.2.3.4", rich, false},
      // The IPv4 subtree of an IPv6 tree, reached without the mapped prefix: Proto 6.
      {"::1.2.3.4", Location{47, 12, 0, 1, 6, 3}, true},
      {"10.20.30.40", Location{280, 65535, 0, 2147483647, 4, 4294967295u}, false},
      {"192.0.2.1", Location{0, 0, 0, 0, 4, 0}, false},   // record without codes
      {"127.0.0.2", Location{47, 1, 0, 2, 4, 0}, false},  // loopback kept by the writer
      {"5.6.7.8", std::nullopt, false},                   // negative int32
      {"9.9.9.9", std::nullopt, false},                   // uint64 above 32 bits
      {"2001:db8::1", Location{1, 2, 0, 3, 6, 4}, true},
      {"2001:db8:1::1", std::nullopt, true},  // negative int32
      {"2001:db8:2::1", std::nullopt, true},  // uint64 max
  };
  for (const auto& path : mainDbs_) {
    SCOPED_TRACE(path);
    const bool ipv6Tree = OpenOurs(path).Metadata().IpVersion == 6;
    const Databases db = PairOf(path, path);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ip);
      const auto got = db.Lookup(c.ip);
      if (c.ipv6Only && !ipv6Tree) {
        EXPECT_FALSE(got) << "IPv6 lookup in an IPv4 database must fail";
        continue;
      }
      if (c.want) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, *c.want) << Show(got);
      } else {
        EXPECT_FALSE(got) << Show(got);
      }
    }
  }
}

TEST_F(LookupTest, EveryNonCodeTypeIsADecodingError) {
  for (const auto& path : badDbs_) {
    SCOPED_TRACE(path);
    const Databases db = PairOf(path, path);
    for (const char* ip : {"1.0.0.1", "1.0.1.1", "1.0.2.1", "1.0.3.1"}) {
      const auto got = db.Lookup(ip);
      ASSERT_FALSE(got) << ip << " gave " << Show(got);
      EXPECT_NE(got.error().message.find("decoding location"), std::string::npos)
          << got.error().message;
    }
    // An address outside every network is still a plain not-found.
    const auto none = db.Lookup("8.8.8.8");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (Location{0, 0, 0, 0, 4, 0}));
  }
}

TEST_F(LookupTest, UnparseableTextsAreInvalidAddresses) {
  const Databases db = PairOf(mainDbs_.back(), mainDbs_.back());
  for (const std::string& ip : std::vector<std::string>{
           "", "fe80::1%eth0", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", " 1.2.3.4",
           "1.2.3.4 ", "0x1.2.3.4", "::ffff:1.2.3.4%1", "2001:db8:::1", "localhost",
           std::string("1.2.3.4\0", 8), std::string(100, '1')}) {
    const auto got = db.Lookup(ip);
    ASSERT_FALSE(got) << "'" << ip << "' gave " << Show(got);
    EXPECT_EQ(got.error().message, "invalid ip address");
  }
}

// Our own reading of address texts must accept exactly what inet_pton accepts:
// random texts near the address forms, and single-character edits of real ones.
TEST_F(LookupTest, AddressTextsAreAcceptedExactlyAsInetPtonAcceptsThem) {
  const Databases db = PairOf(mainDbs_.back(), mainDbs_.back());
  std::mt19937 rng(7);
  // NUL included: the text is a view, not a C string.
  const std::string alphabet = std::string("0123456789.....:::abcdefxABCDEF% \0", 34);
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) {
    std::string t(rng() % 20, ' ');
    for (auto& c : t) c = alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  const auto seeds = RandomAddresses(4000, 99);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::string t = seeds[i];
    const std::size_t at = rng() % (t.size() + 1);
    const char c = alphabet[rng() % alphabet.size()];
    switch (i % 4) {
      case 0:
        t.insert(at, 1, c);
        break;
      case 1:
        if (at < t.size()) t.erase(at, 1);
        break;
      case 2:
        if (at < t.size()) t[at] = c;
        break;
      default:  // unchanged
        break;
    }
    texts.push_back(t);
  }
  for (const char* t : {"0.0.0.0",
                        "255.255.255.255",
                        "256.0.0.0",
                        "1.2.3.04",
                        "1.2.3.",
                        ".1.2.3",
                        "1..2.3",
                        "1.2.3.4.",
                        "1.2.3.4.5",
                        "0.0.0.00",
                        "::",
                        ":::",
                        "::ffff:1.2.3.4",
                        "::ffff:1.2.3.04",
                        "1::2::3",
                        "1:2:3:4:5:6:7:8",
                        "1:2:3:4:5:6:7:8:9",
                        "1:2:3:4:5:6:1.2.3.4",
                        "::1.2.3.4",
                        "12345::",
                        "::1%1"}) {
    texts.emplace_back(t);
  }
  std::size_t accepted = 0;
  for (const auto& t : texts) {
    std::array<uint8_t, 16> b{};
    const bool terminated = t.find('\0') == std::string::npos;
    const bool v4 = terminated && inet_pton(AF_INET, t.c_str(), b.data()) == 1;
    const bool v6 = terminated && !v4 && inet_pton(AF_INET6, t.c_str(), b.data()) == 1;
    const auto got = db.Lookup(t);
    if (!v4 && !v6) {
      ASSERT_FALSE(got) << "'" << t << "' gave " << Show(got);
      EXPECT_EQ(got.error().message, "invalid ip address") << "'" << t << "'";
      continue;
    }
    ++accepted;
    ASSERT_TRUE(got || got.error().message != "invalid ip address") << "'" << t << "'";
    if (got) {
      const bool mapped = v4 || IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(b.data()));
      EXPECT_EQ(got->Proto, mapped ? 4u : 6u) << "'" << t << "'";
    }
  }
  // Both outcomes must be common for the comparison to mean anything.
  EXPECT_GT(accepted, texts.size() / 20);
  EXPECT_LT(accepted, texts.size() / 2);
}

TEST_F(LookupTest, IPv6InIPv4OnlyDatabaseFailsButMappedAddressesWork) {
  const MmdbReader v4 = OpenOurs(mainDbs_.front());
  ASSERT_EQ(v4.Metadata().IpVersion, 4);
  const Databases pair = PairOf(mainDbs_.front(), mainDbs_.back());
  // The pair routes by address kind: a v4-only database serves every IPv4 form.
  const auto mapped = pair.Lookup("::ffff:127.0.0.3");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, (Location{47, 2, 0, 3, 4, 0}));
  EXPECT_FALSE(PairOf(mainDbs_.front(), mainDbs_.front()).Lookup("2001:db8::1"));
  const auto six = pair.Lookup("2001:db8::1");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->Proto, 6u);
}

// The 16-byte form of an address text as inet_pton reads it (IPv4 as
// IPv4-mapped); false for a text it refuses.
bool ToBytes(const std::string& ip, std::array<uint8_t, 16>& bytes) {
  if (ip.find(':') != std::string::npos) return inet_pton(AF_INET6, ip.c_str(), bytes.data()) == 1;
  if (inet_pton(AF_INET, ip.c_str(), bytes.data() + 12) != 1) return false;
  bytes[10] = bytes[11] = 0xff;
  return true;
}

// The lookup by address bytes gives what the lookup of the address text gives,
// on small trees and on trees large enough to be entered through the reader's
// prefix tables, for every address form (IPv4-mapped, the IPv4 subtree, IPv6).
TEST_F(LookupTest, ByAddressBytesAgreesWithTheText) {
  std::vector<std::string> paths = mainDbs_;
  for (int ipVersion : {4, 6}) {
    DbOptions o;
    o.ipVersion = ipVersion;
    o.randomNetworks = 12000;
    o.seed = 77 + ipVersion;
    paths.push_back(BuildDb(*dir_, fmt::format("large-v{}", ipVersion), R"({"networks": []})", o));
  }
  std::vector<std::string> addresses = kEdgeAddresses;
  const auto random = RandomAddresses(20000, 20261217);
  addresses.insert(addresses.end(), random.begin(), random.end());

  bool largeTree = false;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    largeTree = largeTree || OpenOurs(path).Metadata().NodeCount >= 4096;
    const Databases ours = PairOf(path, path);
    Oracle oracle = OpenOracle(path);
    ASSERT_TRUE(oracle);
    std::size_t compared = 0, mismatches = 0;
    for (const auto& ip : addresses) {
      std::array<uint8_t, 16> bytes{};
      if (!ToBytes(ip, bytes)) continue;
      ++compared;
      const auto byText = ours.Lookup(ip);
      const auto byBytes = LookupBytes(ours, bytes);
      const auto want = OracleLookup(oracle.get(), ip);
      const bool same = byText.has_value() == byBytes.has_value() &&
                        (!byText || *byText == *byBytes) &&
                        (want ? (byBytes && *byBytes == *want) : !byBytes.has_value());
      if (!same && ++mismatches <= 10) {
        ADD_FAILURE() << ip << ": bytes " << Show(byBytes) << ", text " << Show(byText)
                      << ", libmaxminddb " << Show(want);
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(compared, addresses.size() / 2);
  }
  EXPECT_TRUE(largeTree) << "no database large enough for the prefix tables";
}

// A caller that decodes each record once keeps locations by RecordRef::Key:
// two addresses with one key must have one location, and misses of the two
// databases must not share a key. Errors of the walk stay errors.
TEST_F(LookupTest, AddressesOfOneRecordKeyHaveOneLocation) {
  const MmdbReader v4 = OpenOurs(mainDbs_[0]), v6 = OpenOurs(mainDbs_[3]);
  ASSERT_EQ(v6.Metadata().IpVersion, 6);
  ASSERT_EQ(v4.Metadata().IpVersion, 4);
  const Databases pair = PairOf(mainDbs_[0], mainDbs_[3]);
  std::vector<std::string> addresses = kEdgeAddresses;
  const auto random = RandomAddresses(5000, 7);
  addresses.insert(addresses.end(), random.begin(), random.end());
  std::map<uint64_t, std::optional<Location>> byKey;
  std::set<uint8_t> missedIn;
  for (const auto& ip : addresses) {
    std::array<uint8_t, 16> bytes{};
    if (!ToBytes(ip, bytes)) continue;
    const uint8_t* one[] = {bytes.data()};
    FoundRecord found;
    pair.FindRecords(one, std::span(&found, 1));
    const auto whole = pair.Lookup(ip);
    if (found.Failed) {
      EXPECT_FALSE(whole) << ip;
      continue;
    }
    const RecordRef* record = &found.Record;
    if (!record->Found) missedIn.insert(record->Proto);
    const auto location = pair.RecordLocation(*record);
    ASSERT_EQ(location.has_value(), whole.has_value()) << ip;
    if (location) {
      EXPECT_EQ(*location, *whole) << ip;
    }
    const std::optional<Location> got =
        location ? std::optional<Location>(*location) : std::nullopt;
    const auto [known, inserted] = byKey.try_emplace(record->Key(), got);
    if (!inserted) {
      EXPECT_EQ(known->second, got) << ip;
    }
  }
  // Misses in both databases, under keys of their own (their Proto differs).
  EXPECT_EQ(missedIn, (std::set<uint8_t>{4, 6}));
  EXPECT_GT(byKey.size(), 5u);
}

// Resolving many addresses at once, with their walks advanced in step, gives
// each address what a walk of its own gives it, in the order of the addresses: on
// small trees and on trees entered through the prefix tables, with IPv4 and
// IPv6 addresses mixed, and with the refusal of an IPv6 walk in an IPv4-only
// database a failure there as well.
TEST_F(LookupTest, FindRecordsGivesWhatSingleWalksGiveInOrder) {
  std::vector<std::pair<std::string, std::string>> pairs;  // IPv4, IPv6 database
  for (size_t i = 0; i < 3; ++i) {
    // A v4-only database with a v6 one, and the IPv6 tree's own IPv4 subtree.
    pairs.emplace_back(mainDbs_[i], mainDbs_[i + 3]);
    pairs.emplace_back(mainDbs_[i + 3], mainDbs_[i + 3]);
  }
  pairs.emplace_back(mainDbs_[0], mainDbs_[0]);  // IPv6 addresses refused
  for (int ipVersion : {4, 6}) {
    DbOptions o;
    o.ipVersion = ipVersion;
    o.randomNetworks = 12000;
    o.seed = 31 + ipVersion;
    const auto path =
        BuildDb(*dir_, fmt::format("in-step-v{}", ipVersion), R"({"networks": []})", o);
    pairs.emplace_back(path, path);
  }
  std::vector<std::array<uint8_t, 16>> addresses;
  std::vector<std::string> texts = kEdgeAddresses;
  const auto random = RandomAddresses(3000, 4242);
  texts.insert(texts.end(), random.begin(), random.end());
  for (const auto& ip : texts) {
    std::array<uint8_t, 16> bytes{};
    if (ToBytes(ip, bytes)) addresses.push_back(bytes);
  }
  std::vector<const uint8_t*> pointers;
  for (const auto& a : addresses) pointers.push_back(a.data());

  bool largeTree = false, refused = false;
  for (const auto& [v4Path, v6Path] : pairs) {
    SCOPED_TRACE(v4Path + " + " + v6Path);
    const MmdbReader v4 = OpenOurs(v4Path), v6 = OpenOurs(v6Path);
    largeTree = largeTree || v6.Metadata().NodeCount >= 4096;
    // One more result than addresses: the one past them stays as it was.
    const FoundRecord kept{RecordRef{9, true, 7}, true};
    std::vector<FoundRecord> records(addresses.size() + 1, kept);
    PairOf(v4Path, v6Path).FindRecords(pointers, records);
    EXPECT_EQ(records.back().Record.Key(), kept.Record.Key());
    EXPECT_TRUE(records.back().Failed);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const auto want = FindRecordAlone(v4, v6, addresses[i]);
      const FoundRecord& got = records[i];
      const bool same = want ? !got.Failed && got.Record.Key() == want->Key() : got.Failed;
      if (!want) refused = true;
      if (!same && ++mismatches <= 10) {
        ADD_FAILURE() << "address " << i << ": "
                      << (got.Failed ? "failed" : fmt::format("record {:x}", got.Record.Key()))
                      << " instead of "
                      << (want ? fmt::format("record {:x}", want->Key()) : want.error().message);
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
  EXPECT_TRUE(largeTree) << "no database large enough for the prefix tables";
  EXPECT_TRUE(refused) << "no refused IPv6 walk compared";
}

}  // namespace
}  // namespace corvane::locate
