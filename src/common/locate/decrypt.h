// AES-256-CBC decryption of the location database files.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/expected.h"

namespace corvane::locate {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kAesIvSize = 16;

// Decrypts a whole ciphertext (a non-empty multiple of the 16-byte block) and
// strips its padding with pkcs7Unpadding.
Expected<std::vector<uint8_t>> decrypt(std::span<const uint8_t> ciphertext,
                                       std::span<const uint8_t, kAesKeySize> key,
                                       std::span<const uint8_t, kAesIvSize> iv);
// The same in the ciphertext's own buffer: a database is never held twice.
Expected<std::vector<uint8_t>> decrypt(std::vector<uint8_t>&& ciphertext,
                                       std::span<const uint8_t, kAesKeySize> key,
                                       std::span<const uint8_t, kAesIvSize> iv);

// Drops as many bytes from the end as the last byte says. The count is taken
// as it is (0 drops nothing, counts above one block are accepted, the dropped
// bytes are not inspected); only a count above the length is an error.
Expected<std::vector<uint8_t>> pkcs7Unpadding(std::vector<uint8_t> plaintext);

}  // namespace corvane::locate
