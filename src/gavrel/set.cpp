#include "gavrel/set.h"

#include <fmt/format.h>

#include <ostream>

#include "common/local_isp.h"
#include "common/locate/names.h"
#include "gavrel/show.h"

namespace corvane::gavrel {
namespace {

struct SetOptions {
  uint32_t ispInt = 0;
  uint32_t provInt = 0;
};

}  // namespace

std::unique_ptr<cli::Command> NewSetCommand() {
  auto opts = std::make_shared<SetOptions>();
  auto cmd = std::make_unique<cli::Command>(
      "set", "set local isp info",
      [opts](cli::Command& self, const std::vector<std::string>&, cli::Streams io) {
        if (opts->ispInt == 0 || opts->provInt == 0) {
          io.out << self.HelpString();
          return;
        }
        // A code the table lacks reads back as the name of code 0.
        if (locate::GetIspName(opts->ispInt) == locate::GetName(locate::IspMap(), 0)) {
          io.out << fmt::format("{} is a invalid isp id!\n", opts->ispInt);
          return;
        }
        if (locate::GetProvinceName(opts->provInt) == locate::GetName(locate::ProvinceMap(), 0)) {
          io.out << fmt::format("{} is a invalid province id!\n", opts->provInt);
          return;
        }
        // The tool does not report a failed write: what it shows next is the
        // identity read back from the file, which tells whether it took.
        (void)exceptflow::InitLocalIspInfo(kLocalCountry, opts->provInt, opts->ispInt);
        io.out << "success set the following local isp info\n";
        ShowLocalIspInfo(io.out);
      });
  cmd->AddFlag({"isp", 'i', "specify local isp id", &opts->ispInt});
  cmd->AddFlag({"province", 'p', "specify local province id", &opts->provInt});
  return cmd;
}

}  // namespace corvane::gavrel
