/*
 * Tests for reading and writing the local ISP JSON file through GetLocalIspInfo and
 * InitLocalIspInfo. Each test works in its own temporary tree whose conf directory holds the file.
 * The reading test feeds many file contents and checks the decoded local_isp_info, or the error
 * text and what was logged to standard error. The writing tests check the exact seven-line output,
 * truncation of a longer file, the file mode, and a missing directory.
 */
#include "common/local_isp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace corvane::exceptflow {
namespace {

namespace fs = std::filesystem;

class LocalIspFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from sharing one
    // tree.
    dir_ = fs::temp_directory_path() / ("local_isp_test." + std::to_string(::getpid()));
    // Clears whatever an earlier run with the same process id left behind, so each test starts
    // without the file.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "conf");
    path_ = (dir_ / "conf/local_isp.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Truncates, so a shorter content never keeps the tail of an earlier case.
  void Write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read() const {
    std::ostringstream s;
    s << std::ifstream(path_, std::ios::binary).rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string path_;
};

constexpr std::string_view kInvalid = "invalid local isp info";

TEST_F(LocalIspFile, ReadingRules) {
  struct Case {
    std::string content;
    // Field order is country, prov, city, isp, base_station, as the mixed-case row shows: City 3
    // lands third and BASE_STATION 4 lands last.
    std::optional<local_isp_info> want;  // nullopt: an error is returned
    std::string error;                   // the returned error's text, or a part of it
  };
  // Keys match without regard to case, and unknown keys or a null city are ignored. A zero,
  // missing or null prov or isp gives kInvalid. Input that is empty, blank, BOM-prefixed,
  // truncated or followed by trailing text is a parse error. Only plain non-negative integer
  // literals up to 4294967295 fit a field, so -0, 12.0 and 1e1 are refused.
  const Case cases[] = {
      {R"({"country":47,"prov":12,"isp":1})", local_isp_info{47, 12, 0, 1, 0}, ""},
      {"\n{ \"isp\" : 1 ,\n \"prov\":12, \"country\":47 }\n", local_isp_info{47, 12, 0, 1, 0}, ""},
      {R"({"COUNTRY":47,"Prov":12,"iSp":5,"City":3,"BASE_STATION":4})",
       local_isp_info{47, 12, 3, 5, 4}, ""},
      {R"({"country":4294967295,"prov":1,"isp":1,"city":null,"note":"x","list":[1.5]})",
       local_isp_info{4294967295u, 1, 0, 1, 0}, ""},
      {R"({"country":47,"prov":0,"isp":1})", std::nullopt, std::string(kInvalid)},
      {R"({"country":47,"prov":12})", std::nullopt, std::string(kInvalid)},
      {R"({"country":47,"prov":12,"isp":null})", std::nullopt, std::string(kInvalid)},
      {"{}", std::nullopt, std::string(kInvalid)},
      {"null", std::nullopt, std::string(kInvalid)},
      {"", std::nullopt, "parse error"},
      {" \n\t ", std::nullopt, "parse error"},
      {"\xEF\xBB\xBF{\"country\":47,\"prov\":12,\"isp\":1}", std::nullopt, "parse error"},
      {R"({"country":47,"prov":12,"isp":1)", std::nullopt, "parse error"},
      {R"({"country":47,"prov":12,"isp":1} x)", std::nullopt, "parse error"},
      {"[]", std::nullopt, "cannot unmarshal array into value of type local_isp_info"},
      {"47", std::nullopt, "cannot unmarshal number into value of type local_isp_info"},
      {R"({"country":47,"prov":12,"isp":-1})", std::nullopt,
       "cannot unmarshal number -1 into field local_isp_info.isp of type uint32"},
      {R"({"country":47,"prov":12,"isp":-0})", std::nullopt,
       "cannot unmarshal number -0 into field local_isp_info.isp of type uint32"},
      {R"({"country":47,"prov":12.5,"isp":1})", std::nullopt,
       "cannot unmarshal number 12.5 into field local_isp_info.prov of type uint32"},
      {R"({"country":47,"prov":12.0,"isp":1})", std::nullopt,
       "cannot unmarshal number 12.0 into field local_isp_info.prov of type uint32"},
      {R"({"country":47,"prov":1e1,"isp":1})", std::nullopt,
       "cannot unmarshal number 1e1 into field local_isp_info.prov of type uint32"},
      {R"({"country":47,"prov":"12","isp":1})", std::nullopt,
       "cannot unmarshal string into field local_isp_info.prov of type uint32"},
      {R"({"country":4294967296,"prov":12,"isp":1})", std::nullopt,
       "cannot unmarshal number 4294967296 into field local_isp_info.country of type uint32"},
      {R"({"country":47,"prov":12,"isp":1,"city":true})", std::nullopt,
       "cannot unmarshal bool into field local_isp_info.city of type uint32"},
      {R"({"country":47,"prov":12,"isp":1,"base_station":{}})", std::nullopt,
       "cannot unmarshal object into field local_isp_info.base_station of type uint32"},
      {R"({"country":47,"prov":12,"isp":[1]})", std::nullopt,
       "cannot unmarshal array into field local_isp_info.isp of type uint32"},
      {R"({"country":47,"prov":12,"isp":18446744073709551616})", std::nullopt,
       "cannot unmarshal number 18446744073709551616 into field local_isp_info.isp of type "
       "uint32"},
  };
  for (const auto& c : cases) {
    Write(c.content);
    testing::internal::CaptureStderr();
    auto got = GetLocalIspInfo(path_);
    // The capture is ended before any assertion, because an ASSERT that returns early would
    // otherwise leave standard error captured for later tests.
    const std::string logged = testing::internal::GetCapturedStderr();
    if (c.want) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.content;
      // A successful read logs nothing at all.
      EXPECT_EQ(logged, "") << c.content;
      continue;
    }
    ASSERT_FALSE(got) << c.content;
    if (c.error == kInvalid) {
      EXPECT_EQ(got.error().message, kInvalid) << c.content;
      // The logged line carries an exclamation mark that the returned message lacks.
      EXPECT_NE(logged.find("invalid local isp info!\n"), std::string::npos) << logged;
    } else {
      EXPECT_NE(got.error().message.find(c.error), std::string::npos)
          << c.content << " -> " << got.error().message;
      // The error's own text is what gets logged.
      EXPECT_NE(logged.find(got.error().message), std::string::npos) << logged;
    }
  }
}

TEST_F(LocalIspFile, MissingFileIsLoggedAndReturned) {
  testing::internal::CaptureStderr();
  auto got = GetLocalIspInfo(path_);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  // The failure text has the form "open <path>: <reason>" and is logged as well as returned.
  EXPECT_EQ(got.error().message, "open " + path_ + ": no such file or directory");
  EXPECT_NE(logged.find(got.error().message), std::string::npos) << logged;
}

TEST_F(LocalIspFile, WritesTheSevenLineFormAndReadsItBack) {
  ASSERT_TRUE(InitLocalIspInfo(path_, 47, 12, 1));
  // Two-space indent, all five fields with city and base_station written as 0, and no final
  // newline.
  EXPECT_EQ(Read(),
            "{\n"
            "  \"country\": 47,\n"
            "  \"prov\": 12,\n"
            "  \"city\": 0,\n"
            "  \"isp\": 1,\n"
            "  \"base_station\": 0\n"
            "}");
  auto got = GetLocalIspInfo(path_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (local_isp_info{47, 12, 0, 1, 0}));

  // The largest uint32 country survives the round trip, and this second call overwrites the first
  // file.
  ASSERT_TRUE(InitLocalIspInfo(path_, 4294967295u, 34, 2496));
  got = GetLocalIspInfo(path_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (local_isp_info{4294967295u, 34, 0, 2496, 0}));
}

TEST_F(LocalIspFile, RewriteTruncatesAndKeepsTheModeOfAnExistingFile) {
  // The 4096 leading spaces make the old content far longer than the new one, so any leftover
  // bytes would show in the size check.
  Write(std::string(4096, ' ') + "{\"country\":1}");
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  ASSERT_TRUE(InitLocalIspInfo(path_, 47, 1, 2));
  EXPECT_EQ(Read().size(),
            std::string_view("{\n  \"country\": 47,\n  \"prov\": 1,\n  \"city\": 0,\n"
                             "  \"isp\": 2,\n  \"base_station\": 0\n}")
                .size());
  // An existing file keeps its 0600 mode instead of being recreated with the default mode.
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LocalIspFile, NewFileModeIs0644MinusTheUmask) {
  // A new file is created with mode 0644 and then masked by the umask: 022 leaves 0644, 077 gives
  // 0600, and 0 still gives 0644.
  for (const auto& [mask, want] :
       {std::pair<mode_t, unsigned>{022, 0644}, {077, 0600}, {0, 0644}}) {
    // Removing the file first means every iteration creates it anew, rather than keeping the mode
    // of the previous iteration's file.
    fs::remove(path_);
    const mode_t old = ::umask(mask);
    const auto written = InitLocalIspInfo(path_, 47, 12, 1);
    ::umask(old);
    // The umask is restored before this ASSERT so that an early return cannot leave the process
    // umask changed.
    ASSERT_TRUE(written) << written.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want) << "umask " << mask;
  }
}

TEST_F(LocalIspFile, MissingConfDirectoryWritesNothingAndSaysWhy) {
  fs::remove_all(dir_ / "conf");
  const auto written = InitLocalIspInfo(path_, 47, 12, 1);
  // InitLocalIspInfo does not create missing directories.
  EXPECT_FALSE(fs::exists(dir_ / "conf"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "open " + path_ + ": no such file or directory");
}

}  // namespace
}  // namespace corvane::exceptflow
