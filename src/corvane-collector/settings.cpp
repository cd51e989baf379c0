/*
 * Builds the collector's settings from an optional JSON file and command-line flags, with the
 * flags winning. Any set whose database is missing, whose listen address does not parse or whose
 * numbers fall outside their bounds is refused. ParseSettings maps each JSON key to a member;
 * LoadSettings reads the flags, loads the file, applies the flags over it and runs Check last.
 */
#include "corvane-collector/settings.h"

#include <array>
#include <charconv>

#include "common/files.h"
#include "common/strict_json.h"

namespace corvane::fleet {

Expected<CollectorSettings> ParseSettings(std::string_view text) {
  CollectorSettings s;
  // Each key of the settings file is bound to the member that DecodeObject fills from it.
  const std::array<strictjson::Field, 14> fields{{
      {"listen", &s.listen},
      {"database", &s.database},
      {"log_file", &s.logFile},
      {"log_level", &s.logLevel},
      {"max_body_bytes", &s.maxBodyBytes},
      {"batch_max_reports", &s.batchMaxReports},
      {"batch_max_wait_ms", &s.batchMaxWaitMs},
      {"batch_writers", &s.batchWriters},
      {"raw_retention_days", &s.rawRetentionDays},
      {"hourly_retention_days", &s.hourlyRetentionDays},
      {"daily_retention_days", &s.dailyRetentionDays},
      {"partitions_ahead_days", &s.partitionsAheadDays},
      {"period_seconds", &s.periodSeconds},
      {"http_threads", &s.httpThreads},
  }};
  if (auto r = strictjson::DecodeObject(text, "collector settings", fields); !r) {
    return Unexpected(r.error());
  }
  return s;
}

Expected<ListenAddress> ParseListen(std::string_view listen) {
  // The last colon splits host from port, so IPv6 colons stay in the host: "[::1]:8080" gives host
  // ::1 and port 8080. A leading colon leaves no host and is refused.
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Unexpected(Error::Format("listen address {:?} is not ADDR:PORT", listen));
  }
  std::string_view host = listen.substr(0, colon);
  const std::string_view port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole rest must be a number from 0 to 65535: "80x" fails the end check and "-1" fails the
  // range. Port 0 lets Bind choose a free port.
  if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return Unexpected(Error::Format("listen address {:?} has no valid port", listen));
  }
  return ListenAddress{std::string(host), p};
}

namespace {

Expected<void> Check(const CollectorSettings& s) {
  if (s.database.empty())
    return Unexpected(Error("no database: give --database URL or \"database\""));
  if (auto l = ParseListen(s.listen); !l) return Unexpected(l.error());
  struct Bound {
    std::string_view name;
    int64_t value, min, max;
  };
  const std::array<Bound, 10> bounds{{
      {"max_body_bytes", s.maxBodyBytes, 1024, int64_t{1} << 32},
      {"batch_max_reports", s.batchMaxReports, 1, 100000},
      {"batch_max_wait_ms", s.batchMaxWaitMs, 0, 60000},
      {"batch_writers", s.batchWriters, 1, 64},
      {"raw_retention_days", s.rawRetentionDays, 1, 100000},
      {"hourly_retention_days", s.hourlyRetentionDays, 1, 100000},
      {"daily_retention_days", s.dailyRetentionDays, 1, 100000},
      {"partitions_ahead_days", s.partitionsAheadDays, 0, 366},
      {"period_seconds", s.periodSeconds, 1, 86400},
      {"http_threads", s.httpThreads, 1, 4096},
  }};
  // Bounds are inclusive. For example, period_seconds 0 fails as "period_seconds 0 is outside
  // 1..86400".
  for (const Bound& b : bounds) {
    if (b.value < b.min || b.value > b.max) {
      return Unexpected(Error::Format("{} {} is outside {}..{}", b.name, b.value, b.min, b.max));
    }
  }
  return {};
}

}  // namespace

Expected<CollectorSettings> LoadSettings(std::span<const std::string_view> args) {
  std::string config, listen, database;
  bool haveListen = false, haveDatabase = false;
  // Each flag takes the next argument as its value, and a repeated flag keeps its last value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    std::string* target = nullptr;
    if (a == "--config") {
      target = &config;
    } else if (a == "--listen") {
      target = &listen;
      haveListen = true;
    } else if (a == "--database") {
      target = &database;
      haveDatabase = true;
    } else {
      return Unexpected(Error::Format(
          "unknown argument {:?}; usage: corvane-collector [--config FILE] [--listen ADDR:PORT] "
          "[--database URL]",
          a));
    }
    if (i + 1 >= args.size()) return Unexpected(Error::Format("{} needs a value", a));
    *target = std::string(args[++i]);
  }
  CollectorSettings s;
  if (!config.empty()) {
    auto text = ReadWholeFile(config);
    if (!text) return Unexpected(text.error());
    auto parsed = ParseSettings(*text);
    if (!parsed) return Unexpected(Error::Format("{}: {}", config, parsed.error().what()));
    s = std::move(*parsed);
  }
  // The have flags let an empty --listen or --database value still override the file.
  if (haveListen) s.listen = listen;
  if (haveDatabase) s.database = database;
  // Checked after the merge, so a database given only on the command line satisfies the check.
  if (auto r = Check(s); !r) return Unexpected(r.error());
  return s;
}

}  // namespace corvane::fleet
