// A minimal HTTP/1.1 collector of the daemon's reports, for the end-to-end tests
// and the demo: one connection at a time, each request read whole (by its
// Content-Length), answered "200 OK", and handed to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace corvane::collector {

struct Request {
  std::string method;
  std::string target;                                        // path as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The values of every header of that name (compared without regard to case).
  std::vector<std::string> Header(std::string_view name) const;
};

// Reads one request (head and a Content-Length body) from a connected socket;
// nullopt when the peer closes before it is whole.
std::optional<Request> ReadRequest(int fd);

class Collector {
 public:
  // Listens on address:port (port 0: an ephemeral port). Throws std::system_error.
  Collector(const std::string& address, uint16_t port);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  uint16_t Port() const { return port_; }

  // Waits up to `timeout` for the next request, answers it and returns it;
  // nullopt on time-out.
  std::optional<Request> Next(std::chrono::milliseconds timeout);

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// The report as a readable table: one row per location with names, protocol
// and the four byte counters as readable sizes, then the totals. Throws
// nlohmann::json::exception on a body that is not a report.
std::string RenderReport(std::string_view body);

}  // namespace corvane::collector
