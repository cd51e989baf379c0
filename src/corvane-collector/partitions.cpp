#include "corvane-collector/partitions.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

namespace corvane::fleet {
namespace {

namespace chr = std::chrono;

// Partition changes of collectors sharing one database take turns on this
// transaction-level advisory lock (the migrations' key plus one).
constexpr const char* kPartitionLock = "SELECT pg_advisory_xact_lock(67111182127714)";

constexpr int64_t kDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

chr::year_month_day DayOf(int64_t t) {
  return chr::year_month_day{chr::sys_days{chr::days{FloorDiv(t, kDay)}}};
}

int64_t SecondsOf(chr::year_month_day d) {
  return int64_t{chr::sys_days{d}.time_since_epoch().count()} * kDay;
}

}  // namespace

const std::vector<PartitionedTable>& PartitionedTables() {
  static const std::vector<PartitionedTable> tables{
      {"reports", PartitionSpan::Day, RetentionClass::Raw},
      {"traffic_raw", PartitionSpan::Day, RetentionClass::Raw},
      {"traffic_hourly", PartitionSpan::Day, RetentionClass::Hourly},
      {"host_hourly", PartitionSpan::Day, RetentionClass::Hourly},
      {"country_hourly", PartitionSpan::Day, RetentionClass::Hourly},
      {"isp_hourly", PartitionSpan::Day, RetentionClass::Hourly},
      {"traffic_daily", PartitionSpan::Month, RetentionClass::Daily},
      {"host_daily", PartitionSpan::Month, RetentionClass::Daily},
      {"country_daily", PartitionSpan::Month, RetentionClass::Daily},
      {"isp_daily", PartitionSpan::Month, RetentionClass::Daily},
  };
  return tables;
}

Partition PartitionFor(const PartitionedTable& table, int64_t t) {
  const chr::year_month_day d = DayOf(t);
  const int y = static_cast<int>(d.year());
  const unsigned m = static_cast<unsigned>(d.month());
  if (table.span == PartitionSpan::Day) {
    const int64_t from = FloorDiv(t, kDay) * kDay;
    return {fmt::format("{}_d{:04}{:02}{:02}", table.name, y, m, static_cast<unsigned>(d.day())),
            from, from + kDay};
  }
  const chr::year_month first = d.year() / d.month();
  const chr::year_month next = first + chr::months{1};
  return {fmt::format("{}_m{:04}{:02}", table.name, y, m), SecondsOf(first / 1),
          SecondsOf(next / 1)};
}

bool ParsePartitionName(const PartitionedTable& table, std::string_view name, Partition& out) {
  const std::string prefix =
      fmt::format("{}_{}", table.name, table.span == PartitionSpan::Day ? 'd' : 'm');
  if (name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view digits = name.substr(prefix.size());
  const std::size_t want = table.span == PartitionSpan::Day ? 8 : 6;
  if (digits.size() != want) return false;
  int y = 0;
  unsigned m = 0, d = 1;
  const auto num = [](std::string_view s, auto& v) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  if (!num(digits.substr(0, 4), y) || !num(digits.substr(4, 2), m)) return false;
  if (want == 8 && !num(digits.substr(6, 2), d)) return false;
  const chr::year_month_day ymd{chr::year{y}, chr::month{m}, chr::day{d}};
  if (!ymd.ok()) return false;
  out = PartitionFor(table, SecondsOf(ymd));
  return out.name == name;
}

Expected<void> Partitions::Create(
    pg::Connection& conn, const std::vector<std::pair<std::string_view, Partition>>& wanted) {
  std::vector<std::pair<std::string_view, Partition>> missing;
  for (const auto& w : wanted) {
    if (!known_.count(w.second.name)) missing.push_back(w);
  }
  if (missing.empty()) return {};
  std::string sql = "BEGIN;";
  sql += kPartitionLock;
  sql += ";";
  // The names and bounds are ours (table names of the schema, dates and
  // integers), never text from a request.
  for (const auto& [table, p] : missing) {
    fmt::format_to(std::back_inserter(sql),
                   "CREATE TABLE IF NOT EXISTS {} PARTITION OF {} FOR VALUES FROM ({}) TO ({});",
                   p.name, table, p.from, p.to);
  }
  sql += "COMMIT;";
  if (auto r = conn.Exec(sql); !r) {
    (void)conn.Exec("ROLLBACK");
    return Unexpected(Error::Format("creating partitions failed: {}", r.error().what()));
  }
  for (const auto& w : missing) known_.insert(w.second.name);
  return {};
}

Expected<void> Partitions::Ensure(pg::Connection& conn, const std::set<int64_t>& times) {
  std::vector<std::pair<std::string_view, Partition>> wanted;
  std::set<std::string> seen;
  for (const PartitionedTable& table : PartitionedTables()) {
    for (const int64_t t : times) {
      Partition p = PartitionFor(table, t);
      if (seen.insert(p.name).second) wanted.emplace_back(table.name, std::move(p));
    }
  }
  return Create(conn, wanted);
}

Expected<std::vector<std::string>> Partitions::Maintain(pg::Connection& conn, int64_t now,
                                                        int64_t aheadDays,
                                                        const Retention& retention) {
  std::set<int64_t> times;
  for (int64_t d = -1; d <= aheadDays; ++d) times.insert(now + d * kDay);
  if (auto r = Ensure(conn, times); !r) return Unexpected(r.error());

  std::vector<std::string> dropped;
  std::string sql;
  for (const PartitionedTable& table : PartitionedTables()) {
    auto children = conn.Exec(
        "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
        "JOIN pg_class p ON p.oid = i.inhparent WHERE p.relname = $1 ORDER BY 1",
        {std::string(table.name)});
    if (!children) return Unexpected(children.error());
    const int64_t horizon = now - retention.DaysOf(table.retention) * kDay;
    for (int i = 0; i < children->Rows(); ++i) {
      Partition p;
      const std::string_view name = children->Text(i, 0);
      if (!ParsePartitionName(table, name, p) || p.to > horizon) continue;
      fmt::format_to(std::back_inserter(sql), "DROP TABLE IF EXISTS {};", p.name);
      dropped.push_back(p.name);
    }
  }
  if (!sql.empty()) {
    sql = std::string("BEGIN;") + kPartitionLock + ";" + sql + "COMMIT;";
    if (auto r = conn.Exec(sql); !r) {
      (void)conn.Exec("ROLLBACK");
      return Unexpected(Error::Format("dropping expired partitions failed: {}", r.error().what()));
    }
    for (const std::string& n : dropped) known_.erase(n);
  }
  return dropped;
}

}  // namespace corvane::fleet
