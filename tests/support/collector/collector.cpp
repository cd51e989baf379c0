/*
 * Implements a collector that takes one HTTP request per connection, plus a text renderer for
 * report bodies. Collector binds and listens on an IPv4 or IPv6 literal. Next polls that listener
 * until a deadline, accepts one connection, passes it to ReadRequest, sends a fixed 200 reply and
 * returns the request. ReadRequest buffers until the blank line that ends the head, splits out the
 * request line and headers, then keeps reading until the body reaches its Content-Length.
 * RenderReport parses the JSON body and lays out one padded row per location, then a totals row.
 */
#include "collector.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/global.h"
#include "common/locate/names.h"

namespace corvane::collector {

namespace {

// errno is read when the exception is built, so this must be called straight after the failing
// call, before anything else can change errno.
[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The four-iterator std::equal returns false when the lengths differ. The cast to unsigned char
// keeps tolower defined for bytes above 127.
bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Values come back in the order they were sent; the vector is empty when no header matches.
std::vector<std::string> Request::Header(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) values.push_back(v);
  }
  return values;
}

std::optional<Request> ReadRequest(int fd) {
  std::string data;
  char buf[8192];
  size_t headerEnd = std::string::npos;
  // The whole buffer is searched again after each recv, and it may already hold body bytes past
  // the separator.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A peer that closes, or a recv error before the head is complete, yields nullopt.
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  Request req;
  std::string_view head(data.data(), headerEnd);
  // When the head is only the request line, with no CRLF inside it, firstEnd becomes head.size()
  // and the header loop does not run.
  const size_t firstEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view requestLine = head.substr(0, firstEnd);
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.find(' ', sp1 + 1);
  req.method = std::string(requestLine.substr(0, sp1));
  // For "POST /r HTTP/1.1", sp1 is 4 and sp2 is 7, so the target is substr(5, 2) == "/r".
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  for (size_t at = firstEnd + 2; at < head.size();) {
    const size_t end = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, end - at);
    // The next line starts just past this line's CRLF; once at reaches head.size(), the loop ends.
    at = end + 2;
    const size_t colon = line.find(':');
    // Lines without a colon are ignored rather than rejected.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    // Only leading blanks are stripped from a value; trailing ones are kept.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  size_t length = 0;
  // With several Content-Length headers the last one wins. With none the length is 0 and the body
  // is whatever followed the head. A non-numeric value makes stoul throw.
  for (const auto& v : req.Header("Content-Length")) length = std::stoul(v);
  // Bytes already received beyond Content-Length stay in the body; they are not cut off.
  req.body = data.substr(headerEnd + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return req;
}

Collector::Collector(const std::string& address, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // The address is tried as an IPv4 literal first, then as IPv6. ss was zero-initialised, so the
  // unused fields of the sockaddr are zero.
  int family = AF_INET;
  if (auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_pton(AF_INET, address.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr) == 1) {
    family = AF_INET6;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    throw std::invalid_argument("collector: not an address: " + address);
  }
  fd_.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_) throwErrno("socket");
  const int one = 1;
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(fd_.Get(), 16) != 0) {
    // errno is saved before the message string is built, since building it could change errno.
    const int e = errno;
    throw std::system_error(e, std::generic_category(), "collector: bind/listen " + address);
  }
  // getsockname reports the port actually bound, which is how port 0 turns into the ephemeral port
  // that Port() returns.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

std::optional<Request> Collector::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is worked out again on every pass, so EINTR, failed accepts and incomplete
    // requests never stretch the wait past the one deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // duration_cast truncates, so less than one millisecond left counts as a time-out.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.Get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throwErrno("poll");
    if (r == 0) return std::nullopt;
    const UniqueFd conn(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept, or a peer that closes before its request is whole, just loops back to wait
    // for the next connection.
    if (!conn) continue;
    auto req = ReadRequest(conn.Get());
    if (!req) continue;
    // The reply is the same for every request, and its send result is ignored. MSG_NOSIGNAL avoids
    // SIGPIPE if the peer is gone, and conn is closed when it leaves scope.
    static constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: "
        "close\r\n\r\nok";
    (void)::send(conn.Get(), kReply.data(), kReply.size(), MSG_NOSIGNAL);
    return req;
  }
}

std::string RenderReport(std::string_view body) {
  const auto report = nlohmann::json::parse(body);
  // The timestamp is read as seconds since the epoch and shown in UTC. at() throws on any missing
  // key.
  const auto ts = report.at("timestamp").get<int64_t>();
  const std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);

  const auto& data = report.at("data");
  // A null data field gives zero rows; the header and an all-zero totals row are still printed.
  const size_t rows = data.is_null() ? 0 : data.size();
  std::string out = fmt::format("report from sn {} at {}: {} location(s)\n",
                                report.at("sn").get<std::string>(), when, rows);

  // There is one width per column, eight in all; no row may have more cells than this.
  const std::vector<size_t> widths{12, 12, 16, 6, 13, 13, 13, 13};
  auto row = [&](const std::vector<std::string>& cells) {
    std::string line = " ";
    // Padded by terminal columns (an East Asian character takes two), for the eye:
    // this table is for people, not a fixed format.
    for (size_t i = 0; i < cells.size(); ++i) line += fmt::format(" {:<{}}", cells[i], widths[i]);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
  };
  out += row({"country", "province", "isp", "ip", "tcp sent", "tcp recv", "udp sent", "udp recv"});
  // Totals are kept in the order tcp_send, tcp_recv, udp_send, udp_recv, summed from the raw
  // counters before any formatting.
  uint64_t totals[4] = {};
  if (!data.is_null()) {
    for (const auto& r : data) {
      const auto& loc = r.at("isp_info");
      const auto& tr = r.at("traffic");
      const uint64_t v[4] = {tr.at("tcp_send").get<uint64_t>(), tr.at("tcp_recv").get<uint64_t>(),
                             tr.at("udp_send").get<uint64_t>(), tr.at("udp_recv").get<uint64_t>()};
      for (int i = 0; i < 4; ++i) totals[i] += v[i];
      // The ip column shows "v" followed by the proto number, so proto 4 prints as "v4".
      out += row({locate::GetCountryName(loc.at("country").get<uint32_t>()),
                  locate::GetProvinceName(loc.at("prov").get<uint32_t>()),
                  locate::GetIspName(loc.at("isp").get<uint32_t>()),
                  fmt::format("v{}", loc.at("proto").get<uint32_t>()),
                  global::GetReadableSize(v[0]), global::GetReadableSize(v[1]),
                  global::GetReadableSize(v[2]), global::GetReadableSize(v[3])});
    }
  }
  out += row({"total", "", "", "", global::GetReadableSize(totals[0]),
              global::GetReadableSize(totals[1]), global::GetReadableSize(totals[2]),
              global::GetReadableSize(totals[3])});
  return out;
}

}  // namespace corvane::collector
