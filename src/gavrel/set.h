// `gavrel set`: records the host's own ISP and province (country 中国, code
// 47) in the local ISP identity file, after checking both codes against the
// name tables.
#pragma once

#include <cstdint>
#include <memory>

#include "gavrel/cli.h"

namespace corvane::gavrel {

// The country every identity recorded by the tool carries.
inline constexpr uint32_t kLocalCountry = 47;

std::unique_ptr<cli::Command> NewSetCommand();

}  // namespace corvane::gavrel
