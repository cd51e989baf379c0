// The exceptional-flow table, its ranking, the log section it writes and the
// rotation of that log, all against real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/local_isp.h"
#include "corvane/aggregate/exceptional_flows.h"
#include "logger/logger.h"
#include "testkit/log_capture.h"

namespace corvane::exceptflow {
namespace {

namespace fs = std::filesystem;

std::string Blanks(std::size_t n) {
  return std::string(n, ' ');
}

// The 16-byte form of an address text; the empty text is the all-zero address.
Address16 At(std::string_view text) {
  Address16 remote{};
  EXPECT_TRUE(ParseAddressText(text, remote)) << text;
  return remote;
}

// Every entry of a log's table, by address text.
using ExceptionalFlowTable = std::unordered_map<std::string, ExceptTrafficStat>;
ExceptionalFlowTable TableOf(const ExceptionalFlowLog& log) {
  ExceptionalFlowTable table;
  for (auto& flow : log.Top(std::numeric_limits<std::size_t>::max())) {
    table.emplace(std::move(flow.Address), flow.Stat);
  }
  return table;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file of the given size without writing its bytes.
void MakeFileOfSize(const fs::path& path, std::uintmax_t size) {
  WriteFile(path, "");
  fs::resize_file(path, size);
}

// The banners carry the local time; tests compare the rest byte for byte.
std::string MaskTimes(const std::string& text) {
  static const std::regex kTime(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");
  return std::regex_replace(text, kTime, "[TIME]");
}

// The file log's lines written since the last call, as "<level> <message>"
// (the time and caller fields left out).
std::vector<std::string> TakeLogLines() {
  std::vector<std::string> out;
  std::istringstream lines(testkit::LogFile::Get().Take());
  for (std::string line; std::getline(lines, line);) {
    // time \t level \t caller \t message
    const auto level = line.find('\t');
    const auto caller = level == std::string::npos ? level : line.find('\t', level + 1);
    const auto message = caller == std::string::npos ? caller : line.find('\t', caller + 1);
    if (message == std::string::npos) continue;
    out.push_back(line.substr(level + 1, caller - level - 1) + " " + line.substr(message + 1));
  }
  return out;
}

const std::string kStart =
    "*************************************** show exceptional traffics starts [TIME] "
    "***************************************\n";
const std::string kHeader =
    "REMOTE IP ADDRESS       COUNTRY           PROVINCE           ISP               TRAFFICS\n";
const std::string kEnd =
    "*************************************** show exceptional traffics ends [TIME] "
    "*****************************************\n\n\n\n";

class ExceptflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/exceptflow_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    identity_ = dir_ / "local_isp.json";
    log_ = dir_ / "exceptional_flow.log";
    TakeLogLines();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The log of this test's file, kept from one period to the next.
  ExceptionalFlowLog& Log() {
    if (!flows_) flows_.emplace(log_.string());
    return *flows_;
  }
  // Begins a period of the log with the identity read from `path`.
  bool CheckIfDump(const fs::path& path) { return Log().Begin(GetLocalIspInfo(path.string())); }
  void HandleExceptionalFlow(std::string_view ip, const locate::Location& location,
                             uint64_t bytes) {
    HandleExceptionalFlow(At(ip), location, bytes);
  }
  void HandleExceptionalFlow(const Address16& remote, const locate::Location& location,
                             uint64_t bytes) {
    const SentBytes item{remote, &location, bytes};
    Log().Add(std::span(&item, 1));
  }
  ExceptionalFlowTable ExceptionalFlows() { return TableOf(Log()); }

  // Host in China (47), Guangdong (12), ISP 电信 (1).
  void WriteValidIdentity() {
    WriteFile(identity_, R"({"country": 47, "prov": 12, "city": 5, "isp": 1, "base_station": 9})");
  }

  fs::path dir_;
  fs::path identity_;
  fs::path log_;
  std::optional<ExceptionalFlowLog> flows_;
};

TEST_F(ExceptflowTest, SectionWithRowsByteForByte) {
  WriteValidIdentity();
  ASSERT_TRUE(CheckIfDump(identity_));

  const std::string ipv6 = "2001:0db8:0000:0000:0000:0000:0000:0001";  // 39 characters
  // Same country, province and ISP as the host: never exceptional, whatever
  // City, Proto and BaseStation say.
  HandleExceptionalFlow("10.0.0.1", {47, 12, 7, 1, 4, 3}, 999999999);
  HandleExceptionalFlow("8.8.8.8", {230, 0, 0, 8, 4, 0}, 10485760);
  HandleExceptionalFlow(ipv6, {95, 33, 0, 12, 6, 0}, 1536);
  // One address over TCP and UDP: one entry, the first location kept.
  HandleExceptionalFlow("1.1.1.1", {56, 0, 0, 2, 4, 0}, 1000);
  HandleExceptionalFlow("1.1.1.1", {230, 1, 0, 5, 4, 0}, 24);
  // A failed lookup: the empty address and the zero location.
  HandleExceptionalFlow("", {}, 100);
  // Codes the name tables lack print as the tables' code-0 names.
  HandleExceptionalFlow("192.0.2.1", {285, 35, 0, 151, 4, 0}, 1);
  // Only the province differs from the host's.
  HandleExceptionalFlow("192.0.2.2", {47, 13, 0, 1, 4, 0}, 0);

  Log().Write();

  const std::string rows = "8.8.8.8" + Blanks(17) + "美国" + Blanks(14) + "unknow" + Blanks(10) +
                           "阿里巴巴" + Blanks(12) + "10.00 MB" + Blanks(10) + "\n" +
                           // Longer than its column: written in full, the later columns move right.
                           ipv6 + "香港" + Blanks(14) + "香港" + Blanks(14) + "电讯盈科" +
                           Blanks(12) + "1.50 KB" + Blanks(11) + "\n" +  //
                           "1.1.1.1" + Blanks(17) + "德国" + Blanks(14) + "unknow" + Blanks(10) +
                           "联通" + Blanks(14) + "1.00 KB" + Blanks(11) + "\n" +  //
                           Blanks(24) + "未知" + Blanks(14) + "unknow" + Blanks(10) + "未知" +
                           Blanks(14) + "100.00 Bytes" + Blanks(6) + "\n" +  //
                           "192.0.2.1" + Blanks(15) + "未知" + Blanks(14) + "unknow" + Blanks(10) +
                           "未知" + Blanks(14) + "1.00 Bytes" + Blanks(8) + "\n" +  //
                           "192.0.2.2" + Blanks(15) + "中国" + Blanks(14) + "江苏省" + Blanks(13) +
                           "电信" + Blanks(14) + "0.00 Bytes" + Blanks(8) + "\n";
  EXPECT_EQ(MaskTimes(ReadFile(log_)), kStart + kHeader + rows + kEnd);

  // The header and every row also go to the daemon's log, without line feeds.
  std::vector<std::string> logged = {"info " + kHeader.substr(0, kHeader.size() - 1)};
  std::istringstream rowLines(rows);
  for (std::string row; std::getline(rowLines, row);) logged.push_back("info " + row);
  const auto lines = TakeLogLines();
  ASSERT_GE(lines.size(), logged.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(logged.size()),
                                     lines.end()),
            logged);

  const auto& table = ExceptionalFlows();
  ASSERT_EQ(table.count("1.1.1.1"), 1u);
  EXPECT_EQ(table.at("1.1.1.1").Traffics, 1024u);
  EXPECT_EQ(table.at("1.1.1.1").IspInfo, (locate::Location{56, 0, 0, 2, 4, 0}));
  EXPECT_EQ(table.count("10.0.0.1"), 0u);
}

TEST_F(ExceptflowTest, SectionsAppendAndEmptyTableWritesBannersAndHeader) {
  WriteValidIdentity();
  ASSERT_TRUE(CheckIfDump(identity_));
  HandleExceptionalFlow("8.8.4.4", {230, 0, 0, 0, 4, 0}, 2048);
  Log().Write();

  // The next valid cycle starts from an empty table and adds its own section.
  ASSERT_TRUE(CheckIfDump(identity_));
  EXPECT_TRUE(ExceptionalFlows().empty());
  Log().Write();

  const std::string first = kStart + kHeader + "8.8.4.4" + Blanks(17) + "美国" + Blanks(14) +
                            "unknow" + Blanks(10) + "未知" + Blanks(14) + "2.00 KB" + Blanks(11) +
                            "\n" + kEnd;
  EXPECT_EQ(MaskTimes(ReadFile(log_)), first + kStart + kHeader + kEnd);
}

TEST_F(ExceptflowTest, InvalidIdentityLeavesTableAsItWas) {
  WriteValidIdentity();
  ASSERT_TRUE(CheckIfDump(identity_));
  HandleExceptionalFlow("203.0.113.9", {230, 0, 0, 0, 4, 0}, 5);

  const std::vector<std::string> invalid = {
      R"({"country": 47, "prov": 0, "isp": 1})",  // province 0
      "not json",
  };
  for (const auto& content : invalid) {
    WriteFile(identity_, content);
    EXPECT_FALSE(CheckIfDump(identity_)) << content;
    ASSERT_EQ(ExceptionalFlows().count("203.0.113.9"), 1u) << content;
  }
  EXPECT_FALSE(CheckIfDump((dir_ / "missing.json").string()));
  EXPECT_EQ(ExceptionalFlows().size(), 1u);

  WriteValidIdentity();
  EXPECT_TRUE(CheckIfDump(identity_));
  EXPECT_TRUE(ExceptionalFlows().empty());
}

// The batch form against one call per item, over more items than one batch
// holds: local locations left out, an address met again adding up, the first
// location of an address kept.
TEST_F(ExceptflowTest, BatchFormFillsTheTableAsSingleCallsDo) {
  WriteValidIdentity();
  const locate::Location local{47, 12, 0, 1, 4, 0};  // the identity's country, province, ISP
  const locate::Location elsewhere{47, 13, 0, 1, 4, 0}, abroad{230, 0, 0, 0, 6, 0};
  std::vector<SentBytes> items;
  for (uint32_t i = 0; i < 700; ++i) {
    Address16 remote{};
    remote[10] = remote[11] = 0xff;
    const uint32_t host = i % 300;  // addresses 0..299 come back twice or three times
    std::memcpy(remote.data() + 12, &host, sizeof host);
    const locate::Location* where = host % 5 == 0        ? &local
                                    : (i / 300) % 2 == 0 ? &elsewhere
                                                         : &abroad;
    items.push_back({remote, where, uint64_t{i} * 1000003});
  }

  ASSERT_TRUE(CheckIfDump(identity_));
  for (const SentBytes& item : items)
    HandleExceptionalFlow(item.Remote, *item.Location, item.Bytes);
  const ExceptionalFlowTable single = ExceptionalFlows();

  ASSERT_TRUE(CheckIfDump(identity_));
  Log().Add(items);
  const ExceptionalFlowTable batch = ExceptionalFlows();

  ASSERT_EQ(batch.size(), single.size());
  EXPECT_EQ(single.size(), 240u);  // one in five addresses is only ever local
  for (const auto& [ip, stat] : single) {
    ASSERT_EQ(batch.count(ip), 1u) << ip;
    EXPECT_EQ(batch.at(ip).Traffics, stat.Traffics) << ip;
    EXPECT_EQ(batch.at(ip).IspInfo, stat.IspInfo) << ip;
  }
}

// The form for addresses new to the table fills it as single calls do, and a
// later single call adds to an entry it appended.
TEST_F(ExceptflowTest, NewAddressFormFillsTheTableAsSingleCallsDo) {
  WriteValidIdentity();
  const locate::Location local{47, 12, 0, 1, 4, 0};
  const locate::Location abroad{230, 0, 0, 0, 6, 0};
  std::vector<SentBytes> items;
  for (uint32_t i = 0; i < 600; ++i) {
    Address16 remote{};
    remote[10] = remote[11] = 0xff;
    std::memcpy(remote.data() + 12, &i, sizeof i);
    items.push_back({remote, i % 4 == 0 ? &local : &abroad, uint64_t{i} * 7919});
  }
  ASSERT_TRUE(CheckIfDump(identity_));
  for (const SentBytes& item : items)
    HandleExceptionalFlow(item.Remote, *item.Location, item.Bytes);
  HandleExceptionalFlow(items[1].Remote, abroad, 5);
  const ExceptionalFlowTable single = ExceptionalFlows();
  Log().Write();
  const std::string singleLog = ReadFile(log_);
  std::filesystem::remove(log_);

  ASSERT_TRUE(CheckIfDump(identity_));
  Log().Add(std::span(items).first(300));
  Log().Add(std::span(items).subspan(300));
  HandleExceptionalFlow(items[1].Remote, abroad, 5);
  const ExceptionalFlowTable batch = ExceptionalFlows();
  Log().Write();

  EXPECT_EQ(single.size(), 450u);  // one in four addresses is local
  ASSERT_EQ(batch.size(), single.size());
  for (const auto& [ip, stat] : single) {
    ASSERT_EQ(batch.count(ip), 1u) << ip;
    EXPECT_EQ(batch.at(ip).Traffics, stat.Traffics) << ip;
    EXPECT_EQ(batch.at(ip).IspInfo, stat.IspInfo) << ip;
  }
  // The same section: the ten heaviest in the same order.
  EXPECT_EQ(MaskTimes(ReadFile(log_)), MaskTimes(singleLog));
}

// The keys of the (at most) n heaviest entries of a log holding `entries`
// (address text, count), largest first.
std::vector<std::string> TopKeys(const std::vector<std::pair<std::string, uint64_t>>& entries,
                                 std::size_t n) {
  ExceptionalFlowLog log("unused");
  const locate::Location abroad{};
  EXPECT_TRUE(log.Begin(local_isp_info{.Country = 47, .Prov = 12, .Isp = 1}));
  for (const auto& [address, traffics] : entries) {
    const SentBytes item{At(address), &abroad, traffics};
    log.Add(std::span(&item, 1));
  }
  std::vector<std::string> keys;
  for (const RankedFlow& flow : log.Top(n)) keys.push_back(flow.Address);
  return keys;
}

TEST(ExceptionalFlowLogTop, RanksByCountLargestFirst) {
  using Entries = std::vector<std::pair<std::string, uint64_t>>;
  struct Case {
    const char* name;
    Entries table;
    std::size_t n;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 10, {}},
      {"fewer than n",
       {{"10.0.0.1", 1}, {"10.0.0.2", 3}, {"10.0.0.3", 2}},
       10,
       {"10.0.0.2", "10.0.0.3", "10.0.0.1"}},
      {"n zero", {{"10.0.0.1", 1}}, 0, {}},
      {"full 64-bit counts",
       {{"10.0.0.1", 18446744073709551615ull}, {"10.0.0.2", 9007199254740993ull}},
       1,
       {"10.0.0.1"}},
      // Equal counts rank by address text, so a table always gives the same log.
      {"ties",
       {{"10.0.0.9", 5}, {"", 5}, {"10.0.0.5", 5}, {"10.0.0.7", 7}},
       3,
       {"10.0.0.7", "", "10.0.0.5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopKeys(c.table, c.n), c.want) << c.name;
  }

  // Fifteen addresses: the ten heaviest, heaviest first.
  Entries fifteen;
  for (uint64_t i = 1; i <= 15; ++i) {
    fifteen.emplace_back("10.0.0." + std::to_string(i), (i * 7) % 16 * 1000);
  }
  std::vector<std::string> want;
  for (uint64_t count = 15; count >= 6; --count) {
    for (uint64_t i = 1; i <= 15; ++i) {
      if ((i * 7) % 16 == count) want.push_back("10.0.0." + std::to_string(i));
    }
  }
  EXPECT_EQ(TopKeys(fifteen, 10), want);
}

TEST_F(ExceptflowTest, TopTenOfFifteenInLog) {
  WriteValidIdentity();
  ASSERT_TRUE(CheckIfDump(identity_));
  for (int i = 1; i <= 15; ++i) {
    HandleExceptionalFlow("198.51.100." + std::to_string(i), {230, 0, 0, 0, 4, 0},
                          static_cast<uint64_t>(i));
  }
  Log().Write();
  const std::string text = ReadFile(log_);
  std::vector<std::string> shown;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("198.51.100.", 0) == 0) shown.push_back(line.substr(0, line.find(' ')));
  }
  std::vector<std::string> want;
  for (int i = 15; i >= 6; --i) want.push_back("198.51.100." + std::to_string(i));
  EXPECT_EQ(shown, want);
}

TEST_F(ExceptflowTest, AppendCreatesFileWithModeReducedByUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0644}}) {
    const fs::path path = dir_ / ("append_" + std::to_string(c.umask));
    const mode_t old = ::umask(c.umask);
    auto first = AppendContentToFile(path.string(), "one\n");
    ::umask(old);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(AppendContentToFile(path.string(), "two\n"));
    ASSERT_TRUE(AppendContentToFile(path.string(), ""));
    EXPECT_EQ(ReadFile(path), "one\ntwo\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.umask;
  }
}

TEST_F(ExceptflowTest, AppendToUnopenablePathFailsAndDumpGoesOn) {
  const fs::path missingDir = dir_ / "no_such_dir" / "exceptional_flow.log";
  auto result = AppendContentToFile(missingDir.string(), "x");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find(missingDir.string()), std::string::npos);

  WriteValidIdentity();
  ASSERT_TRUE(CheckIfDump(identity_));
  TakeLogLines();
  ExceptionalFlowLog unopenable(missingDir.string());
  ASSERT_TRUE(unopenable.Begin(GetLocalIspInfo(identity_.string())));
  unopenable.Write();  // every append fails; nothing else happens
  EXPECT_FALSE(fs::exists(missingDir));
  int errors = 0;
  for (const auto& line : TakeLogLines()) {
    if (line.starts_with("debug ")) {
      // No file to measure: no rotation.
      EXPECT_TRUE(line.starts_with("debug eval symbol links of exceptional flow log failed "))
          << line;
    } else if (line.starts_with("error ")) {
      ++errors;
      EXPECT_NE(line.find(" failed! reason:open " + missingDir.string() + ": "), std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(errors, 4);
}

// Rotation happens strictly above 10485760 bytes, before the new section.
TEST_F(ExceptflowTest, RotationBySize) {
  constexpr std::uintmax_t kLimit = 10485760;
  struct Case {
    std::uintmax_t size;
    bool withBak1;
    bool rotated;
  };
  for (const Case c : {Case{kLimit, true, false}, Case{kLimit + 1, true, true},
                       Case{kLimit + 1, false, true}, Case{0, false, false}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " bak1 " << c.withBak1);
    const fs::path bak1 = log_.string() + "_bak1";
    const fs::path bak2 = log_.string() + "_bak2";
    fs::remove(bak1);
    fs::remove(bak2);
    MakeFileOfSize(log_, c.size);
    if (c.withBak1) WriteFile(bak1, "older generation");

    WriteValidIdentity();
    ASSERT_TRUE(CheckIfDump(identity_));
    TakeLogLines();
    Log().Write();

    const auto lines = TakeLogLines();
    const std::string sizeLine =
        "debug logfile:[" + log_.string() + "] size:" + std::to_string(c.size);
    const std::string moveLine =
        "info logfile:[" + log_.string() + "] size larger than 10 1.00MB, now mv to backup";
    EXPECT_NE(std::find(lines.begin(), lines.end(), sizeLine), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), moveLine) != lines.end(), c.rotated);

    const std::string section = kStart + kHeader + kEnd;
    if (c.rotated) {
      EXPECT_EQ(MaskTimes(ReadFile(log_)), section);
      EXPECT_EQ(fs::file_size(bak1), c.size);
      if (c.withBak1) {
        EXPECT_EQ(ReadFile(bak2), "older generation");
      } else {
        EXPECT_FALSE(fs::exists(bak2));
      }
    } else {
      // The old content stays, the section follows it.
      const std::string content = ReadFile(log_);
      ASSERT_GT(content.size(), c.size);
      EXPECT_EQ(MaskTimes(content.substr(c.size)), section);
      if (c.withBak1) {
        EXPECT_EQ(ReadFile(bak1), "older generation");
      }
      EXPECT_FALSE(fs::exists(bak2));
    }
  }
}

TEST_F(ExceptflowTest, RotationThroughSymbolicLink) {
  const fs::path realDir = dir_ / "real";
  const fs::path linkDir = dir_ / "install";
  fs::create_directories(realDir);
  fs::create_directories(linkDir);
  const fs::path real = realDir / "flows.log";
  const fs::path link = linkDir / "exceptional_flow.log";
  MakeFileOfSize(real, 10485761);
  fs::create_symlink(real, link);

  WriteValidIdentity();
  ASSERT_TRUE(CheckIfDump(identity_));
  TakeLogLines();
  ExceptionalFlowLog linked(link.string());
  ASSERT_TRUE(linked.Begin(GetLocalIspInfo(identity_.string())));
  linked.Write();
  const auto lines = TakeLogLines();
  // The size is that of the real file, which the message names.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info logfile:[" + real.string() +
                          "] size larger than 10 1.00MB, now mv to backup"),
            lines.end());

  // The real file moved to its backup name beside itself; the link still points
  // at the real name, where the new section was written.
  EXPECT_EQ(fs::file_size(realDir / "flows.log_bak1"), 10485761u);
  EXPECT_FALSE(fs::exists(linkDir / "exceptional_flow.log_bak1"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), real);
  EXPECT_EQ(MaskTimes(ReadFile(real)), kStart + kHeader + kEnd);
}

}  // namespace
}  // namespace corvane::exceptflow
