/*
 * Renders TelemetryFigures as Prometheus text exposition and writes it to a file. Exposition
 * builds the text in one string: Family emits a metric's HELP and TYPE lines, Sample appends one
 * value line with optional escaped labels, and Single does both for an unlabelled metric.
 * RenderTelemetry calls them in a fixed order, writing each family's header once before all its
 * samples, and skips optional figures that hold no value. WriteTelemetry hands the result to
 * WriteFileAtomically.
 */
#include "corvane/daemon/telemetry.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>
#include <utility>

#include "corvane/report/atomic_file.h"

namespace corvane {

namespace {

// A label value with the format's three escapes.
std::string escapeLabel(std::string_view value) {
  std::string out;
  // The reserve covers only the unescaped length; each escape adds one byte, so a value holding
  // two quotes comes out two bytes longer.
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  // Starts a metric: its HELP and TYPE lines.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    // HELP precedes TYPE, each on its own line, with the metric name repeated in both.
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }

  template <typename Value>
  void Sample(std::string_view name, Labels labels, Value value) {
    out_ += name;
    // An empty label list puts the value straight after the name, as in corvane_cycles_total 12.
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [label, text] : labels) {
        // Labels are separated by commas, with none before the first, giving
        // {version="...",build_date="..."}.
        if (!first) out_ += ',';
        first = false;
        fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", label, escapeLabel(text));
      }
      out_ += '}';
    }
    // The value goes through fmt's default formatting, so integers print as plain digits and
    // doubles in their shortest form, such as 0.25.
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }

  // A metric of one unlabelled sample.
  template <typename Value>
  void Single(std::string_view name, std::string_view type, std::string_view help, Value value) {
    Family(name, type, help);
    Sample(name, {}, value);
  }

  // Moves the text out, so call it once, after the last metric.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string RenderTelemetry(const TelemetryFigures& f) {
  Exposition e;
  e.Family("corvane_build_info", "gauge", "Version of the running daemon (always 1).");
  // The sample value is the constant 1; the information is carried in the labels, which are
  // escaped like any other label.
  e.Sample("corvane_build_info", {{"version", f.Version}, {"build_date", f.BuildDate}}, 1);

  e.Family("corvane_probe_set_info", "gauge", "Probe set in use (always 1).");
  e.Sample("corvane_probe_set_info", {{"set", f.ProbeSet}}, 1);
  e.Single("corvane_probe_programs_attached", "gauge", "Probe programs attached.",
           f.ProgramsAttached);

  // With no maps, all four map families are left out entirely rather than written as headers with
  // no samples.
  if (!f.Maps.empty()) {
    e.Family("corvane_map_entries_read", "gauge",
             "Flows read from each counter map in the last cycle.");
    for (const auto& m : f.Maps)
      e.Sample("corvane_map_entries_read", {{"map", m.Name}}, m.EntriesRead);
    e.Family("corvane_map_capacity_entries", "gauge", "Flows each counter map can hold.");
    for (const auto& m : f.Maps)
      e.Sample("corvane_map_capacity_entries", {{"map", m.Name}}, m.Capacity);
    // The drop counters come from the kernel side where it keeps them.
    const auto any = [&](auto member) {
      for (const auto& m : f.Maps) {
        if (m.*member) return true;
      }
      return false;
    };
    if (any(&MapFigures::DroppedFlowsTotal)) {
      e.Family("corvane_map_dropped_flows_total", "counter",
               "Flows the kernel could not add to a full counter map.");
      for (const auto& m : f.Maps) {
        if (m.DroppedFlowsTotal) {
          e.Sample("corvane_map_dropped_flows_total", {{"map", m.Name}}, *m.DroppedFlowsTotal);
        }
      }
    }
    if (any(&MapFigures::DroppedBytesTotal)) {
      e.Family("corvane_map_dropped_bytes_total", "counter",
               "Bytes of the flows that were dropped.");
      for (const auto& m : f.Maps) {
        if (m.DroppedBytesTotal) {
          e.Sample("corvane_map_dropped_bytes_total", {{"map", m.Name}}, *m.DroppedBytesTotal);
        }
      }
    }
  }
  // An unknown figure (nullopt) leaves out the whole metric, header included.
  if (f.DrainsTotal) {
    e.Single("corvane_map_drains_total", "counter", "Drains of the counter maps performed.",
             *f.DrainsTotal);
  }
  if (f.OverflowCountsTotal) {
    e.Single("corvane_overflow_counts_total", "counter",
             "Counts that found their counter map full and reached the daemon through the "
             "overflow ring.",
             *f.OverflowCountsTotal);
  }

  e.Single("corvane_cycles_total", "counter", "Collection cycles completed.", f.CyclesTotal);
  e.Single("corvane_last_cycle_timestamp_seconds", "gauge", "When the last cycle ended.",
           f.LastCycleUnix);
  e.Family("corvane_last_cycle_phase_duration_seconds", "gauge",
           "Duration of each phase of the last cycle.");
  // The family header is written even when no phase was recorded, leaving it with no samples; the
  // same holds for both database families.
  for (const auto& p : f.LastCyclePhases) {
    e.Sample("corvane_last_cycle_phase_duration_seconds", {{"phase", p.Phase}}, p.Seconds);
  }
  if (f.LookupFailuresTotal) {
    e.Single("corvane_lookup_failures_total", "counter", "Address lookups that failed.",
             *f.LookupFailuresTotal);
  }

  e.Family("corvane_report_posts_total", "counter", "Report posts by outcome.");
  // Three samples share one family and are told apart by the outcome label.
  e.Sample("corvane_report_posts_total", {{"outcome", "delivered"}}, f.Posts.Delivered);
  e.Sample("corvane_report_posts_total", {{"outcome", "transport_error"}}, f.Posts.TransportErrors);
  e.Sample("corvane_report_posts_total", {{"outcome", "error_status"}}, f.Posts.ErrorStatuses);
  e.Single("corvane_report_last_post_duration_seconds", "gauge", "Duration of the last post.",
           f.Posts.LastDurationSeconds);
  e.Single("corvane_report_last_post_body_bytes", "gauge", "Body size of the last post.",
           f.Posts.LastBodyBytes);
  e.Single("corvane_report_last_success_timestamp_seconds", "gauge",
           "When a report was last delivered (0: never).", f.Posts.LastSuccessUnix);
  // Present only when the daemon runs with a spool; otherwise all three spool metrics are absent.
  if (f.Spool) {
    e.Single("corvane_report_spool_reports", "gauge", "Reports waiting in the spool.",
             f.Spool->Reports);
    e.Single("corvane_report_spool_bytes", "gauge", "Bytes of the reports waiting in the spool.",
             f.Spool->Bytes);
    e.Single("corvane_report_spool_capacity_bytes", "gauge", "Bytes the spool may hold.",
             f.Spool->CapacityBytes);
  }

  e.Family("corvane_database_build_epoch_seconds", "gauge",
           "Build time of each loaded location database.");
  for (const auto& d : f.Databases) {
    e.Sample("corvane_database_build_epoch_seconds", {{"database", d.Name}}, d.BuildEpoch);
  }
  e.Family("corvane_database_load_timestamp_seconds", "gauge",
           "When each loaded location database was opened.");
  for (const auto& d : f.Databases) {
    e.Sample("corvane_database_load_timestamp_seconds", {{"database", d.Name}}, d.LoadedUnix);
  }
  e.Single("corvane_database_reloads_total", "counter",
           "Location databases replaced under the running daemon.", f.DatabaseReloadsTotal);
  e.Single("corvane_database_reload_failures_total", "counter",
           "Replaced location databases that did not open.", f.DatabaseReloadFailuresTotal);
  // The text ends with a newline, since every Sample line is terminated by one.
  return e.Take();
}

Expected<void> WriteTelemetry(const std::string& path, const TelemetryFigures& figures) {
  // Rewritten every cycle: a file lost to a power cut costs one cycle's figures,
  // not worth a disk flush per cycle.
  return WriteFileAtomically(path, RenderTelemetry(figures), 0644, Durability::Cached);
}

}  // namespace corvane
