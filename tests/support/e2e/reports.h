// The daemon's reports as the end-to-end tests see them: rows by location,
// and the next report from the collector with the checks every report passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collector.h"
#include "e2e/install_tree.h"

namespace corvane::e2e {

struct Row {
  uint32_t country, prov, city, isp, proto;
  uint64_t tcpSend, tcpRecv, udpSend, udpRecv;
};

std::vector<Row> RowsOf(const nlohmann::json& report);

// The row of country 47 (every fixture location is there; other traffic of a
// host has other locations) with this province, ISP and IP version.
const Row* FindRow(const std::vector<Row>& rows, uint32_t prov, uint32_t isp, uint32_t proto);
// The row found points into the vector: a temporary would leave it dangling.
const Row* FindRow(std::vector<Row>&&, uint32_t, uint32_t, uint32_t) = delete;

// Waits up to `limit` for the daemon's next report. A report is a POST of
// JSON to the report path; it is printed as a table and its body appended to
// `bodies`. No report fails the test (with the daemon's output and log) and
// returns null.
nlohmann::json NextReport(collector::Collector& collector, const InstallTree& tree,
                          std::chrono::milliseconds limit, std::vector<std::string>& bodies);

}  // namespace corvane::e2e
