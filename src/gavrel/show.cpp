/*
 * Implements `gavrel show` and the table printing that `gavrel set` reuses. The command's flags
 * write into one shared ShowOptions, and its handler reads them to pick a table. Show then prints
 * that table's header and either every row, one row by code, or one row by name. GetsortedMapKeys
 * gives the listing its ascending code order. ShowLocalIspInfo reads the recorded identity and
 * prints its three codes with their names.
 */
#include "gavrel/show.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "base/utf8.h"
#include "common/local_isp.h"

namespace corvane::gavrel {
namespace {

// Pads in code points, not bytes, so names in Chinese line up with ASCII ones; a code or name
// wider than its column pushes the rest of the row right.
void Row(std::ostream& out, RowFormat format, uint32_t code, std::string_view name) {
  out << PadRight(std::to_string(code), format.CodeWidth) << PadRight(name, format.NameWidth)
      << "\n";
}

// For example, name "电信" and code 2 give "电信(2)".
std::string Item(std::string_view name, uint32_t code) {
  return fmt::format("{}({})", name, code);
}

// Flags fill these fields; 0 and empty mean "not given", so code 0 cannot be asked for by id.
struct ShowOptions {
  bool isp = false;
  bool country = false;
  bool province = false;
  bool local = false;
  uint32_t id = 0;
  std::string name;
};

}  // namespace

void Show(std::ostream& out, RowFormat format, std::string_view header,
          const locate::NameTable& table, uint32_t id, std::string_view name) {
  out << header << "\n";
  if (id != 0) {
    Row(out, format, id, locate::GetName(table, id));
  } else if (!name.empty()) {
    // The name is printed as typed, not as the table spells it; the code is whatever GetId returns
    // for it.
    Row(out, format, locate::GetId(table, name), name);
  } else {
    // at() cannot throw here because every key came from this same table.
    for (const uint32_t code : GetsortedMapKeys(table)) Row(out, format, code, table.at(code));
  }
}

void ShowLocalIspInfo(std::ostream& out) {
  // A missing or invalid identity has already been logged on standard error.
  const auto info = exceptflow::GetLocalIspInfo();
  if (!info) {
    out << "local isp info is not found! please set local isp info!\n";
    return;
  }
  // Widths 20 and 18 with the province right-justified in 20 place the three items under the
  // columns of kLocalIspHeader.
  out << kLocalIspHeader << "\n"
      << PadRight(Item(locate::GetIspName(info->Isp), info->Isp), 20)
      << PadRight(Item(locate::GetCountryName(info->Country), info->Country), 18)
      << PadLeft(Item(locate::GetProvinceName(info->Prov), info->Prov), 20) << "\n";
}

// Sorting is needed because the table's own iteration order does not give codes in ascending
// order.
std::vector<uint32_t> GetsortedMapKeys(const locate::NameTable& table) {
  std::vector<uint32_t> keys;
  keys.reserve(table.size());
  for (const auto& [code, name] : table) keys.push_back(code);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::unique_ptr<cli::Command> NewShowCommand() {
  // Shared ownership lets the handler lambda keep the options alive, while the flags hold raw
  // pointers into the same object.
  auto opts = std::make_shared<ShowOptions>();
  auto cmd = std::make_unique<cli::Command>(
      "show", "show isp related info",
      [opts](cli::Command& self, const std::vector<std::string>&, cli::Streams io) {
        // The first switch that is on decides; id and name only refine the tables.
        if (opts->country) {
          Show(io.out, kCountryRow, kCountryHeader, locate::CountryMap(), opts->id, opts->name);
        } else if (opts->isp) {
          Show(io.out, kIspRow, kIspHeader, locate::IspMap(), opts->id, opts->name);
        } else if (opts->province) {
          Show(io.out, kProvinceRow, kProvinceHeader, locate::ProvinceMap(), opts->id, opts->name);
        } else if (opts->local) {
          ShowLocalIspInfo(io.out);
        } else {
          io.out << self.HelpString();
        }
      });
  cmd->AddFlag({"isp", 'i', "query isp info", &opts->isp});
  cmd->AddFlag({"country", 'c', "query country info", &opts->country});
  cmd->AddFlag({"province", 'p', "query province info", &opts->province});
  cmd->AddFlag({"local", 'l', "query local isp info", &opts->local});
  cmd->AddFlag({"id", 'd', "specify a id", &opts->id});
  cmd->AddFlag({"name", 'n', "specify a name", &opts->name});
  return cmd;
}

}  // namespace corvane::gavrel
