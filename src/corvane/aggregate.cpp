#include "corvane/aggregate.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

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

// A hash of an address text (7 to 45 bytes), eight bytes at a time: the
// general string hash costs as much as the probe it serves.
size_t addressHash(std::string_view text) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = text.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  h = (h ^ tail) * kMul;
  return static_cast<size_t>(h ^ (h >> 32));
}

// The result row of each remote address text seen during one aggregation. The
// databases do not change while the daemon runs, so one lookup per address and
// cycle gives every flow the same result, and the send and receive maps share
// most of their remote addresses; a later flow of the address then goes
// straight to its row. The texts are views into the snapshot and the rows are
// nodes of the result table: both outlive the aggregation.
class RowsByAddress {
 public:
  RowsByAddress(AggregatedData& result, size_t flows)
      : result_(result),
        index_(std::bit_ceil(std::max<size_t>(16, flows * 2))),
        mask_(index_.size() - 1) {
    entries_.reserve(flows);
  }

  // A failed lookup gives the row of the all-zero location.
  AggregatedData::value_type& operator()(std::string_view ip) {
    const size_t hash = addressHash(ip);
    for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      uint32_t& at = index_[slot];
      if (at == 0) {
        auto found = locate::Lookup(ip);
        auto& row = *result_.try_emplace(found ? *found : locate::Location{}).first;
        entries_.push_back(Entry{hash, ip, &row});
        at = static_cast<uint32_t>(entries_.size());
        return row;
      }
      const Entry& e = entries_[at - 1];
      if (e.hash == hash && e.ip == ip) return *e.row;
    }
  }

 private:
  struct Entry {
    size_t hash;
    std::string_view ip;
    AggregatedData::value_type* row;
  };
  AggregatedData& result_;
  std::vector<uint32_t> index_;  // 1 + position in entries_; 0 for a free slot
  size_t mask_;
  std::vector<Entry> entries_;
};

// The aggregation proper, between CheckIfDump (which gave `dump`) and the log
// written by `dumpLog`.
template <typename DumpLog>
AggregatedData aggregate(const std::vector<MapData>& previous, const std::vector<MapData>& current,
                         bool dump, DumpLog&& dumpLog) {
  const auto start = std::chrono::steady_clock::now();
  AggregatedData result;
  size_t flows = 0;
  for (size_t i = 0; i < std::min(current.size(), kMapCount); ++i) flows += current[i].data.size();
  RowsByAddress rowOf(result, flows);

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
      auto& [location, traffic] = rowOf(stats.dip);
      if (dump && isSendMap(i)) {
        exceptflow::HandleExceptionalFlow(stats.dip, location, increment);
      }
      traffic.*kCounterOfMap[i] += increment;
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
