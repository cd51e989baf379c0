/*
 * Reads and writes the host's own location identity as a small JSON object with five numeric keys.
 * GetLocalIspInfo reads the whole file, decodes the named keys into a local_isp_info through
 * strictjson, and then rejects an identity with a zero country, province or ISP. InitLocalIspInfo
 * formats the same five keys by hand and writes them over the file. The overloads without a path
 * use common::LocalIspInfoPath(), so the reader and the writer meet at one file.
 */
#include "common/local_isp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "common/common.h"
#include "common/files.h"
#include "common/strict_json.h"
#include "logger/logger.h"

namespace corvane::exceptflow {

namespace {

Expected<local_isp_info> ParseLocalIspInfo(std::string_view text) {
  local_isp_info info;
  // Each entry ties a JSON key to the member of info it fills.
  const std::array<strictjson::Field, 5> fields{{
      {"country", &info.Country},
      {"prov", &info.Prov},
      {"city", &info.City},
      {"isp", &info.Isp},
      {"base_station", &info.BaseStation},
  }};
  if (auto ok = strictjson::DecodeObject(text, "local_isp_info", fields); !ok) {
    return Unexpected<Error>(ok.error());
  }
  return info;
}

}  // namespace

Expected<local_isp_info> GetLocalIspInfo() {
  return GetLocalIspInfo(common::LocalIspInfoPath());
}

Expected<local_isp_info> GetLocalIspInfo(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) {
    logger::Error(content.error());
    return Unexpected<Error>(std::move(content).error());
  }
  auto info = ParseLocalIspInfo(*content);
  if (!info) {
    logger::Error(info.error());
    return info;
  }
  // City and base station may stay 0; the writer below always leaves them 0.
  if (info->Country == 0 || info->Prov == 0 || info->Isp == 0) {
    logger::Errorf("invalid local isp info!");
    return MakeError("invalid local isp info");
  }
  return info;
}

Expected<void> InitLocalIspInfo(uint32_t country, uint32_t prov, uint32_t isp) {
  return InitLocalIspInfo(common::LocalIspInfoPath(), country, prov, isp);
}

Expected<void> InitLocalIspInfo(const std::string& path, uint32_t country, uint32_t prov,
                                uint32_t isp) {
  const local_isp_info info{.Country = country, .Prov = prov, .Isp = isp};
  // Doubled braces are literal braces in fmt. City and base_station print 0 because info leaves
  // them at their defaults.
  const std::string text = fmt::format(
      "{{\n  \"country\": {},\n  \"prov\": {},\n  \"city\": {},\n  \"isp\": {},\n"
      "  \"base_station\": {}\n}}",
      info.Country, info.Prov, info.City, info.Isp, info.BaseStation);
  // O_TRUNC drops the old content, so a shorter new text leaves no bytes of the previous one
  // behind.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) return MakeErrorf("open {}: {}", path, ErrnoText(errno));
  std::string_view rest = text;
  // write may take fewer bytes than asked, so rest is advanced by what was taken. An EINTR is
  // retried.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would repeat for ever.
    if (n <= 0) return MakeErrorf("write {}: {}", path, n < 0 ? ErrnoText(errno) : "no progress");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace corvane::exceptflow
