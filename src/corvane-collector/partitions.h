// Partitions of the time-partitioned tables: created ahead of the rows that
// need them, dropped whole once older than their table's retention.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "corvane-collector/pg.h"

namespace corvane::fleet {

enum class PartitionSpan { Day, Month };

// Which retention setting governs a table.
enum class RetentionClass { Raw, Hourly, Daily };

struct PartitionedTable {
  std::string_view name;
  PartitionSpan span;
  RetentionClass retention;
};

// Every partitioned table of the schema.
const std::vector<PartitionedTable>& PartitionedTables();

struct Retention {
  int64_t rawDays = 14;      // reports and raw rows
  int64_t hourlyDays = 90;   // hourly rollups
  int64_t dailyDays = 1095;  // daily rollups
  int64_t DaysOf(RetentionClass c) const {
    return c == RetentionClass::Raw      ? rawDays
           : c == RetentionClass::Hourly ? hourlyDays
                                         : dailyDays;
  }
};

// One partition: the table's name with the day or month ("traffic_raw_d20261217",
// "traffic_daily_m202612") and its range [from, to) in Unix seconds.
struct Partition {
  std::string name;
  int64_t from = 0;
  int64_t to = 0;
};

// The partition of `table` that holds time t.
Partition PartitionFor(const PartitionedTable& table, int64_t t);
// The range of a partition named by PartitionFor; false for another name.
bool ParsePartitionName(const PartitionedTable& table, std::string_view name, Partition& out);

// Keeps track of the partitions known to exist, so that a batch creates only
// those it lacks. Not thread-safe: owned by the one writer.
class Partitions {
 public:
  // Creates (if missing) the partition of every table that holds each of the
  // times given.
  Expected<void> Ensure(pg::Connection& conn, const std::set<int64_t>& times);

  // The regular upkeep: partitions from a day before `now` to `aheadDays`
  // after it created, those whose whole range is older than the retention
  // dropped. Returns the names dropped.
  Expected<std::vector<std::string>> Maintain(pg::Connection& conn, int64_t now, int64_t aheadDays,
                                              const Retention& retention);

  // After a failed transaction nothing known can be trusted.
  void Forget() { known_.clear(); }

 private:
  Expected<void> Create(pg::Connection& conn,
                        const std::vector<std::pair<std::string_view, Partition>>& wanted);
  std::set<std::string> known_;
};

}  // namespace corvane::fleet
