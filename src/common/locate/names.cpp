/*
 * Maps codes to names and back over a NameTable: a code the table lacks yields code 0's name, and
 * a name search trims white space and then scans every row.
 */
#include "common/locate/names.h"

#include "base/text.h"

namespace corvane::locate {

const std::string& GetName(const NameTable& table, uint32_t code) {
  if (auto it = table.find(code); it != table.end()) return it->second;
  // at throws std::out_of_range when the table lacks code 0 as well.
  return table.at(0);
}

const std::string& GetCountryName(uint32_t code) {
  return GetName(CountryMap(), code);
}
const std::string& GetProvinceName(uint32_t code) {
  return GetName(ProvinceMap(), code);
}
const std::string& GetIspName(uint32_t code) {
  return GetName(IspMap(), code);
}

uint32_t GetId(const NameTable& table, std::string_view name) {
  const std::string_view wanted = TrimSpace(name);
  for (const auto& [code, n] : table) {
    // std::map walks keys in ascending order, so when two codes share a name the lower code is
    // returned.
    if (n == wanted) return code;
  }
  return 0;
}

}  // namespace corvane::locate
