/*
 * Checks the built-in country, province and ISP name tables: their row counts, the gaps in each
 * code space, selected names, uniqueness and text validity, and the lookups in both directions.
 * The tables behave as ordered maps keyed by uint32_t, so rbegin gives the highest code and
 * lower_bound walks codes upward. GetName and the GetCountryName, GetProvinceName and GetIspName
 * wrappers map a code to its name and, for a code the table lacks, give the name of code zero.
 * GetId maps a name back to its code after trimming whitespace from the query.
 */
#include "common/locate/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "base/text.h"

namespace corvane::locate {
namespace {

// The upper bound is inclusive, so callers pass the highest code itself.
std::set<uint32_t> AbsentCodes(const NameTable& t, uint32_t last) {
  std::set<uint32_t> absent;
  for (uint32_t code = 0; code <= last; ++code) {
    if (!t.contains(code)) absent.insert(code);
  }
  return absent;
}

TEST(NameTables, RowsAndCodeSpaces) {
  // Thirty-five rows whose highest code is 34 and with no gaps means codes 0 to 34 are all
  // present.
  EXPECT_EQ(ProvinceMap().size(), 35u);
  EXPECT_EQ(ProvinceMap().rbegin()->first, 34u);
  EXPECT_TRUE(AbsentCodes(ProvinceMap(), 34).empty());

  EXPECT_EQ(CountryMap().size(), 283u);
  std::set<uint32_t> countryAbsent;
  for (uint32_t c = 281; c <= 290; ++c) countryAbsent.insert(c);
  // Codes 0 to 292 are 293 values; taking away the ten absent codes 281 to 290 leaves the 283 rows
  // counted above.
  EXPECT_EQ(AbsentCodes(CountryMap(), 292), countryAbsent);
  EXPECT_EQ(CountryMap().rbegin()->first, 292u);

  EXPECT_EQ(IspMap().size(), 2451u);
  EXPECT_EQ(IspMap().rbegin()->first, 2496u);
  std::set<uint32_t> ispAbsent = {151,  155,  371,  839,  944,  1009, 1049,
                                  1183, 1744, 2148, 2160, 2457, 2458};
  for (uint32_t c = 2422; c <= 2434; ++c) ispAbsent.insert(c);
  for (uint32_t c = 2436; c <= 2455; ++c) ispAbsent.insert(c);
  // Guards the expected set itself, so a slip in the runs above fails here and not as a confusing
  // set mismatch.
  ASSERT_EQ(ispAbsent.size(), 46u);
  EXPECT_EQ(AbsentCodes(IspMap(), 2496), ispAbsent);
}

TEST(NameTables, NamesOfSelectedCodes) {
  struct Case {
    const NameTable& table;
    uint32_t code;
    std::string_view name;
  };
  const Case cases[] = {
      {CountryMap(), 0, "未知"},
      {CountryMap(), 25, "圣巴瑟米（法）"},  // full-width parentheses
      {CountryMap(), 33, "布韦岛（挪）"},
      {CountryMap(), 47, "中国"},
      {CountryMap(), 95, "香港"},
      {CountryMap(), 197, "圣赫勒拿，阿森松岛和特里斯坦达库尼亚"},  // full-width comma
      {CountryMap(), 253, "非洲地区"},
      {CountryMap(), 257, "刚果(布)"},  // ASCII parentheses
      {CountryMap(), 258, "刚果(金)"},
      {CountryMap(), 277, "非洲地区"},
      {CountryMap(), 280, "欧洲"},
      {CountryMap(), 291, "非洲"},
      {CountryMap(), 292, "欧洲和中东地区"},
      {ProvinceMap(), 0, "unknow"},
      {ProvinceMap(), 1, "北京市"},
      {ProvinceMap(), 12, "广东省"},
      {ProvinceMap(), 27, "黑龙江省"},
      {ProvinceMap(), 34, "澳门"},
      {IspMap(), 0, "未知"},
      {IspMap(), 1, "电信"},
      {IspMap(), 5, "移动"},
      {IspMap(), 30, "e家宽"},
      {IspMap(), 39, "太平洋电信"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetName(c.table, c.code), c.name) << c.code;
}

TEST(NameTables, FirstFortyIspNames) {
  const std::vector<std::string_view> want = {
      "未知",       "电信",       "联通",         "教育网",   "铁通",      "移动",     "长宽",
      "广电",       "阿里巴巴",   "城市电讯",     "科技网",   "歌华有线",  "电讯盈科", "腾讯网络",
      "京宽网络",   "艾普",       "第一线",       "中信网络", "和记电讯",  "天威",     "方正宽带",
      "互通宽带",   "鹏博士",     "天地网联",     "中电飞华", "世纪互联",  "佰隆网络", "中电华通",
      "屹立由数据", "恒汇",       "e家宽",        "时代互通", "华数网通",  "北龙中网", "九仓电讯",
      "互联通",     "长城互联网", "日升天信科技", "东方有线", "太平洋电信"};
  // at() would throw on a missing code, so this also proves codes 0 to 39 are all present.
  for (uint32_t code = 0; code < want.size(); ++code) EXPECT_EQ(IspMap().at(code), want[code]);
}

// Names from 40 up are deployment data; the file shipped in the tree carries
// one placeholder form.
TEST(NameTables, ShippedIspPlaceholders) {
#ifndef CORVANE_ISP_NAMES_DEFAULT
  // With a deployment file configured, the names from 40 up are not known to this test.
  GTEST_SKIP() << "a deployment ISP name file is configured";
#endif
  // Each code from 40 upward must read isp- followed by the code, e.g. code 2496 gives isp-2496.
  for (auto it = IspMap().lower_bound(40); it != IspMap().end(); ++it) {
    EXPECT_EQ(it->second, "isp-" + std::to_string(it->first));
  }
}

TEST(NameTables, NamesAreUniqueExceptAfricaRegionAndValidText) {
  for (const NameTable* t : {&CountryMap(), &ProvinceMap(), &IspMap()}) {
    std::multiset<std::string> names;
    for (const auto& [code, name] : *t) {
      EXPECT_FALSE(name.empty()) << code;
      // Names carry no surrounding whitespace, which matters because GetId trims only the query.
      EXPECT_EQ(TrimSpace(name), name) << code;
      std::string quoted;
      AppendJsonString(quoted, name);
      EXPECT_EQ(quoted.find("\\ufffd"), std::string::npos) << code << " is not valid UTF-8";
      names.insert(name);
    }
    for (const auto& n : names) {
      // Codes 253 and 277 share one country name, so that name is the only one allowed to occur
      // twice.
      EXPECT_EQ(names.count(n), n == "非洲地区" && t == &CountryMap() ? 2u : 1u) << n;
    }
  }
}

TEST(NameTables, UnknownCodesGiveTheCodeZeroName) {
  EXPECT_EQ(GetCountryName(47), "中国");
  // 285 falls inside the absent run 281 to 290, so the code-zero name comes back.
  EXPECT_EQ(GetCountryName(285), "未知");
  EXPECT_EQ(GetCountryName(4294967295u), "未知");
  EXPECT_EQ(GetProvinceName(35), "unknow");
  EXPECT_EQ(GetProvinceName(0), "unknow");
  EXPECT_EQ(GetIspName(151), "未知");
  EXPECT_EQ(GetIspName(2497), "未知");
  // 2435 sits between the absent runs 2422 to 2434 and 2436 to 2455, so it is present, and the
  // wrapper must agree with GetName for it.
  EXPECT_EQ(GetIspName(2435), GetName(IspMap(), 2435));
}

TEST(NameTables, GetIdTrimsTheQueryOnly) {
  struct Case {
    const NameTable& table;
    std::string_view query;
    uint32_t want;
  };
  // Trimming covers the ideographic space U+3000 and the no-break space U+00A0 as well as ASCII
  // whitespace; an inner space is kept and a longer name is not a prefix match. Blank queries,
  // unmatched names and the code-zero name itself all give 0.
  const Case cases[] = {
      {IspMap(), "电信", 1},
      {IspMap(), "  电信  ", 1},
      {IspMap(), "电信\n", 1},
      {IspMap(), "\t\u3000电信\u00a0\r\n", 1},
      {IspMap(), "电 信", 0},
      {IspMap(), "电信网", 0},
      {IspMap(), "", 0},
      {IspMap(), "   ", 0},
      {IspMap(), "未知", 0},
      {ProvinceMap(), " 广东省", 12},
      {ProvinceMap(), "Unknow", 0},
      {CountryMap(), "中国", 47},
      {CountryMap(), "刚果(金)", 258},
      {CountryMap(), "刚果（金）", 0},  // parentheses compared byte for byte
      {CountryMap(), "欧洲和中东地区", 292},
  };
  for (const auto& c : cases) EXPECT_EQ(GetId(c.table, c.query), c.want) << c.query;

  const uint32_t africa = GetId(CountryMap(), "非洲地区");
  // The duplicated name may resolve to either of its codes; which one is not fixed.
  EXPECT_TRUE(africa == 253 || africa == 277) << africa;
}

}  // namespace
}  // namespace corvane::locate
