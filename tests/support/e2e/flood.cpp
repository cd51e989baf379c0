#include "e2e/flood.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "e2e/reports.h"
#include "net.h"

namespace corvane::e2e {

void RouteFloodThroughLoopback() {
  // A route already sitting on lo means the setup was done before; the grep exit status decides
  // this.
  if (std::system("ip route show 100.64.0.0/10 | grep -q lo") == 0) return;
  for (const char* command :
       {"ip addr add 100.64.0.1/32 dev lo", "ip route add 100.64.0.0/10 dev lo src 100.64.0.1"}) {
    if (std::system(command) != 0) throw std::runtime_error(std::string("failed: ") + command);
  }
}

std::chrono::steady_clock::duration SendFlood(const Flood& flood,
                                              std::chrono::steady_clock::time_point start) {
  auto socket = vmtest::BoundSocket(AF_INET, SOCK_DGRAM, vmtest::Endpoint::Parse("100.64.0.1"));
  const std::vector<char> payload(flood.payload);
  for (uint32_t i = 0; i < flood.destinations; ++i) {
    // Every burst-th datagram sleeps until i * 1e6 / flowsPerSecond microseconds after start. With
    // 1000 per second and a burst of 10, datagram 10 waits until 10 ms. A rate of 0 sends without
    // pausing and never uses burst.
    if (flood.flowsPerSecond != 0 && i % flood.burst == 0) {
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(uint64_t{i} * 1'000'000 / flood.flowsPerSecond));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(flood.firstAddress + i);
    if (::sendto(socket.Get(), payload.data(), payload.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(payload.size())) {
      // A short or failed send records a failure and stops the flood; the elapsed time is still
      // returned.
      ADD_FAILURE() << "datagram " << i << ": " << std::strerror(errno);
      break;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "sent " << flood.destinations << " datagrams in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  return took;
}

void ExpectFloodPeriodReportsEveryByte(const Flood& flood,
                                       std::chrono::steady_clock::time_point attachedAt,
                                       std::chrono::milliseconds period,
                                       collector::Collector& collector, const InstallTree& tree,
                                       std::vector<std::string>& bodies) {
  // Timing runs from attachedAt, and the flood must end at least one second before the first
  // period does.
  ASSERT_LT(SendFlood(flood, attachedAt), period - std::chrono::seconds(1))
      << "the flood did not fit into the first period";
  // The wait allows three periods for the report to arrive.
  const auto report = NextReport(collector, tree, period * 3, bodies);
  ASSERT_FALSE(report.is_null());
  const std::vector<Row> rows = RowsOf(report);
  const Row* row = FindRow(rows, 30, 30, 4);
  ASSERT_NE(row, nullptr) << report.dump();
  EXPECT_EQ(row->udpSend, flood.Bytes());
  // Only UDP send traffic may appear in the row.
  EXPECT_EQ(row->tcpSend + row->tcpRecv + row->udpRecv, 0u);
  const std::string log = ReadFile(tree.Log());
  EXPECT_THAT(log, ::testing::HasSubstr("drained ")) << log.substr(0, 4000);
  std::istringstream lines(log);
  // Lines mentioning drains or overflow are echoed to stdout.
  for (std::string line; std::getline(lines, line);) {
    if (line.find("drained ") != std::string::npos ||
        line.find("overflow ring") != std::string::npos) {
      std::cout << line << "\n";
    }
  }
}

}  // namespace corvane::e2e
