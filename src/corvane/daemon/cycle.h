// One period of the daemon. Between ticks it watches the counter maps,
// drains a filling set into the period's snapshot and takes in what the
// probes handed over through their overflow ring; at the tick that ends the
// period it runs the period's steps in order: databases replaced since the
// last period put in place, the overflow ring and the counter maps read, the
// drop counters logged, the host's identity read, the aggregation (which hands
// the exceptional-flow log the bytes sent per remote address), the report
// delivered, and the figures of the telemetry file.
//
//   Cycle cycle(sn, delivery, databases, std::move(*OverflowRing::Create()));
//   ... load the probes with .overflowRing = cycle.OverflowFd() ...
//   cycle.Attach(ctx);                     // after every load of the probes
//   ... cycle.CheckFill(), cycle.TakeOverflow() between ticks ...
//   cycle.Run(ctx);                        // at the tick
//   cycle.WriteTelemetry(ctx);             // after the probes were reloaded
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/aggregate/aggregate.h"
#include "corvane/aggregate/exceptional_flows.h"
#include "corvane/collect/context.h"
#include "corvane/collect/map_drain.h"
#include "corvane/collect/overflow_ring.h"
#include "corvane/collect/snapshot.h"
#include "corvane/daemon/database_watch.h"
#include "corvane/daemon/telemetry.h"
#include "corvane/report/delivery.h"

namespace corvane {

// Kept from one period to the next, so that a period allocates nothing per
// flow: the snapshot's and the aggregation's tables keep their storage. So is
// the overflow ring, which every load of the probes writes to: what it holds
// at a reload is read into the next period.
class Cycle {
 public:
  // `delivery` and `databases` outlive the cycle.
  Cycle(std::string sn, const DeliveryOptions& delivery, DatabaseWatch& databases,
        OverflowRing overflow);
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  // The drain of a newly loaded context; without its maps the period goes on
  // without drains.
  void Attach(const CorvaneCtx& ctx);

  // Between ticks: a map that fills up is drained into the period's snapshot.
  void CheckFill();

  // The overflow ring's map: every load of the probes writes to it, and it is
  // readable while it holds counts.
  int OverflowFd() const { return overflow_.Fd(); }
  // The overflow ring kept out of memory while the probes load, and back.
  void RestOverflow() { overflow_.Rest(); }
  Expected<void> ResumeOverflow() { return overflow_.Resume(); }
  // Moves what the probes handed over through their overflow ring into the
  // period's snapshot.
  void TakeOverflow();

  // The period's steps, at the tick that ends it; the next period starts from
  // an empty snapshot.
  void Run(CorvaneCtx& ctx);

  // Writes the telemetry file with the figures of the last period and of the
  // probes loaded now. `reloadSeconds`: how long the reload after the period
  // took, when there was one.
  void WriteTelemetry(const CorvaneCtx& ctx, std::optional<double> reloadSeconds);

  TelemetryFigures& Telemetry() { return telemetry_; }

 private:
  std::string sn_;
  const DeliveryOptions& delivery_;
  DatabaseWatch& databases_;
  Snapshot snapshot_;
  Aggregator aggregator_;
  exceptflow::ExceptionalFlowLog exceptional_;
  std::optional<MapDrain> drain_;
  OverflowRing overflow_;
  uint64_t drains_ = 0;  // since start, for the telemetry
  TelemetryFigures telemetry_;
};

}  // namespace corvane
