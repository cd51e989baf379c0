// The per-cycle cost of the fleet-operation features, each against the
// encoding of a 1,000-row report measured in the same run: the telemetry file
// (rendered and written atomically), the check of the three
// database files when nothing changed, the spool's listing when nothing waits,
// and the proxy choice of a post.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/locate/locate.h"
#include "corvane/daemon/database_watch.h"
#include "corvane/daemon/telemetry.h"
#include "corvane/report/aggregate_report.h"
#include "corvane/report/spool.h"
#include "logger/logger.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// Median wall time of one call, in microseconds, over `rounds` calls.
double medianMicros(int rounds, const std::function<void()>& call) {
  // Collects one wall-clock duration per call, in microseconds, so `rounds` must be at least 1 for
  // the median below to exist.
  std::vector<double> times;
  times.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  // After sorting, the middle index is taken; with an even count such as 200 this is index 100,
  // the upper of the two middle values.
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Every key differs in its fourth field, which is `i`, so the table holds `rows` entries; the
// second field cycles through 0 to 33.
AggregatedData reportTable(uint32_t rows) {
  AggregatedData table;
  for (uint32_t i = 0; i < rows; ++i) {
    table[locate::Location{47, i % 34, 0, i, 4, 0}] = traffic_info{i * 1000ull, i, i * 7ull, 3};
  }
  return table;
}

// Fixed figures: four maps, five cycle phases, two databases and a spool with nothing waiting,
// whose last field is 64 << 20, that is 67,108,864.
TelemetryFigures figures() {
  TelemetryFigures f;
  f.Version = "0.0.0.1";
  f.BuildDate = "2022-10-17_00:00:00";
  f.ProbeSet = "tracepoint";
  f.ProgramsAttached = 3;
  for (const char* name :
       {"tcp_send_bytes", "udp_send_bytes", "tcp_recv_bytes", "udp_recv_bytes"}) {
    f.Maps.push_back({name, 5000, 10240, 0, 0});
  }
  for (const char* phase : {"database_check", "snapshot", "aggregate", "report", "reload"}) {
    f.LastCyclePhases.push_back({phase, 0.01});
  }
  f.Databases = {{"ipv4", 1700000000, 1700000000}, {"ipv6", 1700000000, 1700000000}};
  f.Spool = SpoolFigures{0, 0, 64 << 20};
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // The process id in the directory name keeps two concurrent runs in the same base apart.
  const fs::path base = argc > 1 ? argv[1] : "/var/tmp";
  const fs::path dir = base / fmt::format("corvane-fleet-bench-{}", ::getpid());
  fs::create_directories(dir);
  logger::LogInit({.level = "error",
                   .path = (dir / "bench.log").string(),
                   .maxSizeMB = 10,
                   .maxBackups = 1,
                   .maxAgeDays = 1,
                   .fixedCst = true});
  // A real pair (of one network), so that the watch holds what the daemon holds.
  const std::string gen = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/make_mmdb.pl";
  // The generator encrypts with this file and locate::Init then reads it back, so both sides use
  // the same key.
  std::ofstream(dir / "mmdb.key") << "0123456789abcdefghijABCDEFGHIJ-_\niv.0123456789xyz\n";
  std::ofstream(dir / "one.json")
      << R"({"networks": [{"network": "192.0.2.0/24", "record": {"country": 1}}]})";
  // Builds ipv4.mmdb and ipv6.mmdb from the same one-network JSON; this inner `base` shadows the
  // outer path. Any nonzero exit of the generator ends the bench with 1.
  for (int v : {4, 6}) {
    const std::string base = (dir / fmt::format("ipv{}", v)).string();
    const std::string command = fmt::format(
        "perl '{}' --input '{}' --output '{}.plain' --ip-version {} --key-file '{}' "
        "--encrypted '{}.mmdb'",
        gen, (dir / "one.json").string(), base, v, (dir / "mmdb.key").string(), base);
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "fixture generator failed: %s\n", command.c_str());
      return 1;
    }
  }
  auto databases = locate::Init((dir / "ipv4.mmdb").string(), (dir / "ipv6.mmdb").string(),
                                (dir / "mmdb.key").string());
  if (!databases) {
    std::fprintf(stderr, "%s\n", databases.error().message.c_str());
    return 1;
  }

  const AggregatedData table = reportTable(1000);
  const int rounds = 200;
  // Aborting on an empty body keeps a failing encoder from showing up as a fast one.
  const double baseline = medianMicros(rounds, [&] {
    const std::string body = EncodeReport("SN0123456789", std::time(nullptr), table);
    if (body.empty()) std::abort();
  });

  const TelemetryFigures f = figures();
  const std::string prom = (dir / "corvane.prom").string();
  // WriteTelemetry renders as well as writes, so rendering alone is timed next to separate the two
  // costs.
  const double telemetry = medianMicros(rounds, [&] {
    if (!WriteTelemetry(prom, f)) std::abort();
  });
  const double render = medianMicros(rounds, [&] {
    if (RenderTelemetry(f).empty()) std::abort();
  });

  // The watch takes over the opened databases; the files are never touched afterwards, so any
  // outcome other than Unchanged aborts.
  DatabaseWatch watch(std::move(*databases), (dir / "ipv4.mmdb").string(),
                      (dir / "ipv6.mmdb").string(), (dir / "mmdb.key").string());
  const double check = medianMicros(rounds, [&] {
    if (watch.Check() != DatabaseWatch::Outcome::Unchanged) std::abort();
  });

  auto spool = ReportSpool::Open((dir / "spool").string(), 64 << 20);
  if (!spool) return 1;
  // The spool was just opened empty, so any pending report aborts the run.
  const double pending = medianMicros(rounds, [&] {
    if (!spool->Pending().empty()) std::abort();
  });
  const std::string body = EncodeReport("SN0123456789", std::time(nullptr), table);
  // Each of the 50 rounds keeps one report and then removes everything pending, so every round
  // starts from an empty spool; the removal time is part of the figure.
  const double keep = medianMicros(50, [&] {
    if (!spool->Keep(1700000000, body)) std::abort();
    for (const auto& r : spool->Pending()) spool->Remove(r);
  });

  // The check aborts when the returned NoProxy list is empty, so this must run with one set in the
  // environment.
  const double proxy = medianMicros(rounds, [] {
    if (ProxyFromEnvironment("http").NoProxy.empty()) std::abort();
  });

  std::printf("median per call; baseline: encoding a 1,000-row report (%zu bytes)\n", body.size());
  std::printf("%-44s %10s %8s\n", "", "us", "ratio");
  // The ratio divides each figure by the baseline, e.g. 5 us against a 500 us encoding prints
  // 0.010.
  const auto row = [&](const char* name, double us) {
    std::printf("%-44s %10.1f %8.3f\n", name, us, us / baseline);
  };
  row("baseline: report encoding, 1,000 rows", baseline);
  row("telemetry: render", render);
  row("telemetry: render + atomic write", telemetry);
  row("database check, nothing changed", check);
  row("spool listing, nothing waiting", pending);
  row("proxy choice of one post", proxy);
  row("spool: keep one report, fsync (failed post only)", keep);

  // The error_code overload makes a failed cleanup silent instead of throwing after the results
  // are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
