// The report body and its upload, against a real HTTP/1.1 server that the test
// runs on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "corvane/report/aggregate_report.h"
#include "http_server.h"
#include "json/json_writer.h"
#include "logger/logger.h"
#include "testkit/log_capture.h"
#include "testkit/tinyproxy.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using HttpRequest = collector::Request;
using collector::ClosedPort;
using collector::HttpResponse;
using collector::HttpServer;
using testkit::LogFile;
using testkit::Messages;

std::string Gzip(std::string_view text) {
  z_stream zs{};
  // Window bits of 15 + 16 make zlib write a gzip wrapper rather than a zlib one, which a
  // Content-Encoding of gzip requires.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack makes the buffer big enough for one Z_FINISH call to finish the
  // stream; the string is then cut to the bytes actually written.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class ReportTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared so every request goes straight to the local server.
  void SetUp() override {
    // The test talks to 127.0.0.1 directly, whatever proxy the machine has.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    // Draining the captured log leaves only this test's lines for the Messages checks.
    LogFile::Get().Take();
  }
};

// The collector path that every report is posted to.
const std::string kPath = "/o_iaas_traffic_based_location_isp";

// ---------------------------------------------------------------------------
// Encoding

TEST(EncodeReport, BodyByteForByte) {
  struct Case {
    const char* name;
    std::string sn;
    AggregatedData table;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty table gives null data",
       "SN0001",
       {},
       R"({"sn":"SN0001","timestamp":1700000000,"data":null})"},
      {"counters above 2^53 written in full",
       "SN0001",
       {{locate::Location{47, 12, 3, 1, 4, 9},
         traffic_info{18446744073709551615ull, 9007199254740993ull, 0, 1}}},
       R"({"sn":"SN0001","timestamp":1700000000,"data":[{"isp_info":{"country":47,"prov":12,)"
       R"("city":3,"isp":1,"proto":4},"traffic":{"tcp_send":18446744073709551615,)"
       R"("tcp_recv":9007199254740993,"udp_send":0,"udp_recv":1}}]})"},
      {"serial number escaped",
       "A&B<c>\"d\\",
       {},
       R"({"sn":"A\u0026B\u003cc\u003e\"d\\","timestamp":1700000000,"data":null})"},
      {"line separators escaped, invalid UTF-8 replaced",
       "\xe2\x80\xa8x\xe2\x80\xa9\xff",
       {},
       R"({"sn":"\u2028x\u2029\ufffd","timestamp":1700000000,"data":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeReport(c.sn, 1700000000, c.table), c.want) << c.name;
  }
}

TEST(EncodeReport, RowsDifferingOnlyInBaseStationStayApart) {
  // Both locations differ only in their sixth field, which the body never writes, yet they stay
  // two rows instead of being merged into one.
  const AggregatedData table = {
      {locate::Location{230, 0, 0, 8, 6, 1}, traffic_info{1, 2, 3, 4}},
      {locate::Location{230, 0, 0, 8, 6, 2}, traffic_info{5, 6, 7, 8}},
  };
  const std::string isp = R"({"country":230,"prov":0,"city":0,"isp":8,"proto":6})";
  const std::string a = R"({"isp_info":)" + isp +
                        R"(,"traffic":{"tcp_send":1,"tcp_recv":2,"udp_send":3,"udp_recv":4}})";
  const std::string b = R"({"isp_info":)" + isp +
                        R"(,"traffic":{"tcp_send":5,"tcp_recv":6,"udp_send":7,"udp_recv":8}})";
  // A negative timestamp is written as is.
  const std::string head = R"({"sn":"X","timestamp":-1,"data":[)";
  // The rows follow the table's own order, which is not defined.
  const std::string body = EncodeReport("X", -1, table);
  EXPECT_TRUE(body == head + a + "," + b + "]}" || body == head + b + "," + a + "]}") << body;
}

TEST(EncodeReport, ParsesBackToItsTableAndIsTheGenericJsonText) {
  // Many rows with extreme counters, in both the compact and the indented form.
  AggregatedData table;
  for (uint32_t i = 0; i < 64; ++i) {
    // Counters count down from 2^64-1, the second location field from 2^32-1, and one counter is a
    // single bit shifted by i % 64, so every row has values at the type limits.
    const uint64_t big = ~uint64_t{0} - i;
    table[locate::Location{i, 0xFFFFFFFFu - i, i * 7, i % 3, i % 5, 0}] =
        traffic_info{big, i, uint64_t{1} << (i % 64), 0};
  }
  // INT64_MIN, the most negative timestamp.
  constexpr int64_t kTime = -9223372036854775807LL - 1;
  const std::vector<std::pair<std::string, AggregatedData>> cases = {
      {"SN<&>\xe2\x80\xa8", table}, {"", {}}, {"one", {{locate::Location{}, traffic_info{}}}}};
  for (const auto& [sn, rows] : cases) {
    // The empty indent gives compact output; two blanks and a tab give indented forms.
    for (std::string_view indent : {"", "  ", "\t"}) {
      SCOPED_TRACE(sn + " indent '" + std::string(indent) + "'");
      const std::string body = EncodeReport(sn, kTime, rows, indent);
      // ordered_json keeps members in the body's order, which the comparison with MarshalJson
      // below relies on.
      const auto value = nlohmann::ordered_json::parse(body);
      // What the JSON library reads is the table, member for member.
      EXPECT_EQ(value.at("sn"), sn);
      EXPECT_EQ(value.at("timestamp").get<int64_t>(), kTime);
      if (rows.empty()) {
        EXPECT_TRUE(value.at("data").is_null());
      }
      AggregatedData back;
      for (const auto& row : value.at("data")) {
        const auto& at = row.at("isp_info");
        const auto& t = row.at("traffic");
        // The sixth field is rebuilt as 0 because the body omits it; every source row also uses 0,
        // so the tables can match.
        back[locate::Location{at.at("country"), at.at("prov"), at.at("city"), at.at("isp"),
                              at.at("proto"), 0}] =
            traffic_info{t.at("tcp_send"), t.at("tcp_recv"), t.at("udp_send"), t.at("udp_recv")};
        // Exact member counts rule out extra fields that the lookups above would pass over.
        EXPECT_EQ(row.size(), 2u);
        EXPECT_EQ(at.size(), 5u);
        EXPECT_EQ(t.size(), 4u);
      }
      EXPECT_EQ(back, rows);
      // Escaping, member order and layout are those of the generic writer.
      EXPECT_EQ(body, testkit::MarshalJson(value, indent).value());
    }
  }
}

// ---------------------------------------------------------------------------
// ReportAggregatedData against the server

TEST_F(ReportTest, PostsTheReportAndLogsTotals) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "accepted"}; });
  const AggregatedData table = {
      {locate::Location{47, 12, 0, 1, 4, 0}, traffic_info{1536, 10, 0, 1}},
      {locate::Location{47, 12, 0, 1, 4, 7}, traffic_info{1048576, 0, 2, 0}},
  };
  // Taken before the call so that the report's timestamp can be bounded from below.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto result =
      ReportAggregatedData(table, "SN&1", DeliveryOptions{server.Url(kPath), HttpTimeouts{}});
  ASSERT_TRUE(result) << result.error().message;

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kPath);
  EXPECT_EQ(req.Header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.Header("Content-Length"),
            std::vector<std::string>{std::to_string(req.body.size())});
  // The body is the encoding of the table at the moment of the report.
  const auto tsAt = req.body.find(R"("timestamp":)");
  ASSERT_NE(tsAt, std::string::npos);
  // The offset 12 is the length of "timestamp": with its quotes and colon; stoll stops at the
  // comma after the number.
  const int64_t ts = std::stoll(req.body.substr(tsAt + 12));
  EXPECT_GE(ts, before);
  // Allows up to five seconds between the bound and the report for slow machines.
  EXPECT_LE(ts, before + 5);
  // Re-encoding with the timestamp read back shows the body is exactly EncodeReport's output.
  EXPECT_EQ(req.body, EncodeReport("SN&1", ts, table));
  EXPECT_NE(req.body.find(R"("sn":"SN\u00261")"), std::string::npos);

  const std::string log = LogFile::Get().Take();
  const auto info = Messages(log, "info");
  // Totals sum all rows: tcp_send is 1536 + 1048576 = 1050112, shown as 1.00 MB, and 10 bytes show
  // as 10.00 Bytes.
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "total traffic increment tcpsent:1.00 MB tcprecv:10.00 Bytes "
                      "udpsent:2.00 Bytes udprecv:1.00 Bytes"),
            info.end())
      << log;
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "total traffic increment tcpsent:1050112 tcprecv:10 udpsent:2 udprecv:1"),
            info.end())
      << log;
  // The result line carries the reply body followed by the error, <nil> when there is none.
  EXPECT_NE(std::find(info.begin(), info.end(), "http post result accepted <nil>"), info.end())
      << log;
  // The debug line carries the report indented by two blanks.
  const auto debug = Messages(log, "debug");
  ASSERT_FALSE(debug.empty()) << log;
  EXPECT_EQ(debug.front(), "aggregate data to be posted: {") << log;
  // Checks the head of the two-blank indented report inside the debug message, down to the first
  // country field.
  EXPECT_NE(log.find("\n  \"sn\": \"SN\\u00261\",\n  \"timestamp\": " + std::to_string(ts) +
                     ",\n  \"data\": [\n    {\n      \"isp_info\": {\n        \"country\": 47,\n"),
            std::string::npos)
      << log;
}

TEST_F(ReportTest, EmptyTableIsPostedWithNullData) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{204, {}, ""}; });
  auto result = ReportAggregatedData({}, "SN", DeliveryOptions{server.Url(kPath), HttpTimeouts{}});
  ASSERT_TRUE(result) << result.error().message;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body.ends_with(R"(,"data":null})")) << requests[0].body;

  const auto info = Messages(LogFile::Get().Take(), "info");
  for (const char* want :
       {"total traffic increment tcpsent:0.00 Bytes tcprecv:0.00 Bytes udpsent:0.00 Bytes "
        "udprecv:0.00 Bytes",
        "total traffic increment tcpsent:0 tcprecv:0 udpsent:0 udprecv:0",
        "http post result  <nil>"}) {
    // A 204 reply with an empty body leaves two blanks between "result" and <nil>.
    EXPECT_NE(std::find(info.begin(), info.end(), want), info.end()) << want;
  }
}

TEST_F(ReportTest, ErrorStatusCountsAsDelivered) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{500, {}, "collector broke"}; });
  auto result = ReportAggregatedData({}, "SN", DeliveryOptions{server.Url(kPath), HttpTimeouts{}});
  // A 500 status is still a delivered report; only a failed transfer is an error.
  EXPECT_TRUE(result);
  const auto info = Messages(LogFile::Get().Take(), "info");
  EXPECT_NE(std::find(info.begin(), info.end(), "http post result collector broke <nil>"),
            info.end());
}

TEST_F(ReportTest, ServerDownIsReturnedAndLogged) {
  // ClosedPort gives a local port with nothing listening, so the connection is refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + kPath;
  auto result = ReportAggregatedData({}, "SN", DeliveryOptions{url, HttpTimeouts{}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Post \"" + url + "\": "))
      << result.error().message;
  const auto info = Messages(LogFile::Get().Take(), "info");
  // The result line has an empty body, hence two blanks, followed by the error message.
  EXPECT_NE(std::find(info.begin(), info.end(), "http post result  " + result.error().message),
            info.end());
}

// ---------------------------------------------------------------------------
// PostJson

TEST_F(ReportTest, SilentServerIsCutOffByTheTimeout) {
  // hang keeps the connection open without ever answering.
  HttpServer server([](const HttpRequest&) {
    HttpResponse r;
    r.hang = true;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = PostJson(server.Url(kPath), "{}", {}, HttpTimeouts{1000ms, 500ms});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  // The lower bound sits 50 ms under the 500 ms timeout to allow for timer slack; the upper bound
  // only proves the call did not wait indefinitely.
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(server.Requests().size(), 1u);  // the request did arrive
}

TEST_F(ReportTest, RedirectsFollowedLikeABrowser) {
  struct Case {
    int status;
    const char* method;  // of the follow-up request
    bool keepsBody;
  };
  // 301, 302 and 303 are followed with a GET that drops the body; 307 and 308 repeat the POST with
  // its body.
  for (const Case c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                       Case{307, "POST", true}, Case{308, "POST", true}}) {
    SCOPED_TRACE(c.status);
    HttpServer server([&](const HttpRequest& req) {
      // The relative Location /final is resolved against the same server.
      if (req.target == "/moved") return HttpResponse{c.status, {{"Location", "/final"}}, "moved"};
      return HttpResponse{200, {}, "final " + req.method};
    });
    auto reply = PostJson(server.Url("/moved"), R"({"a":1})", {});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->Body, std::string("final ") + c.method);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[1].target, "/final");
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].body, c.keepsBody ? R"({"a":1})" : "");
  }
}

TEST_F(ReportTest, CompressedReplyIsDecoded) {
  // Five thousand identical bytes compress well, so the decoded length differs clearly from what
  // was sent.
  const std::string text(5000, 'z');
  HttpServer server([&](const HttpRequest&) {
    return HttpResponse{200, {{"Content-Encoding", "gzip"}}, Gzip(text)};
  });
  auto reply = PostJson(server.Url(kPath), "{}", {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->Body, text);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto accept = requests[0].Header("Accept-Encoding");
  ASSERT_EQ(accept.size(), 1u);
  EXPECT_NE(accept[0].find("gzip"), std::string::npos);
}

TEST_F(ReportTest, HeadersTakeCanonicalNamesAndReplaceEarlierValues) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, ""}; });
  const std::map<std::string, std::string> headers = {
      {"content-type", "text/plain"},
      {"x-trace-ID", "abc"},
  };
  // Large enough that curl, left alone, would wait for a "100 Continue" first.
  const std::string body(2 << 20, 'b');
  auto reply = PostJson(server.Url(kPath), body, headers);
  ASSERT_TRUE(reply) << reply.error().message;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& req = requests[0];
  // The caller's content-type replaces the default application/json instead of being sent
  // alongside it.
  EXPECT_EQ(req.Header("Content-Type"), std::vector<std::string>{"text/plain"});
  const auto trace = std::find_if(req.headers.begin(), req.headers.end(),
                                  [](const auto& h) { return h.first == "X-Trace-Id"; });
  ASSERT_NE(trace, req.headers.end());
  EXPECT_EQ(trace->second, "abc");
  EXPECT_EQ(req.body, body);
  EXPECT_TRUE(req.Header("Expect").empty());
}

TEST_F(ReportTest, ProxyFromEnvironmentExceptForLoopback) {
  HttpServer proxy([](const HttpRequest&) { return HttpResponse{200, {}, "via proxy"}; });
  HttpServer direct([](const HttpRequest&) { return HttpResponse{200, {}, "direct"}; });
  ::setenv("http_proxy", proxy.Url("").c_str(), 1);

  // A remote collector is reached through the proxy, which sees the whole URL.
  const std::string remote = "http://collector.example.invalid" + kPath;
  auto viaProxy = PostJson(remote, "{}", {});
  ASSERT_TRUE(viaProxy) << viaProxy.error().message;
  EXPECT_EQ(viaProxy->Body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A request to a proxy names the absolute URL as its target, not just the path.
  EXPECT_EQ(proxy.Requests()[0].target, remote);
  EXPECT_EQ(proxy.Requests()[0].body, "{}");

  // A loopback collector never is.
  auto local = PostJson(direct.Url(kPath), "{}", {});
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->Body, "direct");
  // The proxy's count stays at one, so the loopback request bypassed it.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// Every route the environment can give the post, through a real forwarding
// proxy: tinyproxy hands requests for ".invalid" hosts on to `upstream`, which
// stands for the collector behind the proxy.
TEST_F(ReportTest, ProxyVariablesRouteThroughARealProxy) {
  if (!testkit::TinyProxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  HttpServer upstream([](const HttpRequest&) { return HttpResponse{200, {}, "via proxy"}; });
  // Forwards requests for .invalid hosts to upstream; its listening port comes from ClosedPort.
  testkit::TinyProxy proxy(ClosedPort(), upstream.Port(), ".invalid");
  // A proxy address with nothing listening, so a case that picked this value would fail instead of
  // reaching upstream.
  const std::string unused = "http://127.0.0.1:" + std::to_string(ClosedPort());

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool viaProxy;  // otherwise direct, which fails: the name does not resolve
  };
  // The cases show that lower-case names are read before upper-case ones, that a matching no-proxy
  // entry sends the request direct, that an https proxy is ignored for an http URL, and that
  // HTTP_PROXY is ignored while REQUEST_METHOD is set.
  const Case cases[] = {
      {"upper-case HTTP_PROXY alone", {{"HTTP_PROXY", proxy.Url()}}, true},
      {"lower-case http_proxy", {{"http_proxy", proxy.Url()}}, true},
      {"lower case first", {{"http_proxy", proxy.Url()}, {"HTTP_PROXY", unused}}, true},
      {"NO_PROXY names the host", {{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", ".invalid"}}, false},
      {"no_proxy before NO_PROXY",
       {{"HTTP_PROXY", proxy.Url()}, {"no_proxy", "collector.example.invalid"}, {"NO_PROXY", "x"}},
       false},
      {"NO_PROXY of another host",
       {{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", "example.org"}},
       true},
      {"an https proxy is not used for http", {{"HTTPS_PROXY", proxy.Url()}}, false},
      {"HTTP_PROXY ignored in a CGI request",
       {{"HTTP_PROXY", proxy.Url()}, {"REQUEST_METHOD", "POST"}},
       false},
  };
  const std::string remote = "http://collector.example.invalid" + kPath;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // setenv persists across cases, so every variable is cleared before each case sets its own.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "REQUEST_METHOD"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    // Upstream's request list grows across cases, so each case measures only its own addition.
    const std::size_t before = upstream.Requests().size();

    auto reply = PostJson(remote, R"({"a":1})", {}, HttpTimeouts{2000ms, 5000ms});
    if (!c.viaProxy) {
      EXPECT_FALSE(reply) << reply->Body;
      EXPECT_EQ(upstream.Requests().size(), before);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Body, "via proxy");
    const auto requests = upstream.Requests();
    // On a mismatch, the proxy's log is printed to show where the request went.
    ASSERT_EQ(requests.size(), before + 1) << proxy.Log();
    const HttpRequest& req = requests.back();
    // The proxy hands on the whole URL (adding the port).
    EXPECT_TRUE(req.target.starts_with("http://collector.example.invalid")) << req.target;
    EXPECT_TRUE(req.target.ends_with(kPath)) << req.target;
    EXPECT_EQ(req.body, R"({"a":1})");
    // It passed the proxy, which says so, and names the program and its version.
    ASSERT_EQ(req.Header("Via").size(), 1u);
    EXPECT_NE(req.Header("Via")[0].find("tinyproxy"), std::string::npos);
    // The proxy passes the client's User-Agent through unchanged.
    EXPECT_EQ(req.Header("User-Agent"), std::vector<std::string>{"corvane/0.0.0.1"});
  }
  ::unsetenv("REQUEST_METHOD");
}

TEST_F(ReportTest, ReplyCarriesTheFinalStatus) {
  for (int status : {200, 302, 404, 503}) {
    // The 302 reply carries no Location header, so nothing is followed and the 302 itself is
    // returned.
    HttpServer server([status](const HttpRequest&) { return HttpResponse{status, {}, "b"}; });
    auto reply = PostJson(server.Url(kPath), "{}", {});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->Status, status);
    EXPECT_EQ(reply->Body, "b");
    // Every post sends UserAgent() as its User-Agent.
    EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), std::vector<std::string>{UserAgent()});
  }
}

TEST_F(ReportTest, UnparsableUrlIsAnError) {
  // The unclosed IPv6 bracket makes the URL unparsable, and the error is still prefixed with Post
  // and the quoted URL.
  auto reply = PostJson("http://[::1", "{}", {});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("Post \"http://[::1\": "));
}

}  // namespace
}  // namespace corvane
