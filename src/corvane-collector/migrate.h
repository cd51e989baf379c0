// The schema: numbered migrations built into the program, each applied once
// and recorded in collector_migrations. Collectors starting together on one
// database take turns through a session advisory lock.
#pragma once

#include <span>

#include "base/expected.h"
#include "corvane-collector/embedded.h"
#include "corvane-collector/pg.h"

namespace corvane::fleet {

// Applies every migration not yet recorded, in the order of their numbers
// (the leading digits of their file names), each in its own transaction.
// Returns how many were applied.
Expected<int> ApplyMigrations(pg::Connection& conn, std::span<const EmbeddedFile> migrations);
Expected<int> ApplyMigrations(pg::Connection& conn);

}  // namespace corvane::fleet
