/*
 * Opens the pair of encrypted location databases. Databases::Open loads the key setting first,
 * then reads, decrypts and opens IPv4 and IPv6 in that order through InitDbReader, stopping at the
 * first failure and tagging it with its step. Init turns that failure into the program's one-line
 * error. In InitDbReader, the assembled AES key and IV live in a block that closes before the
 * reader is built.
 */
#include "common/locate/locate.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/unix_time.h"
#include "common/common.h"
#include "common/files.h"
#include "common/locate/decrypt.h"
#include "common/locate/key_setting.h"
#include "common/locate/mmdb_reader.h"

namespace corvane::locate {

Expected<MmdbReader> InitDbReader(const std::string& path, const KeySetting& key) {
  std::vector<uint8_t> plaintext;
  {
    // The file's bytes are moved into decrypt, which decrypts them in the same buffer.
    auto ciphertext = ReadWholeFileBytes(path);
    if (!ciphertext) return Unexpected<Error>(ciphertext.error());

    SecretBytes<kAesKeySize> aesKey;
    SecretBytes<kAesIvSize> aesIv;
    key.Assemble(aesKey.span(), aesIv.span());
    // Decrypted where it was read: the file is held once.
    auto decrypted = decrypt(std::move(*ciphertext), aesKey.span(), aesIv.span());
    if (!decrypted) return Unexpected<Error>(decrypted.error());
    plaintext = std::move(*decrypted);
    // The key buffers are released here, before the reader opens.
  }
  // The plaintext is moved into the reader's Open, not copied.
  auto reader = MmdbReader::Open(std::move(plaintext));
  // The reader's error gets a prefix that names this step.
  if (!reader) return MakeErrorf("create reader failed: {}", reader.error());
  return reader;
}

Expected<Databases, OpenFailure> Databases::Open(const std::string& ipv4Path,
                                                 const std::string& ipv6Path,
                                                 const std::string& keyPath) {
  using Step = OpenFailure::Step;
  // The key setting lives only for the two opens.
  auto key = KeySetting::Load(keyPath);
  if (!key) return Unexpected(OpenFailure{Step::Key, key.error()});
  auto v4 = InitDbReader(ipv4Path, *key);
  if (!v4) return Unexpected(OpenFailure{Step::Ipv4, v4.error()});
  auto v6 = InitDbReader(ipv6Path, *key);
  if (!v6) return Unexpected(OpenFailure{Step::Ipv6, v6.error()});
  // UnixNow() records when this pair was opened; Figures reports it as LoadedUnix.
  return Databases(std::move(*v4), std::move(*v6), UnixNow());
}

Expected<Databases> Init(const std::string& ipv4Path, const std::string& ipv6Path,
                         const std::string& keyPath) {
  auto opened = Databases::Open(ipv4Path, ipv6Path, keyPath);
  if (opened) return std::move(*opened);
  // A key file that cannot be used fails the first database's open.
  const OpenFailure& failed = opened.error();
  return MakeErrorf("locate init {} failed: {}",
                    failed.step == OpenFailure::Step::Ipv6 ? "ipv6.mmdb" : "ipv4.mmdb", failed.why);
}

Expected<Databases> Init() {
  return Init(common::Ipv4DbFile(), common::IPv6DbFile(), MmdbKeyFile());
}

OpenDatabases Databases::Figures() const {
  // The build epochs come from each reader's metadata, and the time is the one given at
  // construction.
  return {ipv4_->Metadata().BuildEpoch, ipv6_->Metadata().BuildEpoch, loadedUnix_};
}

}  // namespace corvane::locate
