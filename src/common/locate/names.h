// Code-to-name tables of countries, provinces and ISPs. Built once before
// main and read-only afterwards, so any thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvane::locate {

using NameTable = std::map<uint32_t, std::string>;

const NameTable& CountryMap();   // 283 rows; code 0 is "未知"
const NameTable& ProvinceMap();  // 35 rows; code 0 is "unknow"
const NameTable& IspMap();       // compiled from isp_names.tsv; code 0 is "未知"

// The code's name, or the name of code 0 when the table lacks the code.
const std::string& GetName(const NameTable& table, uint32_t code);
const std::string& GetCountryName(uint32_t code);
const std::string& GetProvinceName(uint32_t code);
const std::string& GetIspName(uint32_t code);

// The code whose name equals name with white space trimmed from both ends,
// or 0 when none does. Linear search; for single queries of the tool.
uint32_t GetId(const NameTable& table, std::string_view name);

}  // namespace corvane::locate
