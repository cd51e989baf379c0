// The collector under a simulated fleet: hosts posting reports of 1,000 rows
// over loopback at the rates of 10,000 and 100,000 hosts per 300 s period (33
// and 333 reports a second), then as fast as 256 senders go. At a rate,
// reports are sent when due whatever the answers before them (a fleet's hosts
// do not wait for each other): 256 senders, more than the rate times the
// slowest answer, so that the senders never hold the rate back. Closed loop,
// the same 256: fewer reports in flight than the writers' batches hold
// (2 x 100 by default) would measure the senders, not the collector (64
// senders cap each batch near 32 reports, and the collector then answers
// fewer reports a second than it does at the 333 offered). Figures: reports/s,
// rows/s, answer times (p50, p99). Baseline in the same run: a raw COPY of the
// same rows into the same table, in transactions of one batch's size, timed
// right before and right after each fleet run (others' load on the machine
// comes and goes); a run's ratio is the collector's rows/s over the mean of
// the raw COPY's two figures around it.
//
// The goal is judged in two parts. At an offered rate the collector cannot
// go faster than the rate, so a ratio there is capped by it (333,000 rows/s
// against a raw COPY of 500,000 is 0.67 whatever the collector does): at the
// top rate the figures are the rate reached (reports answered over the time
// their sending took, which falls behind the schedule only once every sender
// waits for an answer) and the answer times. The collector's capacity is the
// saturated run's rate, as a ratio to the raw COPY timed around it.
//
// Last, the page's main query (30 days by country, 12-hour steps, from the
// hourly rollup) timed over HTTP against rollups of 30 days of 1,000
// locations. --collector PROGRAM runs another build of the collector,
// --config FILE gives it settings (batches, writers).
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane-collector/partitions.h"
#include "corvane-collector/pg.h"
#include "pg/collector_process.h"
#include "pg/pg_cluster.h"
#include "support/whole_number.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000;
constexpr int kRateSenders = 256;
constexpr int kSaturatingSenders = 256;
constexpr int kTemplates = 16;
constexpr const char* kPath = "/o_iaas_traffic_based_location_isp";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "data" of a report: 1,000 distinct locations, counters varied per template.
std::string Data(int variant) {
  std::string out = "[";
  for (int i = 0; i < kRows; ++i) {
    const uint64_t base = static_cast<uint64_t>(variant) * 7919 + static_cast<uint64_t>(i) * 104729;
    fmt::format_to(
        std::back_inserter(out),
        "{}{{\"isp_info\":{{\"country\":{},\"prov\":{},\"city\":0,\"isp\":{},\"proto\":{}}},"
        "\"traffic\":{{\"tcp_send\":{},\"tcp_recv\":{},\"udp_send\":{},\"udp_recv\":{}}}}}",
        i ? "," : "", i / 10, (i / 5) % 2, i % 5, i % 2 ? 6 : 4, base % 100000000, base % 70000000,
        base % 3000000, base % 900000);
  }
  return out + "]";
}

struct RunFigures {
  double seconds = 0;      // until the last answer
  double sendSeconds = 0;  // until the last report was sent
  int64_t reports = 0;
  int64_t failed = 0;
  double p50 = 0, p99 = 0;
};

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// rate > 0: report k is due at start + k / rate (open loop); rate 0: each
// sender posts its next report as soon as the last is answered.
RunFigures Fleet(int port, double rate, int hosts, int seconds, int64_t timestampBase,
                 const std::vector<std::string>& data) {
  const int senderCount = rate > 0 ? kRateSenders : kSaturatingSenders;
  const int64_t total = rate > 0 ? static_cast<int64_t>(rate * seconds) : INT64_MAX;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> failed{0};
  std::map<std::string, int64_t> failures;  // by status, or the transport error
  std::mutex mu;
  std::vector<double> latencies;
  double sendSpan = 0;
  const auto start = Clock::now();
  const auto stopAt = start + std::chrono::seconds(seconds);
  std::vector<std::thread> senders;
  for (int s = 0; s < senderCount; ++s) {
    senders.emplace_back([&] {
      // Connections kept open, as a load balancer in front of collectors keeps
      // them.
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_read_timeout(120);
      std::vector<double> mine;
      Clock::time_point lastSent = start;
      for (;;) {
        const int64_t k = next++;
        if (k >= total) break;
        if (rate > 0) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(
                                                    1e6 * static_cast<double>(k) / rate)));
        } else if (Clock::now() >= stopAt) {
          break;
        }
        // Host k % hosts, its (k / hosts)-th period.
        const std::string body = fmt::format("{{\"sn\":\"host-{}\",\"timestamp\":{},\"data\":{}}}",
                                             k % hosts, timestampBase + (k / hosts) * 300,
                                             data[static_cast<std::size_t>(k % kTemplates)]);
        const auto t0 = Clock::now();
        lastSent = t0;
        auto r = c.Post(kPath, body, "application/json");
        const double d = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r || r->status != 200) {
          ++failed;
          const std::lock_guard lock(mu);
          ++failures[r ? fmt::format("status {}", r->status)
                       : fmt::format("transport error: {}", httplib::to_string(r.error()))];
          continue;
        }
        mine.push_back(d);
      }
      const std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      sendSpan = std::max(sendSpan, std::chrono::duration<double>(lastSent - start).count());
    });
  }
  for (auto& t : senders) t.join();
  RunFigures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.sendSeconds = sendSpan;
  f.reports = static_cast<int64_t>(latencies.size());
  f.failed = failed.load();
  for (const auto& [what, n] : failures) {
    std::printf("  (%lld failed: %s)\n", static_cast<long long>(n), what.c_str());
  }
  f.p50 = Percentile(latencies, 0.50);
  f.p99 = Percentile(latencies, 0.99);
  return f;
}

// The same rows (1,000 a report) copied straight into traffic_raw, one
// transaction per `perTransaction` reports.
double RawCopyRowsPerSecond(const std::string& url, int reports, int perTransaction,
                            int64_t timestamp) {
  auto c = fleet::pg::Connection::Open(url);
  if (!c) throw std::runtime_error(c.error().what());
  std::string chunk;
  const auto start = Clock::now();
  for (int r = 0; r < reports; r += perTransaction) {
    chunk.clear();
    for (int k = r; k < std::min(reports, r + perTransaction); ++k) {
      for (int i = 0; i < kRows; ++i) {
        const uint64_t base =
            static_cast<uint64_t>(k % kTemplates) * 7919 + static_cast<uint64_t>(i) * 104729;
        fmt::format_to(std::back_inserter(chunk), "{}\traw-{}\t{}\t{}\t0\t{}\t{}\t{}\t{}\t{}\t{}\n",
                       timestamp, k, i / 10, (i / 5) % 2, i % 5, i % 2 ? 6 : 4, base % 100000000,
                       base % 70000000, base % 3000000, base % 900000);
      }
    }
    if (auto e = c->Exec("BEGIN"); !e) throw std::runtime_error(e.error().what());
    if (auto e = c->CopyIn("COPY traffic_raw FROM STDIN", chunk); !e) {
      throw std::runtime_error(e.error().what());
    }
    if (auto e = c->Exec("COMMIT"); !e) throw std::runtime_error(e.error().what());
  }
  return static_cast<double>(reports) * kRows /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// Reports/s: at a rate, over the time the sending took (the run's length
// unless the senders fell behind); closed loop, until the last answer.
double Rate(const RunFigures& f, int seconds, bool offered) {
  const double span = offered ? std::max(f.sendSeconds, static_cast<double>(seconds)) : f.seconds;
  return static_cast<double>(f.reports) / span;
}

double Ratio(double rps, double rawBefore, double rawAfter) {
  return rps * kRows / ((rawBefore + rawAfter) / 2);
}

void Print(const char* name, const RunFigures& f, double rps, double rawBefore, double rawAfter) {
  std::printf(
      "%-24s %6.1f reports/s %7.0f rows/s  p50 %6.1f ms  p99 %6.1f ms  failed %lld  raw COPY "
      "%.0f/%.0f rows/s  ratio %.2f\n",
      name, rps, rps * kRows, f.p50 * 1e3, f.p99 * 1e3, static_cast<long long>(f.failed), rawBefore,
      rawAfter, Ratio(rps, rawBefore, rawAfter));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  std::string program = testpg::CollectorProgram();
  std::vector<std::string> extra;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--seconds") {
      if (auto v = bench::WholeNumber(argv[i + 1]); v && *v > 0) seconds = *v;
    } else if (std::string_view(argv[i]) == "--collector") {
      program = argv[i + 1];
    } else if (std::string_view(argv[i]) == "--config") {
      extra = {"--config", argv[i + 1]};
    }
  }
  try {
    // Durable as a server should be; WAL room enough that checkpoints do not
    // dominate either side.
    testpg::PgCluster pg(
        {.durable = true, .settings = {"max_wal_size=4GB", "shared_buffers=512MB"}});
    const std::string log = pg.Directory() + "/collector.log";
    testpg::CollectorProcess collector(program, pg.Url(), log, extra);
    std::vector<std::string> data;
    for (int v = 0; v < kTemplates; ++v) data.push_back(Data(v));
    const int64_t now = Now();

    std::printf(
        "collector fleet benchmark: %d s per run, reports of %d rows, %d senders at a rate, %d "
        "saturating\n",
        seconds, kRows, kRateSenders, kSaturatingSenders);
    // Warm-up: partitions, connections, caches.
    Fleet(collector.Port(), 20, 1000, 2, now - 3 * 86400, data);
    // Raw COPY of 1,000 reports, 100 a transaction, each time under another
    // time stamp (its own sn range).
    int copies = 0;
    const auto rawCopy = [&] {
      return RawCopyRowsPerSecond(pg.Url(), 1000, 100, now - 5 * 3600 + 300 * copies++);
    };
    const double raw0 = rawCopy();
    const RunFigures low =
        Fleet(collector.Port(), 10000.0 / 300, 10000, seconds, now - 2 * 86400, data);
    const double raw1 = rawCopy();
    const RunFigures high =
        Fleet(collector.Port(), 100000.0 / 300, 100000, seconds, now - 86400, data);
    const double raw2 = rawCopy();
    const RunFigures most = Fleet(collector.Port(), 0, 1000000, seconds, now - 6 * 3600, data);
    const double raw3 = rawCopy();
    const double topRate = 100000.0 / 300;
    const double highRate = Rate(high, seconds, true);
    const double capacity = Rate(most, seconds, false);
    Print("10,000 hosts (33/s)", low, Rate(low, seconds, true), raw0, raw1);
    Print("100,000 hosts (333/s)", high, highRate, raw1, raw2);
    Print("saturated (256 senders)", most, capacity, raw2, raw3);
    const bool reached = highRate >= 0.99 * topRate && high.failed == 0;
    std::printf(
        "goal at 333 reports/s offered: %.1f reached (%.2f of the offered rate%s), p99 %.0f ms: "
        "rate %s, p99 under 1 s %s\n",
        highRate, highRate / topRate, high.failed ? ", some failed" : "", high.p99 * 1e3,
        reached ? "reached" : "NOT reached", high.p99 < 1 ? "yes" : "NO");
    const double capacityRatio = Ratio(capacity, raw2, raw3);
    std::printf(
        "goal, capacity: %.1f reports/s saturated, %.2f of the raw COPY around it: at least 0.7 "
        "%s\n",
        capacity, capacityRatio, capacityRatio >= 0.7 ? "yes" : "NO");

    // The page's main query: rollups of 30 days of 1,000 locations per hour.
    const int64_t day = now / 86400 * 86400;
    {
      auto conn = fleet::pg::Connection::Open(pg.Url());
      if (!conn) throw std::runtime_error(conn.error().what());
      std::set<int64_t> days;
      for (int64_t t = day - 30 * 86400; t <= now; t += 86400) days.insert(t);
      fleet::Partitions partitions;
      if (auto r = partitions.Ensure(*conn, days); !r) throw std::runtime_error(r.error().what());
    }
    pg.Query("corvane",
             fmt::format("INSERT INTO traffic_hourly SELECT h, l / 10, (l / 5) % 2, l % 5, "
                         "CASE WHEN l % 2 = 1 THEN 6 ELSE 4 END, l * 1000 + h % 7, l, h % 1000, 1 "
                         "FROM generate_series({}, {}, 3600) h, generate_series(0, 999) l "
                         "ON CONFLICT DO NOTHING",
                         day - 30 * 86400, now));
    // The rollups by country and by ISP, as the writer keeps them.
    for (const char* key : {"country", "isp"}) {
      pg.Query("corvane", fmt::format("INSERT INTO {0}_hourly SELECT t, {0}, sum(tcp_send), "
                                      "sum(tcp_recv), sum(udp_send), sum(udp_recv) FROM "
                                      "traffic_hourly GROUP BY t, {0} ON CONFLICT DO NOTHING",
                                      key));
    }
    pg.Query("corvane", "ANALYZE");
    httplib::Client c("127.0.0.1", collector.Port());
    const std::string query =
        fmt::format("/api/traffic?from={}&to={}&step=43200&by=country", now - 30 * 86400, now);
    std::vector<double> times;
    for (int i = 0; i < 11; ++i) {
      const auto t0 = Clock::now();
      auto r = c.Get(query);
      if (!r || r->status != 200) throw std::runtime_error("page query failed");
      times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double median = Percentile(times, 0.5);
    std::printf(
        "page query (30 days by country, 12 h steps, hourly rollups: %s location rows, %s country "
        "rows): median %.1f ms, max %.1f ms\n",
        pg.Query("corvane", "SELECT count(*) FROM traffic_hourly").c_str(),
        pg.Query("corvane", "SELECT count(*) FROM country_hourly").c_str(), median * 1e3,
        times.back() * 1e3);
    std::printf(
        "collector rows written (raw): %s\n",
        pg.Query("corvane", "SELECT count(*) FROM traffic_raw WHERE sn LIKE 'host-%'").c_str());
    collector.Terminate();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "collector_fleet_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
