// corvane-locate as an operator runs it: a copy of the built program in
// <tree>/bin of a temporary installation, the encrypted databases and the key
// file in <tree>/conf, and its standard output, standard error and exit
// status compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fixture_db.h"

extern char** environ;

namespace corvane::locate {
namespace {

namespace fs = std::filesystem;
using testing::BuildDb;
using testing::DbOptions;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kIpv4Networks = R"({
  "types": {"country": "uint32", "prov": "uint16", "isp": "int32", "base_station": "uint64",
            "city": "uint32", "proto": "uint32"},
  "networks": [
    {"network": "127.0.0.2/32", "record": {"country": 47, "prov": 12, "isp": 1, "base_station": 3,
                                           "city": 99, "proto": 6}},
    {"network": "5.6.7.0/24", "record": {"country": 47, "isp": -5}}
  ]
})";
constexpr const char* kIpv6Networks = R"({
  "types": {"country": "uint32", "prov": "uint16", "isp": "uint32"},
  "networks": [
    {"network": "2001:db8::/32", "record": {"country": 47, "prov": 2, "isp": 2}}
  ]
})";

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // -1: the child did not exit normally
};

std::string ReadText(const fs::path& p) {
  auto bytes = testing::ReadBytes(p.string());
  return std::string(bytes.begin(), bytes.end());
}

Outcome Run(const fs::path& program, const std::vector<std::string>& args,
            const fs::path& scratch) {
  const fs::path outPath = scratch / "stdout", errPath = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  return Outcome{ReadText(outPath), ReadText(errPath),
                 WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1};
}

// The databases are built once; every test gets its own installation tree.
class LocateTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbs_ = new TempDir();
    DbOptions v4;
    v4.ipVersion = 4;
    v4.recordSize = 24;
    v4.encrypt = true;
    DbOptions v6;
    v6.encrypt = true;
    ipv4Db_ = BuildDb(*dbs_, "ipv4", kIpv4Networks, v4) + ".enc";
    ipv6Db_ = BuildDb(*dbs_, "ipv6", kIpv6Networks, v6) + ".enc";
  }
  static void TearDownTestSuite() {
    delete dbs_;
    dbs_ = nullptr;
  }

  void SetUp() override {
    fs::create_directories(tree_.path() / "bin");
    fs::create_directories(tree_.path() / "conf");
    fs::create_directories(tree_.path() / "scratch");
    fs::copy_file(CORVANE_LOCATE_BINARY, Tool());
    fs::copy_file(ipv4Db_, Conf() / "ipv4.mmdb");
    fs::copy_file(ipv6Db_, Conf() / "ipv6.mmdb");
    fs::copy_file(testing::WriteKeyFile(*dbs_), Conf() / "mmdb.key",
                  fs::copy_options::overwrite_existing);
  }

  fs::path Tool() const { return tree_.path() / "bin" / "corvane-locate"; }
  fs::path Conf() const { return tree_.path() / "conf"; }
  Outcome Run(const std::vector<std::string>& args) const {
    return locate::Run(Tool(), args, tree_.path() / "scratch");
  }

  // The plain console logger's fatal line: local date and time, the message.
  void ExpectFatal(const Outcome& o, const std::string& message) const {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, kStamp)) << o.err;
    EXPECT_EQ(o.err.substr(m.length()), message + "\n");
  }

  static inline TempDir* dbs_ = nullptr;
  static inline std::string ipv4Db_;
  static inline std::string ipv6Db_;
  TempDir tree_;
};

TEST_F(LocateTool, PrintsOneJsonLinePerAddress) {
  const std::string local = R"("country":47,"prov":12,"city":0,"isp":1,"proto":4,"base_station":3,)"
                            R"("country_name":"中国","prov_name":"广东省","isp_name":"电信"})";
  const std::string nothing = R"("country":0,"prov":0,"city":0,"isp":0,"proto":4,"base_station":0,)"
                              R"("country_name":"未知","prov_name":"unknow","isp_name":"未知"})";
  struct Case {
    std::string ip;
    std::string line;
  };
  const std::vector<Case> cases = {
      // "city" and "proto" in the record never reach the output.
      {"127.0.0.2", R"({"ip":"127.0.0.2",)" + local},
      {"::ffff:127.0.0.2", R"({"ip":"::ffff:127.0.0.2",)" + local},
      {"8.8.8.8", R"({"ip":"8.8.8.8",)" + nothing},
      {"2001:db8::1",
       R"({"ip":"2001:db8::1","country":47,"prov":2,"city":0,"isp":2,"proto":6,"base_station":0,)"
       R"("country_name":"中国","prov_name":"上海市","isp_name":"联通"})"},
      {"2001:db9::1",
       R"({"ip":"2001:db9::1","country":0,"prov":0,"city":0,"isp":0,"proto":6,"base_station":0,)"
       R"("country_name":"未知","prov_name":"unknow","isp_name":"未知"})"},
      {"fe80::1%eth0", R"({"ip":"fe80::1%eth0","error":"invalid ip address"})"},
      {"", R"({"ip":"","error":"invalid ip address"})"},
      // A reader error is passed on as it is, escaped as JSON text.
      {"5.6.7.8", R"({"ip":"5.6.7.8","error":"decoding location: \"isp\" value -5 is negative"})"},
      // Arguments that are not UTF-8 are echoed with replacement characters.
      {"1.2.3.\xff", "{\"ip\":\"1.2.3.\xEF\xBF\xBD\",\"error\":\"invalid ip address\"}"},
  };
  std::vector<std::string> args;
  std::string want;
  for (const auto& c : cases) {
    args.push_back(c.ip);
    want += c.line + "\n";
    // Each address alone, so that a wrong line is shown with its address.
    const Outcome one = Run({c.ip});
    EXPECT_EQ(one.out, c.line + "\n") << c.ip;
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(one.status, 0);
  }
  // All of them in one run: the same lines in argument order.
  const Outcome all = Run(args);
  EXPECT_EQ(all.out, want);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.status, 0);
}

TEST_F(LocateTool, FindsItsInstallationThroughASymbolicLink) {
  TempDir elsewhere;
  const fs::path link = elsewhere.path() / "corvane-locate";
  fs::create_symlink(Tool(), link);
  const Outcome o = locate::Run(link, {"2001:db8::7"}, tree_.path() / "scratch");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(R"("country":47,"prov":2,)"), std::string::npos) << o.out;
}

TEST_F(LocateTool, UnusableDatabasesEndTheProgramWithTheDaemonsMessage) {
  const std::string conf = fs::weakly_canonical(Conf()).string();
  struct Case {
    std::string name;
    std::string remove;     // a file of conf/ to delete
    std::string overwrite;  // or one to replace with the content below
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no key file", "mmdb.key", "", "",
       "locate init ipv4.mmdb failed: open " + conf + "/mmdb.key: no such file or directory"},
      {"no IPv4 database", "ipv4.mmdb", "", "",
       "locate init ipv4.mmdb failed: open " + conf + "/ipv4.mmdb: no such file or directory"},
      {"no IPv6 database", "ipv6.mmdb", "", "",
       "locate init ipv6.mmdb failed: open " + conf + "/ipv6.mmdb: no such file or directory"},
      {"malformed key file", "", "mmdb.key", "short\nkey\n",
       "locate init ipv4.mmdb failed: key file " + conf +
           "/mmdb.key is malformed: the key must be 32 printable characters"},
      // The IPv6 file is damaged too, but the IPv4 one is opened first.
      {"wrong key", "", "mmdb.key", "0123456789abcdefghijABCDEFGHIJ-X\niv.0123456789xyz\n",
       "locate init ipv4.mmdb failed: create reader failed: error opening database: invalid "
       "MaxMind DB file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case.
    fs::remove_all(tree_.path() / "bin");
    fs::remove_all(Conf());
    SetUp();
    if (!c.remove.empty()) fs::remove(Conf() / c.remove);
    if (!c.overwrite.empty()) {
      WriteFile((Conf() / c.overwrite).string(), c.content);
      fs::permissions(Conf() / c.overwrite, fs::perms::owner_read | fs::perms::owner_write);
    }
    ExpectFatal(Run({"127.0.0.2"}), c.message);
  }
}

TEST_F(LocateTool, WithoutAddressesPrintsItsUsage) {
  const Outcome o = Run({});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("usage: corvane-locate ADDRESS...\n", 0), 0u) << o.err;
}

}  // namespace
}  // namespace corvane::locate
