// Aggregation of a snapshot into byte counters per remote location.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/locate/locate.h"
#include "corvane/aggregate/exceptional_flows.h"
#include "corvane/collect/flat_table.h"
#include "corvane/collect/snapshot.h"

namespace corvane {

// The four byte counters of one location; the field order is the report's.
struct traffic_info {
  uint64_t TcpSend = 0;
  uint64_t TcpRecv = 0;
  uint64_t UdpSend = 0;
  uint64_t UdpRecv = 0;
  bool operator==(const traffic_info&) const = default;
};

// Keyed by the whole location, BaseStation included.
using AggregatedData = std::unordered_map<locate::Location, traffic_info>;

// Sums a period's flows per remote location. Each distinct remote address is
// looked up once per aggregation. Kept across periods: its address index keeps
// its storage.
class Aggregator {
 public:
  // `exceptional`: the exceptional-flow log of a period that has one (see
  // ExceptionalFlowLog::Begin); it is handed the bytes sent per remote address
  // and writes its section.
  // Addresses are located in `databases`.
  AggregatedData Aggregate(const Snapshot& snapshot, const locate::Databases& databases,
                           exceptflow::ExceptionalFlowLog* exceptional);

  // Remote addresses whose lookup failed in the last aggregation (each counts
  // under the all-zero location).
  uint64_t LookupFailures() const { return lookupFailures_; }

 private:
  // A remote address: its row of the result table, and the bytes sent to it.
  struct AddressRow {
    AggregatedData::value_type* row = nullptr;
    uint64_t sent = 0;
  };
  using AddressTable = FlatTable<sizeof(Address16), AddressRow>;
  AddressTable addresses_;
  // A record of the databases (RecordRef::Key) and the row of its location.
  struct RecordRow {
    AggregatedData::value_type* row = nullptr;
    bool failed = false;  // decoding the record failed: each of its addresses is a failure
  };
  using RecordTable = FlatTable<sizeof(uint64_t), RecordRow>;
  RecordTable records_;
  // Flows of a map taken at a time, and the bytes of the addresses new in
  // them (by entry, from the first new one) until they have rows.
  static constexpr size_t kChunkFlows = 1024;
  std::vector<uint64_t> pending_;

  // Gives the addresses from entry `first` on their rows, adding their
  // pending bytes to `counter` of each row.
  void resolveRows(const locate::Databases& databases, size_t first,
                   uint64_t traffic_info::*counter, AggregatedData& result);
  uint64_t lookupFailures_ = 0;
};

}  // namespace corvane
