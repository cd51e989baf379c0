/*
 * Decrypts AES-256-CBC ciphertext with OpenSSL's EVP interface, with OpenSSL's own padding
 * handling switched off, and then strips the padding with pkcs7Unpadding. Both decrypt overloads
 * end in the rvalue one, which decrypts in the caller's buffer; the span overload first copies
 * into a new vector. The cipher context is held by a unique_ptr with CipherCtxDeleter, so every
 * return path frees it.
 */
#include "common/locate/decrypt.h"

#include <openssl/evp.h>

#include <memory>

namespace corvane::locate {

namespace {

constexpr std::size_t kBlockSize = 16;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Expected<std::vector<uint8_t>> pkcs7Unpadding(std::vector<uint8_t> plaintext) {
  if (plaintext.empty()) {
    return MakeError("unpadding: empty plaintext");
  }
  // The last byte is the padding count. Example: 48 bytes ending in 0x04 shrink to 44.
  const std::size_t count = plaintext.back();
  if (count > plaintext.size()) {
    return MakeErrorf("unpadding: padding count {} exceeds plaintext length {}", count,
                      plaintext.size());
  }
  plaintext.resize(plaintext.size() - count);
  return plaintext;
}

Expected<std::vector<uint8_t>> decrypt(std::span<const uint8_t> ciphertext,
                                       std::span<const uint8_t, kAesKeySize> key,
                                       std::span<const uint8_t, kAesIvSize> iv) {
  return decrypt(std::vector<uint8_t>(ciphertext.begin(), ciphertext.end()), key, iv);
}

Expected<std::vector<uint8_t>> decrypt(std::vector<uint8_t>&& ciphertext,
                                       std::span<const uint8_t, kAesKeySize> key,
                                       std::span<const uint8_t, kAesIvSize> iv) {
  std::vector<uint8_t> text = std::move(ciphertext);
  if (text.empty()) {
    return MakeError("decrypt: ciphertext is empty");
  }
  // CBC works on whole 16-byte blocks; checking here lets the error name the length.
  if (text.size() % kBlockSize != 0) {
    return MakeErrorf("decrypt: ciphertext length {} is not a multiple of the block size",
                      text.size());
  }
  // EVP_DecryptUpdate takes the length as an int, so a larger input could not be passed whole.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    return MakeErrorf("decrypt: ciphertext of {} bytes is too large", text.size());
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return MakeError("decrypt: cannot set up AES-256-CBC");
  }

  // In place (OpenSSL allows the output to be the input itself): with padding
  // off and whole blocks in, the output is exactly as long as the input.
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), text.data(), &written, text.data(),
                        static_cast<int>(text.size())) != 1) {
    return MakeError("decrypt: AES-256-CBC decryption failed");
  }
  int tail = 0;
  // With padding off and whole blocks in, Final writes nothing and tail stays 0. It still closes
  // the operation and reports a failure.
  if (EVP_DecryptFinal_ex(ctx.get(), text.data() + written, &tail) != 1) {
    return MakeError("decrypt: AES-256-CBC decryption failed");
  }
  // The length is what OpenSSL reported, which here equals the input length.
  text.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
  return pkcs7Unpadding(std::move(text));
}

}  // namespace corvane::locate
