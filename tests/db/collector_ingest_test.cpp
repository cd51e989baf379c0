// The collector program over HTTP against its own PostgreSQL cluster: every
// answer of the report endpoint, what each one leaves in the database, the
// database failing under it, and a stop by SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pg/collector_process.h"
#include "pg/pg_cluster.h"
#include "testkit/temp_dir.h"

namespace corvane {
namespace {

using testpg::CollectorProcess;
using testpg::PgCluster;

// The report endpoint; it accepts only POST, and other methods on it get 405.
constexpr const char* kPath = "/o_iaas_traffic_based_location_isp";

// Report timestamps are set relative to this wall clock, since the collector refuses reports more
// than a day ahead or older than its retention.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Bodies are built by concatenation rather than by a JSON library, so the tests can send duplicate
// keys, out-of-range numbers and other input a library would not emit.
std::string Row(std::string_view loc, std::string_view traffic) {
  return "{\"isp_info\":{" + std::string(loc) + "},\"traffic\":{" + std::string(traffic) + "}}";
}
// A valid location with proto 4, used by rows that must not be the cause of a refusal.
constexpr std::string_view kLoc = R"("country":156,"prov":12,"city":0,"isp":3,"proto":4)";
constexpr std::string_view kTraffic = R"("tcp_send":1,"tcp_recv":2,"udp_send":3,"udp_recv":4)";

std::string Report(std::string_view sn, int64_t t, std::string_view data) {
  return "{\"sn\":\"" + std::string(sn) + "\",\"timestamp\":" + std::to_string(t) +
         ",\"data\":" + std::string(data) + "}";
}

// One collector process and one cluster serve the whole suite, so rows accumulate across tests,
// and each test uses its own sn values.
class IngestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("corvane-ingest");
    pg_ = new PgCluster();
    // The 4096-byte body bound that the 413 cases rely on.
    testkit::WriteFile(*dir_ / "collector.json", R"({"max_body_bytes": 4096})");
    // Started after the cluster, whose URL it needs; teardown deletes in reverse order: collector,
    // then cluster, then directory.
    collector_ =
        new CollectorProcess(testpg::CollectorProgram(), pg_->Url(), *dir_ / "collector.log",
                             {"--config", *dir_ / "collector.json"});
  }
  static void TearDownTestSuite() {
    delete collector_;
    delete pg_;
    delete dir_;
  }

  // A new client per call; the 30 s read timeout covers the collector holding the answer until its
  // batch is committed.
  httplib::Result Post(const std::string& body) {
    httplib::Client c("127.0.0.1", collector_->Port());
    c.set_read_timeout(30);
    return c.Post(kPath, body, "application/json");
  }
  std::string Sql(const std::string& q) { return pg_->Query("corvane", q); }

  static testkit::TempDir* dir_;
  static PgCluster* pg_;
  static CollectorProcess* collector_;
};
testkit::TempDir* IngestTest::dir_ = nullptr;
PgCluster* IngestTest::pg_ = nullptr;
CollectorProcess* IngestTest::collector_ = nullptr;

TEST_F(IngestTest, RefusedReportsStoreNothing) {
  const int64_t t = Now() - 300;
  const std::string row = Row(kLoc, kTraffic);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reason;  // a part of the one-line reason
  };
  // Every valid field uses t = Now() - 300, so only the field under test can cause the refusal.
  const std::vector<Case> cases{
      {"not JSON", "sn=1", 400, "invalid JSON"},
      {"trailing text", Report("r1", t, "null") + "x", 400, "invalid JSON"},
      {"not an object", "[1]", 400, "not a JSON object"},
      {"sn missing", R"({"timestamp":1,"data":null})", 400, "missing member \"sn\""},
      {"sn empty", Report("", t, "null"), 400, "sn: expected a non-empty string"},
      {"sn a number", R"({"sn":1,"timestamp":1,"data":null})", 400, "sn: expected"},
      {"sn with NUL", Report("a\\u0000b", t, "null"), 400, "NUL"},
      {"timestamp a string", R"({"sn":"r1","timestamp":"1","data":null})", 400, "timestamp"},
      {"timestamp with fraction", R"({"sn":"r1","timestamp":1.0,"data":null})", 400, "timestamp"},
      {"timestamp negative", Report("r1", -5, "null"), 400, "timestamp"},
      {"timestamp a day ahead", Report("r1", Now() + 86400 + 600, "null"), 400, "ahead"},
      {"timestamp before retention", Report("r1", Now() - 15 * 86400, "null"), 400, "older"},
      {"data missing", R"({"sn":"r1","timestamp":1})", 400, "missing member \"data\""},
      {"data an object", Report("r1", t, "{}"), 400, "data: expected null or a list"},
      {"row not an object", Report("r1", t, "[1]"), 400, "data[0]: expected an object"},
      {"isp_info missing",
       Report("r1", t, "[" + row + ",{\"traffic\":{" + std::string(kTraffic) + "}}]"), 400,
       "data[1]: missing member \"isp_info\""},
      {"country above 32 bits",
       Report("r1", t,
              "[" + Row(R"("country":4294967296,"prov":0,"city":0,"isp":0,"proto":4)", kTraffic) +
                  "]"),
       400, "data[0].isp_info.country"},
      {"proto 5",
       Report("r1", t,
              "[" + Row(R"("country":1,"prov":0,"city":0,"isp":0,"proto":5)", kTraffic) + "]"),
       400, "proto: expected 0, 4 or 6"},
      {"counter above 64 bits",
       Report("r1", t,
              "[" +
                  Row(kLoc,
                      R"("tcp_send":18446744073709551616,"tcp_recv":0,"udp_send":0,"udp_recv":0)") +
                  "]"),
       400, "data[0].traffic.tcp_send"},
      {"counter negative",
       Report("r1", t,
              "[" + Row(kLoc, R"("tcp_send":0,"tcp_recv":-1,"udp_send":0,"udp_recv":0)") + "]"),
       400, "tcp_recv"},
      {"counter missing",
       Report("r1", t, "[" + Row(kLoc, R"("tcp_send":0,"tcp_recv":1,"udp_send":0)") + "]"), 400,
       "missing member \"udp_recv\""},
      {"duplicate top-level key", R"({"sn":"r1","sn":"r2","timestamp":1,"data":null})", 400,
       "duplicate key \"sn\""},
      {"duplicate key in a location",
       Report("r1", t, "[" + Row(std::string(kLoc) + R"(,"isp":4)", kTraffic) + "]"), 400,
       "duplicate key \"isp\""},
      {"duplicate unknown key", R"({"sn":"r1","x":1,"x":2,"timestamp":1,"data":null})", 400,
       "duplicate key \"x\""},
      {"body above the bound", Report("r1", t, "[" + row + std::string(5000, ' ') + "]"), 413,
       "larger than 4096"},
  };
  // Each answer must carry the expected status and be a single line holding a JSON object whose
  // one member, "error", contains the reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.body);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    // The first newline must be the last character, so the body holds exactly one line ending in a
    // newline.
    EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << "one line: " << r->body;
    const auto reply = nlohmann::json::parse(r->body);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_NE(reply.at("error").get<std::string>().find(c.reason), std::string::npos) << r->body;
  }
  // Every case used sn r1, so no refused report may leave even a part of itself in either table.
  EXPECT_EQ(Sql("SELECT count(*) FROM reports WHERE sn = 'r1'"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM traffic_raw WHERE sn = 'r1'"), "0");
}

TEST_F(IngestTest, BodyAboveTheBoundWithoutLengthIsRefused) {
  // A chunked body far larger than socket buffers hold: a collector that
  // stops reading at its bound makes the sender's writes fail long before the
  // end. Plain socket calls, since an HTTP client library sends its whole
  // body before it reads an answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(collector_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Both directions time out after 10 s, so a collector that stops reading makes send fail instead
  // of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const auto sendAll = [&](const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
      // MSG_NOSIGNAL makes a write to a reset connection return an error instead of raising
      // SIGPIPE in the test process.
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  };
  ASSERT_TRUE(sendAll(std::string("POST ") + kPath +
                      " HTTP/1.1\r\nHost: collector\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Type: application/json\r\n\r\n"));
  // The chunk size line is hexadecimal: 0x10000 = 65536 = 1 << 16 spaces, so 1024 chunks would be
  // 64 MiB.
  const std::string chunk = "10000\r\n" + std::string(1 << 16, ' ') + "\r\n";
  int sent = 0;
  while (sent < 1024 && sendAll(chunk)) ++sent;
  // Fewer than 1024 chunks sent means a write failed or timed out before the end of the body.
  EXPECT_LT(sent, 1024);
  char reply[256] = {};
  const ssize_t n = ::recv(fd, reply, sizeof(reply) - 1, 0);
  ::close(fd);
  // The answer may be lost to the reset of a connection closed with unread data.
  if (n > 0) {
    EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 413");
  }
}

TEST_F(IngestTest, OtherPathsAndMethods) {
  httplib::Client c("127.0.0.1", collector_->Port());
  struct Case {
    std::string method, path;
    int status;
  };
  // A path the collector does not know gives 404; a known path with the wrong method gives 405.
  for (const Case& k : std::vector<Case>{{"GET", "/nowhere", 404},
                                         {"POST", "/nowhere", 404},
                                         {"GET", kPath, 405},
                                         {"PUT", kPath, 405},
                                         {"POST", "/metrics", 405},
                                         {"DELETE", "/api/hosts", 405},
                                         {"GET", "/static/none.js", 404},
                                         {"GET", "/metrics", 200},
                                         {"GET", "/", 200}}) {
    SCOPED_TRACE(k.method + " " + k.path);
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    // send takes a built request, so any method string can be used, including ones without a
    // dedicated client call.
    auto r = c.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
  }
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(IngestTest, AcceptedReports) {
  const int64_t t = Now() - 900;
  const std::string max = "18446744073709551615";
  const std::string big =
      Row(kLoc, "\"tcp_send\":" + max + ",\"tcp_recv\":2,\"udp_send\":3,\"udp_recv\":" + max);
  struct Case {
    std::string name, sn, body;
    int status;
    std::string rawRows;  // raw rows stored under sn afterwards
  };
  const std::string first = Report("a1", t, "[" + Row(kLoc, kTraffic) + "]");
  // Sending the same body again gives 200 without new rows; a different body under the same sn and
  // timestamp gives 409 and leaves the first; null or empty data stores a report with no raw rows;
  // unknown members are ignored.
  const std::vector<Case> cases{
      {"a report", "a1", first, 200, "1"},
      {"the same report again", "a1", first, 200, "1"},
      {"another body under its identity", "a1",
       Report("a1", t,
              "[" + Row(kLoc, R"("tcp_send":9,"tcp_recv":2,"udp_send":3,"udp_recv":4)") + "]"),
       409, "1"},
      {"data null", "n1", Report("n1", t, "null"), 200, "0"},
      {"data empty", "n2", Report("n2", t, "[]"), 200, "0"},
      {"equal locations add up beyond 64 bits", "e1", Report("e1", t, "[" + big + "," + big + "]"),
       200, "1"},
      {"the unresolved location", "z1",
       Report("z1", t,
              "[" + Row(R"("country":0,"prov":0,"city":0,"isp":0,"proto":0)", kTraffic) + "]"),
       200, "1"},
      {"members the daemon does not send", "u1",
       R"({"sn":"u1","extra":{"a":[1,{"b":null}]},"timestamp":)" + std::to_string(t) +
           R"(,"data":[{"isp_info":{"country":1,"prov":2,"city":3,"isp":4,"proto":6,"base":9},"traffic":{"tcp_send":1,"tcp_recv":1,"udp_send":1,"udp_recv":1},"x":1.5}]})",
       200, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // The count is 1 for every case, including 409, because the first case already stored a1 and
    // later ones must not add to it.
    EXPECT_EQ(Sql("SELECT count(*) FROM reports WHERE sn = '" + c.sn + "'"), "1");
    EXPECT_EQ(Sql("SELECT count(*) FROM traffic_raw WHERE sn = '" + c.sn + "'"), c.rawRows);
  }
  // Still 1, so the 409 body did not overwrite the stored row.
  EXPECT_EQ(Sql("SELECT tcp_send FROM traffic_raw WHERE sn = 'a1'"), "1");
  EXPECT_EQ(
      Sql("SELECT tcp_send || ',' || tcp_recv || ',' || udp_recv FROM traffic_raw WHERE sn = 'e1'"),
      "36893488147419103230,4,36893488147419103230");
  EXPECT_EQ(Sql("SELECT tcp_send FROM host_daily WHERE sn = 'e1'"), "36893488147419103230");
  // A report with null data still moves its host's last_report to the report's timestamp.
  EXPECT_EQ(Sql("SELECT last_report FROM hosts WHERE sn = 'n1'"), std::to_string(t));

  httplib::Client c("127.0.0.1", collector_->Port());
  auto m = c.Get("/metrics");
  ASSERT_TRUE(m);
  // The exact counts of 1 come from the 409 and repeat cases above, since no earlier test in this
  // file sends a conflict or a duplicate.
  EXPECT_NE(m->body.find("corvane_collector_reports_rejected_total{reason=\"conflict\"} 1"),
            std::string::npos)
      << m->body;
  EXPECT_NE(m->body.find("corvane_collector_reports_duplicate_total 1"), std::string::npos);
}

// Runs last among the cases that need the database (gtest keeps file order).
TEST_F(IngestTest, DatabaseDownThenBack) {
  const std::string body = Report("d1", Now() - 600, "[" + Row(kLoc, kTraffic) + "]");
  // With the cluster down, the collector must answer 503 rather than accept a report it cannot
  // store.
  pg_->Stop();
  auto down = Post(body);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503) << down->body;
  pg_->Start();
  // The writer reconnects on the next batch.
  auto back = Post(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200) << back->body;
  auto again = Post(body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // The exact body of a repeated report: the one before was truly stored, not lost to the outage.
  EXPECT_EQ(again->body, "{\"status\":\"duplicate\"}\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM reports WHERE sn = 'd1'"), "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM traffic_raw WHERE sn = 'd1'"), "1");
}

TEST_F(IngestTest, TermStoresWhatWasAcceptedAndStops) {
  // A second collector whose writer lingers long over each batch, so that the
  // signal arrives while reports wait for their transaction.
  testkit::WriteFile(*dir_ / "linger.json",
                     R"({"batch_max_wait_ms": 3000, "batch_max_reports": 1000})");
  // Batches wait up to 3000 ms or until 1000 reports, so eight reports cannot fill one and must
  // wait for the timer.
  CollectorProcess lingering(testpg::CollectorProgram(), pg_->Url(), *dir_ / "linger.log",
                             {"--config", *dir_ / "linger.json"});
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  const int64_t t = Now() - 1200;
  // Senders use sn s0 to s7, which the single-character pattern 's_' counts.
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", lingering.Port());
      c.set_read_timeout(30);
      auto r = c.Post(kPath, Report("s" + std::to_string(i), t, "[" + Row(kLoc, kTraffic) + "]"),
                      "application/json");
      if (r && r->status == 200) ++ok;
    });
  }
  // One second is well inside the 3000 ms wait, so nothing should be committed yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(Sql("SELECT count(*) FROM reports WHERE sn LIKE 's_'"), "0") << "still lingering";
  // The stop must commit the waiting batch and answer each sender before the process exits with
  // status 0.
  EXPECT_EQ(lingering.Terminate(), 0);
  for (auto& s : senders) s.join();
  // All eight senders got 200, so none of the accepted reports was dropped by the stop.
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(Sql("SELECT count(*) FROM reports WHERE sn LIKE 's_'"), "8");
}

}  // namespace
}  // namespace corvane
