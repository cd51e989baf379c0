#include "common/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode = -1;
  std::string out;
};

// Loads the file in a child process, since a bad file ends the process. On
// success the child prints the settings.
Outcome LoadInChild(const std::string& path) {
  const fs::path capture = path + ".stdout";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    Config c(path);
    const Setting& s = c.GetSettings();
    fmt::print(stdout, "{}|{}|{}|{}|{}", s.LogDir, s.LogBackup, s.LogLevel, s.Interval,
               s.ElapsedTime);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ostringstream text;
  text << std::ifstream(capture).rdbuf();
  o.out = text.str();
  fs::remove(capture);
  return o;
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
    int exitCode;
    std::string out;  // settings "dir|backup|level|interval|elapsed", or the message
  };
  const Case cases[] = {
      {R"({"log_dir":"/opt/x/log/corvane.log","log_backup":5,"log_level":"info"})", 0,
       "/opt/x/log/corvane.log|5|info|0|0"},
      {R"({"LOG_LEVEL":"debug"})", 0, "|0|debug|0|0"},
      {R"({"Log_Dir":"-","INTERVAL":300,"Elapsed_Time":-3})", 0, "-|0||300|-3"},
      // Unicode case folding: long s and the Kelvin sign match 's' and 'k'.
      {"{\"ELAP\u017fED_TIME\":7,\"log_bac\u212aup\":2}", 0, "|2||0|7"},
      // Members apply in document order, so the later spelling wins.
      {R"({"LOG_LEVEL":"debug","log_level":"info"})", 0, "|0|info|0|0"},
      {R"({"log_dir":"/a","log_dir":"/b"})", 0, "/b|0||0|0"},
      {R"({"meaningless":{"x":[1,2]},"log_backup":3})", 0, "|3||0|0"},
      {R"({"log_backup":null,"log_dir":null})", 0, "|0||0|0"},
      {R"({"log_backup":4,"log_backup":null})", 0, "|4||0|0"},
      {" null ", 0, "|0||0|0"},
      {"{}", 0, "|0||0|0"},
      {R"({"interval":-0,"elapsed_time":9223372036854775807,"log_backup":-9223372036854775808})", 0,
       "|-9223372036854775808||0|9223372036854775807"},
      {R"({"log_backup":"5"})", 1,
       parseFailed + "cannot unmarshal string into field Setting.log_backup of type int64\n"},
      {R"({"log_backup":5.0})", 1,
       parseFailed + "cannot unmarshal number 5.0 into field Setting.log_backup of type int64\n"},
      {R"({"interval":1e2})", 1,
       parseFailed + "cannot unmarshal number 1e2 into field Setting.interval of type int64\n"},
      {R"({"elapsed_time":9223372036854775808})", 1,
       parseFailed +
           "cannot unmarshal number 9223372036854775808 into field Setting.elapsed_time of type "
           "int64\n"},
      {R"({"elapsed_time":-9223372036854775809})", 1,
       parseFailed +
           "cannot unmarshal number -9223372036854775809 into field Setting.elapsed_time of type "
           "int64\n"},
      {R"({"log_backup":true})", 1,
       parseFailed + "cannot unmarshal bool into field Setting.log_backup of type int64\n"},
      {R"({"log_backup":[5]})", 1,
       parseFailed + "cannot unmarshal array into field Setting.log_backup of type int64\n"},
      {R"({"log_level":5})", 1,
       parseFailed + "cannot unmarshal number 5 into field Setting.log_level of type string\n"},
      {R"({"log_dir":{}})", 1,
       parseFailed + "cannot unmarshal object into field Setting.log_dir of type string\n"},
      // The first bad member in document order is reported.
      {R"({"log_level":"info","interval":"x","log_backup":1.5})", 1,
       parseFailed + "cannot unmarshal string into field Setting.interval of type int64\n"},
      {"[]", 1, parseFailed + "cannot unmarshal array into value of type Setting\n"},
      {"\"text\"", 1, parseFailed + "cannot unmarshal string into value of type Setting\n"},
      {"5", 1, parseFailed + "cannot unmarshal number into value of type Setting\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    const Outcome o = LoadInChild(path_);
    EXPECT_EQ(o.exitCode, c.exitCode) << c.content;
    EXPECT_EQ(o.out, c.out) << c.content;
  }
}

TEST_F(ConfigFile, TextThatIsNotOneJsonValueIsAParseFailure) {
  for (const std::string content : {"", "   \n", "{", "{} {}", "{\"log_dir\":\"a\",}", "nul",
                                    "{\"log_backup\":01}", "{'log_dir':'a'}"}) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    const Outcome o = LoadInChild(path_);
    EXPECT_EQ(o.exitCode, 1) << content;
    EXPECT_TRUE(o.out.starts_with("parse config file failed, err:parse error") &&
                o.out.ends_with("\n") && o.out.find('\n') == o.out.size() - 1)
        << content << " -> " << o.out;
  }
}

TEST_F(ConfigFile, UnreadableFileEndsWithOpenFailure) {
  const Outcome missing = LoadInChild(path_ + ".absent");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out,
            "open config file failed, err:open " + path_ + ".absent: no such file or directory\n");

  fs::create_directory(path_);
  const Outcome directory = LoadInChild(path_);
  fs::remove(path_);
  EXPECT_EQ(directory.exitCode, 1);
  EXPECT_EQ(directory.out, "open config file failed, err:read " + path_ + ": is a directory\n");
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
