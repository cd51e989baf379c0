#include <cstddef>
#include <cstdint>

#include "common/locate/names.h"

namespace corvane::locate {

namespace detail {
// Generated at build time from isp_names.tsv (see isp_names_gen).
struct IspNameRow {
  std::uint32_t code;
  const char* name;
};
extern const IspNameRow kIspNameRows[];
extern const std::size_t kIspNameRowCount;
}  // namespace detail

// ISP codes of the location databases; the names are deployment data kept
// in isp_names.tsv.
const NameTable& IspMap() {
  static const NameTable table = [] {
    NameTable t;
    for (std::size_t i = 0; i < detail::kIspNameRowCount; ++i) {
      t.emplace_hint(t.end(), detail::kIspNameRows[i].code, detail::kIspNameRows[i].name);
    }
    return t;
  }();
  return table;
}

// Built before main, so readers on any thread find it complete.
namespace {
[[maybe_unused]] const NameTable& kIspMapAtStart = IspMap();
}  // namespace

}  // namespace corvane::locate
