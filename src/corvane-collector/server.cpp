/*
 * Serves the collector over HTTP: the daemon posts reports, and the read API, /metrics, the page
 * and its static files answer GETs. Route runs before any handler and answers on its own for
 * unknown paths (404), wrong methods (405) and declared bodies above max_body_bytes (413); what
 * passes reaches the registered handlers. Ingest streams the body under the same limit, parses it,
 * checks the time stamp against the injected clock and hands the report to the Store, turning each
 * outcome into a status and a metric. Bind must precede Serve, and it widens the listen queue of
 * the socket recorded when the options are set.
 */
#include "corvane-collector/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/json_text.h"
#include "corvane-collector/embedded.h"
#include "corvane-collector/read_api.h"
#include "logger/logger.h"

namespace corvane::fleet {
namespace {

constexpr int64_t kDay = 86400;

// Matches the path's ending against the table in order. An unknown ending, or none at all as in
// "LICENSE", is served as application/octet-stream.
std::string_view ContentType(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) {
      return t.type;
    }
  }
  return "application/octet-stream";
}

const EmbeddedFile* FindWebFile(std::string_view path) {
  for (const EmbeddedFile& f : WebFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

enum class Allowed { Get, Post, None };

// A /static/ path is allowed only when its rest names an embedded file, so a missing asset is a
// 404 from Route. substr clamps, so a path shorter than eight characters simply fails the
// comparison.
Allowed MethodsOf(std::string_view path) {
  if (path == kReportPath) return Allowed::Post;
  if (path == "/" || path == "/metrics" || path == "/api/traffic" || path == "/api/hosts") {
    return Allowed::Get;
  }
  if (path.substr(0, 8) == "/static/" && FindWebFile(path.substr(8))) return Allowed::Get;
  return Allowed::None;
}

// Every JSON answer ends with a newline.
void Json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  body += '\n';
  res.set_content(std::move(body), "application/json");
}

}  // namespace

std::string ErrorBody(std::string_view message) {
  std::string out = "{\"error\":";
  AppendJsonString(out, message);
  out += '}';
  return out;
}

Server::Server(const CollectorSettings& settings, Store& store, ReadApi& api, Metrics& metrics,
               std::function<int64_t()> now)
    : settings_(settings), store_(store), api_(api), metrics_(metrics), now_(std::move(now)) {
  const auto threads = static_cast<std::size_t>(settings_.httpThreads);
  // cpp-httplib calls this for the socket it binds; keeping that socket lets Bind call listen on
  // it again.
  http_.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_ = sock;
  });
  // The worker pool has http_threads threads, and each request holds one while it runs, including
  // while it waits on the Store.
  http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // A bound above ours: ours answers first, with the reason.
  http_.set_payload_max_length(static_cast<std::size_t>(settings_.maxBodyBytes) + 1);
  http_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return Route(req, res); });
  // Registered with a ContentReader, so Ingest reads the body itself in chunks and can stop at the
  // limit.
  http_.Post(std::string(kReportPath),
             [this](const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) { Ingest(req, res, reader); });
  http_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_.Render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  http_.Get("/api/traffic", [this](const httplib::Request& req, httplib::Response& res) {
    auto r = api_.Traffic(req.params);
    Json(res, r.status, std::move(r.body));
  });
  http_.Get("/api/hosts", [this](const httplib::Request& req, httplib::Response& res) {
    auto r = api_.Hosts(req.params, now_());
    Json(res, r.status, std::move(r.body));
  });
  http_.Get("/", [this](const httplib::Request& req, httplib::Response& res) { Page(req, res); });
  http_.Get("/static/.*",
            [this](const httplib::Request& req, httplib::Response& res) { Page(req, res); });
}

httplib::Server::HandlerResponse Server::Route(const httplib::Request& req,
                                               httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  const Allowed allowed = MethodsOf(req.path);
  if (allowed == Allowed::None) {
    Json(res, 404, ErrorBody("not found"));
    return HR::Handled;
  }
  // HEAD is allowed wherever GET is.
  const bool get = req.method == "GET" || req.method == "HEAD";
  if ((allowed == Allowed::Get && !get) || (allowed == Allowed::Post && req.method != "POST")) {
    res.set_header("Allow", allowed == Allowed::Get ? "GET, HEAD" : "POST");
    Json(res, 405, ErrorBody("method not allowed"));
    return HR::Handled;
  }
  // A declared length above the bound is refused before a byte of the body is
  // read; the connection is closed rather than drained.
  if (allowed == Allowed::Post && req.has_header("Content-Length")) {
    const std::string len = req.get_header_value("Content-Length");
    uint64_t n = 0;
    // A Content-Length that does not parse as a number is let through here, and the limit in
    // Ingest still applies. With max_body_bytes 1048576, a declared 2000000 is refused here.
    const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (ec == std::errc() && n > static_cast<uint64_t>(settings_.maxBodyBytes)) {
      Refuse(res, 413, RejectReason::TooLarge,
             fmt::format("report larger than {} bytes", settings_.maxBodyBytes));
      return HR::Handled;
    }
  }
  return HR::Unhandled;
}

void Server::Refuse(httplib::Response& res, int status, RejectReason reason,
                    std::string_view message) {
  metrics_.Rejected(reason);
  // Only the too-large refusal closes the connection.
  if (reason == RejectReason::TooLarge) res.set_header("Connection", "close");
  Json(res, status, ErrorBody(message));
}

void Server::Ingest(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
  const auto limit = static_cast<std::size_t>(settings_.maxBodyBytes);
  std::string body;
  bool tooLarge = false;
  reader([&](const char* data, std::size_t n) {
    // A body of exactly the limit is accepted. With a limit of 1024, 1000 bytes already read and a
    // 30-byte chunk give 1030, and returning false stops the reading.
    if (body.size() + n > limit) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (tooLarge) {
    Refuse(res, 413, RejectReason::TooLarge, fmt::format("report larger than {} bytes", limit));
    return;
  }
  auto report = ParseReport(body);
  if (!report) {
    Refuse(res, 400, RejectReason::Malformed, report.error().what());
    return;
  }
  const int64_t now = now_();
  // With now 1700000000, any time stamp above 1700086400 is refused.
  if (report->timestamp > now + kDay) {
    Refuse(res, 400, RejectReason::Future,
           fmt::format("timestamp {} is more than a day ahead of the collector's clock {}",
                       report->timestamp, now));
    return;
  }
  // Reports are told apart from re-sends only as long as their identities are
  // kept, which is as long as the raw rows.
  if (report->timestamp < now - settings_.rawRetentionDays * kDay) {
    Refuse(res, 400, RejectReason::Expired,
           fmt::format("timestamp {} is older than the {} days the collector keeps",
                       report->timestamp, settings_.rawRetentionDays));
    return;
  }
  // Copied before the report is moved into the Store, for the conflict log.
  const std::string sn = report->sn;
  const int64_t ts = report->timestamp;
  // get() makes this worker thread wait for the Store's outcome.
  switch (store_.Submit(std::move(*report), BodyDigest(body)).get()) {
    case StoreOutcome::Stored:
      metrics_.Accepted();
      Json(res, 200, R"({"status":"stored"})");
      return;
    case StoreOutcome::Duplicate:
      // A re-sent report is answered 200 like a stored one and counted apart.
      metrics_.Duplicate();
      Json(res, 200, R"({"status":"duplicate"})");
      return;
    case StoreOutcome::Conflict:
      logger::Errorf("report of sn {} timestamp {} differs from the one stored under them; refused",
                     sn, ts);
      Refuse(res, 409, RejectReason::Conflict,
             "a different report is stored under this sn and timestamp");
      return;
    // Unavailable is counted by its own metric rather than as a rejection, and answered 503.
    case StoreOutcome::Unavailable:
      metrics_.Unavailable();
      Json(res, 503, ErrorBody("database unavailable; send the report again later"));
      return;
  }
  (void)req;
}

void Server::Page(const httplib::Request& req, httplib::Response& res) {
  // Route has allowed only "/" and embedded /static/ paths, so dropping the eight characters of
  // "/static/" leaves the file's name; the lookup is repeated all the same.
  const std::string_view path =
      req.path == "/" ? std::string_view("index.html") : std::string_view(req.path).substr(8);
  const EmbeddedFile* f = FindWebFile(path);
  if (f == nullptr) {
    Json(res, 404, ErrorBody("not found"));
    return;
  }
  res.set_content(std::string(f->data), std::string(ContentType(f->path)));
}

Expected<int> Server::Bind(const std::string& host, int port) {
  int bound = port;
  // Port 0 asks the system for a free port, and that port is returned.
  if (port == 0) {
    bound = http_.bind_to_any_port(host);
    if (bound < 0) return Unexpected(Error::Format("cannot listen on {}", host));
  } else if (!http_.bind_to_port(host, port)) {
    return Unexpected(Error::Format("cannot listen on {}:{}", host, port));
  }
  // cpp-httplib listens with a queue of 5 connections: a fleet's hosts
  // connecting at once would overflow it and wait out SYN retries (a second
  // and more each). Listening again on the bound socket widens the queue to
  // the system's limit.
  if (::listen(listening_, SOMAXCONN) != 0) {
    return Unexpected(
        Error::Format("cannot listen on {}:{}: {}", host, bound, std::strerror(errno)));
  }
  return bound;
}

void Server::Serve() {
  // Blocks, serving on the bound socket, until Stop.
  http_.listen_after_bind();
}

}  // namespace corvane::fleet
