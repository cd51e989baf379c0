// The daemon's entry: start-up (identity, configuration, logger, location
// databases), then the loop that runs a period (cycle.h) at each tick and
// loads the probes afresh after it. Failures come back here as values and
// become the program's messages and exit statuses.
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
#include "common/locate/key_setting.h"
#include "common/locate/locate.h"
#include "corvane/collect/context.h"
#include "corvane/collect/map_drain.h"
#include "corvane/daemon/config.h"
#include "corvane/daemon/cycle.h"
#include "corvane/daemon/database_watch.h"
#include "corvane/daemon/flags.h"
#include "corvane/daemon/identity.h"
#include "corvane/daemon/stop_signals.h"
#include "corvane/daemon/ticker.h"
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
  auto sn = identity::GetSn();
  if (!sn) return Unexpected(StartFailure{"get sn failed\n", kInitFailed, 2});
  if (auto rkey = identity::GetRKey(); !rkey) {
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
  logger::Info("local isp path", common::LocalIspInfoPath());
  logger::Infof("init corvane success, sn:{}", *sn);
  return std::move(sn).value();
}

// The spool of reports whose post failed, under the installation's log
// directory, when the settings ask for one. A spool that cannot be set up is
// logged and the daemon goes on without it.
std::optional<ReportSpool> openReportSpool(int64_t megabytes) {
  if (megabytes <= 0) return std::nullopt;
  const std::string dir = common::DirName(common::ExceptionalFlowDumpPath()) + "/spool";
  auto spool = ReportSpool::Open(dir, static_cast<uint64_t>(megabytes) * 1048576);
  if (!spool) {
    logger::Errorf("report spool disabled: {}", spool.error());
    return std::nullopt;
  }
  return std::move(*spool);
}

// The loop until a stop signal. Fails when the probes cannot be brought up,
// at start or at a reload; a fault leaves it with its exception, the current
// probes torn down on the way out.
Expected<void, ProbeStartError> collectDataLoop(const std::string& sn,
                                                const config::Setting& settings,
                                                locate::Databases databases, StopSignals* stop) {
  logger::Info("start to collectAndReport data");
  std::optional<ReportSpool> spool = openReportSpool(settings.ReportSpoolMb);
  PostCounters posts;
  DeliveryOptions delivery{kReportUrl, HttpTimeouts{}, spool ? &*spool : nullptr, &posts};
  DatabaseWatch watch(std::move(databases), common::Ipv4DbFile(), common::IPv6DbFile(),
                      locate::MmdbKeyFile());
  // One overflow ring for the daemon's life: every load of the probes writes
  // to it, so a reload neither maps a second one nor loses what it holds.
  auto overflow = OverflowRing::Create();
  if (!overflow) {
    return Unexpected(
        ProbeStartError{ProbeStartError::Kind::BringUp,
                        fmt::format("Failed to load objects:: {}", overflow.error())});
  }
  Cycle cycle(sn, delivery, watch, std::move(*overflow));
  // The configuration admits only the names ParseProbeChoice knows.
  const ProbeOptions probes{
      .probes = ParseProbeChoice(settings.Probes).value_or(ProbeChoice::Auto),
      .maxFlows = settings.MaxFlows,
      .overflowRing = cycle.OverflowFd(),
  };
  // Loading the probes needs passing memory of its own (libbpf's copies of
  // the kernel's types), which would add to the ring's mapped pages: the ring
  // rests during each load, its records kept by the kernel.
  const auto load = [&]() -> Expected<CorvaneCtx, ProbeStartError> {
    cycle.RestOverflow();
    auto loaded = InitCorvaneCtx(probes);
    if (!loaded) return Unexpected(std::move(loaded).error());
    if (auto resumed = cycle.ResumeOverflow(); !resumed) {
      return Unexpected(ProbeStartError{
          ProbeStartError::Kind::BringUp,
          fmt::format("Failed to load objects:: overflow ring: {}", resumed.error())});
    }
    return loaded;
  };
  auto loaded = load();
  if (!loaded) return Unexpected(std::move(loaded).error());
  // Destroying the context detaches its probes, then closes its object.
  CorvaneCtx ctx = std::move(*loaded);
  cycle.Attach(ctx);
  // Each tick ends a period; the probes are then loaded afresh, so that the
  // next period's maps start from zero.
  Ticker ticker(kPeriod);
  while (ticker.WaitUnlessReadable(
      stop != nullptr ? stop->Fd() : -1, kDrainCheckInterval, [&] { cycle.CheckFill(); },
      cycle.OverflowFd(), [&] { cycle.TakeOverflow(); })) {
    cycle.Run(ctx);
    const auto reloadStart = std::chrono::steady_clock::now();
    ExitCorvaneCtx(ctx);
    std::this_thread::sleep_for(kReloadPause);
    auto reloaded = load();
    if (!reloaded) return Unexpected(std::move(reloaded).error());
    ctx = std::move(*reloaded);
    cycle.Attach(ctx);
    cycle.WriteTelemetry(
        ctx, std::chrono::duration<double>(std::chrono::steady_clock::now() - reloadStart).count());
  }
  // Stopping: the counts since the last reload are reported as a period of
  // their own, within the post's time bounds; a second signal ends the
  // process at once.
  const int signo = stop->Take();
  stop->LetNextSignalEnd();
  logger::Infof("received {}, stopping", signo == SIGINT ? "SIGINT" : "SIGTERM");
  if (settings.ReportOnStop) {
    delivery.Stopping = true;
    cycle.Run(ctx);
    cycle.WriteTelemetry(ctx, std::nullopt);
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
  auto databases = locate::Init();
  if (!databases) {
    // Ends the process with status 1, the line written as it is.
    logger::console::Fatalf("{}\n", databases.error());
  }
  try {
    auto ran = collectDataLoop(*sn, settings, std::move(*databases), stop ? &*stop : nullptr);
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
