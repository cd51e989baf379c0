// `gavrel show`: lists or queries the country, province and ISP name tables,
// or shows the recorded local ISP identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

#include "common/locate/names.h"
#include "gavrel/cli.h"

namespace corvane::gavrel {

// A table row: the code left-justified in CodeWidth characters, then the name
// left-justified in NameWidth characters (code points; a longer name is
// written whole).
struct RowFormat {
  std::size_t CodeWidth;
  std::size_t NameWidth;
};

inline constexpr RowFormat kCountryRow{24, 32};
inline constexpr RowFormat kIspRow{20, 32};
inline constexpr RowFormat kProvinceRow{24, 32};

inline constexpr std::string_view kCountryHeader = "country id              country name";
inline constexpr std::string_view kIspHeader = "isp id              isp name";
inline constexpr std::string_view kProvinceHeader = "province id              province name";
inline constexpr std::string_view kLocalIspHeader =
    "isp                     country                      province";

// The header, then: every row in code order (id 0, name empty); the row of
// the code named name, with name as typed (id 0); or the row of id.
void Show(std::ostream& out, RowFormat format, std::string_view header,
          const locate::NameTable& table, uint32_t id, std::string_view name);

// The identity recorded in the local ISP identity file, with names and codes,
// or a hint to set it when there is no valid one.
void ShowLocalIspInfo(std::ostream& out);

// The table's codes in ascending order.
std::vector<uint32_t> GetsortedMapKeys(const locate::NameTable& table);

std::unique_ptr<cli::Command> NewShowCommand();

}  // namespace corvane::gavrel
