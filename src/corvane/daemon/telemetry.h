// The daemon's self-telemetry: after every cycle, the figures of the process
// are written to log/corvane.prom in the Prometheus text exposition format,
// the convention of the node exporter's textfile collector, so that existing
// monitoring reads them with no listening socket on the host.
//
// The collection loop fills TelemetryFigures; this unit only renders and
// writes them. A figure the loop does not know (std::nullopt) is left out
// rather than written as a misleading 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "corvane/report/delivery.h"

namespace corvane {

struct MapFigures {
  std::string Name;
  uint64_t EntriesRead = 0;                   // flows read from the map in the last cycle
  uint64_t Capacity = 0;                      // its max_entries
  std::optional<uint64_t> DroppedFlowsTotal;  // flows the kernel could not add, since start
  std::optional<uint64_t> DroppedBytesTotal;  // and their bytes
};

struct PhaseFigures {
  std::string Phase;  // "database_check", "snapshot", "aggregate", "report", "reload"
  double Seconds = 0;
};

struct DatabaseFigures {
  std::string Name;  // "ipv4", "ipv6"
  uint64_t BuildEpoch = 0;
  int64_t LoadedUnix = 0;
};

struct SpoolFigures {
  uint64_t Reports = 0;
  uint64_t Bytes = 0;
  uint64_t CapacityBytes = 0;
};

struct TelemetryFigures {
  std::string Version;
  std::string BuildDate;
  std::string ProbeSet;
  uint64_t ProgramsAttached = 0;
  std::vector<MapFigures> Maps;
  std::optional<uint64_t> DrainsTotal;
  // Counts the probes handed over through the overflow ring, their map full.
  std::optional<uint64_t> OverflowCountsTotal;
  uint64_t CyclesTotal = 0;
  int64_t LastCycleUnix = 0;
  std::vector<PhaseFigures> LastCyclePhases;
  std::optional<uint64_t> LookupFailuresTotal;
  PostCounters Posts;
  std::vector<DatabaseFigures> Databases;
  uint64_t DatabaseReloadsTotal = 0;
  uint64_t DatabaseReloadFailuresTotal = 0;
  std::optional<SpoolFigures> Spool;  // only with a spool
};

// The figures as exposition text: one HELP and one TYPE line per metric, every
// name under the prefix "corvane_", base units (seconds, bytes), "_total" on
// counters.
std::string RenderTelemetry(const TelemetryFigures& figures);

// Writes the rendered figures to `path` atomically, mode 0644.
Expected<void> WriteTelemetry(const std::string& path, const TelemetryFigures& figures);

}  // namespace corvane
