// corvane-locate ADDRESS...
//
// Opens the location databases of its own installation exactly as the daemon
// does (same files, same key file, same fatal messages and exit status) and
// prints one JSON object per address and line.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/common.h"
#include "common/locate/locate.h"
#include "common/locate/names.h"
#include "logger/logger.h"

namespace {

namespace locate = corvane::locate;

std::string describe(const locate::Databases& databases, std::string_view ip) {
  nlohmann::ordered_json line;
  line["ip"] = std::string(ip);
  const auto loc = databases.Lookup(ip);
  if (!loc) {
    line["error"] = loc.error().message;
  } else {
    line["country"] = loc->Country;
    line["prov"] = loc->Prov;
    line["city"] = loc->City;
    line["isp"] = loc->Isp;
    line["proto"] = loc->Proto;
    line["base_station"] = loc->BaseStation;
    line["country_name"] = locate::GetCountryName(loc->Country);
    line["prov_name"] = locate::GetProvinceName(loc->Prov);
    line["isp_name"] = locate::GetIspName(loc->Isp);
  }
  // An argument that is not UTF-8 is echoed with replacement characters.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto& paths = corvane::common::ResolveInstallPaths(); !paths) {
    corvane::logger::Errorf("{}", paths.error());
    return 255;
  }
  if (argc < 2 || std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help") {
    std::fputs(
        "usage: corvane-locate ADDRESS...\n"
        "Looks each address up in the location databases of this installation\n"
        "(conf/ipv4.mmdb, conf/ipv6.mmdb, key in conf/mmdb.key) and prints one\n"
        "JSON object per address.\n",
        argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const auto databases = locate::Init();
  if (!databases) {
    corvane::logger::console::Fatalf("{}\n", databases.error());
  }
  for (int i = 1; i < argc; ++i) {
    std::printf("%s\n", describe(*databases, argv[i]).c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
