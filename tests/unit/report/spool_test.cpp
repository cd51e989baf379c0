// Reports that survive a collector outage: the spool and the delivery, against
// a real HTTP server on 127.0.0.1 that is down (nothing listens on its port)
// or answers with the status the test chooses.
#include "corvane/report/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "collector.h"
#include "corvane/report/aggregate_report.h"
#include "corvane/report/delivery.h"
#include "http_server.h"
#include "testkit/log_capture.h"
#include "testkit/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using collector::ClosedPort;
using collector::HttpResponse;
using collector::HttpServer;
using collector::Request;
using testkit::LogFile;
using testkit::Messages;

// The endpoint path shared by every test; `options` and the redirected endpoint at the end of the
// full-spool test both append it to a loopback URL.
const std::string kPath = "/o_iaas_traffic_based_location_isp";

// The report of period `i`: a distinct row and timestamp per period.
std::string reportBody(int64_t timestamp, uint64_t bytes) {
  // Both counters derive from `bytes` (`bytes` and `bytes + 1`), so reports with different
  // timestamps or byte counts encode to different bodies. The tests compare posted bodies with
  // these strings byte for byte.
  return EncodeReport(
      "SN-1", timestamp,
      AggregatedData{{locate::Location{47, 12, 0, 1, 4, 0}, traffic_info{bytes, bytes + 1, 0, 0}}});
}

// Matches a whole log line exactly, not a substring, so the expected messages below must be
// complete.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables are cleared so the posts go straight to the loopback port the test names,
    // whatever environment the test runner has.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    // Drains whatever earlier tests logged, so each later `Take` in this test sees only its own
    // lines.
    LogFile::Get().Take();
    // Nothing listens on `port_` until a test starts an `HttpServer` on it, so every delivery
    // before that point meets an outage.
    port_ = ClosedPort();
  }

  DeliveryOptions options(ReportSpool* spool) {
    // Fresh options on each call, but `counters_` is shared, so the counts checked at the end of a
    // test add up over all its deliveries.
    return DeliveryOptions{"http://127.0.0.1:" + std::to_string(port_) + kPath,
                           HttpTimeouts{1000ms, 3000ms}, spool, &counters_};
  }

  // Throws rather than returning an error, so a spool that cannot open fails the test at once.
  // Opening the same directory again reads the files already kept there, as the last test relies
  // on.
  ReportSpool openSpool(uint64_t capacity) {
    auto spool = ReportSpool::Open(dir_ / "spool", capacity);
    if (!spool) throw std::runtime_error(spool.error().message);
    return std::move(*spool);
  }

  // Bodies in the order the server received them, which is how the tests check posting order.
  std::vector<std::string> bodies(const HttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.body);
    return out;
  }

  testkit::TempDir dir_{"spool-test"};
  uint16_t port_ = 0;
  PostCounters counters_;
};

TEST_F(SpoolTest, OutageOfThreePeriodsDeliversEveryReportOnceInOrder) {
  // A 1 MiB capacity, far more than three reports need, so nothing is dropped here.
  ReportSpool spool = openSpool(1 << 20);
  std::vector<std::string> sent;
  for (int64_t period = 0; period < 3; ++period) {
    sent.push_back(reportBody(1'700'000'000 + period * 300, 1000 + period));
    // Period p has timestamp 1'700'000'000 + 300·p, so period 2 is 1700000600, the timestamp of
    // the third kept report.
    auto r = DeliverReport(1'700'000'000 + period * 300, sent.back(), options(&spool));
    EXPECT_FALSE(r);
  }
  // Kept as they were, one file each, readable by the owner only.
  const auto pending = spool.Pending();
  ASSERT_EQ(pending.size(), 3u);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i].Timestamp, 1'700'000'000 + static_cast<int64_t>(i) * 300);
    EXPECT_EQ(testkit::ReadFile(pending[i].Path), sent[i]);
    struct stat st {};
    ASSERT_EQ(::stat(pending[i].Path.c_str(), &st), 0);
    // Only the permission bits are compared; the file-type bits of `st_mode` are masked off.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  // The collector answers again: the kept reports first, oldest first, then
  // the current one; nothing is sent twice, also in the period after.
  HttpServer server([](const Request&) { return HttpResponse{200, {}, "ok"}; }, port_);
  sent.push_back(reportBody(1'700'000'900, 1003));
  // One successful call drains the whole spool before posting the current report, so four bodies
  // arrive from this single delivery.
  ASSERT_TRUE(DeliverReport(1'700'000'900, sent.back(), options(&spool)));
  EXPECT_EQ(bodies(server), sent);
  EXPECT_TRUE(spool.Pending().empty());
  sent.push_back(reportBody(1'700'001'200, 1004));
  ASSERT_TRUE(DeliverReport(1'700'001'200, sent.back(), options(&spool)));
  EXPECT_EQ(bodies(server), sent);

  // Three transport errors for the three outage periods; five deliveries are the three kept
  // reports plus the two current ones.
  EXPECT_EQ(counters_.TransportErrors, 3u);
  EXPECT_EQ(counters_.Delivered, 5u);
  EXPECT_EQ(counters_.ErrorStatuses, 0u);
  EXPECT_EQ(counters_.LastBodyBytes, sent.back().size());
  EXPECT_GT(counters_.LastSuccessUnix, 0);
  const auto info = Messages(LogFile::Get().Take(), "info");
  EXPECT_TRUE(
      contains(info, "kept the report of timestamp 1700000000 in the spool for a later post"));
  EXPECT_TRUE(contains(info, "posting the kept report of timestamp 1700000600"));
}

TEST_F(SpoolTest, ServerErrorsKeepTheReportUntilItIsAccepted) {
  ReportSpool spool = openSpool(1 << 20);
  // The first three requests get 503. The post-decrement keeps `failures` falling below zero
  // afterwards, which still selects 201.
  int failures = 3;
  HttpServer server(
      [&failures](const Request&) {
        // Trace: calls at 100, 400 and 700 each post only the oldest kept report and get 503
        // (3→2→1→0). The call at 1000 gets 201 and then posts second, third and fourth.
        return failures-- > 0 ? HttpResponse{503, {}, "busy"} : HttpResponse{201, {}, "ok"};
      },
      port_);
  const std::string first = reportBody(100, 1), second = reportBody(400, 2);
  (void)DeliverReport(100, first, options(&spool));   // 503: kept
  (void)DeliverReport(400, second, options(&spool));  // 503 on the kept one: both kept
  EXPECT_EQ(spool.Pending().size(), 2u);
  const std::string third = reportBody(700, 3);
  (void)DeliverReport(700, third, options(&spool));  // 503 again
  const std::string fourth = reportBody(1000, 4);
  ASSERT_TRUE(DeliverReport(1000, fourth, options(&spool)));
  // Only the oldest was offered while the server failed; once it accepted,
  // each report was accepted exactly once, in order.
  EXPECT_EQ(bodies(server),
            (std::vector<std::string>{first, first, first, first, second, third, fourth}));
  EXPECT_TRUE(spool.Pending().empty());
  EXPECT_EQ(counters_.ErrorStatuses, 3u);
  EXPECT_EQ(counters_.Delivered, 4u);
}

TEST_F(SpoolTest, FullSpoolDropsTheOldestWithALogLine) {
  // Every body built by `reportBody(1000 + i, 1000 + i)` for small i has this same length, so the
  // capacity is measured in whole reports.
  const uint64_t size = reportBody(1000, 1000).size();
  // 2.5 reports of room. With four kept, the two oldest (1000 and 1001) are dropped to make space.
  ReportSpool spool = openSpool(2 * size + size / 2);  // room for two
  std::vector<std::string> sent;
  for (int64_t i = 0; i < 4; ++i) {
    sent.push_back(reportBody(1000 + i, 1000 + i));
    (void)DeliverReport(1000 + i, sent.back(), options(&spool));
  }
  const auto errors = Messages(LogFile::Get().Take(), "error");
  EXPECT_TRUE(contains(errors, "report spool full: dropped the kept report of timestamp 1000"));
  EXPECT_TRUE(contains(errors, "report spool full: dropped the kept report of timestamp 1001"));
  EXPECT_EQ(spool.Pending().size(), 2u);

  HttpServer server([](const Request&) { return HttpResponse{200, {}, ""}; }, port_);
  sent.push_back(reportBody(1004, 1004));
  ASSERT_TRUE(DeliverReport(1004, sent.back(), options(&spool)));
  // The delivery posts the two surviving kept reports, then the current one.
  EXPECT_EQ(bodies(server), (std::vector<std::string>{sent[2], sent[3], sent[4]}));

  // A report larger than the whole spool is not kept at all.
  ReportSpool tiny = openSpool(size / 2);
  // `port_` now has a live server, so an outage needs a second closed port and the endpoint is
  // redirected to it.
  const uint16_t downPort = ClosedPort();
  DeliveryOptions down = options(&tiny);
  down.Endpoint = "http://127.0.0.1:" + std::to_string(downPort) + kPath;
  (void)DeliverReport(2000, reportBody(2000, 1), down);
  EXPECT_TRUE(tiny.Pending().empty());
}

TEST_F(SpoolTest, RejectedReportIsDroppedNotRetried) {
  ReportSpool spool = openSpool(1 << 20);
  // Kept during an outage, then refused by the collector: dropped, not resent.
  const std::string kept = reportBody(10, 1);
  (void)DeliverReport(10, kept, options(&spool));
  HttpServer server([](const Request&) { return HttpResponse{400, {}, "bad report"}; }, port_);
  const std::string current = reportBody(20, 2);
  // The current report also gets 400 and is dropped, yet the call still returns true, because a
  // rejection is final rather than retryable.
  EXPECT_TRUE(DeliverReport(20, current, options(&spool)));
  const std::string next = reportBody(30, 3);
  EXPECT_TRUE(DeliverReport(30, next, options(&spool)));
  EXPECT_EQ(bodies(server), (std::vector<std::string>{kept, current, next}));
  EXPECT_TRUE(spool.Pending().empty());
  const auto errors = Messages(LogFile::Get().Take(), "error");
  for (int ts : {10, 20, 30}) {
    EXPECT_TRUE(contains(errors, "the collector rejected the report of timestamp " +
                                     std::to_string(ts) + " with status 400; dropped it"));
  }
  // One error status each for the kept report, the current one and the next one.
  EXPECT_EQ(counters_.ErrorStatuses, 3u);
}

TEST_F(SpoolTest, DamagedFilesAreMovedAsideAndSkipped) {
  ReportSpool spool = openSpool(1 << 20);
  const std::string good = reportBody(500, 5);
  // Stored directly, with no delivery, so the only valid file in the spool has timestamp 500.
  ASSERT_TRUE(spool.Keep(500, good));
  const fs::path dir = dir_ / "spool";
  struct Damage {
    std::string name, content;
  };
  const Damage damaged[] = {
      {"report-00000000000000000400-0000000000.json", "{\"sn\":\"SN-1\",\"timest"},  // cut short
      {"report-00000000000000000450-0000000000.json", reportBody(999, 1)},  // another timestamp
      {"report-00000000000000000460-0000000000.json", "[1,2]"},
      {"notes.txt", "left by hand"},
  };
  for (const auto& d : damaged) testkit::WriteFile((dir / d.name).string(), d.content);
  // A temporary file is deleted outright, unlike the damaged files, which are kept under
  // `damaged/` with their content unchanged.
  testkit::WriteFile((dir / ".report-x.json.tmp").string(), "half");

  HttpServer server([](const Request&) { return HttpResponse{200, {}, ""}; }, port_);
  const std::string current = reportBody(600, 6);
  ASSERT_TRUE(DeliverReport(600, current, options(&spool)));
  EXPECT_EQ(bodies(server), (std::vector<std::string>{good, current}));

  for (const auto& d : damaged) {
    EXPECT_FALSE(fs::exists(dir / d.name)) << d.name;
    EXPECT_EQ(testkit::ReadFile((dir / "damaged" / d.name).string()), d.content) << d.name;
  }
  // Its absence shows the temporary file was deleted, not moved into `damaged/`.
  EXPECT_FALSE(fs::exists(dir / ".report-x.json.tmp"));
  const std::string log = LogFile::Get().Take();
  EXPECT_NE(log.find("report-00000000000000000450-0000000000.json (not a report of timestamp 450)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("notes.txt (not a kept report)"), std::string::npos) << log;
}

TEST_F(SpoolTest, FinalReportOfAStopJoinsWaitingReportsUnsent) {
  ReportSpool spool = openSpool(1 << 20);
  const std::string kept = reportBody(10, 1);
  (void)DeliverReport(10, kept, options(&spool));
  HttpServer server([](const Request&) { return HttpResponse{200, {}, ""}; }, port_);
  DeliveryOptions stopping = options(&spool);
  // Stopping changes the outcome only when reports are waiting: the final one is then appended to
  // the spool instead of being posted.
  stopping.Stopping = true;
  // One report waits: the final one is kept behind it, so the stop costs no post.
  const std::string last = reportBody(20, 2);
  EXPECT_TRUE(DeliverReport(20, last, stopping));
  EXPECT_TRUE(server.Requests().empty());
  // Both the older kept report and the final one wait in the spool, and no request was made.
  EXPECT_EQ(spool.Pending().size(), 2u);
  // Next start: both, in order.
  const std::string next = reportBody(30, 3);
  ASSERT_TRUE(DeliverReport(30, next, options(&spool)));
  EXPECT_EQ(bodies(server), (std::vector<std::string>{kept, last, next}));
  // With nothing waiting, the final report is posted.
  const std::string final = reportBody(40, 4);
  ASSERT_TRUE(DeliverReport(40, final, stopping));
  // With an empty spool the stopping delivery posts, and the final report is the last body
  // received.
  EXPECT_EQ(bodies(server).back(), final);
}

TEST_F(SpoolTest, ReportAggregatedDataKeepsTheReportWithItsOwnTimestamp) {
  ReportSpool spool = openSpool(1 << 20);
  const AggregatedData table{{locate::Location{1, 2, 0, 3, 6, 0}, traffic_info{7, 8, 9, 10}}};
  (void)ReportAggregatedData(table, "SN-9", options(&spool));
  const auto pending = spool.Pending();
  ASSERT_EQ(pending.size(), 1u);
  // The kept file holds exactly the encoding of the table under the serial and the timestamp it
  // was kept with.
  EXPECT_EQ(testkit::ReadFile(pending[0].Path), EncodeReport("SN-9", pending[0].Timestamp, table));

  // Reopened, as after a restart: the kept report is still first in line.
  ReportSpool reopened = openSpool(1 << 20);
  HttpServer server([](const Request&) { return HttpResponse{200, {}, ""}; }, port_);
  (void)ReportAggregatedData(table, "SN-9", options(&reopened));
  const auto got = bodies(server);
  ASSERT_EQ(got.size(), 2u);
  // The first body is the earlier report with its original timestamp; the second comes from the
  // new call.
  EXPECT_EQ(got[0], EncodeReport("SN-9", pending[0].Timestamp, table));
}

}  // namespace
}  // namespace corvane
