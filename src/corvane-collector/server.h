// The collector's HTTP face (cpp-httplib): the daemon's report endpoint, the
// read API, /metrics and the page.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "corvane-collector/metrics.h"
#include "corvane-collector/settings.h"
#include "corvane-collector/store.h"

namespace corvane::fleet {

class ReadApi;

inline constexpr std::string_view kReportPath = "/o_iaas_traffic_based_location_isp";

class Server {
 public:
  // `now` gives the wall-clock time in Unix seconds (the time-stamp checks).
  Server(const CollectorSettings& settings, Store& store, ReadApi& api, Metrics& metrics,
         std::function<int64_t()> now);

  // Binds the listen address; the port actually bound (for port 0).
  Expected<int> Bind(const std::string& host, int port);
  // Serves until Stop.
  void Serve();
  void Stop() { http_.stop(); }

 private:
  void Ingest(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);
  void Refuse(httplib::Response& res, int status, RejectReason reason, std::string_view message);
  httplib::Server::HandlerResponse Route(const httplib::Request& req, httplib::Response& res);
  void Page(const httplib::Request& req, httplib::Response& res);

  const CollectorSettings& settings_;
  Store& store_;
  ReadApi& api_;
  Metrics& metrics_;
  std::function<int64_t()> now_;
  httplib::Server http_;
  int listening_ = -1;  // the socket bound last, to widen its listen queue
};

// A one-line JSON error body: {"error":"..."}.
std::string ErrorBody(std::string_view message);

}  // namespace corvane::fleet
