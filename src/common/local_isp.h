// The host's own country, province and ISP: conf/local_isp.json, written by
// the tool and read afresh by both programs on every call.
#pragma once

#include <cstdint>
#include <string>

#include "base/expected.h"

namespace corvane::exceptflow {

struct local_isp_info {
  uint32_t Country{};
  uint32_t Prov{};
  uint32_t City{};
  uint32_t Isp{};
  uint32_t BaseStation{};
  bool operator==(const local_isp_info&) const = default;
};

// Reads the identity at common::LocalIspInfoPath() (or at path). A read or
// parse failure is logged at error level and returned; an identity whose
// country, province or ISP is 0 logs "invalid local isp info!" and returns
// the error "invalid local isp info". No error means the identity is valid.
Expected<local_isp_info> GetLocalIspInfo();
Expected<local_isp_info> GetLocalIspInfo(const std::string& path);

// Writes the identity (country, prov, isp; city and base station 0) in its
// seven-line form, replacing the file's content. A new file gets mode 0644
// minus the umask. The error names the step and the path ("open <path>:
// <why>", "write <path>: <why>"); nothing is logged.
Expected<void> InitLocalIspInfo(uint32_t country, uint32_t prov, uint32_t isp);
Expected<void> InitLocalIspInfo(const std::string& path, uint32_t country, uint32_t prov,
                                uint32_t isp);

}  // namespace corvane::exceptflow
