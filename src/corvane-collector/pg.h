// A thin owner of libpq's handles: one connection, its results, parameterised
// statements and COPY, with failures as values.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace corvane::fleet::pg {

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};

// The rows of one statement's result; values are texts (libpq's text format).
class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  int Rows() const { return PQntuples(r_.get()); }
  bool IsNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string_view Text(int row, int col) const {
    return {PQgetvalue(r_.get(), row, col),
            static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
  }
  int64_t Int(int row, int col) const;
  // Rows a command changed (INSERT, UPDATE, DELETE, COPY).
  int64_t Affected() const;

 private:
  std::unique_ptr<PGresult, ResultDeleter> r_;
};

// A statement's parameter: a text, or SQL NULL.
using Param = std::optional<std::string>;

class Connection {
 public:
  // Connects with a libpq connection URL or key=value string.
  static Expected<Connection> Open(const std::string& conninfo);

  // Runs one statement (several when without parameters) and returns its rows.
  Expected<Result> Exec(std::string_view sql, const std::vector<Param>& params = {});

  // COPY ... FROM STDIN with `data` in COPY's text format.
  Expected<void> CopyIn(std::string_view copySql, std::string_view data);
  // The same with the data in parts, sent one after another.
  Expected<void> CopyIn(std::string_view copySql, std::span<const std::string_view> parts);

  // Whether the server is still reachable through this connection, as far as
  // libpq knows after the last call.
  bool Healthy() const { return c_ && PQstatus(c_.get()) == CONNECTION_OK; }

 private:
  explicit Connection(PGconn* c) : c_(c) {}
  std::string LastError() const;

  std::unique_ptr<PGconn, ConnDeleter> c_;
};

// The connection URL with its password replaced by "***", for log lines.
std::string MaskPassword(std::string_view conninfo);

// A literal quoted for COPY's text format (backslash, tab and line ends escaped).
void AppendCopyText(std::string& out, std::string_view text);

}  // namespace corvane::fleet::pg
