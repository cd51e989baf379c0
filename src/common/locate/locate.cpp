#include "common/locate/locate.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "common/common.h"
#include "common/files.h"
#include "common/locate/decrypt.h"
#include "common/locate/key_setting.h"
#include "common/locate/mmdb_reader.h"
#include "logger/logger.h"

namespace corvane::locate {

namespace {

// The two process-wide readers: written once by Init before any lookup,
// read-only afterwards.
std::optional<MmdbReader> ipv4Reader;
std::optional<MmdbReader> ipv6Reader;

Expected<Location> lookupIn(const MmdbReader& db, bool ipv4, const uint8_t* bytes) {
  auto entry = ipv4 ? db.LookupIPv4(std::span<const uint8_t, 4>(bytes, 4))
                    : db.LookupIPv6(std::span<const uint8_t, 16>(bytes, 16));
  if (!entry) return Unexpected<Error>(entry.error());
  auto loc = db.DecodeLocation(*entry);
  if (!loc) return loc;
  loc->City = 0;
  loc->Proto = ipv4 ? 4 : 6;
  return loc;
}

// Dotted-decimal IPv4 in the one form inet_pton accepts: four parts of one
// to three digits, each at most 255 and without leading zeros.
bool parseIPv4(std::string_view text, uint8_t* out) {
  unsigned part = 0, digits = 0, value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits > 0 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      ++digits;
    } else if (c == '.' && digits > 0 && part < 3) {
      out[part++] = static_cast<uint8_t>(value);
      digits = value = 0;
    } else {
      return false;
    }
  }
  if (part != 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

// The address in its 16-byte form (IPv4 as IPv4-mapped). Texts with a colon
// are IPv6 (an embedded IPv4 part included); zone suffixes are refused.
bool parseAddress(std::string_view ip, std::array<uint8_t, 16>& bytes) {
  if (ip.find(':') == std::string_view::npos) {
    if (!parseIPv4(ip, bytes.data() + 12)) return false;
    bytes[10] = bytes[11] = 0xff;
    return true;
  }
  // inet_pton wants a terminated text; longer texts are no address anyway.
  std::array<char, INET6_ADDRSTRLEN + 1> text{};
  if (ip.size() >= text.size() || ip.find('\0') != std::string_view::npos) return false;
  std::memcpy(text.data(), ip.data(), ip.size());
  return ::inet_pton(AF_INET6, text.data(), bytes.data()) == 1;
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

void Init(const std::string& ipv4Path, const std::string& ipv6Path, const std::string& keyPath) {
  // The key setting lives only for the two opens.
  auto key = KeySetting::Load(keyPath);
  if (!key) logger::console::Fatalf("locate init ipv4.mmdb failed: {}\n", key.error());

  auto v4 = InitDbReader(ipv4Path, *key);
  if (!v4) logger::console::Fatalf("locate init ipv4.mmdb failed: {}\n", v4.error());
  ipv4Reader.emplace(std::move(*v4));

  auto v6 = InitDbReader(ipv6Path, *key);
  if (!v6) logger::console::Fatalf("locate init ipv6.mmdb failed: {}\n", v6.error());
  ipv6Reader.emplace(std::move(*v6));
}

void Init() {
  Init(common::Ipv4DbFile(), common::IPv6DbFile(), MmdbKeyFile());
}

Expected<Location> Lookup(const MmdbReader& ipv4Db, const MmdbReader& ipv6Db, std::string_view ip) {
  std::array<uint8_t, 16> bytes{};
  if (!parseAddress(ip, bytes)) {
    return MakeError("invalid ip address");
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return lookupIn(ipv4Db, true, bytes.data() + 12);
  }
  return lookupIn(ipv6Db, false, bytes.data());
}

Expected<Location> Lookup(std::string_view ip) {
  if (!ipv4Reader || !ipv6Reader) {
    return MakeError("location databases are not open");
  }
  return Lookup(*ipv4Reader, *ipv6Reader, ip);
}

}  // namespace corvane::locate
