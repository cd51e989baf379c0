// Decryption, unpadding, key file and opening failures of the location databases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/locate/decrypt.h"
#include "common/locate/key_setting.h"
#include "common/locate/locate.h"
#include "common/locate/mmdb_reader.h"
#include "fixture_db.h"

namespace corvane::locate {
namespace {

using testing::BuildDb;
using testing::DbOptions;
using testing::kTestIv;
using testing::kTestKey;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteFile;

using Bytes = std::vector<uint8_t>;

// Views the first kAesKeySize bytes of the string as a fixed-extent key span without copying, so
// the string must hold at least that many bytes; the 32-character literal below and kTestKey are
// passed here.
std::span<const uint8_t, kAesKeySize> KeyOf(const std::string& k) {
  return std::span<const uint8_t, kAesKeySize>(reinterpret_cast<const uint8_t*>(k.data()),
                                               kAesKeySize);
}
// Same fixed-extent view for the IV, so the string needs at least kAesIvSize bytes, as the
// sixteen-character "0000000000000000" below has.
std::span<const uint8_t, kAesIvSize> IvOf(const std::string& iv) {
  return std::span<const uint8_t, kAesIvSize>(reinterpret_cast<const uint8_t*>(iv.data()),
                                              kAesIvSize);
}

// Encrypts whole blocks exactly as given (no padding added), so that the test
// controls the last plaintext byte.
Bytes EncryptRaw(const Bytes& plain, const std::string& key = kTestKey,
                 const std::string& iv = kTestIv) {
  // The context is freed before the expectation is checked, so a failed encryption still releases
  // it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, KeyOf(key).data(), IvOf(iv).data());
  // With padding off, EVP_EncryptFinal_ex fails on a partial block instead of appending PKCS#7
  // bytes, and that failure is what the expectation below reports.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // One spare block of room; with padding off Final writes nothing for whole blocks, so the trim
  // below leaves exactly the input size.
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  const bool ok =
      EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << "plaintext must be whole blocks";
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Standard PKCS#7 padding, as `openssl enc` adds it.
Bytes Padded(Bytes b) {
  // Worked numbers: 20 bytes get twelve bytes of value 12, and 32 bytes get a whole extra block of
  // sixteen 16s, so the padding is never empty.
  const auto n = static_cast<uint8_t>(16 - b.size() % 16);
  b.insert(b.end(), n, n);
  return b;
}

// Fills with 0xA5 and sets only the last byte, which is the count the unpadding will read; size 0
// gives an empty vector.
Bytes Block(std::size_t size, uint8_t last) {
  Bytes b(size, 0xA5);
  if (size > 0) b.back() = last;
  return b;
}

// Decrypt checks the length first, then the unpadding, which reads the last plaintext byte as a
// count and drops that many bytes without checking their values. A count of 0 drops nothing, and
// any count up to the whole length passes, even above 16.
TEST(Decrypt, InputsAndUnpaddingRule) {
  struct Case {
    const char* name;
    Bytes ciphertext;
    bool ok;
    Bytes plain;  // when ok
  };
  // Keeps the first n bytes, the plaintext expected after the count's bytes are dropped.
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // Traces: Block(48, 20) drops 20 of 48 bytes and leaves 28; Block(32, 32) drops everything;
  // Block(16, 255) fails because 255 exceeds the 16 bytes present.
  const Case cases[] = {
      {"empty", {}, false, {}},
      {"shorter than a block", Bytes(15, 1), false, {}},
      {"not a multiple of the block", Bytes(33, 1), false, {}},
      {"count 0 strips nothing", EncryptRaw(Block(32, 0)), true, Block(32, 0)},
      {"count 1", EncryptRaw(Block(32, 1)), true, Bytes(31, 0xA5)},
      {"count 5, dropped bytes not all 5", EncryptRaw(Block(32, 5)), true, Bytes(27, 0xA5)},
      {"count above one block", EncryptRaw(Block(48, 20)), true, cut(Block(48, 20), 28)},
      {"count equal to the length", EncryptRaw(Block(32, 32)), true, {}},
      {"count above the length", EncryptRaw(Block(32, 33)), false, {}},
      {"count 255 in one block", EncryptRaw(Block(16, 255)), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case decrypts with the fixture key and IV, the defaults EncryptRaw encrypted with.
    const auto got = decrypt(c.ciphertext, KeyOf(kTestKey), IvOf(kTestIv));
    // The stream after the assertion is built only when it fails, so error() is read only for a
    // failed decrypt.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
    if (c.ok) {
      EXPECT_EQ(*got, c.plain);
    }
  }
}

TEST(Decrypt, StandardPaddingRoundTripAndCbcChaining) {
  // Three blocks of distinct text plus standard PKCS#7 padding (a full block).
  const std::string text = "first block.....second block....third block.....";
  Bytes plain(text.begin(), text.end());
  // The 48-byte text is already block-aligned, so PKCS#7 adds a full block of sixteen 16s.
  plain.insert(plain.end(), 16, 16);
  const auto got = decrypt(EncryptRaw(plain), KeyOf(kTestKey), IvOf(kTestIv));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), text);
  // A wrong IV only garbles the first block in CBC mode.
  const auto wrongIv = decrypt(EncryptRaw(plain), KeyOf(kTestKey), IvOf("0000000000000000"));
  ASSERT_TRUE(wrongIv);
  EXPECT_NE(std::string(wrongIv->begin(), wrongIv->begin() + 16), text.substr(0, 16));
  EXPECT_EQ(std::string(wrongIv->begin() + 16, wrongIv->end()), text.substr(16));
}

TEST(Pkcs7Unpadding, EmptyInputIsAnErrorNotACrash) {
  EXPECT_FALSE(pkcs7Unpadding({}));
}

TEST(KeySettingFile, AcceptsTheTwoLineFormOnly) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {"key and IV", kTestKey + "\n" + kTestIv + "\n", true},
      {"no final newline", kTestKey + "\n" + kTestIv, true},
      {"empty", "", false},
      {"key only", kTestKey + "\n", false},
      {"short key", kTestKey.substr(1) + "\n" + kTestIv + "\n", false},
      {"long IV", kTestKey + "\n" + kTestIv + "x\n", false},
      {"blank in key", std::string(31, 'k') + " \n" + kTestIv + "\n", false},
      {"CRLF lines", kTestKey + "\r\n" + kTestIv + "\r\n", false},
      {"third line", kTestKey + "\n" + kTestIv + "\nmore\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "mmdb.key";
    WriteFile(path, c.content);
    // Owner-only read and write keeps the group/others warning from the next test out of these
    // cases.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto got = KeySetting::Load(path);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      // Errors name the file but never echo key material.
      EXPECT_NE(got.error().message.find(path), std::string::npos) << got.error().message;
      // Eight characters are enough to catch a key or IV quoted even in part.
      EXPECT_EQ(got.error().message.find(kTestKey.substr(0, 8)), std::string::npos);
      EXPECT_EQ(got.error().message.find(kTestIv.substr(0, 8)), std::string::npos);
    }
  }
  // A file that does not exist fails as well.
  EXPECT_FALSE(KeySetting::Load(dir / "absent.key"));
}

TEST(KeySettingFile, WarnsWhenOthersCanReadIt) {
  TempDir dir;
  const std::string path = dir / "mmdb.key";
  WriteFile(path, kTestKey + "\n" + kTestIv + "\n");
  // Read bits for owner, group and others trigger the warning, which must name the condition but
  // never contain the key.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  ::testing::internal::CaptureStderr();
  const auto got = KeySetting::Load(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got);
  EXPECT_NE(err.find("readable by group or others"), std::string::npos) << err;
  EXPECT_EQ(err.find(kTestKey), std::string::npos);

  // With only the owner able to read, loading prints nothing at all.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(KeySetting::Load(path));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(KeySettingFile, AssemblesKeyAndIvInOrder) {
  // FromText takes the key and IV texts directly, with no file involved.
  auto s = KeySetting::FromText(kTestKey, kTestIv);
  ASSERT_TRUE(s);
  SecretBytes<kAesKeySize> key;
  SecretBytes<kAesIvSize> iv;
  // Assemble writes into caller-owned SecretBytes; the checks show the key bytes land in key and
  // the IV bytes in iv, not swapped.
  s->Assemble(key.span(), iv.span());
  EXPECT_EQ(std::string(key.span().begin(), key.span().end()), kTestKey);
  EXPECT_EQ(std::string(iv.span().begin(), iv.span().end()), kTestIv);
}

// A metadata section by hand, for the open errors the writer cannot produce.
Bytes MetadataOnly(uint32_t nodeCount, uint16_t recordSize, std::size_t leadingBytes) {
  // Zero bytes stand in for search tree, separator and data before the marker. In MaxMind DB
  // encoding a control byte's top three bits give the type and its low five the size: 0x40|n is an
  // n-byte string, 0xC4 a four-byte unsigned 32-bit value and 0xA2 a two-byte unsigned 16-bit
  // value, both big-endian.
  Bytes b(leadingBytes, 0);
  // The 14-byte start marker of the MaxMind DB metadata section; everything before it is what the
  // reader treats as tree and data.
  const std::string marker("\xAB\xCD\xEFMaxMind.com", 14);
  b.insert(b.end(), marker.begin(), marker.end());
  auto text = [&](const std::string& s) {
    // The size fits the low five bits only for short strings; the longest key here, "record_size",
    // has 11 bytes.
    b.push_back(static_cast<uint8_t>(0x40 | s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  b.push_back(0xE3);  // map of 3
  text("node_count");
  b.insert(b.end(),
           {0xC4, static_cast<uint8_t>(nodeCount >> 24), static_cast<uint8_t>(nodeCount >> 16),
            static_cast<uint8_t>(nodeCount >> 8), static_cast<uint8_t>(nodeCount)});
  text("record_size");
  b.insert(b.end(),
           {0xA2, static_cast<uint8_t>(recordSize >> 8), static_cast<uint8_t>(recordSize)});
  text("ip_version");
  // ip_version 6, written as a one-byte unsigned 16-bit value.
  b.insert(b.end(), {0xA1, 6});
  return b;
}

TEST(MmdbOpen, ErrorTexts) {
  struct Case {
    const char* name;
    Bytes db;
    std::string error;  // empty: opens
  };
  // The tree needs node_count × record_size × 2 / 8 bytes plus a 16-byte separator before the
  // metadata: 10 × 24 × 2 / 8 = 60, plus 16 = 76, so 75 leading bytes fail and 76 open. 0xFFFFFFFF
  // nodes of 32 bits would need 34,359,738,360 bytes and must be rejected, not wrapped.
  const Case cases[] = {
      {"empty", {}, "error opening database: invalid MaxMind DB file"},
      {"no marker", Bytes(1000, 0x42), "error opening database: invalid MaxMind DB file"},
      {"tree and separator past the metadata", MetadataOnly(10, 24, 75),
       "the MaxMind DB contains invalid metadata"},
      {"tree and separator exactly up to the metadata", MetadataOnly(10, 24, 76), ""},
      {"node count overflowing 32-bit arithmetic", MetadataOnly(0xFFFFFFFF, 32, 64),
       "the MaxMind DB contains invalid metadata"},
      {"record size 20", MetadataOnly(0, 20, 16), "unknown record size: 20"},
      {"record size 0", MetadataOnly(0, 0, 16), "unknown record size: 0"},
      {"metadata not a map",
       [] {
         // Keeps the 16 leading bytes and the marker, then puts a one-byte unsigned 16-bit value
         // where the map should start.
         Bytes b = MetadataOnly(0, 24, 16);
         b.resize(16 + 14);
         b.insert(b.end(), {0xA1, 6});
         return b;
       }(),
       "the MaxMind DB contains invalid metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = MmdbReader::Open(c.db);
    if (c.error.empty()) {
      // The message is built only if the expectation fails, the one case where error() holds a
      // value.
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// One temporary directory, encrypted database and key file are shared by the whole suite. dir_ is
// allocated in SetUpTestSuite and deleted in TearDownTestSuite, so every TEST_F runs between the
// two.
class InitDbReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    DbOptions o;
    o.encrypt = true;
    // One IPv4 host and one IPv6 host. The tests read plainDb_ as the plaintext and plainDb_ plus
    // ".enc" as the encrypted copy.
    plainDb_ = BuildDb(*dir_, "small", R"({"networks": [
      {"network": "127.0.0.2/32", "record": {"country": 47, "prov": 12, "isp": 1}},
      {"network": "2001:db8::1/128", "record": {"country": 47, "prov": 1, "isp": 2}}]})",
                       o);
    // The key file path that Init is given in the last test.
    keyFile_ = testing::WriteKeyFile(*dir_);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Each call overwrites the same case.mmdb and opens it with the fixture key and IV.
  static Expected<MmdbReader> OpenFile(const Bytes& content) {
    const std::string path = *dir_ / "case.mmdb";
    WriteFile(path, std::string(content.begin(), content.end()));
    auto key = KeySetting::FromText(kTestKey, kTestIv);
    return InitDbReader(path, *key);
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string plainDb_;
  static inline std::string keyFile_;
};

TEST_F(InitDbReaderTest, FailureTable) {
  Bytes garbage(4096);
  // 4096 bytes is a block multiple, so the length checks pass. The last byte is (4095 × 7) mod 256
  // = 249, so unpadding drops 249 bytes and 3847 reach the reader, which finds no database in
  // them.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* name;
    Bytes file;
    const char* errorPart;
  };
  // Each errorPart only has to occur somewhere in the message. In the wrong-key case the test key
  // decrypts to unrelated bytes, and the case expects them to pass unpadding and fail at the
  // reader.
  const Case cases[] = {
      {"empty file", {}, "empty"},
      {"length not a multiple of 16", Bytes(100, 1), "multiple"},
      {"padding count above the length", EncryptRaw(Block(16, 17)), "exceeds"},
      {"wrong key", EncryptRaw(Padded(ReadBytes(plainDb_)), "another key, 32 characters long!"),
       "create reader failed: error opening database: invalid MaxMind DB file"},
      {"not a database", EncryptRaw(garbage),
       "create reader failed: error opening database: invalid MaxMind DB file"},
      {"bad metadata", EncryptRaw([] {
         Bytes b = MetadataOnly(10, 24, 16);
         // The 75 bytes round up to 80, then a zero block makes 96, ending in a count of 0 so
         // nothing is stripped. The 16 leading bytes are short of the 76 the tree needs, which
         // gives the metadata error.
         b.resize((b.size() + 15) / 16 * 16 + 16, 0);
         return b;
       }()),
       "create reader failed: the MaxMind DB contains invalid metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = OpenFile(c.file);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.errorPart), std::string::npos) << got.error().message;
  }
  auto key = KeySetting::FromText(kTestKey, kTestIv);
  // A database file that does not exist fails with its name in the message.
  const auto missing = InitDbReader(*dir_ / "absent.mmdb", *key);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("absent.mmdb"), std::string::npos);
}

TEST_F(InitDbReaderTest, OpensWhatOpensslEncryptedAndATrailingZeroCount) {
  // The encrypted copy has standard padding, which the unpadding strips before the reader opens
  // it.
  auto enc = OpenFile(ReadBytes(plainDb_ + ".enc"));
  ASSERT_TRUE(enc) << enc.error().message;
  // Databases is built from two readers, here both opened from the same file holding both hosts.
  const auto loc = Databases(std::move(*enc), std::move(*OpenFile(ReadBytes(plainDb_ + ".enc"))))
                       .Lookup("127.0.0.2");
  ASSERT_TRUE(loc);
  // 47, 12 and 1 are the record's country, prov and isp values for 127.0.0.2.
  EXPECT_EQ(*loc, (Location{47, 12, 0, 1, 4, 0}));

  // Zero bytes after the metadata, the last one a count of 0: nothing stripped.
  Bytes plain = ReadBytes(plainDb_);
  // Always adds at least one zero byte up to the next block: 1000 bytes become 1008, 1008 become
  // 1024. The last byte is then a count of 0, so the reader must accept the zeros after the
  // metadata.
  plain.resize((plain.size() / 16 + 1) * 16, 0);
  auto zero = OpenFile(EncryptRaw(plain));
  ASSERT_TRUE(zero) << zero.error().message;
  const Databases pair(std::move(*zero), std::move(*OpenFile(EncryptRaw(plain))));
  // The IPv6 host's prov 1 and isp 2; 6 stands where the IPv4 lookup had 4.
  EXPECT_EQ(*pair.Lookup("2001:db8::1"), (Location{47, 1, 0, 2, 6, 0}));
}

TEST_F(InitDbReaderTest, InitFailureNamesTheDatabaseAndPutsNothingInPlace) {
  const std::string good = plainDb_ + ".enc";
  const std::string bad = *dir_ / "bad.mmdb";
  WriteFile(bad, std::string(100, 'x'));
  const std::string empty = *dir_ / "empty.mmdb";
  WriteFile(empty, "");
  const std::string absentKey = *dir_ / "absent.key";
  const std::string badKey = *dir_ / "bad.key";
  WriteFile(badKey, "short\nkey\n");
  struct Case {
    std::string v4, v6, key;
    std::string message;  // a regular expression for the whole error text
  };
  // Errors are prefixed with the failing role. 100 bytes of 'x' are not a multiple of 16, with
  // both files bad the ipv4 error is reported, and key-file errors also appear under the ipv4
  // name.
  const Case cases[] = {
      {bad, good, keyFile_, "locate init ipv4.mmdb failed: .*multiple.*"},
      {bad, bad, keyFile_, "locate init ipv4.mmdb failed: .*"},
      {good, bad, keyFile_, "locate init ipv6.mmdb failed: .*multiple.*"},
      {good, good, absentKey, "locate init ipv4.mmdb failed: .*absent.key.*"},
      {good, good, badKey, "locate init ipv4.mmdb failed: .*malformed.*"},
      // An empty file stops the start cleanly too.
      {empty, good, keyFile_, "locate init ipv4.mmdb failed: .*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto opened = Init(c.v4, c.v6, c.key);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().message, ::testing::MatchesRegex(c.message));
  }

  // A successful Init whose result serves the lookups below.
  const auto open = Init(good, good, keyFile_);
  ASSERT_TRUE(open) << open.error().message;
  auto lookupOpen = [&] { return open->Lookup("::ffff:127.0.0.2"); };
  ASSERT_TRUE(lookupOpen());
  EXPECT_EQ(*lookupOpen(), (Location{47, 12, 0, 1, 4, 0}));
  // A later failure leaves the open pair serving.
  ASSERT_FALSE(Init(good, bad, keyFile_));
  ASSERT_TRUE(lookupOpen());
  EXPECT_EQ(*lookupOpen(), (Location{47, 12, 0, 1, 4, 0}));
}

}  // namespace
}  // namespace corvane::locate
