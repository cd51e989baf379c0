#include "corvane/daemon/cycle.h"

#include <bpf/libbpf.h>

#include <chrono>
#include <utility>
#include <vector>

#include "base/unix_time.h"
#include "common/common.h"
#include "common/local_isp.h"
#include "common/locate/locate.h"
#include "corvane/collect/flow_drops.h"
#include "corvane/report/aggregate_report.h"
#include "corvane/report/spool.h"
#include "corvane/version.h"
#include "logger/logger.h"

namespace corvane {
namespace {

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

}  // namespace

Cycle::Cycle(std::string sn, const DeliveryOptions& delivery, DatabaseWatch& databases,
             OverflowRing overflow)
    : sn_(std::move(sn)),
      delivery_(delivery),
      databases_(databases),
      exceptional_(common::ExceptionalFlowDumpPath()),
      overflow_(std::move(overflow)) {
  telemetry_.Version = kVersion;
  telemetry_.BuildDate = kBuildDate;
}

void Cycle::Attach(const CorvaneCtx& ctx) {
  auto sets = CounterMapSetsOf(ctx);
  if (!sets) {
    logger::Errorf("counter maps cannot be drained: {}", sets.error());
    drain_.reset();
    return;
  }
  drain_.emplace(*sets);
}

void Cycle::TakeOverflow() {
  (void)overflow_.Consume(snapshot_);
}

void Cycle::CheckFill() {
  if (!drain_) return;
  if (auto checked = drain_->Check(snapshot_); !checked) {
    logger::Errorf("draining the counter maps failed: {}", checked.error());
  } else if (*checked) {
    ++drains_;
  }
}

void Cycle::Run(CorvaneCtx& ctx) {
  telemetry_.LastCyclePhases.clear();
  PhaseClock clock(telemetry_.LastCyclePhases);
  logger::Info("collect Loop timeout");
  // Databases replaced since the last cycle serve this cycle's lookups.
  (void)databases_.Check();
  clock.Lap("database_check");
  // What the ring holds now belongs to the period ending; what the probes
  // write to it from here on is read into the next one.
  TakeOverflow();
  const uint64_t n = overflow_.TakeCounted();
  if (n > 0) logger::Infof("counts taken from the overflow ring: {}", n);
  telemetry_.OverflowCountsTotal = telemetry_.OverflowCountsTotal.value_or(0) + n;
  // Added to what drains moved during the period; the second set first, so
  // that the per-map lines of the first set's read show the period's flows.
  if (drain_) {
    if (auto read = drain_->ReadSecondSet(snapshot_); !read) {
      logger::Errorf("reading the second counter map set failed: {}", read.error());
    }
  }
  const CounterMaps maps = ctx.Coll.counterMaps();
  ReadSnapshot(snapshot_, maps);
  const auto drops = ReadFlowDrops(bpf_map__fd(maps.drops));
  if (drops) {
    LogFlowDrops(*drops);
  } else {
    logger::Errorf("{}", drops.error());
  }
  clock.Lap("snapshot");
  // Read afresh each period: the tool may set the identity while the daemon runs.
  const bool exceptional =
      exceptional_.Begin(exceptflow::GetLocalIspInfo(common::LocalIspInfoPath()));
  const AggregatedData table =
      aggregator_.Aggregate(snapshot_, databases_.Current(), exceptional ? &exceptional_ : nullptr);
  logger::Infof("increment aggregated data total number:{}", table.size());
  clock.Lap("aggregate");
  telemetry_.DrainsTotal = drains_;
  telemetry_.LookupFailuresTotal =
      telemetry_.LookupFailuresTotal.value_or(0) + aggregator_.LookupFailures();
  // The loop goes on whether or not the report arrived.
  (void)ReportAggregatedData(table, sn_, delivery_);
  clock.Lap("report");

  telemetry_.Maps.resize(kCounterMaps);
  for (size_t i = 0; i < kCounterMaps; ++i) {
    MapFigures& m = telemetry_.Maps[i];
    m.Name = kCounterMapNames[i];
    m.EntriesRead = snapshot_.Map(i).Size();
    m.Capacity = maps.sets[0][i] != nullptr ? bpf_map__max_entries(maps.sets[0][i]) : 0;
    // Each period's maps start empty, so their drops add up across periods.
    if (drops) {
      m.DroppedFlowsTotal = m.DroppedFlowsTotal.value_or(0) + (*drops)[i].flows;
      m.DroppedBytesTotal = m.DroppedBytesTotal.value_or(0) + (*drops)[i].bytes;
    }
  }
  // The next period starts from nothing; drains during it add to the table.
  snapshot_.Clear();
}

void Cycle::WriteTelemetry(const CorvaneCtx& ctx, std::optional<double> reloadSeconds) {
  TelemetryFigures& t = telemetry_;
  if (reloadSeconds) t.LastCyclePhases.push_back({"reload", *reloadSeconds});
  ++t.CyclesTotal;
  t.LastCycleUnix = UnixNow();
  t.ProbeSet = ProbeSetName(ctx.Set);
  t.ProgramsAttached = ctx.Attached.size();
  if (delivery_.Counters != nullptr) t.Posts = *delivery_.Counters;
  const locate::OpenDatabases open = databases_.Current().Figures();
  t.Databases = {{"ipv4", open.Ipv4BuildEpoch, open.LoadedUnix},
                 {"ipv6", open.Ipv6BuildEpoch, open.LoadedUnix}};
  t.DatabaseReloadsTotal = databases_.Reloads();
  t.DatabaseReloadFailuresTotal = databases_.Failures();
  if (ReportSpool* spool = delivery_.Spool; spool != nullptr) {
    SpoolFigures figures{0, 0, spool->Capacity()};
    for (const auto& kept : spool->Pending()) {
      ++figures.Reports;
      figures.Bytes += kept.Size;
    }
    t.Spool = figures;
  }
  const std::string path = common::DirName(common::ExceptionalFlowDumpPath()) + "/corvane.prom";
  if (auto written = corvane::WriteTelemetry(path, t); !written) {
    logger::Errorf("telemetry not written: {}", written.error());
  }
}

}  // namespace corvane
