#include "corvane/aggregate.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include "common/exceptflow/exceptflow.h"
#include "logger/logger.h"

namespace corvane {
namespace {

// The counter of a location that each map of a snapshot feeds, by index.
constexpr uint64_t traffic_info::*kCounterOfMap[] = {
    &traffic_info::TcpSend, &traffic_info::UdpSend, &traffic_info::TcpRecv, &traffic_info::UdpRecv};
constexpr size_t kMapCount = std::size(kCounterOfMap);

// Maps 0 and 1 count bytes sent; only those can leave the local ISP.
constexpr bool isSendMap(size_t index) {
  return index < 2;
}

// The aggregation proper, between CheckIfDump (which gave `dump`) and the log
// written by `dumpLog`.
template <typename DumpLog>
AggregatedData aggregate(const std::vector<MapData>& previous, const std::vector<MapData>& current,
                         bool dump, DumpLog&& dumpLog) {
  const auto start = std::chrono::steady_clock::now();
  AggregatedData result;

  for (size_t i = 0; i < std::min(current.size(), kMapCount); ++i) {
    const auto& before = previous.at(i).data;
    for (const auto& [key, stats] : current[i].data) {
      uint64_t increment = stats.total;
      if (auto it = before.find(key); it != before.end()) {
        if (stats.total < it->second.total) {
          logger::Errorf("############# this is impossible!!!!!!!!!");
          continue;
        }
        increment = stats.total - it->second.total;
      }
      // A failed lookup counts the flow under the all-zero location.
      auto found = locate::Lookup(stats.dip);
      const locate::Location location = found ? *found : locate::Location{};
      if (dump && isSendMap(i)) {
        exceptflow::HandleExceptionalFlow(stats.dip, location, increment);
      }
      result[location].*kCounterOfMap[i] += increment;
    }
  }

  if (dump) dumpLog();
  logger::Infof("aggregateData elapsed time:{}",
                logger::DurationText(std::chrono::steady_clock::now() - start));
  return result;
}

}  // namespace

AggregatedData calcDataIncrement(const std::vector<MapData>& previous,
                                 const std::vector<MapData>& current) {
  const bool dump = exceptflow::CheckIfDump();
  return aggregate(previous, current, dump, [] { exceptflow::DumpExceptionalFlow(); });
}

AggregatedData calcDataIncrement(const std::vector<MapData>& previous,
                                 const std::vector<MapData>& current,
                                 const std::string& localIspPath,
                                 const std::string& exceptionalLogPath) {
  const bool dump = exceptflow::CheckIfDump(localIspPath);
  return aggregate(previous, current, dump,
                   [&] { exceptflow::DumpExceptionalFlow(exceptionalLogPath); });
}

}  // namespace corvane
