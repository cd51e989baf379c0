#include "corvane/daemon/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// What loading a file gives: the settings as "dir|backup|level|interval|elapsed",
// or the message the daemon prints for the failure.
struct Outcome {
  bool loaded = false;
  std::string out;
};

Outcome Load(const std::string& path) {
  Config c(path);
  auto r = c.LoadConfigs();
  if (!r) return {false, r.error().Message() + "\n"};
  const Setting& s = c.GetSettings();
  return {true, fmt::format("{}|{}|{}|{}|{}", s.LogDir, s.LogBackup, s.LogLevel, s.Interval,
                            s.ElapsedTime)};
}

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    path_ = (fs::temp_directory_path() / ("config_test." + std::to_string(::getpid()) + ".json"))
                .string();
  }
  void TearDown() override { fs::remove(path_); }
  std::string path_;
};

TEST_F(ConfigFile, DecodingRules) {
  const std::string parseFailed = "parse config file failed, err:";
  struct Case {
    std::string content;
    bool loaded;
    std::string out;  // settings "dir|backup|level|interval|elapsed", or the message
  };
  const Case cases[] = {
      {R"({"log_dir":"/opt/x/log/corvane.log","log_backup":5,"log_level":"info"})", true,
       "/opt/x/log/corvane.log|5|info|0|0"},
      {R"({"LOG_LEVEL":"debug"})", true, "|0|debug|0|0"},
      {R"({"Log_Dir":"-","INTERVAL":300,"Elapsed_Time":-3})", true, "-|0||300|-3"},
      // Unicode case folding: long s and the Kelvin sign match 's' and 'k'.
      {"{\"ELAP\u017fED_TIME\":7,\"log_bac\u212aup\":2}", true, "|2||0|7"},
      // Members apply in document order, so the later spelling wins.
      {R"({"LOG_LEVEL":"debug","log_level":"info"})", true, "|0|info|0|0"},
      {R"({"log_dir":"/a","log_dir":"/b"})", true, "/b|0||0|0"},
      {R"({"meaningless":{"x":[1,2]},"log_backup":3})", true, "|3||0|0"},
      {R"({"log_backup":null,"log_dir":null})", true, "|0||0|0"},
      {R"({"log_backup":4,"log_backup":null})", true, "|4||0|0"},
      {" null ", true, "|0||0|0"},
      {"{}", true, "|0||0|0"},
      {R"({"interval":-0,"elapsed_time":9223372036854775807,"log_backup":-9223372036854775808})",
       true, "|-9223372036854775808||0|9223372036854775807"},
      {R"({"log_backup":"5"})", false,
       parseFailed + "cannot unmarshal string into field Setting.log_backup of type int64\n"},
      {R"({"log_backup":5.0})", false,
       parseFailed + "cannot unmarshal number 5.0 into field Setting.log_backup of type int64\n"},
      {R"({"interval":1e2})", false,
       parseFailed + "cannot unmarshal number 1e2 into field Setting.interval of type int64\n"},
      {R"({"elapsed_time":9223372036854775808})", false,
       parseFailed +
           "cannot unmarshal number 9223372036854775808 into field Setting.elapsed_time of type "
           "int64\n"},
      {R"({"elapsed_time":-9223372036854775809})", false,
       parseFailed +
           "cannot unmarshal number -9223372036854775809 into field Setting.elapsed_time of type "
           "int64\n"},
      {R"({"log_backup":true})", false,
       parseFailed + "cannot unmarshal bool into field Setting.log_backup of type int64\n"},
      {R"({"log_backup":[5]})", false,
       parseFailed + "cannot unmarshal array into field Setting.log_backup of type int64\n"},
      {R"({"log_level":5})", false,
       parseFailed + "cannot unmarshal number 5 into field Setting.log_level of type string\n"},
      {R"({"log_dir":{}})", false,
       parseFailed + "cannot unmarshal object into field Setting.log_dir of type string\n"},
      // The first bad member in document order is reported.
      {R"({"log_level":"info","interval":"x","log_backup":1.5})", false,
       parseFailed + "cannot unmarshal string into field Setting.interval of type int64\n"},
      {"[]", false, parseFailed + "cannot unmarshal array into value of type Setting\n"},
      {"\"text\"", false, parseFailed + "cannot unmarshal string into value of type Setting\n"},
      {"5", false, parseFailed + "cannot unmarshal number into value of type Setting\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    const Outcome o = Load(path_);
    EXPECT_EQ(o.loaded, c.loaded) << c.content;
    EXPECT_EQ(o.out, c.out) << c.content;
  }
}

TEST_F(ConfigFile, ReportSpoolAndStopSettings) {
  struct Case {
    std::string content;
    bool loaded;
    int64_t spoolMb;
    bool reportOnStop;
    std::string message;
  };
  const std::string parseFailed = "parse config file failed, err:";
  const Case cases[] = {
      // Absent: no spool, and the partial period is reported on a stop.
      {R"({"log_level":"info"})", true, 0, true, ""},
      {R"({"report_spool_mb":64,"report_on_stop":false})", true, 64, false, ""},
      {R"({"REPORT_SPOOL_MB":1,"report_on_stop":null})", true, 1, true, ""},
      {R"({"report_on_stop":"false"})", false, 0, true,
       parseFailed + "cannot unmarshal string into field Setting.report_on_stop of type bool\n"},
      {R"({"report_on_stop":0})", false, 0, true,
       parseFailed + "cannot unmarshal number 0 into field Setting.report_on_stop of type bool\n"},
      {R"({"report_spool_mb":-1})", false, 0, true,
       parseFailed + "report_spool_mb is -1: it must not be negative\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    Config config(path_);
    auto r = config.LoadConfigs();
    ASSERT_EQ(static_cast<bool>(r), c.loaded) << c.content;
    if (!r) {
      EXPECT_EQ(r.error().Message() + "\n", c.message) << c.content;
      continue;
    }
    EXPECT_EQ(config.GetSettings().ReportSpoolMb, c.spoolMb) << c.content;
    EXPECT_EQ(config.GetSettings().ReportOnStop, c.reportOnStop) << c.content;
  }
}

TEST_F(ConfigFile, ProbesSetting) {
  struct Case {
    std::string content;
    std::string probes;   // empty: the load fails
    std::string message;  // of the failure
  };
  const std::string parseFailed = "parse config file failed, err:";
  const Case cases[] = {
      {R"({"log_level":"info"})", "auto", ""},
      {R"({"probes":null})", "auto", ""},
      {R"({"probes":"auto"})", "auto", ""},
      {R"({"probes":"kprobe"})", "kprobe", ""},
      {R"({"PROBES":"tracepoint"})", "tracepoint", ""},
      {R"({"probes":"Tracepoint"})", "",
       parseFailed + "probes is \"Tracepoint\": it must be auto, kprobe or tracepoint"},
      {R"({"probes":""})", "",
       parseFailed + "probes is \"\": it must be auto, kprobe or tracepoint"},
      {R"({"probes":1})", "",
       parseFailed + "cannot unmarshal number 1 into field Setting.probes of type string"},
  };
  for (const auto& c : cases) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    Config config(path_);
    auto r = config.LoadConfigs();
    ASSERT_EQ(static_cast<bool>(r), !c.probes.empty()) << c.content;
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.message) << c.content;
      continue;
    }
    EXPECT_EQ(config.GetSettings().Probes, c.probes) << c.content;
  }
}

TEST_F(ConfigFile, TextThatIsNotOneJsonValueIsAParseFailure) {
  for (const std::string content : {"", "   \n", "{", "{} {}", "{\"log_dir\":\"a\",}", "nul",
                                    "{\"log_backup\":01}", "{'log_dir':'a'}"}) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    const Outcome o = Load(path_);
    EXPECT_FALSE(o.loaded) << content;
    EXPECT_TRUE(o.out.starts_with("parse config file failed, err:parse error") &&
                o.out.ends_with("\n") && o.out.find('\n') == o.out.size() - 1)
        << content << " -> " << o.out;
  }
}

TEST_F(ConfigFile, UnreadableFileIsAnOpenFailure) {
  const Outcome missing = Load(path_ + ".absent");
  EXPECT_FALSE(missing.loaded);
  EXPECT_EQ(missing.out,
            "open config file failed, err:open " + path_ + ".absent: no such file or directory\n");

  fs::create_directory(path_);
  const Outcome directory = Load(path_);
  fs::remove(path_);
  EXPECT_FALSE(directory.loaded);
  EXPECT_EQ(directory.out, "open config file failed, err:read " + path_ + ": is a directory\n");
}

TEST_F(ConfigFile, FailedLoadAttachesNothing) {
  std::ofstream(path_) << R"({"log_backup":"x"})";
  Config c(path_);
  const auto failed = c.LoadConfigs();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, LoadError::Stage::Parse);
  // Reaching for the settings retries the load and reports the same failure.
  try {
    (void)c.GetSettings();
    ADD_FAILURE() << "GetSettings returned settings of a file that does not decode";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), failed.error().Message());
  }
  // Once the file is mended, the same Config loads it.
  std::ofstream(path_, std::ios::trunc) << R"({"log_backup":3})";
  ASSERT_TRUE(c.LoadConfigs());
  EXPECT_EQ(c.GetSettings().LogBackup, 3);
}

TEST(MaxFlows, DefaultAndRange) {
  struct Case {
    std::string content;
    uint32_t maxFlows;  // when accepted
    std::string error;  // when refused
  };
  const Case cases[] = {
      {"{}", 10240, ""},
      {R"({"max_flows":null})", 10240, ""},
      {R"({"max_flows":1})", 1, ""},
      {R"({"MAX_FLOWS":50000})", 50000, ""},
      {R"({"max_flows":1048576})", 1048576, ""},
      {R"({"max_flows":0})", 0, "max_flows is 0: it must be from 1 to 1048576"},
      {R"({"max_flows":1048577})", 0, "max_flows is 1048577: it must be from 1 to 1048576"},
      {R"({"max_flows":-1})", 0,
       "cannot unmarshal number -1 into field Setting.max_flows of type uint32"},
      {R"({"max_flows":4294967296})", 0,
       "cannot unmarshal number 4294967296 into field Setting.max_flows of type uint32"},
      {R"({"max_flows":"10240"})", 0,
       "cannot unmarshal string into field Setting.max_flows of type uint32"},
  };
  for (const auto& c : cases) {
    auto s = ParseSetting(c.content);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.content << ": " << s.error().message;
      EXPECT_EQ(s->MaxFlows, c.maxFlows) << c.content;
    } else {
      ASSERT_FALSE(s) << c.content;
      EXPECT_EQ(s.error().message, c.error) << c.content;
    }
  }
}

TEST_F(ConfigFile, OutOfRangeMaxFlowsIsAParseFailure) {
  std::ofstream(path_) << R"({"log_level":"info","max_flows":0})";
  Config c(path_);
  const auto failed = c.LoadConfigs();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, LoadError::Stage::Parse);
  EXPECT_EQ(failed.error().Message(),
            "parse config file failed, err:max_flows is 0: it must be from 1 to 1048576");
}

TEST_F(ConfigFile, NewConfigKeepsTheFirstPathAndLoadsOnce) {
  std::ofstream(path_) << R"({"log_level":"error","log_backup":2})";
  Config& first = NewConfig(path_);
  Config& second = NewConfig("/nonexistent/other.json");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.Path(), path_);
  const Setting& s = second.GetSettings();
  Setting want;
  want.LogBackup = 2;
  want.LogLevel = "error";
  EXPECT_EQ(s, want);
  // A loaded configuration is not re-read.
  std::ofstream(path_, std::ios::trunc) << R"({"log_level":"debug"})";
  EXPECT_EQ(&first.GetSettings(), &s);
  EXPECT_EQ(first.GetSettings().LogLevel, "error");
}

}  // namespace
}  // namespace corvane::config
