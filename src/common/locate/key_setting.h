// The deployment's AES key and IV for the location databases, read from the
// installation's key file. Held only while the databases are being opened.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "common/locate/decrypt.h"

namespace corvane::locate {

// Where the key file sits in the installation: conf/mmdb.key beside the databases.
std::string MmdbKeyFile();

class KeySetting {
 public:
  // Reads the key file: two lines, the 32-character key and the 16-character
  // IV, printable ASCII without blanks. A file that group or others can read
  // is accepted with a warning line. Error texts never contain key material.
  static Expected<KeySetting> Load(const std::string& path);

  // The same checks on texts already in memory.
  static Expected<KeySetting> FromText(std::string_view key, std::string_view iv);

  KeySetting(KeySetting&& other) noexcept;
  KeySetting& operator=(KeySetting&& other) noexcept;
  KeySetting(const KeySetting&) = delete;
  KeySetting& operator=(const KeySetting&) = delete;
  ~KeySetting();

  // Fills the caller's buffers, the key from its four 8-byte pieces and the IV
  // from its two. The caller wipes them after use (SecretBytes does).
  void Assemble(std::span<uint8_t, kAesKeySize> key, std::span<uint8_t, kAesIvSize> iv) const;

 private:
  KeySetting() = default;
  static constexpr std::size_t kPiece = 8;
  std::array<uint8_t, kAesKeySize + kAesIvSize> material_{};
};

// Overwrites key material so that the compiler cannot drop the stores.
void WipeSecret(void* p, std::size_t n);

// A fixed-size buffer for key material that is wiped when it goes out of scope.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { WipeSecret(bytes_.data(), N); }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace corvane::locate
