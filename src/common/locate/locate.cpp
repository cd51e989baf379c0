#include "common/locate/locate.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "common/common.h"
#include "common/files.h"
#include "common/locate/decrypt.h"
#include "common/locate/key_setting.h"
#include "common/locate/mmdb_reader.h"

namespace corvane::locate {

namespace {

// The two process-wide readers: written by Init before any lookup, and
// replaced as a pair by ReopenDatabases between the daemon's cycles.
std::optional<MmdbReader> ipv4Reader;
std::optional<MmdbReader> ipv6Reader;
int64_t loadedUnix = 0;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Expected<MmdbReader> InitDbReader(const std::string& path, const KeySetting& key) {
  std::vector<uint8_t> plaintext;
  {
    auto ciphertext = ReadWholeFile(path);
    if (!ciphertext) return Unexpected<Error>(ciphertext.error());

    SecretBytes<kAesKeySize> aesKey;
    SecretBytes<kAesIvSize> aesIv;
    key.Assemble(aesKey.span(), aesIv.span());
    auto decrypted =
        decrypt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ciphertext->data()),
                                         ciphertext->size()),
                aesKey.span(), aesIv.span());
    if (!decrypted) return Unexpected<Error>(decrypted.error());
    plaintext = std::move(*decrypted);
    // The ciphertext and the key buffers are released here, before the reader opens.
  }
  auto reader = MmdbReader::Open(std::move(plaintext));
  if (!reader) return MakeErrorf("create reader failed: {}", reader.error());
  return reader;
}

namespace {

// The step of opening a pair of databases that failed, and why.
struct PairFailure {
  enum class Step { Key, Ipv4, Ipv6 } step;
  Error why;
};

// Opens the pair (key file, then IPv4, then IPv6) and, when both open, puts
// them in place of the open pair; otherwise the open pair stays.
Expected<void, PairFailure> openPair(const std::string& ipv4Path, const std::string& ipv6Path,
                                     const std::string& keyPath) {
  using Step = PairFailure::Step;
  // The key setting lives only for the two opens.
  auto key = KeySetting::Load(keyPath);
  if (!key) return Unexpected(PairFailure{Step::Key, key.error()});
  auto v4 = InitDbReader(ipv4Path, *key);
  if (!v4) return Unexpected(PairFailure{Step::Ipv4, v4.error()});
  auto v6 = InitDbReader(ipv6Path, *key);
  if (!v6) return Unexpected(PairFailure{Step::Ipv6, v6.error()});
  ipv4Reader.emplace(std::move(*v4));
  ipv6Reader.emplace(std::move(*v6));
  loadedUnix = unixNow();
  return {};
}

}  // namespace

Expected<void> Init(const std::string& ipv4Path, const std::string& ipv6Path,
                    const std::string& keyPath) {
  auto opened = openPair(ipv4Path, ipv6Path, keyPath);
  if (opened) return {};
  // A key file that cannot be used fails the first database's open.
  const PairFailure& failed = opened.error();
  return MakeErrorf("locate init {} failed: {}",
                    failed.step == PairFailure::Step::Ipv6 ? "ipv6.mmdb" : "ipv4.mmdb", failed.why);
}

Expected<void> ReopenDatabases(const std::string& ipv4Path, const std::string& ipv6Path,
                               const std::string& keyPath) {
  auto opened = openPair(ipv4Path, ipv6Path, keyPath);
  if (opened) return {};
  const PairFailure& failed = opened.error();
  switch (failed.step) {
    case PairFailure::Step::Key:
      return MakeErrorf("{}: {}", keyPath, failed.why);
    case PairFailure::Step::Ipv4:
      return MakeErrorf("ipv4.mmdb: {}", failed.why);
    case PairFailure::Step::Ipv6:
      break;
  }
  return MakeErrorf("ipv6.mmdb: {}", failed.why);
}

OpenDatabases CurrentDatabases() {
  OpenDatabases open;
  if (ipv4Reader) open.Ipv4BuildEpoch = ipv4Reader->Metadata().BuildEpoch;
  if (ipv6Reader) open.Ipv6BuildEpoch = ipv6Reader->Metadata().BuildEpoch;
  open.LoadedUnix = loadedUnix;
  return open;
}

Expected<void> Init() {
  return Init(common::Ipv4DbFile(), common::IPv6DbFile(), MmdbKeyFile());
}

Expected<Location> Lookup(std::string_view ip) {
  if (!ipv4Reader || !ipv6Reader) {
    return MakeError("location databases are not open");
  }
  return Lookup(*ipv4Reader, *ipv6Reader, ip);
}

Expected<Location> LookupAddress(std::span<const uint8_t, 16> address) {
  if (!ipv4Reader || !ipv6Reader) {
    return MakeError("location databases are not open");
  }
  return LookupAddress(*ipv4Reader, *ipv6Reader, address);
}

Expected<RecordRef> FindRecord(std::span<const uint8_t, 16> address) {
  if (!ipv4Reader || !ipv6Reader) {
    return MakeError("location databases are not open");
  }
  return FindRecord(*ipv4Reader, *ipv6Reader, address);
}

void FindRecords(std::span<const uint8_t* const> addresses, std::span<FoundRecord> records) {
  if (!ipv4Reader || !ipv6Reader) {
    const size_t n = std::min(addresses.size(), records.size());
    std::fill_n(records.begin(), n, FoundRecord{RecordRef{}, true});
    return;
  }
  FindRecords(*ipv4Reader, *ipv6Reader, addresses, records);
}

Expected<Location> RecordLocation(const RecordRef& record) {
  if (!ipv4Reader || !ipv6Reader) {
    return MakeError("location databases are not open");
  }
  return RecordLocation(*ipv4Reader, *ipv6Reader, record);
}

}  // namespace corvane::locate
