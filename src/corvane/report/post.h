// The HTTP post of a report: one JSON document to the collection server, bounded
// in time, through the proxy the standard environment variables name.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane {

// Bounds of one post: a collector that accepts the connection and never
// answers must not hold the collection loop.
struct HttpTimeouts {
  std::chrono::milliseconds Connect{10'000};
  std::chrono::milliseconds Total{60'000};
};

// What the server answered: its final status (after redirects) and body.
struct PostReply {
  long Status = 0;
  std::string Body;
};

// The proxy settings of one request, taken from the environment.
struct ProxySettings {
  std::string Proxy;    // empty: connect directly
  std::string NoProxy;  // hosts never sent through the proxy, curl's list form
};

// The proxy for a URL of `scheme` ("http" or "https"): http_proxy, then
// HTTP_PROXY (ignored when the process runs as a CGI script, where a request
// header can set it), or https_proxy, then HTTPS_PROXY; no_proxy, then
// NO_PROXY, always extended by the loopback addresses.
ProxySettings ProxyFromEnvironment(std::string_view scheme);

// "corvane/<version>".
std::string UserAgent();

// POSTs `body` as application/json to `url`, following redirects, accepting a
// compressed reply and taking proxies from the environment. Each header name is
// put in canonical form ("content-type" -> "Content-Type") and replaces an
// earlier value of that header. An answer of any status is a reply; only an
// exchange that did not complete is an error.
Expected<PostReply> PostJson(const std::string& url, std::string_view body,
                             const std::map<std::string, std::string>& headers,
                             const HttpTimeouts& timeouts = {});

}  // namespace corvane
