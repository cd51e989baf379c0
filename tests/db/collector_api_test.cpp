// The read API against stored reports: the source chosen by the step, the
// grouping, the per-host view, the folding of small series, sums past 2^64,
// the hosts' silence, and refused parameters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/locate/names.h"
#include "corvane-collector/migrate.h"
#include "corvane-collector/read_api.h"
#include "corvane-collector/store.h"
#include "pg/pg_cluster.h"

namespace corvane::fleet {
namespace {

using nlohmann::json;

// 2026-03-01 00:00:00 UTC.
constexpr int64_t kDay0 = 1772323200;
constexpr uint64_t kMax = UINT64_MAX;

// The fixture shares one cluster across the suite: SetUpTestSuite stores a fixed set of reports
// once, and every test only reads them, so expected sums can be written out by hand.
class ReadApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created here and deleted in TearDownTestSuite, so the cluster outlives every test of the
    // suite.
    pg_ = new testpg::PgCluster();
    auto c = pg::Connection::Open(pg_->Url());
    ASSERT_TRUE(c) << c.error().what();
    // Migrations must run before the Store submits, since the store writes into the tables they
    // create.
    ASSERT_TRUE(ApplyMigrations(*c));
    Metrics metrics;
    StoreOptions options;
    options.database = pg_->Url();
    Store store(options, metrics);
    std::vector<std::future<StoreOutcome>> done;
    // The second argument is each report's identity, sn plus timestamp, e.g. "a" at kDay0 + 300
    // gives "a1772323500", so no two reports here share one.
    const auto submit = [&](std::string sn, int64_t t, std::vector<ReportRow> rows) {
      done.push_back(store.Submit(Report{sn, t, std::move(rows)}, sn + std::to_string(t)));
    };
    // cn and cn6 differ only in the last field, 4 against 6, which the proto grouping separates;
    // none is the all-zero unresolved location.
    const ReportLocation cn{156, 12, 0, 3, 4}, cn6{156, 12, 0, 3, 6}, us{840, 0, 0, 7, 4},
        none{0, 0, 0, 0, 0};
    // Host a: two periods of one hour, a day later one more.
    submit("a", kDay0 + 300, {{cn, {kMax, 1, 2, 3}}, {us, {10, 0, 0, 0}}});
    // 300 s after a's first report, in the same hour: raw keeps two points for China while the
    // hourly and daily rollups merge them.
    submit("a", kDay0 + 600, {{cn, {kMax, 1, 2, 3}}, {cn6, {5, 5, 5, 5}}});
    // A day later and only for us, so the United States total is 10 + 20 = 30 over ranges that
    // reach into day 1.
    submit("a", kDay0 + 86400 + 300, {{us, {20, 0, 0, 0}}});
    // Host b: once, in the second hour; an unresolved location.
    submit("b", kDay0 + 3600 + 300, {{cn, {1, 1, 1, 1}}, {none, {7, 0, 0, 0}}});
    // Every future is awaited before the store goes out of scope; a report not Stored would leave
    // later tests reading partial data.
    for (auto& d : done) ASSERT_EQ(d.get(), StoreOutcome::Stored);
  }
  static void TearDownTestSuite() { delete pg_; }

  // A fresh ReadApi per call with a period of 300; the body is parsed whatever the status, so
  // refused queries must also answer in JSON.
  json Get(const QueryParams& p, int status = 200) {
    ReadApi api(pg_->Url(), 300);
    const ApiReply r = api.Traffic(p);
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body);
  }

  static testpg::PgCluster* pg_;
};
testpg::PgCluster* ReadApiTest::pg_ = nullptr;

QueryParams Range(int64_t from, int64_t to, int64_t step) {
  return {
      {"from", std::to_string(from)}, {"to", std::to_string(to)}, {"step", std::to_string(step)}};
}

TEST_F(ReadApiTest, ByCountryFromEachSource) {
  const std::string cnSend = "36893488147419103236";  // 2 * (2^64 - 1) + 5 + 1
  struct Case {
    int64_t step;
    std::string source;
    int64_t usedStep;
    std::size_t cnPoints;
  };
  // China's points per step: raw gives a at +300 and +600 and b at +3900, so 3; hourly gives hour
  // 0 and hour 1, so 2; 7300 is rounded down to 7200, putting both hours in one point; daily gives
  // 1, since China has traffic only on day 0.
  for (const Case& c : std::vector<Case>{{300, "raw", 300, 3},
                                         {3600, "hourly", 3600, 2},
                                         {7300, "hourly", 7200, 1},
                                         {86400, "daily", 86400, 1}}) {
    SCOPED_TRACE(c.source + std::to_string(c.step));
    // The range covers all four reports, and its odd ends check that rollup sources round them.
    QueryParams p = Range(kDay0 + 1, kDay0 + 2 * 86400 - 1, c.step);
    p.emplace("by", "country");
    const json r = Get(p);
    EXPECT_EQ(r["source"], c.source);
    EXPECT_EQ(r["step"], c.usedStep);
    EXPECT_EQ(r["by"], json::array({"country"}));
    ASSERT_EQ(r["series"].size(), 3u);
    // Largest first: China (2^65 and more), the United States, the unresolved.
    const json& china = r["series"][0];
    EXPECT_EQ(china["group"]["country"], 156);
    EXPECT_EQ(china["group"]["country_name"], locate::GetCountryName(156));
    EXPECT_EQ(china["total"]["tcp_send"], cnSend);
    // 3 + 3 from a's two China rows, 5 from its IPv6 row, 1 from b's row: 12.
    EXPECT_EQ(china["total"]["udp_recv"], "12");
    EXPECT_EQ(china["points"].size(), c.cnPoints);
    EXPECT_EQ(r["series"][1]["group"]["country"], 840);
    EXPECT_EQ(r["series"][1]["total"]["tcp_send"], "30");
    EXPECT_EQ(r["series"][2]["group"]["country"], 0);
    // Points ascend and start at multiples of the step used.
    int64_t last = -1;
    for (const json& pt : china["points"]) {
      const int64_t t = pt["t"];
      EXPECT_EQ(t % c.usedStep, 0);
      EXPECT_GT(t, last);
      last = t;
    }
  }
  // Rollup sources widen the range to whole hours or days and say so.
  const json hourly = Get(Range(kDay0 + 10, kDay0 + 3700, 3600));
  EXPECT_EQ(hourly["from"], kDay0);
  EXPECT_EQ(hourly["to"], kDay0 + 7200);
}

TEST_F(ReadApiTest, OneHostAndFoldedSeries) {
  QueryParams p = Range(kDay0, kDay0 + 86400, 86400);
  p.emplace("by", "country,proto");
  // Only b's two rows count: the unresolved one with 7 and China with 1 in each counter.
  p.emplace("sn", "b");
  const json r = Get(p);
  ASSERT_EQ(r["series"].size(), 2u);
  EXPECT_EQ(r["series"][0]["group"]["country"], 0);  // 7 bytes before 4
  EXPECT_EQ(r["series"][0]["group"]["proto"], 0);
  EXPECT_EQ(r["series"][1]["total"]["tcp_send"], "1");

  QueryParams top = Range(kDay0, kDay0 + 2 * 86400, 3600);
  top.emplace("by", "proto");
  // With limit 1, only the largest proto, 4, keeps its own series; protos 6 and 0 are summed into
  // a single series whose group is {"other": true}.
  top.emplace("limit", "1");
  const json folded = Get(top);
  ASSERT_EQ(folded["series"].size(), 2u);
  EXPECT_EQ(folded["series"][0]["group"]["proto"], 4);
  EXPECT_EQ(folded["series"][1]["group"], json({{"other", true}}));
  // IPv6 (5) and the unresolved (7): 12 bytes sent.
  EXPECT_EQ(folded["series"][1]["total"]["tcp_send"], "12");

  // One host's totals come from its own rollups.
  QueryParams host = Range(kDay0, kDay0 + 2 * 86400, 86400);
  // No "by" here, so a's traffic forms one series with one point per day.
  host.emplace("sn", "a");
  const json a = Get(host);
  EXPECT_EQ(a["source"], "daily");
  ASSERT_EQ(a["series"].size(), 1u);
  EXPECT_EQ(a["series"][0]["points"].size(), 2u);
  // kMax + kMax + 10 + 5 + 20 = 36893488147419103230 + 35 = 36893488147419103265.
  EXPECT_EQ(a["series"][0]["total"]["tcp_send"], "36893488147419103265");

  // The whole fleet ungrouped: a's 36893488147419103265 plus b's 1 and 7 gives
  // 36893488147419103273, under an empty group.
  const json total = Get(Range(kDay0, kDay0 + 2 * 86400, 86400));
  ASSERT_EQ(total["series"].size(), 1u);
  EXPECT_EQ(total["series"][0]["group"], json::object());
  EXPECT_EQ(total["series"][0]["total"]["tcp_send"], "36893488147419103273");
}

TEST_F(ReadApiTest, RefusedParameters) {
  struct Case {
    QueryParams p;
    std::string error;
  };
  // Each case must be refused with 400 and an error containing the fragment, so the wording around
  // it may change.
  for (const Case& c : std::vector<Case>{
           {{}, "required"},
           {Range(10, 5, 300), "from < to"},
           {Range(0, 600, 60), "step must be at least 300"},
           {{{"from", "x"}, {"to", "1"}, {"step", "300"}}, "integers"},
           {[] {
              auto p = Range(0, 600, 300);
              p.emplace("by", "city");
              return p;
            }(),
            "unknown group"},
           {[] {
              auto p = Range(0, 600, 300);
              p.emplace("by", "isp,isp");
              return p;
            }(),
            "twice"},
           {[] {
              auto p = Range(0, 600, 300);
              p.emplace("limit", "0");
              return p;
            }(),
            "limit"},
           {Range(0, 4000000000, 300), "more than"},
       }) {
    const json r = Get(c.p, 400);
    EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << r.dump();
  }
}

TEST_F(ReadApiTest, HostsWithSilentOnesFirst) {
  ReadApi api(pg_->Url(), 300);
  // At day 1 + 700 s: a last reported 400 s before (not silent), b a day before.
  const ApiReply r = api.Hosts({}, kDay0 + 86400 + 700);
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["period"], 300);
  EXPECT_EQ(j["now"], kDay0 + 86400 + 700);
  ASSERT_EQ(j["hosts"].size(), 2u);
  EXPECT_EQ(j["hosts"][0], json({{"sn", "b"}, {"last_report", kDay0 + 3900}, {"silent", true}}));
  EXPECT_EQ(j["hosts"][1], json({{"sn", "a"}, {"last_report", kDay0 + 86700}, {"silent", false}}));
  // Exactly two periods is not yet silent.
  const json edge = json::parse(api.Hosts({{"now", std::to_string(kDay0 + 86700 + 600)}}, 0).body);
  EXPECT_EQ(edge["hosts"][1]["silent"], false);
  // A "now" that is not an integer is refused with 400.
  EXPECT_EQ(api.Hosts({{"now", "soon"}}, 0).status, 400);
}

}  // namespace
}  // namespace corvane::fleet
