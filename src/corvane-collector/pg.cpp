#include "corvane-collector/pg.h"

#include <charconv>
#include <regex>

namespace corvane::fleet::pg {
namespace {

// libpq's messages end in a line end and may span lines; log lines are one line.
std::string OneLine(std::string e) {
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  for (char& ch : e) {
    if (ch == '\n') ch = ' ';
  }
  return e;
}

}  // namespace

int64_t Result::Int(int row, int col) const {
  const std::string_view t = Text(row, col);
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

int64_t Result::Affected() const {
  const std::string_view t = PQcmdTuples(r_.get());
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

Expected<Connection> Connection::Open(const std::string& conninfo) {
  // A bounded connect, so that an unreachable server fails a batch instead of
  // holding it; callers' own settings in the URL come first.
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {conninfo.c_str(), "10", nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  Connection c(raw);
  if (raw == nullptr) return Unexpected(Error("out of memory connecting to the database"));
  if (PQstatus(raw) != CONNECTION_OK) {
    return Unexpected(Error::Format("connecting to the database failed: {}", c.LastError()));
  }
  return c;
}

std::string Connection::LastError() const {
  return OneLine(c_ ? PQerrorMessage(c_.get()) : "no connection");
}

Expected<Result> Connection::Exec(std::string_view sql, const std::vector<Param>& params) {
  if (!c_) return Unexpected(Error("no database connection"));
  const std::string text(sql);
  PGresult* r = nullptr;
  if (params.empty()) {
    r = PQexec(c_.get(), text.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    r = PQexecParams(c_.get(), text.c_str(), static_cast<int>(values.size()), nullptr,
                     values.data(), nullptr, nullptr, 0);
  }
  Result result(r);
  const ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string e = OneLine(r ? PQresultErrorMessage(r) : "");
    if (e.empty()) e = LastError();
    return Unexpected(Error(e));
  }
  return result;
}

Expected<void> Connection::CopyIn(std::string_view copySql, std::string_view data) {
  return CopyIn(copySql, std::span<const std::string_view>(&data, 1));
}

Expected<void> Connection::CopyIn(std::string_view copySql,
                                  std::span<const std::string_view> parts) {
  if (!c_) return Unexpected(Error("no database connection"));
  {
    const std::string text(copySql);
    PGresult* r = PQexec(c_.get(), text.c_str());
    Result started(r);
    if (PQresultStatus(r) != PGRES_COPY_IN) {
      return Unexpected(
          Error::Format("COPY failed: {}", OneLine(r ? PQresultErrorMessage(r) : "")));
    }
  }
  // Large buffers in a few calls: libpq queues what it cannot send at once.
  constexpr std::size_t kChunk = 1 << 20;
  for (const std::string_view data : parts) {
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, data.size() - off);
      if (PQputCopyData(c_.get(), data.data() + off, static_cast<int>(n)) != 1) {
        return Unexpected(Error::Format("COPY failed: {}", LastError()));
      }
    }
  }
  if (PQputCopyEnd(c_.get(), nullptr) != 1) {
    return Unexpected(Error::Format("COPY failed: {}", LastError()));
  }
  Expected<void> outcome;
  while (PGresult* r = PQgetResult(c_.get())) {
    Result res(r);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && outcome) {
      outcome = Unexpected(Error(OneLine(PQresultErrorMessage(r))));
    }
  }
  return outcome;
}

std::string MaskPassword(std::string_view conninfo) {
  std::string s(conninfo);
  // URL form: scheme://user:password@host...
  static const std::regex url(R"(^([a-z]+://[^/:@]*:)[^@/]*@)");
  s = std::regex_replace(s, url, "$1***@");
  // Query parameter or key=value form.
  static const std::regex param(R"((^|[?&\s])password\s*=\s*('([^'\\]|\\.)*'|[^&\s]*))");
  return std::regex_replace(s, param, "$1password=***");
}

void AppendCopyText(std::string& out, std::string_view text) {
  for (const char ch : text) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += ch;
    }
  }
}

}  // namespace corvane::fleet::pg
