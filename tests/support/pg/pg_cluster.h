// A private PostgreSQL 15 cluster for the tests: initdb into a fresh temporary
// directory, the server listening on a unix socket in that directory only (no
// TCP port), run as the unprivileged "postgres" user when the tests run as root
// (the server refuses root). Stopped and removed with the object. Every
// failure to start throws: a test that needs the database fails, never skips.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::testpg {

struct ClusterOptions {
  // Durability off makes the tests fast; benchmarks keep the server's defaults.
  bool durable = false;
  // Extra "-c name=value" settings for the server.
  std::vector<std::string> settings;
};

class PgCluster {
 public:
  explicit PgCluster(ClusterOptions options = {});
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A libpq URL of database `db` on this cluster.
  std::string Url(std::string_view db = "corvane") const;
  // Creates a database (throws on failure).
  void CreateDatabase(std::string_view db);
  // Runs SQL in database db and returns the first column of the first row
  // ("" when there is none); throws on failure.
  std::string Query(std::string_view db, std::string_view sql) const;

  // Stops (fast shutdown: connections are cut) and starts the server again.
  void Stop();
  void Start();

  const std::string& Directory() const { return dir_; }

 private:
  void Run(const std::string& command) const;

  ClusterOptions options_;
  std::string dir_;
  std::string bin_;
  std::string user_;
  bool running_ = false;
};

}  // namespace corvane::testpg
