/*
 * Turns report JSON into Rows, finds a fixture row by location, and takes the collector's next
 * request, checking its method, path and content type before parsing it.
 */
#include "e2e/reports.h"

#include <gtest/gtest.h>

#include <iostream>

namespace corvane::e2e {

std::vector<Row> RowsOf(const nlohmann::json& report) {
  std::vector<Row> rows;
  // A null "data" means a report with no rows; a row missing any member makes at() throw.
  if (report.at("data").is_null()) return rows;
  for (const auto& r : report.at("data")) {
    const auto& l = r.at("isp_info");
    const auto& t = r.at("traffic");
    rows.push_back({l.at("country"), l.at("prov"), l.at("city"), l.at("isp"), l.at("proto"),
                    t.at("tcp_send"), t.at("tcp_recv"), t.at("udp_send"), t.at("udp_recv")});
  }
  return rows;
}

const Row* FindRow(const std::vector<Row>& rows, uint32_t prov, uint32_t isp, uint32_t proto) {
  for (const auto& r : rows) {
    // Country 47 is the one Prepare records, so rows of other locations never match.
    if (r.country == 47 && r.prov == prov && r.isp == isp && r.proto == proto) return &r;
  }
  return nullptr;
}

nlohmann::json NextReport(collector::Collector& collector, const InstallTree& tree,
                          std::chrono::milliseconds limit, std::vector<std::string>& bodies) {
  auto req = collector.Next(limit);
  // Both the output and the log are dumped, since a daemon that exited early leaves its reason in
  // either one.
  if (!req) {
    ADD_FAILURE() << "no report; daemon output:\n"
                  << ReadFile(tree.Output()) << "\nlog:\n"
                  << ReadFile(tree.Log());
    return nullptr;
  }
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/o_iaas_traffic_based_location_isp");
  EXPECT_EQ(req->Header("Content-Type"), std::vector<std::string>{"application/json"});
  bodies.push_back(req->body);
  std::cout << "report: " << req->body << "\n" << collector::RenderReport(req->body);
  return nlohmann::json::parse(req->body);
}

}  // namespace corvane::e2e
