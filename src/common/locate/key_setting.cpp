/*
 * Loads the AES key and IV for the location databases from a two-line key file and keeps them in
 * one 48-byte array that is wiped whenever its bytes leave it. Load opens and checks the file,
 * reads at most one byte past the size limit into a buffer wiped on exit, and splits it at the
 * first newline. FromText then checks both halves and copies them into material_. A move copies
 * the bytes and wipes the source, the destructor wipes as well, and Assemble hands the material
 * out in 8-byte pieces into the caller's buffers.
 */
#include "common/locate/key_setting.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "common/common.h"
#include "common/files.h"
#include "logger/logger.h"

namespace corvane::locate {

namespace {

// Far larger than the two lines; guards against reading a wrong, huge file.
constexpr std::size_t kMaxKeyFileSize = 4096;

// Accepts bytes 0x21 to 0x7E. A byte of 0x80 or above fails whether char is signed (negative) or
// unsigned (not below 0x7f).
bool isKeyChar(char c) {
  return c > ' ' && c < 0x7f;
}

// What was read of the key file, wiped on every path.
struct WipedText {
  std::string text;
  ~WipedText() {
    if (!text.empty()) WipeSecret(text.data(), text.size());
  }
};

}  // namespace

void WipeSecret(void* p, std::size_t n) {
  OPENSSL_cleanse(p, n);
}

std::string MmdbKeyFile() {
  return common::MmdbKeyFile();
}

Expected<KeySetting> KeySetting::FromText(std::string_view key, std::string_view iv) {
  if (key.size() != kAesKeySize || !std::all_of(key.begin(), key.end(), isKeyChar)) {
    return MakeErrorf("the key must be {} printable characters", kAesKeySize);
  }
  if (iv.size() != kAesIvSize || !std::all_of(iv.begin(), iv.end(), isKeyChar)) {
    return MakeErrorf("the IV must be {} printable characters", kAesIvSize);
  }
  KeySetting s;
  // Layout of material_: key at bytes 0 to 31, IV at bytes 32 to 47; Assemble reads the same
  // offsets.
  std::memcpy(s.material_.data(), key.data(), kAesKeySize);
  std::memcpy(s.material_.data() + kAesKeySize, iv.data(), kAesIvSize);
  return s;
}

Expected<KeySetting> KeySetting::Load(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return MakeErrorf("open {}: {}", path, ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return MakeErrorf("stat {}: {}", path, ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return MakeErrorf("key file {} is not a regular file", path);
  }
  // A negative size, or a size above 4096 bytes, is refused before any byte is read.
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxKeyFileSize) {
    return MakeErrorf("key file {} is malformed: too large", path);
  }
  // Only a warning: the key is still loaded.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    logger::Errorf("warning: key file {} is readable by group or others; it should be 0600", path);
  }
  WipedText r;
  // One byte beyond the limit, so a file that grew after fstat shows up: if 4097 bytes arrive, got
  // exceeds the limit.
  r.text.resize(kMaxKeyFileSize + 1);
  std::size_t got = 0;
  // Reads until end of file or a full buffer; short reads continue and EINTR is retried.
  while (got < r.text.size()) {
    const ssize_t n = ::read(fd.Get(), r.text.data() + got, r.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeErrorf("read {}: {}", path, ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxKeyFileSize) {
    return MakeErrorf("key file {} is malformed: too large", path);
  }
  // The views below point into r.text. FromText copies them into material_ before r is wiped on
  // return.
  std::string_view text(r.text.data(), got);

  // Two lines; the second may or may not end with a newline.
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) {
    return MakeErrorf("key file {} is malformed: want a key line and an IV line", path);
  }
  std::string_view key = text.substr(0, nl);
  std::string_view iv = text.substr(nl + 1);
  // Only one trailing newline is dropped, so a CR or a second newline stays in iv and fails the
  // checks. Example: "K\nI\n" splits into key "K" and iv "I".
  if (!iv.empty() && iv.back() == '\n') iv.remove_suffix(1);
  auto s = FromText(key, iv);
  if (!s) {
    // Only FromText's message is repeated, and it names sizes, not content.
    return MakeErrorf("key file {} is malformed: {}", path, s.error().message);
  }
  return s;
}

// Copies and then wipes the source, so a moved-from setting holds zeros.
KeySetting::KeySetting(KeySetting&& other) noexcept : material_(other.material_) {
  WipeSecret(other.material_.data(), other.material_.size());
}

KeySetting& KeySetting::operator=(KeySetting&& other) noexcept {
  // Without this check, a self-move would wipe the material it had just copied.
  if (this != &other) {
    material_ = other.material_;
    WipeSecret(other.material_.data(), other.material_.size());
  }
  return *this;
}

KeySetting::~KeySetting() {
  WipeSecret(material_.data(), material_.size());
}

void KeySetting::Assemble(std::span<uint8_t, kAesKeySize> key,
                          std::span<uint8_t, kAesIvSize> iv) const {
  // Four 8-byte pieces for the key (32 / 8) and two for the IV (16 / 8); together they cover
  // material_ exactly.
  for (std::size_t piece = 0; piece < kAesKeySize / kPiece; ++piece) {
    std::memcpy(key.data() + piece * kPiece, material_.data() + piece * kPiece, kPiece);
  }
  for (std::size_t piece = 0; piece < kAesIvSize / kPiece; ++piece) {
    std::memcpy(iv.data() + piece * kPiece, material_.data() + kAesKeySize + piece * kPiece,
                kPiece);
  }
}

}  // namespace corvane::locate
