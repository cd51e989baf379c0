// Storage of the reports: writer threads collect the reports the ingest
// handlers submit into batches and write each batch in one transaction (its
// reports' identities, raw rows, the rollups and the hosts' last report times
// together), so that a report answered 200 is committed with every figure
// derived from it. Each writer has its own database connection, so that one
// batch's raw rows are copied while the one before it adds up its rollups and
// commits; batches are gathered one after another.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane-collector/metrics.h"
#include "corvane-collector/partitions.h"
#include "corvane-collector/pg.h"
#include "corvane-collector/report.h"

namespace corvane::fleet {

enum class StoreOutcome {
  Stored,       // committed now
  Duplicate,    // the same body was stored before
  Conflict,     // another body is stored under this (sn, timestamp)
  Unavailable,  // the database failed; nothing was stored
};

struct StoreOptions {
  std::string database;  // libpq connection URL
  std::size_t batchMaxReports = 100;
  std::size_t batchMaxRows = 200000;
  std::chrono::milliseconds batchMaxWait{200};  // longest a report waits for its batch to start
  std::size_t writers = 2;                      // batches written at once
  int64_t partitionsAheadDays = 3;
  std::chrono::seconds maintenanceInterval{3600};
  Retention retention;
};

// The digest that tells a re-sent body from a different one (SHA-256, hex).
std::string BodyDigest(std::string_view body);

class Store {
 public:
  Store(StoreOptions options, Metrics& metrics);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Queues a parsed report; the future is ready once its batch committed or failed.
  std::future<StoreOutcome> Submit(Report report, std::string digest);

  // Writes what was submitted and stops the writer. Submit after Stop answers Unavailable.
  void Stop();

  using Sums = std::array<unsigned __int128, kCounters>;
  // What a report adds, worked out by the submitting thread so that the
  // writers only concatenate: its raw rows as COPY text (equal locations added
  // up), its sums per location and its total.
  struct Prepared {
    std::string raw;
    int64_t rawRows = 0;
    std::vector<std::pair<ReportLocation, Sums>> locations;
    Sums total{};
    std::string snCopy;  // the serial number as COPY text
  };
  static Prepared Prepare(const Report& r);

 private:
  struct Job {
    Report report;
    std::string digest;
    Prepared prepared;
    std::promise<StoreOutcome> done;
  };

  // One writer's session: its connection and what it knows of the partitions.
  struct Session {
    std::optional<pg::Connection> conn;
    Partitions partitions;
  };

  // The loop of one writer; the first one also keeps the partitions.
  void Run(bool maintains);
  void Maintain(Session& s);
  std::vector<Job> TakeBatch(std::unique_lock<std::mutex>& lock);
  // Writes one batch; the outcome of each job in order, or the failure.
  Expected<std::vector<StoreOutcome>> Write(Session& s, std::vector<Job>& batch);
  pg::Connection* Connect(Session& s);

  StoreOptions options_;
  Metrics& metrics_;
  std::chrono::steady_clock::time_point nextMaintenance_{};  // the first writer's

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool maintained_ = false;  // the first upkeep of the partitions was tried
  bool gathering_ = false;   // a writer is lingering for its batch to fill
  bool stopping_ = false;
  std::vector<std::thread> writers_;
};

}  // namespace corvane::fleet
