// The daemon end to end with the real collection server on the host kernel: the daemon (the
// end-to-end variant with its short period, tracepoint set) from an installation tree posts to
// corvane-collector, which stores the reports in a private PostgreSQL cluster; what the
// collector's read API returns for the test's locations must equal the traffic the test sent.
//
// Like the daemon's own end-to-end test, it runs in network and mount namespaces of its own:
// the collector listens on the private loopback where the daemon variant posts, and the cluster,
// the identity files and the installation tree live on private tmpfs mounts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>

#include "corvane/collect/probe_set.h"
#include "e2e/install_tree.h"
#include "e2e/known_traffic.h"
#include "e2e/private_host.h"
#include "net.h"
#include "pg/collector_process.h"
#include "pg/pg_cluster.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using e2e::Addr;
using e2e::CountOf;
using e2e::ReadFile;
using nlohmann::json;

constexpr const char* kRoot = "/tmp/corvane-collector-e2e";
constexpr auto kPeriod = std::chrono::seconds(E2E_PERIOD);

[[maybe_unused]] ::testing::Environment* const kPrivateHost =
    ::testing::AddGlobalTestEnvironment(new e2e::PrivateHostEnvironment);

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The serial number as a query value: it holds '<', '>' and '&'.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

Reply Get(const std::string& target) {
  httplib::Client client("127.0.0.1", E2E_PORT);
  client.set_read_timeout(30);
  const auto reply = client.Get(target);
  return reply ? Reply{reply->status, reply->body} : Reply{};
}

// The collector's settings beyond its address and database: the fleet's period is the daemon's,
// which decides when the collector counts a host as silent.
std::string CollectorConfig() {
  const std::string path = std::string(kRoot) + "-collector.json";
  e2e::WriteFile(path, fmt::format(R"({{"period_seconds": {}}})", E2E_PERIOD));
  return path;
}

struct Stored {
  uint64_t tcpSend = 0, tcpRecv = 0, udpSend = 0, udpRecv = 0;
};
// (province, ISP, IP version) of country 47 -> what the API returns for it.
using StoredRows = std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Stored>;

class DaemonToCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = e2e::PrivateHostEnvironment::Problem(); !why.empty()) GTEST_SKIP() << why;
    if (KernelHasKprobes()) GTEST_SKIP() << "this kernel has kprobes: auto picks them";
    e2e::WriteIdentity("/tmp");
    tree_.Install(E2E_DAEMON, E2E_FIXTURES, E2E_KEY_FILE);
    tree_.Prepare(12, Addr().isp);
    tree_.WriteConfig("debug", R"(,"probes":"tracepoint")");
  }

  std::string story() const {
    return "\ndaemon output:\n" + ReadFile(tree_.Output()) + "\ndaemon log:\n" +
           ReadFile(tree_.Log()) + "\ncollector log:\n" + ReadFile(collectorLog_);
  }

  // Waits until the daemon has logged its `n`th load of the probes.
  bool waitForLoad(size_t n, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (CountOf(ReadFile(tree_.Log()), "probe set ") >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "load " << n << " of the probes not logged" << story();
    return false;
  }

  // Waits until the collector holds a report of the device stamped `after` or later and
  // returns that report's time stamp, or 0.
  int64_t waitForStoredReport(int64_t after, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto reply = Get("/api/hosts");
      if (reply.status == 200) {
        const json answer = json::parse(reply.body);
        for (const auto& host : answer.at("hosts")) {
          if (host.at("sn") == e2e::kSerial && host.at("last_report").get<int64_t>() >= after) {
            EXPECT_FALSE(host.at("silent").get<bool>()) << host.dump();
            return host.at("last_report").get<int64_t>();
          }
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "no report stamped " << after
                  << " or later stored; hosts: " << Get("/api/hosts").body << story();
    return 0;
  }

  // The device's traffic in [from, to) by location, through the read API.
  StoredRows storedRows(int64_t from, int64_t to) {
    const auto reply =
        Get(fmt::format("/api/traffic?from={}&to={}&step=300&by=country,prov,isp,proto&limit=1000"
                        "&sn={}",
                        from, to, QueryEscape(e2e::kSerial)));
    EXPECT_EQ(reply.status, 200) << reply.body;
    StoredRows rows;
    if (reply.status != 200) return rows;
    const json answer = json::parse(reply.body);
    for (const auto& s : answer.at("series")) {
      const auto& g = s.at("group");
      if (g.value("other", false)) {
        ADD_FAILURE() << "more locations than the limit: " << reply.body;
        continue;
      }
      if (g.at("country") != 47) continue;
      const auto& t = s.at("total");
      auto& row = rows[{g.at("prov").get<uint32_t>(), g.at("isp").get<uint32_t>(),
                        g.at("proto").get<uint32_t>()}];
      row.tcpSend = std::stoull(t.at("tcp_send").get<std::string>());
      row.tcpRecv = std::stoull(t.at("tcp_recv").get<std::string>());
      row.udpSend = std::stoull(t.at("udp_send").get<std::string>());
      row.udpRecv = std::stoull(t.at("udp_recv").get<std::string>());
    }
    return rows;
  }

  const e2e::InstallTree tree_{kRoot};
  const std::string collectorLog_ = std::string(kRoot) + "-collector.log";
  testpg::PgCluster cluster_;
  testpg::CollectorProcess collector_{testpg::CollectorProgram(),
                                      cluster_.Url(),
                                      collectorLog_,
                                      {"--config", CollectorConfig()},
                                      E2E_PORT};
  e2e::DaemonProcess daemon_;
};

TEST_F(DaemonToCollector, ApiTotalsEqualTheTrafficSent) {
  const int64_t startedAt = UnixNow();
  daemon_ = e2e::DaemonProcess(tree_);
  ASSERT_TRUE(waitForLoad(1, 60s));
  const auto attachedAt = std::chrono::steady_clock::now();

  e2e::KnownTraffic sent;
  ASSERT_NO_FATAL_FAILURE(e2e::SendKnownTraffic(sent));
  ASSERT_LT(std::chrono::steady_clock::now() - attachedAt, kPeriod - 1s)
      << "the traffic did not fit into the first period";

  // The first report carries the traffic; the second comes a period later and adds nothing to
  // the test's locations. Both are stored before the API is asked.
  const int64_t first = waitForStoredReport(startedAt, 60s);
  ASSERT_NE(first, 0);
  ASSERT_NE(waitForStoredReport(first + 1, 60s), 0);
  const int64_t from = startedAt / 300 * 300 - 300;
  const StoredRows rows = storedRows(from, UnixNow() + 300);

  const uint32_t isp = Addr().isp;
  ASSERT_TRUE(rows.contains({1, isp, 4}) && rows.contains({12, isp, 4}) &&
              rows.contains({1, isp, 6}) && rows.contains({12, isp, 6}))
      << story();
  // .3 (province 1): what .2 sent to it and read back from it.
  const Stored& toThree = rows.at({1, isp, 4});
  EXPECT_EQ(toThree.tcpRecv, 50000u);
  EXPECT_EQ(toThree.udpSend, 10u * (1000 + 8 + 20));
  EXPECT_EQ(toThree.udpRecv, 0u);
  // .2 (province 12, the host's own): what .3 sent back, and its reads.
  const Stored& toTwo = rows.at({12, isp, 4});
  EXPECT_EQ(toTwo.tcpRecv, 100000u);
  EXPECT_EQ(toTwo.udpRecv, 10000u);
  EXPECT_EQ(toTwo.udpSend, 0u);
  // Every IPv4 octet the namespace sent for the TCP exchange, headers included.
  EXPECT_EQ(toThree.tcpSend + toTwo.tcpSend, sent.tcpOut);
  // IPv6: the second address (province 1) got 30000 bytes from the first (province 12).
  const Stored& sixToTwo = rows.at({1, isp, 6});
  const Stored& sixToOne = rows.at({12, isp, 6});
  EXPECT_EQ(sixToOne.tcpRecv, 30000u);
  EXPECT_EQ(sixToTwo.tcpRecv, 0u);
  EXPECT_EQ(sixToTwo.tcpSend + sixToOne.tcpSend, sent.tcp6Out);
  EXPECT_EQ(sixToTwo.udpSend + sixToTwo.udpRecv + sixToOne.udpSend + sixToOne.udpRecv, 0u);
  // This run's ISP has no other location: the other rows are the host's other traffic.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [&](const auto& row) { return std::get<1>(row.first) == isp; }),
            4)
      << story();

  // Every post was taken: nothing waits in the daemon's spool.
  const std::string log = ReadFile(tree_.Log());
  EXPECT_GE(CountOf(log, "http post result"), 2u);
  EXPECT_EQ(CountOf(log, "in the spool for a later post"), 0u) << story();
}

}  // namespace
}  // namespace corvane
