// Files built into the collector: its page and its schema migrations.
#pragma once

#include <span>
#include <string_view>

namespace corvane::fleet {

struct EmbeddedFile {
  std::string_view path;  // relative to its directory in the source tree, '/'-separated
  std::string_view data;
};

// Every file under src/corvane-collector/web/, sorted by path.
std::span<const EmbeddedFile> WebFiles();
// Every file under src/corvane-collector/migrations/, sorted by path.
std::span<const EmbeddedFile> MigrationFiles();

}  // namespace corvane::fleet
