// The daemon end to end, in the guest: a real installation tree under
// /opt/corvane, the identity files in their real places, the daemon with its
// short test period posting to a collector on 127.0.0.1, and real TCP and UDP
// traffic between guest addresses that the fixture databases place in known
// locations.
#include <bpf/bpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "collector.h"
#include "common/global.h"
#include "common/local_isp.h"
#include "corvane/probe/attach.h"
#include "net.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vmtest::ConnectTcp;
using vmtest::Endpoint;

constexpr const char* kRoot = "/opt/corvane";
constexpr const char* kSerial = "E2E<SN>&1";
constexpr const char* kDeviceKey = "e2e-device-key-must-stay-secret";
constexpr auto kPeriod = std::chrono::seconds(E2E_PERIOD);

void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ids of the bpf links that exist now; only the daemon creates links in the guest.
std::set<uint32_t> linkIds() {
  std::set<uint32_t> ids;
  uint32_t id = 0;
  while (bpf_link_get_next_id(id, &id) == 0) ids.insert(id);
  return ids;
}

// Waits until the daemon's kprobes of a new load are attached: one link per
// program of the set, all newer than `after`. Returns the highest id.
uint32_t waitForProbes(uint32_t after, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto ids = linkIds();
    if (ids.size() == tupleflow::kAttachRows.size() && *ids.begin() > after) {
      return *ids.rbegin();
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the daemon's kprobes were not attached within " << limit.count() << " s";
  return 0;
}

struct Row {
  uint32_t country, prov, city, isp, proto;
  uint64_t tcpSend, tcpRecv, udpSend, udpRecv;
};

std::vector<Row> rowsOf(const nlohmann::json& report) {
  std::vector<Row> rows;
  if (report.at("data").is_null()) return rows;
  for (const auto& r : report.at("data")) {
    const auto& l = r.at("isp_info");
    const auto& t = r.at("traffic");
    rows.push_back({l.at("country"), l.at("prov"), l.at("city"), l.at("isp"), l.at("proto"),
                    t.at("tcp_send"), t.at("tcp_recv"), t.at("udp_send"), t.at("udp_recv")});
  }
  return rows;
}

const Row* find(const std::vector<Row>& rows, uint32_t prov, uint32_t isp, uint32_t proto) {
  for (const auto& r : rows) {
    if (r.country == 47 && r.prov == prov && r.isp == isp && r.proto == proto) return &r;
  }
  return nullptr;
}

class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs as root in the guest";
    writeFile("/etc/kelmo/.efuse_sn", std::string(" ") + kSerial + "\n", 0600);
    writeFile("/etc/kelmo/.efuse_rkey", kDeviceKey, 0600);
    writeFile(fs::path(kRoot) / "conf/cfg.json",
              R"({"log_dir":"/opt/corvane/log/corvane.log","log_backup":2,"log_level":"debug",)"
              R"("interval":1,"elapsed_time":1})");
    ASSERT_EQ(::chmod("/opt/corvane/conf/mmdb.key", 0600), 0);
    fs::create_directories(fs::path(kRoot) / "log");
    // The host's own identity: China, province 12, ISP 1.
    exceptflow::InitLocalIspInfo((fs::path(kRoot) / "conf/local_isp.json").string(), 47, 12, 1);
  }

  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  void startDaemon() {
    daemon_ = ::fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
      const int out = ::open("/opt/corvane/log/stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl("/opt/corvane/bin/corvane", "corvane", nullptr);
      ::_exit(127);
    }
  }

  nlohmann::json nextReport(collector::Collector& c) {
    auto req = c.Next(kPeriod * 3);
    if (!req) {
      ADD_FAILURE() << "no report; daemon output:\n"
                    << readFile("/opt/corvane/log/stdout.txt") << "\nlog:\n"
                    << readFile("/opt/corvane/log/corvane.log");
      return nullptr;
    }
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->target, "/o_iaas_traffic_based_location_isp");
    EXPECT_EQ(req->Header("Content-Type"), std::vector<std::string>{"application/json"});
    bodies_.push_back(req->body);
    std::cout << "report: " << req->body << "\n" << collector::RenderReport(req->body);
    return nlohmann::json::parse(req->body);
  }

  pid_t daemon_ = -1;
  std::vector<std::string> bodies_;
};

TEST_F(DaemonEndToEnd, ReportsTheTrafficOfEachPeriodByLocationAndStartsAgainFromZero) {
  collector::Collector collector("127.0.0.1", E2E_PORT);
  startDaemon();
  const uint32_t firstLoad = waitForProbes(0, 60s);
  ASSERT_GT(firstLoad, 0u);
  const auto attachedAt = std::chrono::steady_clock::now();

  // Known traffic, all within the first period.
  const uint64_t outBefore = vmtest::QuiescentIpv4OutOctets();
  {
    // TCP over IPv4: 127.0.0.2 sends 100000 bytes to 127.0.0.3, which answers 50000.
    auto tcp = ConnectTcp(AF_INET, "127.0.0.2", "127.0.0.3");
    vmtest::SendAll(tcp.client.Get(), 100000);
    vmtest::ReadExactly(tcp.server.Get(), 100000);
    vmtest::SendAll(tcp.server.Get(), 50000);
    vmtest::ReadExactly(tcp.client.Get(), 50000);
  }
  const uint64_t tcpOut = vmtest::QuiescentIpv4OutOctets() - outBefore;
  {
    // UDP over IPv4, connected both ways: 10 datagrams of 1000 bytes to 127.0.0.3.
    auto tx = vmtest::BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.2"));
    auto rx = vmtest::BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("127.0.0.3"));
    const auto txAt = vmtest::LocalEndpoint(tx.Get());
    const auto rxAt = vmtest::LocalEndpoint(rx.Get());
    ASSERT_EQ(::connect(tx.Get(), rxAt.Addr(), rxAt.length), 0);
    ASSERT_EQ(::connect(rx.Get(), txAt.Addr(), txAt.length), 0);
    for (int i = 0; i < 10; ++i) {
      vmtest::SendDatagram(tx.Get(), 1000);
      ASSERT_EQ(vmtest::ReceiveDatagram(rx.Get()), 1000u);
    }
  }
  const uint64_t out6Before = vmtest::QuiescentOutOctets().v6;
  {
    // TCP over IPv6: 2001:db8::1 sends 30000 bytes to 2001:db8::2.
    auto tcp6 = ConnectTcp(AF_INET6, "2001:db8::1", "2001:db8::2");
    vmtest::SendAll(tcp6.client.Get(), 30000);
    vmtest::ReadExactly(tcp6.server.Get(), 30000);
  }
  const uint64_t tcp6Out = vmtest::QuiescentOutOctets().v6 - out6Before;
  ASSERT_LT(std::chrono::steady_clock::now() - attachedAt, kPeriod - 1s)
      << "the traffic did not fit into the first period; the guest is too slow for this test";

  const auto first = nextReport(collector);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.at("sn"), kSerial);
  EXPECT_NE(bodies_.back().find(R"("sn":"E2E\u003cSN\u003e\u00261")"), std::string::npos)
      << bodies_.back();
  const auto rows = rowsOf(first);
  ASSERT_EQ(rows.size(), 4u) << first.dump();

  // 127.0.0.3 (province 1, ISP 2): what 127.0.0.2 sent to it, and what the
  // client read back from it.
  const Row* toThree = find(rows, 1, 2, 4);
  ASSERT_NE(toThree, nullptr) << first.dump();
  EXPECT_EQ(toThree->tcpRecv, 50000u);
  EXPECT_EQ(toThree->udpSend, 10u * (1000 + 8 + 20));
  EXPECT_EQ(toThree->udpRecv, 0u);
  // 127.0.0.2 (province 12, ISP 1): what 127.0.0.3 sent back, and the reads of
  // 127.0.0.3's sockets.
  const Row* toTwo = find(rows, 12, 1, 4);
  ASSERT_NE(toTwo, nullptr) << first.dump();
  EXPECT_EQ(toTwo->tcpRecv, 100000u);
  EXPECT_EQ(toTwo->udpRecv, 10000u);
  EXPECT_EQ(toTwo->udpSend, 0u);
  // Every IPv4 octet the kernel sent for the TCP exchange, both directions, headers included.
  EXPECT_EQ(toThree->tcpSend + toTwo->tcpSend, tcpOut);
  EXPECT_GT(toThree->tcpSend, 100000u);
  EXPECT_GT(toTwo->tcpSend, 50000u);
  // IPv6, sends included: 2001:db8::2 (province 1, ISP 3) got 30000 bytes from
  // 2001:db8::1 (province 12, ISP 1), which got the acknowledgements.
  const Row* sixToTwo = find(rows, 1, 3, 6);
  const Row* sixToOne = find(rows, 12, 1, 6);
  ASSERT_NE(sixToTwo, nullptr) << first.dump();
  ASSERT_NE(sixToOne, nullptr) << first.dump();
  EXPECT_EQ(sixToOne->tcpRecv, 30000u);
  EXPECT_EQ(sixToTwo->tcpRecv, 0u);
  EXPECT_GT(sixToTwo->tcpSend, 30000u);
  EXPECT_EQ(sixToTwo->tcpSend + sixToOne->tcpSend, tcp6Out);
  EXPECT_EQ(sixToTwo->udpSend + sixToTwo->udpRecv + sixToOne->udpSend + sixToOne->udpRecv, 0u);

  // The exceptional-flow section names 127.0.0.3 (another province and ISP)
  // with everything sent to it, and not 127.0.0.2 (the host's own network).
  const std::string flows = readFile(fs::path(kRoot) / "log/exceptional_flow.log");
  const std::string expectedRow = PadRight("127.0.0.3", 24) + "中国" + std::string(14, ' ');
  EXPECT_NE(flows.find(expectedRow), std::string::npos) << flows;
  EXPECT_NE(flows.find(global::GetReadableSize(toThree->tcpSend + toThree->udpSend)),
            std::string::npos)
      << flows;
  EXPECT_EQ(flows.find("127.0.0.2 "), std::string::npos) << flows;
  std::cout << "exceptional-flow log:\n" << flows;

  // After the report the probes are reloaded with empty maps: a period without
  // traffic reports nothing.
  waitForProbes(firstLoad, 60s);
  const auto second = nextReport(collector);
  ASSERT_FALSE(second.is_null());
  EXPECT_TRUE(second.at("data").is_null()) << second.dump();

  // The device key never reaches the log.
  const std::string log = readFile(fs::path(kRoot) / "log/corvane.log");
  EXPECT_NE(log.find("increment aggregated data total number:4"), std::string::npos) << log;
  EXPECT_EQ(log.find(kDeviceKey), std::string::npos);
  EXPECT_EQ(readFile("/opt/corvane/log/stdout.txt").find(kDeviceKey), std::string::npos);
}

}  // namespace
}  // namespace corvane
