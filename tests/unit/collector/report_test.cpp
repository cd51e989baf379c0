// The report reader on the daemon's own encoding and on what it must refuse.
// (Each refusal's HTTP answer is covered by the database layer's ingest test.)
#include "corvane-collector/report.h"

#include <gtest/gtest.h>

#include "corvane-collector/pg.h"
#include "corvane-collector/read_api.h"
#include "corvane-collector/store.h"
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

// The daemon's reports take the fast reader's path (or the collector loses its
// speed without a failing test), and it reads them as the exact reader does.
TEST(ReportReader, FastReaderTakesTheDaemonsReports) {
  AggregatedData table;
  for (uint32_t i = 0; i < 50; ++i) {
    table[locate::Location{i, i % 7, 0, i % 3, i % 2 ? 6u : 4u, 0}] =
        traffic_info{i, UINT64_MAX - i, 0, uint64_t{1} << 40};
  }
  table[locate::Location{0, 0, 0, 0, 0, 0}] = traffic_info{9, 0, 0, 0};
  for (const std::string& body :
       {EncodeReport("host-1", 1700000000, table), EncodeReport("host-2", 0, {})}) {
    SCOPED_TRACE(body.substr(0, 80));
    const auto fast = ReadWellFormedReport(body);
    ASSERT_TRUE(fast.has_value());
    const auto exact = ReadReportExactly(body);
    ASSERT_TRUE(exact) << exact.error().what();
    EXPECT_EQ(*fast, *exact);
  }
}

// Bodies that are reports, some in forms the fast reader leaves to the exact
// one: either way both read the same report.
TEST(ReportReader, FastAndExactReadersAgree) {
  const std::string row =
      R"({"isp_info":{"country":4294967295,"prov":0,"city":1,"isp":2,"proto":6},)"
      R"("traffic":{"tcp_send":18446744073709551615,"tcp_recv":9223372036854775808,)"
      R"("udp_send":0,"udp_recv":1}})";
  for (const std::string& body : std::vector<std::string>{
           R"({"sn":"a","timestamp":9223372036854775807,"data":[]})",
           R"({"sn":"a","timestamp":-0,"data":null})",
           R"({"data":[)" + row + "," + row + R"(],"timestamp":5,"sn":"b"})",
           // Members the daemon does not send, at every depth, with any value.
           R"({"sn":"a","timestamp":1,"data":null,"v":{"x":[{"a":1,"b":1.5e300}],"y":-1e-999}})",
           R"({"sn":"a","timestamp":1,"data":null,"big":123456789012345678901234567890})",
           R"({"sn":"a","timestamp":1,"data":[{"isp_info":{"country":1,"prov":1,"city":1,"isp":1,)"
           R"("proto":4,"asn":[1,{"k":-1}]},"traffic":{"tcp_send":1,"tcp_recv":1,"udp_send":1,)"
           R"("udp_recv":1,"x":null},"geo":"x"}]})",
           // Escapes: keys that differ only once unescaped, a surrogate pair.
           R"({"sn":"\ud83d\ude00","timestamp":1,"data":null,"\u0078":1,"x\u0000":1})",
           " \t\r\n{\"sn\":\"\xe4\xb8\xad\",\"timestamp\":1,\"data\":null} \n",
       }) {
    SCOPED_TRACE(body);
    const auto exact = ReadReportExactly(body);
    ASSERT_TRUE(exact) << exact.error().what();
    if (const auto fast = ReadWellFormedReport(body)) {
      EXPECT_EQ(*fast, *exact);
    }
    const auto parsed = ParseReport(body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, *exact);
  }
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
    EXPECT_FALSE(ReadWellFormedReport(c.body).has_value());
    auto r = ParseReport(c.body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find(c.error), std::string::npos) << r.error().what();
    EXPECT_EQ(r.error().what().find('\n'), std::string::npos);
  }
}

// What the writer copies for a report: equal locations added up wherever they
// stand in the report (beyond 64 bits), rows in location order, the serial
// number as COPY text; the rollups' locations without the city.
TEST(StorePrepare, RawRowsAndRollupLocations) {
  const ReportLocation a{1, 2, 3, 4, 4}, b{1, 2, 5, 4, 4};
  const Report r{
      "h\t1",
      100,
      {{b, {10, 0, 0, 0}}, {a, {1, 2, 3, 4}}, {b, {1, 1, 1, 1}}, {a, {UINT64_MAX, 0, 0, 1}}}};
  const Store::Prepared p = Store::Prepare(r);
  EXPECT_EQ(p.raw,
            "100\th\\t1\t1\t2\t3\t4\t4\t18446744073709551616\t2\t3\t5\n"
            "100\th\\t1\t1\t2\t5\t4\t4\t11\t1\t1\t1\n");
  EXPECT_EQ(p.rawRows, 2);
  EXPECT_EQ(p.snCopy, "h\\t1");
  const unsigned __int128 big = static_cast<unsigned __int128>(UINT64_MAX) + 12;
  ASSERT_EQ(p.locations.size(), 1u);
  EXPECT_EQ(p.locations[0].first, (ReportLocation{1, 2, 0, 4, 4}));
  EXPECT_TRUE((p.locations[0].second == Store::Sums{big, 3, 4, 6}));
  EXPECT_TRUE((p.total == Store::Sums{big, 3, 4, 6}));

  const Store::Prepared none = Store::Prepare(Report{"e", 5, {}});
  EXPECT_EQ(none.raw, "");
  EXPECT_EQ(none.rawRows, 0);
  EXPECT_TRUE(none.locations.empty());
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
