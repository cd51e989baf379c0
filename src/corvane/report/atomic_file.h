// Replacing a file so that readers see either the old content or the whole new
// one, never a part: the content goes to a temporary file in the same
// directory, which is then renamed over the target.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane {

// How far a write is taken before the rename: to the disk (a report that must
// survive a power cut), or only to the page cache (a file rewritten every cycle).
enum class Durability { Synced, Cached };

// Writes `content` to `path` with exactly `mode` (whatever the umask). The temporary file is a
// hidden name beside the target (".<name>.tmp"), so that readers that list the directory by pattern
// never pick it up; it is removed when a step fails.
Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                                   Durability durability = Durability::Synced);

}  // namespace corvane
