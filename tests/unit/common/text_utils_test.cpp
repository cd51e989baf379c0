#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/global.h"
#include "common/json_text.h"
#include "json/json_writer.h"

namespace corvane {
namespace {

TEST(GetReadableSize, UnitBoundaries) {
  struct Case {
    uint64_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0.00 Bytes"},
      {1, "1.00 Bytes"},
      {1023, "1023.00 Bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // rounding does not move it to the next unit
      {1048576, "1.00 MB"},
      {10485760, "10.00 MB"},
      {(uint64_t{1} << 30) - 1, "1024.00 MB"},
      {uint64_t{1} << 30, "1.00 GB"},
      {uint64_t{5} << 39, "2.50 TB"},
      {uint64_t{1} << 50, "1.00 PB"},
      {(uint64_t{1} << 60) - 1, "1024.00 PB"},
      {uint64_t{1} << 60, "1.00 EB"},
      {std::numeric_limits<uint64_t>::max(), "16.00 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(global::GetReadableSize(c.n), c.want) << c.n;
}

TEST(JsonText, StringEscaping) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain 中国", "\"plain 中国\""},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(MarshalJson, IndentsByTwoBlanksInMemberOrder) {
  nlohmann::ordered_json v;
  v["sn"] = "a&b";
  v["timestamp"] = 1700000000;
  v["data"] = nlohmann::ordered_json::array(
      {{{"isp_info", {{"country", 47}, {"prov", 12}}},
        {"traffic", {{"tcp_send", std::numeric_limits<uint64_t>::max()}, {"neg", -5}}}}});
  v["empty_list"] = nlohmann::ordered_json::array();
  v["empty_object"] = nlohmann::ordered_json::object();
  v["none"] = nullptr;
  v["flags"] = {true, false};
  v["ratio"] = 0.25;
  const std::string want = R"({
  "sn": "a\u0026b",
  "timestamp": 1700000000,
  "data": [
    {
      "isp_info": {
        "country": 47,
        "prov": 12
      },
      "traffic": {
        "tcp_send": 18446744073709551615,
        "neg": -5
      }
    }
  ],
  "empty_list": [],
  "empty_object": {},
  "none": null,
  "flags": [
    true,
    false
  ],
  "ratio": 0.25
})";
  EXPECT_EQ(testkit::MarshalJson(v, "  "), want);
  EXPECT_EQ(testkit::MarshalJson(v["data"][0]["isp_info"]), R"({"country":47,"prov":12})");
}

TEST(MarshalJson, NumbersAndUnencodableValues) {
  EXPECT_EQ(testkit::MarshalJson(nlohmann::json(1e21)), "1e+21");
  EXPECT_EQ(testkit::MarshalJson(nlohmann::json(1e20)), "100000000000000000000");
  EXPECT_EQ(testkit::MarshalJson(nlohmann::json(1e-7)), "1e-7");
  EXPECT_EQ(testkit::MarshalJson(nlohmann::json(0.000001)), "0.000001");
  EXPECT_EQ(testkit::MarshalJson(nlohmann::json(-0.5)), "-0.5");
  // Plain maps print their keys sorted.
  EXPECT_EQ(testkit::MarshalJson(nlohmann::json{{"b", 1}, {"a", 2}}, "  "),
            "{\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_EQ(testkit::MarshalJson(nlohmann::json{{"x", std::nan("")}}, "  "), std::nullopt);
  EXPECT_EQ(testkit::MarshalJson(nlohmann::json::array({1, INFINITY}), "  "), std::nullopt);
}

}  // namespace
}  // namespace corvane
