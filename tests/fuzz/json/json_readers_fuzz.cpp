// Arbitrary text as the configuration file, and as a record of unsigned
// 32-bit codes like the local ISP identity: decoding must end in a record or
// an error, never in a crash or a read outside the text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/strict_json.h"
#include "corvane/daemon/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::config::ParseSetting(text);

  std::array<uint32_t, 5> codes{};
  const std::array<corvane::strictjson::Field, 5> fields{{
      {"country", &codes[0]},
      {"prov", &codes[1]},
      {"city", &codes[2]},
      {"isp", &codes[3]},
      {"base_station", &codes[4]},
  }};
  (void)corvane::strictjson::DecodeObject(text, "local_isp_info", fields);
  return 0;
}
