// The report reader on the daemon's own encoding and on what it must refuse.
// (Each refusal's HTTP answer is covered by the database layer's ingest test.)
#include "corvane-collector/report.h"

#include <gtest/gtest.h>

#include "corvane-collector/pg.h"
#include "corvane-collector/read_api.h"
#include "corvane/report/aggregate_report.h"

namespace corvane::fleet {
namespace {

TEST(ReportReader, ReadsTheDaemonsEncoding) {
  AggregatedData table;
  table[locate::Location{156, 12, 0, 3, 4, 0}] = traffic_info{1, 2, 3, UINT64_MAX};
  table[locate::Location{156, 12, 0, 3, 4, 7}] =
      traffic_info{5, 6, 7, 8};  // differs only in BaseStation
  table[locate::Location{0, 0, 0, 0, 0, 0}] = traffic_info{9, 0, 0, 0};
  const std::string body = EncodeReport("sn-<&>\xff", 1700000000, table);
  auto r = ParseReport(body);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->sn, "sn-<&>\xef\xbf\xbd");
  EXPECT_EQ(r->timestamp, 1700000000);
  ASSERT_EQ(r->rows.size(), 3u);
  uint64_t maxSeen = 0;
  int equal = 0;
  for (const ReportRow& row : r->rows) {
    maxSeen = std::max(maxSeen, row.traffic[kUdpRecv]);
    if (row.location == ReportLocation{156, 12, 0, 3, 4}) ++equal;
  }
  EXPECT_EQ(maxSeen, UINT64_MAX);
  EXPECT_EQ(equal, 2);

  auto empty = ParseReport(EncodeReport("a", 1, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
}

TEST(ReportReader, Refusals) {
  struct Case {
    std::string body, error;
  };
  for (
      const Case& c : std::vector<Case>{
          {"", "invalid JSON"},
          {"null", "not a JSON object"},
          {R"({"sn":"a","timestamp":1,"data":null} {})", "invalid JSON"},
          {R"({"sn":"a","timestamp":9223372036854775808,"data":null})", "timestamp: expected"},
          {R"({"sn":"a","timestamp":1e3,"data":null})", "timestamp: expected"},
          {R"({"sn":"a","timestamp":1,"data":[[]]})", "data[0]: expected an object"},
          {R"({"sn":"a","timestamp":1,"data":[{"isp_info":[],"traffic":{}}]})",
           "data[0].isp_info: expected an object"},
          {R"({"sn":"a","timestamp":1,"data":[{"isp_info":{"country":1,"prov":1,"city":1,"isp":1,"proto":4},"traffic":{"tcp_send":1,"tcp_recv":1,"udp_send":1,"udp_recv":1,"udp_recv":2}}]})",
           "data[0].traffic: duplicate key \"udp_recv\""},
          {R"({"sn":"a","timestamp":1,"data":null,"x":{"y":1,"y":2}})", "duplicate key \"y\""},
          {R"({"sn":"a","timestamp":1,"data":[{"isp_info":{"country":1,"prov":1,"city":1,"isp":1},"traffic":{"tcp_send":1,"tcp_recv":1,"udp_send":1,"udp_recv":1}}]})",
           "data[0].isp_info: missing member \"proto\""},
          {"{\"sn\":\"a\xff\",\"timestamp\":1,\"data\":null}", "invalid JSON"},
          // Keys named in a reason keep it one line: control characters are escaped.
          {R"({"a\n":1,"a\n":2})", R"(duplicate key "a\u000a")"},
          {R"({"sn":"a","timestamp":1,"data":null,"x\u0007":{"y":1,"y":2}})",
           "x\\u0007: duplicate key \"y\""},
      }) {
    SCOPED_TRACE(c.body);
    auto r = ParseReport(c.body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find(c.error), std::string::npos) << r.error().what();
    EXPECT_EQ(r.error().what().find('\n'), std::string::npos);
  }
}

TEST(Decimal, SumsBeyondSixtyFourBits) {
  EXPECT_EQ(AddDecimal("18446744073709551615", "18446744073709551615"), "36893488147419103230");
  EXPECT_EQ(AddDecimal("0", "0"), "0");
  EXPECT_EQ(AddDecimal("999", "1"), "1000");
  EXPECT_TRUE(LessDecimal("99", "100"));
  EXPECT_FALSE(LessDecimal("100", "100"));
}

TEST(DatabaseUrl, PasswordMasked) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"postgresql://corvane:s3cr%40t@db.example:5432/corvane",
            "postgresql://corvane:***@db.example:5432/corvane"},
           {"postgresql://db.example/corvane?user=c&password=s3cret&sslmode=require",
            "postgresql://db.example/corvane?user=c&password=***&sslmode=require"},
           {"host=db user=c password='a b' dbname=x", "host=db user=c password=*** dbname=x"},
           {"postgresql:///corvane?host=/tmp/x", "postgresql:///corvane?host=/tmp/x"},
       }) {
    EXPECT_EQ(pg::MaskPassword(c.in), c.out);
  }
}

}  // namespace
}  // namespace corvane::fleet
