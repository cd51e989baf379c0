#include "corvane-collector/migrate.h"

#include <charconv>
#include <set>
#include <string>

namespace corvane::fleet {
namespace {

// The advisory lock key the collectors of one database serialise migrations
// and partition changes on (an arbitrary constant, "corvane" in ASCII).
constexpr const char* kMigrationLock = "SELECT pg_advisory_lock(67111182127713)";
constexpr const char* kMigrationUnlock = "SELECT pg_advisory_unlock(67111182127713)";

Expected<int> VersionOf(std::string_view path) {
  int v = 0;
  const auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), v);
  if (ec != std::errc() || end == path.data() || v <= 0) {
    return Unexpected(Error::Format("migration {} has no number", path));
  }
  return v;
}

Expected<int> ApplyLocked(pg::Connection& conn, std::span<const EmbeddedFile> migrations) {
  if (auto r = conn.Exec("CREATE TABLE IF NOT EXISTS collector_migrations ("
                         " version integer PRIMARY KEY, name text NOT NULL,"
                         " applied_at timestamptz NOT NULL DEFAULT now())");
      !r) {
    return Unexpected(r.error());
  }
  auto rows = conn.Exec("SELECT version FROM collector_migrations");
  if (!rows) return Unexpected(rows.error());
  std::set<int64_t> applied;
  for (int i = 0; i < rows->Rows(); ++i) applied.insert(rows->Int(i, 0));

  int count = 0;
  for (const EmbeddedFile& m : migrations) {
    auto version = VersionOf(m.path);
    if (!version) return Unexpected(version.error());
    if (applied.count(*version)) continue;
    const auto fail = [&](const Error& e) {
      (void)conn.Exec("ROLLBACK");
      return Unexpected(Error::Format("migration {}: {}", m.path, e.what()));
    };
    if (auto r = conn.Exec("BEGIN"); !r) return fail(r.error());
    if (auto r = conn.Exec(m.data); !r) return fail(r.error());
    if (auto r = conn.Exec("INSERT INTO collector_migrations (version, name) VALUES ($1, $2)",
                           {std::to_string(*version), std::string(m.path)});
        !r) {
      return fail(r.error());
    }
    if (auto r = conn.Exec("COMMIT"); !r) return fail(r.error());
    ++count;
  }
  return count;
}

}  // namespace

Expected<int> ApplyMigrations(pg::Connection& conn, std::span<const EmbeddedFile> migrations) {
  if (auto r = conn.Exec(kMigrationLock); !r) return Unexpected(r.error());
  auto applied = ApplyLocked(conn, migrations);
  // A failed unlock leaves the lock to the session's end; the caller drops a
  // connection whose statements fail.
  (void)conn.Exec(kMigrationUnlock);
  return applied;
}

Expected<int> ApplyMigrations(pg::Connection& conn) {
  return ApplyMigrations(conn, MigrationFiles());
}

}  // namespace corvane::fleet
