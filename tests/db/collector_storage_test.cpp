// Storage against a real PostgreSQL cluster: the schema's migrations, the
// rollups against the raw rows across hour, day and month boundaries, and
// retention dropping whole partitions.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvane-collector/migrate.h"
#include "corvane-collector/partitions.h"
#include "corvane-collector/read_api.h"
#include "corvane-collector/store.h"
#include "pg/pg_cluster.h"

namespace corvane::fleet {
namespace {

using testpg::PgCluster;

pg::Connection Connect(const PgCluster& pg, std::string_view db) {
  auto c = pg::Connection::Open(pg.Url(db));
  if (!c) throw std::runtime_error(c.error().what());
  return std::move(*c);
}

TEST(MigrationTest, EmptyThenMigratedThenTwoAtOnce) {
  PgCluster pg;
  auto c = Connect(pg, "corvane");
  const auto migrations = MigrationFiles();
  ASSERT_FALSE(migrations.empty());
  auto first = ApplyMigrations(c);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(*first, static_cast<int>(migrations.size()));
  EXPECT_EQ(pg.Query("corvane", "SELECT count(*) FROM collector_migrations"),
            std::to_string(migrations.size()));
  EXPECT_EQ(pg.Query("corvane", "SELECT relkind FROM pg_class WHERE relname = 'traffic_raw'"), "p");
  auto again = ApplyMigrations(c);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(*again, 0);

  // Two collectors starting together on an empty database: each applies what
  // the other has not, and together every migration exactly once.
  for (int round = 0; round < 3; ++round) {
    const std::string db = "together" + std::to_string(round);
    pg.CreateDatabase(db);
    std::vector<std::future<Expected<int>>> runs;
    for (int i = 0; i < 2; ++i) {
      runs.push_back(std::async(std::launch::async, [&] {
        auto conn = Connect(pg, db);
        return ApplyMigrations(conn);
      }));
    }
    int total = 0;
    for (auto& r : runs) {
      auto applied = r.get();
      ASSERT_TRUE(applied) << applied.error().what();
      total += *applied;
    }
    EXPECT_EQ(total, static_cast<int>(migrations.size()));
    EXPECT_EQ(pg.Query(db, "SELECT count(*) FROM collector_migrations"),
              std::to_string(migrations.size()));
  }
}

TEST(PartitionTest, NamesAndRangesAtBoundaries) {
  const PartitionedTable day{"traffic_raw", PartitionSpan::Day, RetentionClass::Raw};
  const PartitionedTable month{"traffic_daily", PartitionSpan::Month, RetentionClass::Daily};
  // 2024-02-29 00:00:00 UTC, a leap day.
  const int64_t leap = 1709164800;
  struct Case {
    const PartitionedTable& table;
    int64_t t;
    std::string name;
    int64_t from, to;
  };
  for (const Case& c : std::vector<Case>{
           {day, leap, "traffic_raw_d20240229", leap, leap + 86400},
           {day, leap - 1, "traffic_raw_d20240228", leap - 86400, leap},
           {day, leap + 86399, "traffic_raw_d20240229", leap, leap + 86400},
           {month, leap, "traffic_daily_m202402", 1706745600, 1709251200},
           {month, 1709251200, "traffic_daily_m202403", 1709251200, 1711929600},
           {month, 1704067199, "traffic_daily_m202312", 1701388800, 1704067200},
       }) {
    SCOPED_TRACE(c.t);
    const Partition p = PartitionFor(c.table, c.t);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.from, c.from);
    EXPECT_EQ(p.to, c.to);
    Partition back;
    ASSERT_TRUE(ParsePartitionName(c.table, p.name, back));
    EXPECT_EQ(back.from, p.from);
  }
  Partition ignored;
  EXPECT_FALSE(ParsePartitionName(day, "traffic_raw_d20240230", ignored));
  EXPECT_FALSE(ParsePartitionName(day, "traffic_raw_default", ignored));
  EXPECT_FALSE(ParsePartitionName(month, "traffic_daily_d20240229", ignored));
}

// Rollups against raw rows and against sums computed here, over reports that
// straddle hours, days and a month end, with counters near 2^64.
class RollupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(Connect(pg_, "corvane"));
    auto applied = ApplyMigrations(*conn_);
    ASSERT_TRUE(applied) << applied.error().what();
  }

  std::string Sql(const std::string& q) { return pg_.Query("corvane", q); }

  // Rows of a rollup that differ from the raw rows summed the same way (both
  // directions); 0 when they agree.
  std::string Mismatches(std::string_view rollup, int64_t bucket, const std::string& keys) {
    const std::string raw = "SELECT t / " + std::to_string(bucket) + " * " +
                            std::to_string(bucket) + " AS t, " + keys +
                            ", sum(tcp_send) a, sum(tcp_recv) b, sum(udp_send) c, sum(udp_recv) d"
                            " FROM traffic_raw GROUP BY 1, " +
                            keys;
    const std::string roll = "SELECT t, " + keys +
                             ", tcp_send, tcp_recv, udp_send, udp_recv FROM " + std::string(rollup);
    return Sql("SELECT count(*) FROM ((" + raw + " EXCEPT " + roll + ") UNION ALL (" + roll +
               " EXCEPT " + raw + ")) x");
  }

  PgCluster pg_;
  std::optional<pg::Connection> conn_;
};

TEST_F(RollupTest, ExactAcrossBoundariesThenRetentionDropsWholePartitions) {
  Metrics metrics;
  // 2026-01-31 22:00:00 UTC: reports every 25 minutes for six hours cross two
  // hours each, a day and a month.
  const int64_t start = 1769896800;
  const std::vector<int64_t> times = [&] {
    std::vector<int64_t> v;
    for (int64_t t = start; t < start + 6 * 3600; t += 1500) v.push_back(t);
    v.push_back(start + 2 * 3600 - 1);  // 23:59:59, the last second of the month
    v.push_back(start + 2 * 3600);      // 00:00:00 of February
    return v;
  }();
  std::mt19937_64 rng(42);
  const uint64_t max = UINT64_MAX;
  std::map<std::string, std::string> hostTcpSend;  // expected sums per host
  std::string allUdpRecv = "0";
  {
    StoreOptions options;
    options.database = pg_.Url();
    options.batchMaxReports = 7;
    Store store(options, metrics);
    std::vector<std::future<StoreOutcome>> pending;
    for (const int64_t t : times) {
      for (const std::string sn : {"h1", "h2", "h3"}) {
        Report r{sn, t, {}};
        for (int i = 0; i < 20; ++i) {
          ReportRow row;
          row.location = {static_cast<uint32_t>(rng() % 3), static_cast<uint32_t>(rng() % 2), 0,
                          static_cast<uint32_t>(rng() % 3), (rng() % 2) ? 4u : 6u};
          for (auto& v : row.traffic) v = (rng() % 4 == 0) ? max - rng() % 10 : rng() % 100000;
          hostTcpSend[sn] = AddDecimal(hostTcpSend.count(sn) ? hostTcpSend[sn] : "0",
                                       std::to_string(row.traffic[kTcpSend]));
          allUdpRecv = AddDecimal(allUdpRecv, std::to_string(row.traffic[kUdpRecv]));
          r.rows.push_back(row);
        }
        // A row whose location equals the first: both add up.
        r.rows.push_back(r.rows.front());
        hostTcpSend[sn] =
            AddDecimal(hostTcpSend[sn], std::to_string(r.rows.front().traffic[kTcpSend]));
        allUdpRecv = AddDecimal(allUdpRecv, std::to_string(r.rows.front().traffic[kUdpRecv]));
        pending.push_back(store.Submit(std::move(r), sn + std::to_string(t)));
      }
    }
    for (auto& p : pending) ASSERT_EQ(p.get(), StoreOutcome::Stored);
  }
  for (const auto& [sn, sum] : hostTcpSend) {
    SCOPED_TRACE(sn);
    EXPECT_EQ(Sql("SELECT sum(tcp_send) FROM traffic_raw WHERE sn = '" + sn + "'"), sum);
    EXPECT_EQ(Sql("SELECT sum(tcp_send) FROM host_hourly WHERE sn = '" + sn + "'"), sum);
    EXPECT_EQ(Sql("SELECT sum(tcp_send) FROM host_daily WHERE sn = '" + sn + "'"), sum);
  }
  EXPECT_EQ(Sql("SELECT sum(udp_recv) FROM traffic_daily"), allUdpRecv);
  EXPECT_EQ(Sql("SELECT sum(udp_recv) FROM traffic_hourly"), allUdpRecv);
  const std::string location = "country, prov, isp, proto";
  EXPECT_EQ(Mismatches("traffic_hourly", 3600, location), "0");
  EXPECT_EQ(Mismatches("traffic_daily", 86400, location), "0");
  EXPECT_EQ(Mismatches("host_hourly", 3600, "sn"), "0");
  EXPECT_EQ(Mismatches("host_daily", 86400, "sn"), "0");
  EXPECT_EQ(Mismatches("country_hourly", 3600, "country"), "0");
  EXPECT_EQ(Mismatches("country_daily", 86400, "country"), "0");
  EXPECT_EQ(Mismatches("isp_hourly", 3600, "isp"), "0");
  EXPECT_EQ(Mismatches("isp_daily", 86400, "isp"), "0");
  // The month's last second and the next month's first are in different partitions.
  EXPECT_EQ(Sql("SELECT count(DISTINCT tableoid) FROM traffic_daily"), "2");
  EXPECT_EQ(Sql("SELECT count(DISTINCT tableoid) FROM traffic_raw"), "2");
  EXPECT_EQ(Sql("SELECT count(*) FROM traffic_raw_d20260131 WHERE t >= 1769904000"), "0");

  // Retention as of 2026-02-02 12:00: raw rows kept one day lose January 31
  // (whole partition, its reports too); hourly rollups kept two days keep
  // both days; daily rollups kept 1 day lose January's month partition only
  // once all of January is older than a day.
  Partitions partitions;
  const int64_t now = start + 2 * 3600 + 86400 + 12 * 3600;
  auto dropped = partitions.Maintain(*conn_, now, 2, Retention{1, 2, 1});
  ASSERT_TRUE(dropped) << dropped.error().what();
  EXPECT_EQ(Sql("SELECT count(*) FROM traffic_raw WHERE t < 1769904000"), "0");
  EXPECT_NE(Sql("SELECT count(*) FROM traffic_raw WHERE t >= 1769904000"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM reports WHERE t < 1769904000"), "0");
  EXPECT_EQ(Sql("SELECT to_regclass('traffic_raw_d20260131') IS NULL"), "t");
  EXPECT_EQ(Sql("SELECT to_regclass('traffic_hourly_d20260131') IS NULL"), "f");
  EXPECT_EQ(Sql("SELECT to_regclass('traffic_daily_m202601') IS NULL"), "t");
  EXPECT_EQ(Sql("SELECT to_regclass('traffic_daily_m202602') IS NULL"), "f");
  // What remains still agrees: February's raw rows and its rollups.
  EXPECT_EQ(Sql("SELECT sum(tcp_send) FROM traffic_raw"),
            Sql("SELECT sum(tcp_send) FROM traffic_hourly WHERE t >= 1769904000"));
  EXPECT_EQ(Sql("SELECT sum(tcp_send) FROM traffic_raw"),
            Sql("SELECT sum(tcp_send) FROM traffic_daily"));
  EXPECT_EQ(Sql("SELECT sum(tcp_send) FROM traffic_raw"),
            Sql("SELECT sum(tcp_send) FROM isp_daily"));
  // Partitions ahead exist for the days after `now`.
  EXPECT_EQ(Sql("SELECT to_regclass('traffic_raw_d20260204') IS NULL"), "f");
  EXPECT_EQ(Sql("SELECT to_regclass('host_daily_m202602') IS NULL"), "f");
  // A second pass finds nothing more to drop.
  auto again = partitions.Maintain(*conn_, now, 2, Retention{1, 2, 1});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace corvane::fleet
