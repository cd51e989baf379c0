// The daemon: start-up (identity, configuration, logger, location databases)
// and the endless collection loop (snapshot, aggregation, report, probe reload).
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/config.h"
#include "common/global.h"
#include "common/locate/key_setting.h"
#include "common/locate/locate.h"
#include "common/locate/reload.h"
#include "corvane/aggregate/aggregate.h"
#include "corvane/collect/context.h"
#include "corvane/collect/flow_drops.h"
#include "corvane/collect/map_drain.h"
#include "corvane/collect/overflow_ring.h"
#include "corvane/collect/snapshot.h"
#include "corvane/daemon/flags.h"
#include "corvane/daemon/stop_signals.h"
#include "corvane/daemon/telemetry.h"
#include "corvane/daemon/ticker.h"
#include "corvane/report/aggregate_report.h"
#include "corvane/report/spool.h"
#include "corvane/version.h"
#include "logger/logger.h"

#ifndef CORVANE_PERIOD_MILLISECONDS
#error "CORVANE_PERIOD_MILLISECONDS must be defined by the build"
#endif
#ifndef CORVANE_RELOAD_PAUSE_MILLISECONDS
#error "CORVANE_RELOAD_PAUSE_MILLISECONDS must be defined by the build"
#endif
#ifndef CORVANE_REPORT_URL
#error "CORVANE_REPORT_URL must be defined by the build"
#endif

namespace corvane {
namespace {

namespace logger = corvane::logger;

constexpr std::chrono::milliseconds kPeriod{CORVANE_PERIOD_MILLISECONDS};
// Between unloading the probes and loading them again. Test builds that run
// hundreds of cycles shorten it.
constexpr std::chrono::milliseconds kReloadPause{CORVANE_RELOAD_PAUSE_MILLISECONDS};
constexpr const char* kReportUrl = CORVANE_REPORT_URL;

// "&{LogDir:... LogBackup:... LogLevel:... Interval:... ElapsedTime:...}"
std::string settingsText(const config::Setting& s) {
  return fmt::format("&{{LogDir:{} LogBackup:{} LogLevel:{} Interval:{} ElapsedTime:{}}}", s.LogDir,
                     s.LogBackup, s.LogLevel, s.Interval, s.ElapsedTime);
}

// A start-up step that failed, as the entry reports it: the text for
// standard output, the text for standard error, and the exit status.
struct StartFailure {
  std::string out;
  std::string err;
  int status = 1;
};

// Identity, configuration and logger. Returns the serial number; the device
// key is read only to prove that the device has one and is dropped unlogged.
Expected<std::string, StartFailure> Init() {
  constexpr const char* kInitFailed = "program init failed\n";
  auto sn = global::GetSn();
  if (!sn) return Unexpected(StartFailure{"get sn failed\n", kInitFailed, 2});
  if (auto rkey = global::GetRKey(); !rkey) {
    return Unexpected(StartFailure{"get rkey failed\n", kInitFailed, 2});
  }

  // The configuration is found from the executable's resolved location, like
  // every other file of the installation, not from the name it was started by.
  auto& cfg = config::NewConfig(common::ConfigFilePath());
  if (auto loaded = cfg.LoadConfigs(); !loaded) {
    return Unexpected(StartFailure{loaded.error().Message() + "\n", "", 1});
  }
  const auto& s = cfg.GetSettings();

  logger::LogInit({.addCaller = true,
                   .level = s.LogLevel,
                   .path = s.LogDir,
                   .maxSizeMB = 10,
                   .maxBackups = s.LogBackup,
                   .maxAgeDays = 30,
                   .fixedCst = true});
  logger::Info("local isp path", global::LocalIspInfoPath());
  logger::Infof("init corvane success, sn:{}", *sn);
  return std::move(sn).value();
}

// The spool of reports whose post failed, under the installation's log
// directory, when the settings ask for one. A spool that cannot be set up is
// logged and the daemon goes on without it.
std::optional<ReportSpool> openReportSpool(int64_t megabytes) {
  if (megabytes <= 0) return std::nullopt;
  const std::string dir = common::DirName(global::ExceptionalFlowDumpPath()) + "/spool";
  auto spool = ReportSpool::Open(dir, static_cast<uint64_t>(megabytes) * 1048576);
  if (!spool) {
    logger::Errorf("report spool disabled: {}", spool.error());
    return std::nullopt;
  }
  return std::move(*spool);
}

// The period's tables, kept from one period to the next so that a period
// allocates nothing per flow, and the drain that fills them between ticks.
struct Collector {
  Snapshot snapshot;
  Aggregator aggregator;
  std::optional<MapDrain> drain;
  std::optional<OverflowRing> overflow;
  uint64_t drains = 0;  // since start, for the telemetry

  // The drain of a newly loaded context; without its maps the period goes on
  // without drains.
  void Attach(const CorvaneCtx& ctx) {
    auto sets = CounterMapSetsOf(ctx);
    if (!sets) {
      logger::Errorf("counter maps cannot be drained: {}", sets.error());
      drain.reset();
      return;
    }
    drain.emplace(*sets);
    overflow.reset();
    auto ring = OverflowRing::Open(bpf_map__fd(ctx.Coll.maps().overflow), &snapshot);
    if (ring) {
      overflow.emplace(std::move(*ring));
    } else {
      logger::Errorf("counts that find their map full cannot be read: {}", ring.error());
    }
  }

  // Readable while the probes' overflow ring holds counts, or -1.
  int OverflowFd() const { return overflow ? overflow->Fd() : -1; }

  // Moves what the probes handed over through their overflow ring into the
  // period's snapshot.
  void TakeOverflow() {
    if (!overflow) return;
    if (auto taken = overflow->Consume(); !taken) logger::Errorf("{}", taken.error());
  }

  // Between ticks: a map that fills up is drained into the period's snapshot.
  void CheckFill() {
    if (!drain) return;
    if (auto checked = drain->Check(snapshot); !checked) {
      logger::Errorf("draining the counter maps failed: {}", checked.error());
    } else if (*checked) {
      ++drains;
    }
  }
};

// The duration of each phase of a cycle, in the order they ran.
class PhaseClock {
 public:
  explicit PhaseClock(std::vector<PhaseFigures>& out) : out_(out) {}
  void Lap(const char* phase) {
    const auto now = std::chrono::steady_clock::now();
    out_.push_back({phase, std::chrono::duration<double>(now - last_).count()});
    last_ = now;
  }

 private:
  std::vector<PhaseFigures>& out_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// One period: snapshot, aggregation, report.
void collectAndReport(CorvaneCtx& ctx, Collector& collector, const std::string& sn,
                      const DeliveryOptions& delivery, locate::DatabaseWatch& databases,
                      TelemetryFigures& telemetry) {
  telemetry.LastCyclePhases.clear();
  PhaseClock clock(telemetry.LastCyclePhases);
  logger::Info("collect Loop timeout");
  // Databases replaced since the last cycle serve this cycle's lookups.
  (void)databases.Check();
  clock.Lap("database_check");
  collector.TakeOverflow();
  if (collector.overflow) {
    const uint64_t n = collector.overflow->TakeCounted();
    if (n > 0) logger::Infof("counts taken from the overflow ring: {}", n);
    telemetry.OverflowCountsTotal = telemetry.OverflowCountsTotal.value_or(0) + n;
  }
  // Added to what drains moved during the period; the second set first, so
  // that the per-map lines of the first set's read show the period's flows.
  if (collector.drain) {
    if (auto read = collector.drain->ReadSecondSet(collector.snapshot); !read) {
      logger::Errorf("reading the second counter map set failed: {}", read.error());
    }
  }
  const CounterMaps maps = ctx.Coll.counterMaps();
  ReadSnapshot(collector.snapshot, maps);
  const auto drops = ReadFlowDrops(bpf_map__fd(maps.drops));
  if (drops) {
    LogFlowDrops(*drops);
  } else {
    logger::Errorf("{}", drops.error());
  }
  clock.Lap("snapshot");
  const AggregatedData table = collector.aggregator.Aggregate(collector.snapshot);
  logger::Infof("increment aggregated data total number:{}", table.size());
  clock.Lap("aggregate");
  telemetry.DrainsTotal = collector.drains;
  telemetry.LookupFailuresTotal =
      telemetry.LookupFailuresTotal.value_or(0) + collector.aggregator.LookupFailures();
  // The loop goes on whether or not the report arrived.
  (void)ReportAggregatedData(table, sn, delivery);
  clock.Lap("report");

  telemetry.Maps.resize(kCounterMaps);
  for (size_t i = 0; i < kCounterMaps; ++i) {
    MapFigures& m = telemetry.Maps[i];
    m.Name = kCounterMapNames[i];
    m.EntriesRead = collector.snapshot.Map(i).Size();
    m.Capacity = maps.sets[0][i] != nullptr ? bpf_map__max_entries(maps.sets[0][i]) : 0;
    // Each period's maps start empty, so their drops add up across periods.
    if (drops) {
      m.DroppedFlowsTotal = m.DroppedFlowsTotal.value_or(0) + (*drops)[i].flows;
      m.DroppedBytesTotal = m.DroppedBytesTotal.value_or(0) + (*drops)[i].bytes;
    }
  }
  // The next period starts from nothing; drains during it add to the table.
  collector.snapshot.Clear();
}

// Writes the telemetry file after a cycle, with the figures kept outside it.
void writeTelemetry(TelemetryFigures& t, const CorvaneCtx& ctx, const PostCounters& posts,
                    const locate::DatabaseWatch& databases, ReportSpool* spool) {
  ++t.CyclesTotal;
  t.LastCycleUnix = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  t.ProbeSet = ProbeSetName(ctx.Set);
  t.ProgramsAttached = ctx.Attached.size();
  t.Posts = posts;
  const locate::OpenDatabases open = locate::CurrentDatabases();
  t.Databases = {{"ipv4", open.Ipv4BuildEpoch, open.LoadedUnix},
                 {"ipv6", open.Ipv6BuildEpoch, open.LoadedUnix}};
  t.DatabaseReloadsTotal = databases.Reloads();
  t.DatabaseReloadFailuresTotal = databases.Failures();
  if (spool != nullptr) {
    SpoolFigures figures{0, 0, spool->Capacity()};
    for (const auto& kept : spool->Pending()) {
      ++figures.Reports;
      figures.Bytes += kept.Size;
    }
    t.Spool = figures;
  }
  const std::string path = common::DirName(global::ExceptionalFlowDumpPath()) + "/corvane.prom";
  if (auto written = WriteTelemetry(path, t); !written) {
    logger::Errorf("telemetry not written: {}", written.error());
  }
}

// The loop until a stop signal. Fails when the probes cannot be brought up,
// at start or at a reload; a fault leaves it with its exception, the current
// probes torn down on the way out.
Expected<void, ProbeStartError> collectDataLoop(const std::string& sn,
                                                const config::Setting& settings,
                                                StopSignals* stop) {
  logger::Info("start to collectAndReport data");
  std::optional<ReportSpool> spool = openReportSpool(settings.ReportSpoolMb);
  PostCounters posts;
  DeliveryOptions delivery{kReportUrl, HttpTimeouts{}, spool ? &*spool : nullptr, &posts};
  locate::DatabaseWatch databases(common::Ipv4DbFile(), common::IPv6DbFile(),
                                  locate::MmdbKeyFile());
  // The configuration admits only the names ParseProbeChoice knows.
  const ProbeOptions probes{
      .probes = ParseProbeChoice(settings.Probes).value_or(ProbeChoice::Auto),
      .maxFlows = settings.MaxFlows,
  };
  Collector collector;
  TelemetryFigures telemetry;
  telemetry.Version = kVersion;
  telemetry.BuildDate = kBuildDate;
  auto loaded = InitCorvaneCtx(probes);
  if (!loaded) return Unexpected(std::move(loaded).error());
  // Destroying the context detaches its probes, then closes its object.
  CorvaneCtx ctx = std::move(*loaded);
  collector.Attach(ctx);
  Ticker ticker(kPeriod);
  while (ticker.WaitUnlessReadable(
      stop != nullptr ? stop->Fd() : -1, kDrainCheckInterval, [&] { collector.CheckFill(); },
      collector.OverflowFd(), [&] { collector.TakeOverflow(); })) {
    collectAndReport(ctx, collector, sn, delivery, databases, telemetry);
    const auto reloadStart = std::chrono::steady_clock::now();
    ExitCorvaneCtx(ctx);
    std::this_thread::sleep_for(kReloadPause);
    auto reloaded = InitCorvaneCtx(probes);
    if (!reloaded) return Unexpected(std::move(reloaded).error());
    ctx = std::move(*reloaded);
    collector.Attach(ctx);
    telemetry.LastCyclePhases.push_back(
        {"reload",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - reloadStart).count()});
    writeTelemetry(telemetry, ctx, posts, databases, delivery.Spool);
  }
  // Stopping: the counts since the last reload are reported as a period of
  // their own, within the post's time bounds; a second signal ends the
  // process at once.
  const int signo = stop->Take();
  stop->LetNextSignalEnd();
  logger::Infof("received {}, stopping", signo == SIGINT ? "SIGINT" : "SIGTERM");
  if (settings.ReportOnStop) {
    delivery.Stopping = true;
    collectAndReport(ctx, collector, sn, delivery, databases, telemetry);
    writeTelemetry(telemetry, ctx, posts, databases, delivery.Spool);
  }
  ExitCorvaneCtx(ctx);
  logger::Info("corvane stopped");
  return {};
}

int run(int argc, char** argv) {
  if (const auto& paths = common::ResolveInstallPaths(); !paths) {
    logger::Errorf("{}", paths.error());
    return 255;
  }
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view program = argc > 0 ? argv[0] : "corvane";
  const auto parsed = ParseFlags(args);
  switch (parsed.outcome) {
    case FlagParseResult::Outcome::Help:
      std::fputs(UsageText(program).c_str(), stderr);
      return 0;
    case FlagParseResult::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), UsageText(program).c_str());
      return 2;
    case FlagParseResult::Outcome::Run:
      break;
  }
  if (parsed.flags.version) {
    std::fputs(VersionBanner().c_str(), stdout);
    return 0;
  }

  // Before any thread exists (the logger starts one), so that every thread
  // inherits the blocked stop signals.
  auto stop = StopSignals::Install();

  auto sn = Init();
  if (!sn) {
    std::fputs(sn.error().out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(sn.error().err.c_str(), stderr);
    return sn.error().status;
  }
  const auto& settings = config::NewConfig(common::ConfigFilePath()).GetSettings();
  logger::Infof("config:{}", settingsText(settings));
  logger::Infof("report spool:{} MB, report on stop:{}", settings.ReportSpoolMb,
                settings.ReportOnStop);
  if (!stop) logger::Errorf("no clean stop on SIGTERM or SIGINT: {}", stop.error());
  if (auto opened = locate::Init(); !opened) {
    // Ends the process with status 1, the line written as it is.
    logger::console::Fatalf("{}\n", opened.error());
  }
  try {
    auto ran = collectDataLoop(*sn, settings, stop ? &*stop : nullptr);
    if (ran) return 0;
    const ProbeStartError& failed = ran.error();
    if (failed.kind == ProbeStartError::Kind::Attach) {
      logger::console::Fatalf("{}\n", failed.message);  // status 1
    }
    logger::Errorf("{}", failed.message);
    return 255;
  } catch (const std::exception& e) {
    logger::Errorf("collect loop failed: {}", e.what());
    std::fprintf(stderr, "panic: %s\n", e.what());
    return 2;
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  return corvane::run(argc, argv);
}
