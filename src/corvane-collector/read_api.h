// The read API: traffic per location group over a time range from the
// coarsest table that serves the step, per host or for the whole fleet, and
// the hosts with their last report. Answers are JSON; byte counts are strings
// of decimal digits, since sums pass 2^64 and JavaScript numbers 2^53.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane-collector/pg.h"

namespace corvane::fleet {

struct ApiReply {
  int status = 200;
  std::string body;
};

// Query parameters by name (cpp-httplib's Params).
using QueryParams = std::multimap<std::string, std::string>;

// Sum of two non-negative decimal integers of any length.
std::string AddDecimal(std::string_view a, std::string_view b);
// Orders non-negative decimal integers without leading zeros by value.
bool LessDecimal(std::string_view a, std::string_view b);

class ReadApi {
 public:
  ReadApi(std::string database, int64_t periodSeconds)
      : database_(std::move(database)), period_(periodSeconds) {}

  // GET /api/traffic?from=&to=&step=[&by=][&sn=][&limit=]
  ApiReply Traffic(const QueryParams& params);
  // GET /api/hosts[?now=]; `now` is the collector's clock unless given.
  ApiReply Hosts(const QueryParams& params, int64_t now);

 private:
  // A connection taken from the idle ones (or opened) for one request.
  class Lease {
   public:
    Lease(ReadApi& api, pg::Connection c) : api_(api), c_(std::move(c)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    pg::Connection& operator*() { return c_; }
    pg::Connection* operator->() { return &c_; }

   private:
    ReadApi& api_;
    pg::Connection c_;
  };
  Expected<std::unique_ptr<Lease>> Acquire();

  std::string database_;
  int64_t period_;
  std::mutex mu_;
  std::vector<pg::Connection> idle_;
};

}  // namespace corvane::fleet
