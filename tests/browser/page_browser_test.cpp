// The collector's page in Debian's chromium: a private PostgreSQL cluster, the real collector on
// it, real reports posted over HTTP (several hosts, one of them silent, several periods), then the
// page loaded headless through the DevTools protocol (tests/browser/page.mjs). What the page draws
// is checked against what was posted: the bars of the chart per series and time bucket, the
// legend, the locations table and the hosts table with the silent host marked. No console error,
// page error or failed request is allowed. Every screenshot is kept under the test's build
// directory (the log names each file).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser_support.h"
#include "common/locate/names.h"
#include "pg/collector_process.h"
#include "pg/pg_cluster.h"
#include "testkit/temp_dir.h"

namespace corvane::browser {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page's chart over its default range (24 hours) draws one bar per 30 minutes.
constexpr int64_t kStep = 1800;
constexpr int64_t kRange = 86400;

struct Location {
  uint32_t country, prov, city, isp, proto;
};

struct PostedRow {
  Location where;
  uint64_t tcpSend, tcpRecv, udpSend, udpRecv;
};

struct Report {
  std::string sn;
  int64_t timestamp;
  std::vector<PostedRow> rows;
};

json ToJson(const Report& r) {
  json data = json::array();
  for (const auto& row : r.rows) {
    data.push_back({{"isp_info",
                     {{"country", row.where.country},
                      {"prov", row.where.prov},
                      {"city", row.where.city},
                      {"isp", row.where.isp},
                      {"proto", row.where.proto}}},
                    {"traffic",
                     {{"tcp_send", row.tcpSend},
                      {"tcp_recv", row.tcpRecv},
                      {"udp_send", row.udpSend},
                      {"udp_recv", row.udpRecv}}}});
  }
  return {{"sn", r.sn}, {"timestamp", r.timestamp}, {"data", data}};
}

// Which of a row's four counters a view of the page adds up.
struct Selection {
  bool tcp, udp, send, recv;
  Sum Of(const PostedRow& row) const {
    Sum s = 0;
    if (tcp && send) s += row.tcpSend;
    if (tcp && recv) s += row.tcpRecv;
    if (udp && send) s += row.udpSend;
    if (udp && recv) s += row.udpRecv;
    return s;
  }
};

// The fleet the tests post: two hosts reporting every half hour of the last two hours, one host
// silent for hours, one report older than the page's range, and counters whose sums pass 2^64.
class Fleet {
 public:
  explicit Fleet(int64_t now) {
    const Location guangdongTelecom{47, 12, 0, 1, 4};
    const Location beijingEducation{47, 1, 0, 3, 4};
    const Location guangdongTelecom6{47, 12, 0, 1, 6};
    const Location otherCountry{3, 0, 0, 7, 4};
    const Location unresolved{0, 0, 0, 0, 0};
    // One report of each host per bucket: a half hour apart.
    const int64_t base = now - 60;
    for (int k = 0; k < 4; ++k) {
      const int64_t t = base - k * kStep;
      const uint64_t n = static_cast<uint64_t>(k) + 1;
      reports_.push_back({"HOST-A",
                          t,
                          {{guangdongTelecom, 1000000 * n, 2000000, 30000 * n, 4000},
                           {beijingEducation, 500000, 700000 * n, 0, 6000},
                           {unresolved, 11, 22, 33, 44}}});
      reports_.push_back({"HOST-B",
                          t - 5,
                          {{guangdongTelecom, 250000, 250000, 250000, 250000},
                           {guangdongTelecom6, 90000 * n, 80000, 0, 0},
                           {otherCountry, 4000000 * n, 0, 120000, 0}}});
    }
    // Two counters near 2^64: their sum passes 2^64, far beyond what a double holds exactly.
    const uint64_t huge = UINT64_MAX - 1000;
    reports_.push_back({"HOST-A", base - 2 * kStep + 60, {{beijingEducation, huge, 0, 0, 1}}});
    reports_.push_back({"HOST-B", base - 2 * kStep + 70, {{beijingEducation, huge, 0, 0, 2}}});
    // Silent: its last report is five hours old.
    reports_.push_back({"HOST-SILENT", base - 10 * kStep, {{otherCountry, 777, 888, 999, 1111}}});
    // Older than the range: stored, but outside what the page shows.
    reports_.push_back({"HOST-A", now - kRange - 4 * kStep, {{otherCountry, 5, 5, 5, 5}}});
    // The page's range, held at the end of the bucket that holds now.
    to_ = (now / kStep + 1) * kStep;
  }

  // The page's view of this fleet: its range held at the end of the current bucket.
  std::string Hash(const std::string& more = "range=86400") const {
    return fmt::format("#{}&until={}", more, to_);
  }
  int64_t From() const { return to_ - kRange; }
  int64_t To() const { return to_; }

  const std::vector<Report>& Reports() const { return reports_; }

  // The stacked bars the page should draw over [from, to), stacked by country or ISP: series
  // label -> bucket start -> bytes.
  std::map<std::string, std::map<int64_t, Sum>> Bars(const std::string& by, Selection sel,
                                                     int64_t from, int64_t to) const {
    std::map<std::string, std::map<int64_t, Sum>> out;
    for (const auto& r : reports_) {
      if (r.timestamp < from || r.timestamp >= to) continue;
      for (const auto& row : r.rows) {
        const std::string& label = by == "isp" ? locate::GetIspName(row.where.isp)
                                               : locate::GetCountryName(row.where.country);
        const Sum v = sel.Of(row);
        if (v != 0) out[label][r.timestamp / kStep * kStep] += v;
      }
    }
    return out;
  }

  // Per location over [from, to): the four sums.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, std::array<Sum, 4>> Locations(
      int64_t from, int64_t to) const {
    std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, std::array<Sum, 4>> out;
    for (const auto& r : reports_) {
      if (r.timestamp < from || r.timestamp >= to) continue;
      for (const auto& row : r.rows) {
        auto& sums = out[{row.where.country, row.where.prov, row.where.isp, row.where.proto}];
        sums[0] += row.tcpSend;
        sums[1] += row.tcpRecv;
        sums[2] += row.udpSend;
        sums[3] += row.udpRecv;
      }
    }
    return out;
  }

 private:
  std::vector<Report> reports_;
  int64_t to_ = 0;
};

// Sums as decimal texts, which a failure prints readably.
std::map<std::string, std::string> Text(const std::map<std::string, Sum>& sums) {
  std::map<std::string, std::string> out;
  for (const auto& [label, v] : sums) out[label] = ToString(v);
  return out;
}
std::map<std::string, std::map<int64_t, std::string>> Text(
    const std::map<std::string, std::map<int64_t, Sum>>& bars) {
  std::map<std::string, std::map<int64_t, std::string>> out;
  for (const auto& [label, buckets] : bars) {
    for (const auto& [t, v] : buckets) out[label][t] = ToString(v);
  }
  return out;
}

std::string ProtoName(uint32_t proto) {
  return proto == 4 ? "IPv4" : proto == 6 ? "IPv6" : "unresolved";
}

// A private cluster and the real collector on it, for one suite.
struct World {
  testkit::TempDir dir{"corvane-browser"};
  testpg::PgCluster cluster;
  testpg::CollectorProcess collector{testpg::CollectorProgram(), cluster.Url(),
                                     dir / "collector.log"};
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", collector.Port()); }
};

class PageInChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  // Loads the page with `hash` and returns what it showed; fails the test on any console
  // error, page error or failed request.
  json load(const std::string& name, const std::string& hash = "") {
    json shown = LoadPage(world_->Url() + "/" + hash, name);
    EXPECT_EQ(shown.at("state"), "ready") << shown.dump(1);
    for (const auto& m : shown.at("console")) {
      EXPECT_NE(m.at("type"), "error") << m.dump();
      EXPECT_NE(m.at("type"), "warn") << m.dump();
    }
    EXPECT_THAT(shown.at("pageErrors"), ::testing::IsEmpty());
    EXPECT_THAT(shown.at("failedRequests"), ::testing::IsEmpty());
    EXPECT_THAT(shown.at("badResponses"), ::testing::IsEmpty());
    return shown;
  }

  static World* world_;
};

World* PageInChromium::world_ = nullptr;

using EmptyFleet = PageInChromium;

TEST_F(EmptyFleet, ShowsAnEmptyChartAndEmptyTables) {
  const json shown = load("empty");
  EXPECT_THAT(shown.at("bars"), ::testing::IsEmpty());
  EXPECT_THAT(shown.at("legend"), ::testing::IsEmpty());
  ASSERT_EQ(shown.at("locations").size(), 1u);
  EXPECT_EQ(shown.at("locations")[0].at("cells")[0].at("text"), "no traffic stored in this range");
  EXPECT_THAT(shown.at("hosts"), ::testing::IsEmpty());
  EXPECT_EQ(shown.at("hostsSummary"), "0 hosts, 0 silent (no report for more than 10 min)");
}

struct View {
  const char* name;
  const char* hash;
  const char* by;
  Selection sel;
};

// The fleet's reports posted once for the suite; each test reads them through the page.
class PostedFleet : public PageInChromium {
 protected:
  static void SetUpTestSuite() {
    PageInChromium::SetUpTestSuite();
    fleet_ = new Fleet(UnixNow());
    for (const auto& r : fleet_->Reports()) {
      const auto [status, body] = HttpPostJson(
          world_->collector.Port(), "/o_iaas_traffic_based_location_isp", ToJson(r).dump());
      ASSERT_EQ(status, 200) << body;
    }
  }
  static void TearDownTestSuite() {
    delete fleet_;
    fleet_ = nullptr;
    PageInChromium::TearDownTestSuite();
  }
  static Fleet* fleet_;
};

Fleet* PostedFleet::fleet_ = nullptr;

TEST_F(PostedFleet, ChartStacksThePostedBytesOfEachBucket) {
  const Fleet& fleet = *fleet_;
  const View views[] = {
      {"by-country", "range=86400", "country", {true, true, true, true}},
      {"by-isp-udp-send",
       "range=86400&by=isp&dir=send&proto=udp",
       "isp",
       {false, true, true, false}},
      {"by-country-tcp-recv",
       "range=86400&by=country&dir=recv&proto=tcp",
       "country",
       {true, false, false, true}},
  };
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    const json shown = load(view.name, fleet.Hash(view.hash));

    // Each bar: its series, its bucket and its exact bytes.
    std::map<std::string, std::map<int64_t, Sum>> drawn;
    for (const auto& bar : shown.at("bars")) {
      const Sum bytes = ParseSum(bar.at("bytes").get<std::string>());
      EXPECT_FALSE(drawn[bar.at("series")][bar.at("t").get<int64_t>()] != 0)
          << "two bars for one series and bucket: " << bar.dump();
      drawn[bar.at("series")][bar.at("t").get<int64_t>()] = bytes;
      EXPECT_GT(bar.at("height").get<double>(), 0.0) << bar.dump();
      // The tooltip carries the same bytes with their digits grouped.
      EXPECT_THAT(bar.at("tooltip").get<std::string>(),
                  ::testing::HasSubstr("(" + GroupDigits(bytes) + " bytes)"));
    }
    const auto expected = fleet.Bars(view.by, view.sel, fleet.From(), fleet.To());
    EXPECT_EQ(Text(drawn), Text(expected));

    // The legend: each series once, with its total over the range.
    std::map<std::string, Sum> legend;
    for (const auto& item : shown.at("legend")) {
      legend[item.at("series")] = ParseSum(item.at("bytes").get<std::string>());
      EXPECT_THAT(item.at("text").get<std::string>(),
                  ::testing::EndsWith(FormatBytes(legend[item.at("series")])));
    }
    std::map<std::string, Sum> totals;
    for (const auto& [label, buckets] : expected) {
      for (const auto& [t, v] : buckets) totals[label] += v;
    }
    EXPECT_EQ(Text(legend), Text(totals));
  }
}

TEST_F(PostedFleet, LocationsTableHoldsEachLocationsSumsAndHostsTableMarksTheSilentHost) {
  const Fleet& fleet = *fleet_;
  const json shown = load("tables", fleet.Hash());

  const auto expected = fleet.Locations(fleet.From(), fleet.To());
  const auto& rows = shown.at("locations");
  ASSERT_EQ(rows.size(), expected.size()) << rows.dump(1);
  Sum previous = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& cells = rows[i].at("cells");
    ASSERT_EQ(cells.size(), 10u);
    EXPECT_EQ(cells[0].at("text"), std::to_string(i + 1));
    // Find the posted location by its names.
    bool found = false;
    for (const auto& [where, sums] : expected) {
      const auto [country, prov, isp, proto] = where;
      if (cells[1].at("text") != locate::GetCountryName(country) ||
          cells[2].at("text") != locate::GetProvinceName(prov) ||
          cells[3].at("text") != locate::GetIspName(isp) || cells[4].at("text") != ProtoName(proto))
        continue;
      found = true;
      Sum total = 0;
      for (size_t c = 0; c < 4; ++c) {
        EXPECT_EQ(cells[5 + c].at("bytes"), ToString(sums[c])) << rows[i].dump();
        EXPECT_EQ(cells[5 + c].at("text"), FormatBytes(sums[c])) << rows[i].dump();
        total += sums[c];
      }
      EXPECT_EQ(cells[9].at("bytes"), ToString(total)) << rows[i].dump();
      EXPECT_EQ(cells[9].at("text"), FormatBytes(total));
      // Heaviest first.
      if (i > 0) {
        EXPECT_LE(total, previous) << rows.dump(1);
      }
      previous = total;
    }
    EXPECT_TRUE(found) << rows[i].dump();
  }

  // The sum past 2^64 shows exactly: Beijing's education network's TCP sends.
  const Sum huge = Sum(UINT64_MAX - 1000) * 2 + 500000 * 4;
  EXPECT_EQ(ToString(huge), "36893488147421101230");
  EXPECT_EQ(FormatBytes(huge), "32.00 EiB");
  bool hugeShown = false;
  for (const auto& row : rows) {
    if (row.at("cells")[5].at("bytes") == ToString(huge)) {
      hugeShown = true;
      EXPECT_EQ(row.at("cells")[5].at("text"), "32.00 EiB");
      EXPECT_EQ(row.at("cells")[5].at("title"), "36,893,488,147,421,101,230 bytes");
    }
  }
  EXPECT_TRUE(hugeShown) << rows.dump(1);

  // Hosts: the silent one first and marked, the others reporting.
  const auto& hosts = shown.at("hosts");
  ASSERT_EQ(hosts.size(), 3u) << hosts.dump(1);
  EXPECT_EQ(hosts[0].at("sn"), "HOST-SILENT");
  EXPECT_EQ(hosts[0].at("className"), "silent");
  EXPECT_EQ(hosts[0].at("cells")[2].at("text"), "silent");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(hosts[i].at("className"), "") << hosts[i].dump();
    EXPECT_EQ(hosts[i].at("cells")[2].at("text"), "reporting");
  }
  EXPECT_EQ(hosts[1].at("sn"), "HOST-A");
  EXPECT_EQ(hosts[2].at("sn"), "HOST-B");
  EXPECT_EQ(shown.at("hostsSummary"), "3 hosts, 1 silent (no report for more than 10 min)");
}

}  // namespace
}  // namespace corvane::browser
