/*
 * Renders the collector's counters and two histograms as Prometheus text. Counters are relaxed
 * atomics read one after another, so a scrape is not one snapshot across all of them. Each
 * histogram locks its own mutex while observing or rendering. Histogram stores per-bucket counts
 * and turns them into cumulative ones only when rendered.
 */
#include "corvane-collector/metrics.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::fleet {

std::string_view RejectReasonName(RejectReason r) {
  switch (r) {
    case RejectReason::Malformed:
      return "malformed";
    case RejectReason::Future:
      return "future";
    case RejectReason::Expired:
      return "expired";
    case RejectReason::TooLarge:
      return "too_large";
    case RejectReason::Conflict:
      return "conflict";
    // Covers Count and any value outside the enum.
    default:
      return "unknown";
  }
}

// lower_bound in Observe needs the bounds in ascending order. counts_ gets one extra slot for
// values above the last bound.
Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds_(bounds), counts_(bounds.size() + 1, 0) {}

void Histogram::Observe(double v) {
  const std::lock_guard lock(mu_);
  // The first bound not below v is picked, so buckets include their bound. With bounds {1,2,5},
  // the value 2 lands at index 1 and 6 at index 3 (+Inf).
  const auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  ++counts_[static_cast<std::size_t>(it - bounds_.begin())];
  sum_ += v;
  ++count_;
}

void Histogram::Render(std::string& out, std::string_view name, std::string_view help) const {
  const std::lock_guard lock(mu_);
  auto o = std::back_inserter(out);
  fmt::format_to(o, "# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    // Per-bucket counts {3,1,0,2} render as 3, 4 and 4, and +Inf then shows 6, which equals
    // count_.
    cumulative += counts_[i];
    fmt::format_to(o, "{}_bucket{{le=\"{}\"}} {}\n", name, bounds_[i], cumulative);
  }
  cumulative += counts_.back();
  fmt::format_to(o, "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n", name, cumulative, name,
                 sum_, name, count_);
}

Metrics::Metrics()
    : batchSize_({1, 2, 5, 10, 20, 50, 100, 200, 500}),
      batchLatency_({0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}) {}

std::string Metrics::Render() const {
  std::string out;
  auto o = std::back_inserter(out);
  const auto counter = [&](std::string_view name, std::string_view help, uint64_t v) {
    fmt::format_to(o, "# HELP {} {}\n# TYPE {} counter\n{} {}\n", name, help, name, name, v);
  };
  counter("corvane_collector_reports_accepted_total", "Reports stored.",
          accepted_.load(std::memory_order_relaxed));
  counter("corvane_collector_reports_duplicate_total",
          "Reports received again under a stored (sn, timestamp) with the same body; stored once.",
          duplicates_.load(std::memory_order_relaxed));
  fmt::format_to(o,
                 "# HELP corvane_collector_reports_rejected_total Reports refused, by reason.\n"
                 "# TYPE corvane_collector_reports_rejected_total counter\n");
  // Each index is cast back to a reason, which relies on RejectReason values running from 0 to
  // Count-1 like the array's indices.
  for (std::size_t i = 0; i < rejected_.size(); ++i) {
    fmt::format_to(o, "corvane_collector_reports_rejected_total{{reason=\"{}\"}} {}\n",
                   RejectReasonName(static_cast<RejectReason>(i)),
                   rejected_[i].load(std::memory_order_relaxed));
  }
  counter("corvane_collector_reports_unavailable_total",
          "Reports answered 503 because the database failed; the sender keeps them.",
          unavailable_.load(std::memory_order_relaxed));
  counter("corvane_collector_rows_written_total", "Raw rows written.",
          rows_.load(std::memory_order_relaxed));
  counter("corvane_collector_database_errors_total", "Failed database transactions and connects.",
          dbErrors_.load(std::memory_order_relaxed));
  // Each histogram takes its own lock while appending to the same string after the counters.
  batchSize_.Render(out, "corvane_collector_batch_reports", "Reports per write transaction.");
  batchLatency_.Render(out, "corvane_collector_batch_seconds",
                       "Time from a batch's first report to its commit.");
  return out;
}

}  // namespace corvane::fleet
