// The collector's settings: a JSON configuration file (strict rules of
// common/strict_json.h, like the daemon's cfg.json) and command-line flags,
// the flags taking precedence.
//
//   corvane-collector [--config FILE] [--listen ADDR:PORT] [--database URL]
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane::fleet {

struct CollectorSettings {
  std::string listen = "127.0.0.1:8080";  // "listen": ADDR:PORT, [v6]:PORT
  std::string database;                   // "database": libpq URL (required)
  std::string logFile = "-";              // "log_file": the log FILE, or "-" for standard output
  std::string logLevel = "info";          // "log_level"
  int64_t maxBodyBytes = 8 << 20;         // "max_body_bytes": larger reports get 413
  int64_t batchMaxReports = 100;          // "batch_max_reports": reports per transaction
  int64_t batchMaxWaitMs = 50;            // "batch_max_wait_ms": longest a report waits for company
  int64_t batchWriters = 2;               // "batch_writers": batches written at once (connections)
  int64_t rawRetentionDays = 14;          // "raw_retention_days": reports and raw rows
  int64_t hourlyRetentionDays = 90;       // "hourly_retention_days"
  int64_t dailyRetentionDays = 1095;      // "daily_retention_days"
  int64_t partitionsAheadDays = 3;        // "partitions_ahead_days"
  int64_t periodSeconds = 300;            // "period_seconds": the fleet's report period
  int64_t httpThreads = 256;              // "http_threads": connections served at once
};

// Decodes a configuration file's content over the defaults.
Expected<CollectorSettings> ParseSettings(std::string_view text);

// Flags (argv without the program name) over the file named by --config (if
// any) over the defaults; checks the result.
Expected<CollectorSettings> LoadSettings(std::span<const std::string_view> args);

struct ListenAddress {
  std::string host;
  int port = 0;
};
Expected<ListenAddress> ParseListen(std::string_view listen);

}  // namespace corvane::fleet
