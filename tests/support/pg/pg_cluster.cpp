/*
 * Runs a throwaway PostgreSQL server for tests. It creates a temporary directory, runs initdb and
 * pg_ctl there through the shell, and serves only a Unix socket in that directory. Url names that
 * socket directory as the host, so every Query reaches this server alone. As root, each command is
 * run as the user "postgres", because the server programs refuse to run as root. The destructor
 * stops the server and removes the whole directory.
 */
#include "pg/pg_cluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace corvane::testpg {
namespace {

namespace fs = std::filesystem;

// The server programs of the installed PostgreSQL (Debian keeps them out of PATH).
std::string ServerBinDir() {
  // Versions are tried from 15 upward, and the first directory with both programs is used.
  for (const char* v : {"15", "16", "17"}) {
    const std::string dir = std::string("/usr/lib/postgresql/") + v + "/bin";
    if (fs::exists(dir + "/initdb") && fs::exists(dir + "/pg_ctl")) return dir;
  }
  throw std::runtime_error(
      "PostgreSQL server programs not found under /usr/lib/postgresql (run scripts/setup.sh)");
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Only the last 2000 characters are kept, enough for the error and short enough for a thrown
  // message.
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

PgCluster::PgCluster(ClusterOptions options) : options_(std::move(options)) {
  bin_ = ServerBinDir();
  std::string tmpl = (fs::temp_directory_path() / "corvane-pg-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory with owner-only access, so as
  // root it must then be handed to postgres.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) {
      throw std::runtime_error(
          "running as root needs the user \"postgres\" (package postgresql-15)");
    }
    user_ = "postgres";
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw std::runtime_error("chown " + dir_ + " failed");
    }
  }
  // Trust authentication with superuser "postgres" lets Query connect with no password.
  Run(bin_ + "/initdb --no-sync -A trust -U postgres -E UTF8 --no-locale -D " + dir_ + "/data > " +
      dir_ + "/initdb.log 2>&1");
  Start();
  CreateDatabase("corvane");
}

PgCluster::~PgCluster() {
  try {
    // Stop throws when pg_ctl fails, and an exception must not leave a destructor.
    Stop();
  } catch (const std::exception&) {
    // Removing the directory below is all that is left to do.
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void PgCluster::Run(const std::string& command) const {
  // As root, through runuser to the server's own user; from the cluster's
  // directory, which that user can enter whatever the caller's directory is.
  std::string line = "cd " + dir_ + " && ";
  if (!user_.empty()) {
    // The command is wrapped in single quotes, so it must hold none of its own.
    line += "runuser -u " + user_ + " -- sh -c '" + command + "'";
  } else {
    line += command;
  }
  // std::system returns the wait status, so any nonzero exit or signal throws, with both logs
  // attached.
  const int rc = std::system(line.c_str());
  if (rc != 0) {
    throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command + "\n" +
                             Tail(dir_ + "/initdb.log") + Tail(dir_ + "/server.log"));
  }
}

void PgCluster::Start() {
  if (running_) return;
  // An empty listen_addresses opens no TCP port; -k puts the socket in the cluster's directory.
  std::string opts = "-c listen_addresses= -k " + dir_;
  // Without durability, crash safety is traded for speed; set durable for tests that restart the
  // server and check what survived.
  if (!options_.durable) opts += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  for (const std::string& s : options_.settings) opts += " -c " + s;
  Run(bin_ + "/pg_ctl -w -t 60 -D " + dir_ + "/data -l " + dir_ + "/server.log -o \"" + opts +
      "\" start > /dev/null");
  running_ = true;
}

void PgCluster::Stop() {
  if (!running_) return;
  // Cleared before running, so a failed stop is not tried again by the destructor.
  running_ = false;
  Run(bin_ + "/pg_ctl -w -t 60 -D " + dir_ + "/data -m fast stop > /dev/null");
}

std::string PgCluster::Url(std::string_view db) const {
  // A host that begins with a slash is a socket directory for libpq.
  return "postgresql:///" + std::string(db) + "?host=" + dir_ + "&user=postgres";
}

std::string PgCluster::Query(std::string_view db, std::string_view sql) const {
  const std::string url = Url(db);
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(url.c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("connect: ") + PQerrorMessage(c.get()));
  }
  const std::string text(sql);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), text.c_str()), PQclear);
  const auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string("query failed: ") + PQresultErrorMessage(r.get()) +
                             " in: " + text);
  }
  // Only the first column of the first row is returned; no rows, no columns or NULL give the empty
  // text, as does a command such as CREATE.
  if (PQntuples(r.get()) == 0 || PQnfields(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return "";
  return PQgetvalue(r.get(), 0, 0);
}

void PgCluster::CreateDatabase(std::string_view db) {
  // The name goes in unquoted, so it must be a plain identifier; PostgreSQL refuses CREATE
  // DATABASE for a name that already exists.
  Query("postgres", "CREATE DATABASE " + std::string(db));
}

}  // namespace corvane::testpg
