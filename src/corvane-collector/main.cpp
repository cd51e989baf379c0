// corvane-collector: receives the fleet's reports, keeps them in PostgreSQL and
// serves them back (read API, page, metrics). Settings: settings.h.
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/unix_time.h"
#include "corvane-collector/migrate.h"
#include "corvane-collector/read_api.h"
#include "corvane-collector/server.h"
#include "corvane-collector/settings.h"
#include "corvane-collector/store.h"
#include "logger/logger.h"

namespace {

using namespace corvane;
using namespace corvane::fleet;

int Run(const CollectorSettings& s) {
  logger::LogInit({.addCaller = true,
                   .level = s.logLevel,
                   .path = s.logFile,
                   .maxSizeMB = 10,
                   .maxBackups = 10,
                   .maxAgeDays = 30,
                   .fixedCst = false});
  logger::Infof("corvane-collector starting: listen {}, database {}", s.listen,
                pg::MaskPassword(s.database));

  {
    auto conn = pg::Connection::Open(s.database);
    if (!conn) {
      logger::Errorf("{}", conn.error().what());
      return 1;
    }
    auto applied = ApplyMigrations(*conn);
    if (!applied) {
      logger::Errorf("schema migration failed: {}", applied.error().what());
      return 1;
    }
    logger::Infof("schema up to date ({} migrations applied now)", *applied);
  }

  // SIGTERM and SIGINT are taken by one thread with sigwait; blocked before any
  // other thread starts, so that none of them receives the signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Metrics metrics;
  StoreOptions options{
      .database = s.database,
      .batchMaxReports = static_cast<std::size_t>(s.batchMaxReports),
      .batchMaxWait = std::chrono::milliseconds(s.batchMaxWaitMs),
      .writers = static_cast<std::size_t>(s.batchWriters),
      .partitionsAheadDays = s.partitionsAheadDays,
      .retention = {.rawDays = s.rawRetentionDays,
                    .hourlyDays = s.hourlyRetentionDays,
                    .dailyDays = s.dailyRetentionDays},
  };
  Store store(options, metrics);
  ReadApi api(s.database, s.periodSeconds);
  Server server(s, store, api, metrics, UnixNow);
  auto listen = ParseListen(s.listen);
  auto port = server.Bind(listen->host, listen->port);
  if (!port) {
    logger::Errorf("{}", port.error().what());
    return 1;
  }
  logger::Infof("listening on {}:{}", listen->host, *port);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    logger::Infof("signal {} received, stopping", sig);
    server.Stop();
  });
  server.Serve();
  // Every accepted request has had its answer; what the writer holds is
  // written before the process ends.
  store.Stop();
  if (stopper.joinable()) {
    // Serve can also end without a signal (a listen failure): wake the waiter.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  logger::Info("corvane-collector stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto settings = LoadSettings(args);
  if (!settings) {
    logger::Errorf("{}", settings.error().what());
    return 2;
  }
  return Run(*settings);
}
