// The telemetry file, read back by the Prometheus client's own parser of the
// text exposition format.
#include "corvane/daemon/telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "telemetry/prom_samples.h"
#include "testkit/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Every optional figure is filled with a distinct value, so each series in the output can be
// traced to one field.
TelemetryFigures sampleFigures() {
  TelemetryFigures f;
  f.Version = "0.0.0.1";
  f.BuildDate = "2022-10-17_00:00:00";
  f.ProbeSet = "tracepoint";
  f.ProgramsAttached = 3;
  // A map entry holds the name, entries read, capacity entries, dropped flows and dropped bytes,
  // matching the map series expected below.
  f.Maps = {{"tcp_send_bytes", 12, 10240, 4, 4096}, {"udp_recv_bytes", 0, 10240, 0, 0}};
  f.DrainsTotal = 2;
  f.OverflowCountsTotal = 11;
  f.CyclesTotal = 7;
  f.LastCycleUnix = 1'700'000'000;
  f.LastCyclePhases = {{"snapshot", 0.0125}, {"report", 1.5}};
  f.LookupFailuresTotal = 9;
  f.Posts.Delivered = 5;
  f.Posts.TransportErrors = 1;
  f.Posts.ErrorStatuses = 2;
  f.Posts.LastDurationSeconds = 0.25;
  f.Posts.LastBodyBytes = 321;
  f.Posts.LastSuccessUnix = 1'699'999'700;
  // A database entry holds the name, the build epoch and the load timestamp.
  f.Databases = {{"ipv4", 1'690'000'000, 1'699'000'000}, {"ipv6", 1'690'000'001, 1'699'000'000}};
  f.DatabaseReloadsTotal = 1;
  f.DatabaseReloadFailuresTotal = 3;
  // The spool holds reports, bytes and capacity bytes, in that order.
  f.Spool = SpoolFigures{2, 900, 1048576};
  return f;
}

TEST(Telemetry, FileParsesWithTheRealParserAndCarriesEveryFigure) {
  if (!testkit::PromParserAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  testkit::TempDir dir("telemetry-test");
  const std::string path = dir / "corvane.prom";
  // Writes through a temporary file that is then renamed to the final name.
  ASSERT_TRUE(WriteTelemetry(path, sampleFigures()));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask keeps only the permission bits, so the file must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the file itself: the temporary file was renamed, not left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const auto got = testkit::ParseProm(path);
  ASSERT_TRUE(got.ok) << got.error;
  // Series keys are written as ParseProm reports them, with labels in name order. The posts
  // counter splits into three series by its outcome label.
  const std::pair<const char*, double> want[] = {
      {R"(corvane_build_info{build_date="2022-10-17_00:00:00",version="0.0.0.1"})", 1},
      {R"(corvane_probe_set_info{set="tracepoint"})", 1},
      {"corvane_probe_programs_attached", 3},
      {R"(corvane_map_entries_read{map="tcp_send_bytes"})", 12},
      {R"(corvane_map_entries_read{map="udp_recv_bytes"})", 0},
      {R"(corvane_map_capacity_entries{map="tcp_send_bytes"})", 10240},
      {R"(corvane_map_capacity_entries{map="udp_recv_bytes"})", 10240},
      {R"(corvane_map_dropped_flows_total{map="tcp_send_bytes"})", 4},
      {R"(corvane_map_dropped_bytes_total{map="tcp_send_bytes"})", 4096},
      {R"(corvane_map_dropped_flows_total{map="udp_recv_bytes"})", 0},
      {R"(corvane_map_dropped_bytes_total{map="udp_recv_bytes"})", 0},
      {"corvane_map_drains_total", 2},
      {"corvane_overflow_counts_total", 11},
      {"corvane_cycles_total", 7},
      {"corvane_last_cycle_timestamp_seconds", 1'700'000'000},
      {R"(corvane_last_cycle_phase_duration_seconds{phase="snapshot"})", 0.0125},
      {R"(corvane_last_cycle_phase_duration_seconds{phase="report"})", 1.5},
      {"corvane_lookup_failures_total", 9},
      {R"(corvane_report_posts_total{outcome="delivered"})", 5},
      {R"(corvane_report_posts_total{outcome="transport_error"})", 1},
      {R"(corvane_report_posts_total{outcome="error_status"})", 2},
      {"corvane_report_last_post_duration_seconds", 0.25},
      {"corvane_report_last_post_body_bytes", 321},
      {"corvane_report_last_success_timestamp_seconds", 1'699'999'700},
      {"corvane_report_spool_reports", 2},
      {"corvane_report_spool_bytes", 900},
      {"corvane_report_spool_capacity_bytes", 1048576},
      {R"(corvane_database_build_epoch_seconds{database="ipv4"})", 1'690'000'000},
      {R"(corvane_database_build_epoch_seconds{database="ipv6"})", 1'690'000'001},
      {R"(corvane_database_load_timestamp_seconds{database="ipv4"})", 1'699'000'000},
      {R"(corvane_database_load_timestamp_seconds{database="ipv6"})", 1'699'000'000},
      {"corvane_database_reloads_total", 1},
      {"corvane_database_reload_failures_total", 3},
  };
  for (const auto& [key, value] : want) {
    EXPECT_TRUE(got.Has(key)) << key;
    EXPECT_DOUBLE_EQ(got.At(key), value) << key;
  }
  // Matching the count means the file holds no series beyond those listed.
  EXPECT_EQ(got.values.size(), std::size(want));
  EXPECT_EQ(got.types.at("corvane_report_posts_total"), "counter");
  EXPECT_EQ(got.types.at("corvane_map_capacity_entries"), "gauge");
}

TEST(Telemetry, UnknownFiguresAreLeftOutAndLabelValuesEscaped) {
  if (!testkit::PromParserAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  TelemetryFigures f = sampleFigures();
  // A map whose dropped flows and bytes are unknown must get no dropped series at all.
  f.Maps = {{"tcp_send_bytes", 1, 2, std::nullopt, std::nullopt}};
  f.DrainsTotal.reset();
  f.OverflowCountsTotal.reset();
  f.LookupFailuresTotal.reset();
  f.Spool.reset();
  // A quote, a backslash and a newline must be escaped in the file, so the parser can read back
  // the original text.
  f.ProbeSet = "odd \"set\"\\ with\nbreak";
  const std::string text = RenderTelemetry(f);
  for (const char* absent :
       {"corvane_map_dropped", "corvane_map_drains_total", "corvane_overflow_counts_total",
        "corvane_lookup_failures_total", "corvane_report_spool"}) {
    // Plain substring checks on the rendered text, with nothing written to disk.
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  testkit::TempDir dir("telemetry-test");
  ASSERT_TRUE(WriteTelemetry(dir / "corvane.prom", f));
  const auto got = testkit::ParseProm(dir / "corvane.prom");
  ASSERT_TRUE(got.ok) << got.error;
  // The key holds the raw characters, so the parser undid the escaping exactly.
  EXPECT_TRUE(got.Has("corvane_probe_set_info{set=\"odd \"set\"\\ with\nbreak\"}"));
}

TEST(Telemetry, ParserRejectsABrokenFile) {
  // The check the tests rely on can fail: a file that breaks the format or
  // the naming rules is refused.
  if (!testkit::PromParserAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  testkit::TempDir dir("telemetry-test");
  // Each text breaks one rule: a sample without a value, a counter name without _total, a name not
  // starting with corvane_, and a last line with no line end.
  const std::pair<const char*, const char*> broken[] = {
      {"no value", "# HELP corvane_x x\n# TYPE corvane_x gauge\ncorvane_x\n"},
      {"counter without _total", "# HELP corvane_x x\n# TYPE corvane_x counter\ncorvane_x 1\n"},
      {"foreign prefix", "# HELP node_x x\n# TYPE node_x gauge\nnode_x 1\n"},
      {"no line end", "# HELP corvane_x x\n# TYPE corvane_x gauge\ncorvane_x 1"},
  };
  for (const auto& [name, text] : broken) {
    testkit::WriteFile(dir / "bad.prom", text);
    EXPECT_FALSE(testkit::ParseProm(dir / "bad.prom").ok) << name;
  }
}

}  // namespace
}  // namespace corvane
