#include "corvane/aggregate_report.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "common/global.h"
#include "common/json_text.h"
#include "logger/logger.h"

#ifndef CORVANE_REPORT_URL
#error "CORVANE_REPORT_URL must be defined by the build"
#endif

namespace corvane {

namespace {

// The process's one curl_global_init, made before the first transfer and undone at exit.
class CurlGlobal {
 public:
  CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    if (code_ == CURLE_OK) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

CURLcode EnsureCurlGlobal() {
  static const CurlGlobal global;
  return global.code();
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "content-type" -> "Content-Type". A name with a character that cannot occur
// in a header name is left as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return key;
  }
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Proxies come from the environment as libcurl reads it, but a loopback
// destination is never sent through a proxy.
std::string NoProxyList() {
  constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  if (env == nullptr || *env == '\0') return std::string(kLoopback);
  if (std::string_view(env) == "*") return "*";
  return fmt::format("{},{}", env, kLoopback);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view ReportEndpoint() {
  return CORVANE_REPORT_URL;
}

nlohmann::ordered_json ReportToJson(std::string_view sn, int64_t timestamp,
                                    const AggregatedData& table) {
  nlohmann::ordered_json report;
  report["sn"] = std::string(sn);
  report["timestamp"] = timestamp;
  auto& data = report["data"];  // stays null for an empty table
  for (const auto& [loc, traffic] : table) {
    nlohmann::ordered_json row;
    row["isp_info"] = {{"country", loc.Country},
                       {"prov", loc.Prov},
                       {"city", loc.City},
                       {"isp", loc.Isp},
                       {"proto", loc.Proto}};
    row["traffic"] = {{"tcp_send", traffic.TcpSend},
                      {"tcp_recv", traffic.TcpRecv},
                      {"udp_send", traffic.UdpSend},
                      {"udp_recv", traffic.UdpRecv}};
    data.push_back(std::move(row));
  }
  return report;
}

namespace {

// Writes the report's fixed shape straight into text, without building a JSON
// value first: the report goes out every period with one row per location, and
// the generic value costs an allocation per member. An empty indent gives the
// compact wire form; otherwise one member or element per line, as MarshalJson
// writes it.
class ReportWriter {
 public:
  ReportWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

  void Write(std::string_view sn, int64_t timestamp, const AggregatedData& table) {
    out_ += '{';
    Key(1, R"("sn")");
    AppendJsonString(out_, sn);
    out_ += ',';
    Key(1, R"("timestamp")");
    Number(timestamp);
    out_ += ',';
    Key(1, R"("data")");
    if (table.empty()) {
      out_ += "null";
    } else {
      out_ += '[';
      bool first = true;
      for (const auto& [loc, traffic] : table) {
        if (!first) out_ += ',';
        first = false;
        Break(2);
        out_ += '{';
        Key(3, R"("isp_info")");
        Object(4, loc, kIspInfoMembers);
        out_ += ',';
        Key(3, R"("traffic")");
        Object(4, traffic, kTrafficMembers);
        Break(2);
        out_ += '}';
      }
      Break(1);
      out_ += ']';
    }
    Break(0);
    out_ += '}';
  }

 private:
  template <typename Record, typename Field>
  struct Member {
    std::string_view quotedName;
    Field Record::*field;
  };
  static constexpr Member<locate::Location, uint32_t> kIspInfoMembers[] = {
      {R"("country")", &locate::Location::Country},
      {R"("prov")", &locate::Location::Prov},
      {R"("city")", &locate::Location::City},
      {R"("isp")", &locate::Location::Isp},
      {R"("proto")", &locate::Location::Proto}};
  static constexpr Member<traffic_info, uint64_t> kTrafficMembers[] = {
      {R"("tcp_send")", &traffic_info::TcpSend},
      {R"("tcp_recv")", &traffic_info::TcpRecv},
      {R"("udp_send")", &traffic_info::UdpSend},
      {R"("udp_recv")", &traffic_info::UdpRecv}};

  template <typename Record, typename Field, std::size_t N>
  void Object(int level, const Record& record, const Member<Record, Field> (&members)[N]) {
    out_ += '{';
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out_ += ',';
      Key(level, members[i].quotedName);
      Number(record.*members[i].field);
    }
    Break(level - 1);
    out_ += '}';
  }

  void Break(int level) {
    if (indent_.empty()) return;
    out_ += '\n';
    for (int i = 0; i < level; ++i) out_ += indent_;
  }

  void Key(int level, std::string_view quotedName) {
    Break(level);
    out_ += quotedName;
    out_ += indent_.empty() ? ":" : ": ";
  }

  template <typename Integer>
  void Number(Integer value) {
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, result.ptr);
  }

  std::string& out_;
  std::string_view indent_;
};

}  // namespace

std::string EncodeReport(std::string_view sn, int64_t timestamp, const AggregatedData& table,
                         std::string_view indent) {
  // About 150 bytes per compact row; the indented form is about three times longer.
  constexpr std::size_t kCompactRow = 160;
  const std::size_t perRow = indent.empty() ? kCompactRow : 3 * kCompactRow + 24 * indent.size();
  std::string out;
  out.reserve(64 + 6 * sn.size() + perRow * table.size());
  ReportWriter(out, indent).Write(sn, timestamp, table);
  return out;
}

Expected<void> ReportAggregatedData(const AggregatedData& table, std::string_view sn) {
  return ReportAggregatedData(table, sn, std::string(ReportEndpoint()), HttpTimeouts{});
}

Expected<void> ReportAggregatedData(const AggregatedData& table, std::string_view sn,
                                    const std::string& endpoint, const HttpTimeouts& timeouts) {
  const int64_t timestamp = UnixNow();
  traffic_info total;
  for (const auto& [loc, traffic] : table) {
    total.TcpSend += traffic.TcpSend;
    total.TcpRecv += traffic.TcpRecv;
    total.UdpSend += traffic.UdpSend;
    total.UdpRecv += traffic.UdpRecv;
  }

  // The indented copy of the report is only made when the debug line is written.
  if (logger::detail::Enabled(logger::Level::Debug)) {
    logger::Debug("aggregate data to be posted:", EncodeReport(sn, timestamp, table, "  "));
  }
  logger::Infof("total traffic increment tcpsent:{} tcprecv:{} udpsent:{} udprecv:{}",
                global::GetReadableSize(total.TcpSend), global::GetReadableSize(total.TcpRecv),
                global::GetReadableSize(total.UdpSend), global::GetReadableSize(total.UdpRecv));
  logger::Infof("total traffic increment tcpsent:{} tcprecv:{} udpsent:{} udprecv:{}",
                total.TcpSend, total.TcpRecv, total.UdpSend, total.UdpRecv);

  const std::string body = EncodeReport(sn, timestamp, table);
  auto reply = HttpPostJson(endpoint, body, {}, timeouts);
  if (!reply) {
    logger::Info("http post result", "", reply.error());
    return Unexpected<Error>(reply.error());
  }
  logger::Info("http post result", *reply, nullptr);
  return {};
}

Expected<std::string> HttpPostJson(const std::string& url, std::string_view body,
                                   const std::map<std::string, std::string>& headers,
                                   const HttpTimeouts& timeouts) {
  if (const CURLcode rc = EnsureCurlGlobal(); rc != CURLE_OK) {
    return MakeErrorf("Post \"{}\": {}", url, curl_easy_strerror(rc));
  }
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return MakeErrorf("Post \"{}\": cannot create an HTTP client", url);

  // Canonical name -> value; a later header replaces an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> fields{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : headers) {
    std::string key = CanonicalHeaderKey(name);
    auto same = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& field) { return field.first == key; });
    if (same != fields.end()) {
      same->second = value;
    } else {
      fields.emplace_back(std::move(key), value);
    }
  }
  CurlHeaders list(nullptr, &curl_slist_free_all);
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();  // now the head of `next`
    list.reset(next);
    return true;
  };
  bool listed = true;
  for (const auto& [name, value] : fields) {
    // "Name;" is curl's form of a header with an empty value ("Name:" would remove it).
    listed = listed && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this curl sends large bodies only after a "100 Continue" that many
  // servers never send.
  const bool expectGiven = std::any_of(fields.begin(), fields.end(),
                                       [](const auto& field) { return field.first == "Expect"; });
  if (!expectGiven) listed = listed && append("Expect:");
  if (!listed) return MakeErrorf("Post \"{}\": out of memory", url);

  const std::string noProxy = NoProxyList();
  std::string reply;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  const auto set = [&](CURLoption option, auto value) {
    return curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  // POSTFIELDS never null: curl would read the body from standard input instead.
  const bool configured =
      set(CURLOPT_ERRORBUFFER, errorText) && set(CURLOPT_URL, url.c_str()) &&
      set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
      set(CURLOPT_POST, 1L) && set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data()) &&
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
      set(CURLOPT_HTTPHEADER, list.get()) && set(CURLOPT_NOPROXY, noProxy.c_str()) &&
      // Every encoding this libcurl can decode is offered and undone on arrival.
      set(CURLOPT_ACCEPT_ENCODING, "") &&
      // Up to ten redirects; a 301, 302 or 303 turns the POST into a GET without
      // body, a 307 or 308 repeats the POST with its body.
      set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, 10L) &&
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.Connect.count())) &&
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.Total.count())) &&
      set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_WRITEFUNCTION, &AppendBody) &&
      set(CURLOPT_WRITEDATA, static_cast<void*>(&reply));
  if (!configured) {
    return MakeErrorf("Post \"{}\": {}", url,
                      errorText[0] != '\0' ? errorText : "cannot configure the HTTP client");
  }

  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return MakeErrorf("Post \"{}\": {}", url,
                      errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  }
  return reply;
}

}  // namespace corvane
