#include "base/address_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvane {

bool ParseIpText(std::string_view text, std::array<uint8_t, 16>& out) {
  // Room for the longest text inet_pton reads (45 characters) and its end;
  // anything longer is no address.
  char buf[64];
  if (text.empty() || text.size() >= sizeof(buf) || text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<uint8_t, 16> bytes{};
  if (text.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, buf, bytes.data()) != 1) return false;
  } else {
    if (inet_pton(AF_INET, buf, bytes.data() + 12) != 1) return false;
    bytes[10] = bytes[11] = 0xff;
  }
  out = bytes;
  return true;
}

}  // namespace corvane
