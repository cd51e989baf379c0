#include "corvane-collector/read_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>

#include "common/json_text.h"
#include "common/locate/names.h"

namespace corvane::fleet {
namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr int64_t kMinStep = 300;
constexpr int64_t kMaxBuckets = 100000;
constexpr std::size_t kIdleConnections = 8;

// The columns a series may be grouped by, in the order they appear in a group.
constexpr std::array<std::string_view, 4> kGroupColumns{"country", "prov", "isp", "proto"};
constexpr std::array<std::string_view, 4> kCounterNames{"tcp_send", "tcp_recv", "udp_send",
                                                        "udp_recv"};

using Sums = std::array<std::string, 4>;

ApiReply BadRequest(std::string_view message) {
  std::string body = "{\"error\":";
  AppendJsonString(body, message);
  body += '}';
  return {400, std::move(body)};
}

ApiReply Failed(const Error& e) {
  std::string body = "{\"error\":";
  AppendJsonString(body, "database unavailable: " + e.what());
  body += '}';
  return {503, std::move(body)};
}

const std::string* Param(const QueryParams& p, const std::string& name) {
  const auto it = p.find(name);
  return it == p.end() ? nullptr : &it->second;
}

std::optional<int64_t> Integer(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int64_t FloorTo(int64_t t, int64_t g) {
  return (t / g - ((t % g != 0) && (t < 0))) * g;
}

void AddInto(Sums& into, const Sums& add) {
  for (std::size_t i = 0; i < into.size(); ++i) into[i] = AddDecimal(into[i], add[i]);
}

std::string Total(const Sums& s) {
  std::string t = "0";
  for (const std::string& v : s) t = AddDecimal(t, v);
  return t;
}

void AppendCounters(std::string& out, const Sums& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}\"{}\":\"{}\"", i ? "," : "", kCounterNames[i],
                   s[i]);
  }
}

struct Series {
  std::vector<uint32_t> key;  // codes of the grouped columns
  bool other = false;
  Sums total{"0", "0", "0", "0"};
  std::string bytes = "0";  // sum of the four totals, for ordering
  std::map<int64_t, Sums> points;
};

void AppendGroup(std::string& out, const std::vector<std::string_view>& by, const Series& s) {
  out += '{';
  if (s.other) {
    out += "\"other\":true}";
    return;
  }
  for (std::size_t i = 0; i < by.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "\"{}\":{}", by[i], s.key[i]);
    const std::string* name = nullptr;
    if (by[i] == "country") name = &locate::GetCountryName(s.key[i]);
    if (by[i] == "prov") name = &locate::GetProvinceName(s.key[i]);
    if (by[i] == "isp") name = &locate::GetIspName(s.key[i]);
    if (name != nullptr) {
      fmt::format_to(std::back_inserter(out), ",\"{}_name\":", by[i]);
      AppendJsonString(out, *name);
    }
  }
  out += '}';
}

}  // namespace

std::string AddDecimal(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

bool LessDecimal(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

ReadApi::Lease::~Lease() {
  if (!c_.Healthy()) return;
  const std::lock_guard lock(api_.mu_);
  if (api_.idle_.size() < kIdleConnections) api_.idle_.push_back(std::move(c_));
}

Expected<std::unique_ptr<ReadApi::Lease>> ReadApi::Acquire() {
  {
    const std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto lease = std::make_unique<Lease>(*this, std::move(idle_.back()));
      idle_.pop_back();
      return lease;
    }
  }
  auto c = pg::Connection::Open(database_);
  if (!c) return Unexpected(c.error());
  return std::make_unique<Lease>(*this, std::move(*c));
}

ApiReply ReadApi::Traffic(const QueryParams& params) {
  const std::string* fromText = Param(params, "from");
  const std::string* toText = Param(params, "to");
  const std::string* stepText = Param(params, "step");
  if (!fromText || !toText || !stepText) return BadRequest("from, to and step are required");
  const auto from = Integer(*fromText);
  const auto to = Integer(*toText);
  const auto step = Integer(*stepText);
  if (!from || !to || !step) return BadRequest("from, to and step must be integers");
  if (*from < 0 || *to <= *from) return BadRequest("the range must satisfy 0 <= from < to");
  if (*step < kMinStep) return BadRequest(fmt::format("step must be at least {}", kMinStep));

  std::vector<std::string_view> by;
  if (const std::string* b = Param(params, "by"); b && !b->empty()) {
    std::string_view rest = *b;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      const auto it = std::find(kGroupColumns.begin(), kGroupColumns.end(), name);
      if (it == kGroupColumns.end()) {
        return BadRequest(fmt::format("by: unknown group {:?} (country, prov, isp, proto)", name));
      }
      if (std::find(by.begin(), by.end(), *it) != by.end()) {
        return BadRequest(fmt::format("by: {} given twice", name));
      }
      by.push_back(*it);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  int64_t limit = 10;
  if (const std::string* l = Param(params, "limit")) {
    const auto v = Integer(*l);
    if (!v || *v < 1 || *v > 1000) return BadRequest("limit must be an integer from 1 to 1000");
    limit = *v;
  }
  const std::string* sn = Param(params, "sn");

  // The coarsest source whose granularity divides the step; rollup sources
  // widen the range to whole hours or days, since their rows cover those.
  std::string_view source = "raw";
  int64_t granularity = 1;
  int64_t s = *step;
  // A host's rollups hold its totals; its traffic by location is in the raw rows.
  const bool hostByLocation = sn && !by.empty();
  if (hostByLocation) {
  } else if (s >= kDay) {
    source = "daily";
    granularity = kDay;
  } else if (s >= kHour) {
    source = "hourly";
    granularity = kHour;
  }
  s = s / granularity * granularity;
  const int64_t first = FloorTo(*from, granularity);
  const int64_t last = FloorTo(*to + granularity - 1, granularity);
  if ((last - first) / s > kMaxBuckets) {
    return BadRequest(fmt::format("more than {} steps in the range", kMaxBuckets));
  }
  std::string table;
  if (source == "raw") {
    table = "traffic_raw";
  } else {
    // The narrowest rollup that holds the grouping.
    std::string_view prefix = "traffic";
    if (sn) {
      prefix = "host";
    } else if (by.empty() || (by.size() == 1 && by[0] == "country")) {
      prefix = "country";
    } else if (by.size() == 1 && by[0] == "isp") {
      prefix = "isp";
    }
    table = fmt::format("{}_{}", prefix, source);
  }

  std::string columns;
  for (const std::string_view c : by) fmt::format_to(std::back_inserter(columns), "{}, ", c);
  // Table and column names come from the fixed lists above; values are parameters.
  std::string sql = fmt::format(
      "SELECT {0}t / $3 * $3 AS b, sum(tcp_send), sum(tcp_recv), sum(udp_send), sum(udp_recv)"
      " FROM {1} WHERE t >= $1 AND t < $2{2} GROUP BY {0}b",
      columns, table, sn ? " AND sn = $4" : "");
  std::vector<pg::Param> values{std::to_string(first), std::to_string(last), std::to_string(s)};
  if (sn) values.push_back(*sn);

  auto lease = Acquire();
  if (!lease) return Failed(lease.error());
  auto rows = (**lease)->Exec(sql, values);
  if (!rows) return Failed(rows.error());

  std::map<std::vector<uint32_t>, Series> groups;
  const int n = static_cast<int>(by.size());
  for (int r = 0; r < rows->Rows(); ++r) {
    std::vector<uint32_t> key;
    for (int i = 0; i < n; ++i) key.push_back(static_cast<uint32_t>(rows->Int(r, i)));
    Series& series = groups[key];
    series.key = key;
    Sums sums;
    for (int i = 0; i < 4; ++i)
      sums[static_cast<std::size_t>(i)] = std::string(rows->Text(r, n + 1 + i));
    AddInto(series.points.try_emplace(rows->Int(r, n), Sums{"0", "0", "0", "0"}).first->second,
            sums);
    AddInto(series.total, sums);
  }
  std::vector<Series> ordered;
  for (auto& [k, series] : groups) {
    series.bytes = Total(series.total);
    ordered.push_back(std::move(series));
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Series& a, const Series& b) { return LessDecimal(b.bytes, a.bytes); });
  if (static_cast<int64_t>(ordered.size()) > limit) {
    Series other;
    other.other = true;
    for (std::size_t i = static_cast<std::size_t>(limit); i < ordered.size(); ++i) {
      AddInto(other.total, ordered[i].total);
      for (const auto& [t, sums] : ordered[i].points) {
        AddInto(other.points.try_emplace(t, Sums{"0", "0", "0", "0"}).first->second, sums);
      }
    }
    ordered.resize(static_cast<std::size_t>(limit));
    ordered.push_back(std::move(other));
  }

  std::string body;
  auto o = std::back_inserter(body);
  fmt::format_to(o, R"({{"from":{},"to":{},"step":{},"source":"{}","by":[)", first, last, s,
                 source);
  for (std::size_t i = 0; i < by.size(); ++i) fmt::format_to(o, "{}\"{}\"", i ? "," : "", by[i]);
  body += "],\"series\":[";
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Series& series = ordered[i];
    if (i) body += ',';
    body += "{\"group\":";
    AppendGroup(body, by, series);
    body += ",\"total\":{";
    AppendCounters(body, series.total);
    body += "},\"points\":[";
    bool firstPoint = true;
    for (const auto& [t, sums] : series.points) {
      fmt::format_to(o, "{}{{\"t\":{},", firstPoint ? "" : ",", t);
      AppendCounters(body, sums);
      body += '}';
      firstPoint = false;
    }
    body += "]}";
  }
  body += "]}";
  return {200, std::move(body)};
}

ApiReply ReadApi::Hosts(const QueryParams& params, int64_t now) {
  if (const std::string* n = Param(params, "now")) {
    const auto v = Integer(*n);
    if (!v) return BadRequest("now must be an integer");
    now = *v;
  }
  auto lease = Acquire();
  if (!lease) return Failed(lease.error());
  auto rows = (**lease)->Exec("SELECT sn, last_report FROM hosts ORDER BY sn COLLATE \"C\"");
  if (!rows) return Failed(rows.error());
  struct Host {
    std::string_view sn;
    int64_t last;
    bool silent;
  };
  std::vector<Host> hosts;
  for (int r = 0; r < rows->Rows(); ++r) {
    const int64_t last = rows->Int(r, 1);
    hosts.push_back({rows->Text(r, 0), last, now - last > 2 * period_});
  }
  std::stable_partition(hosts.begin(), hosts.end(), [](const Host& h) { return h.silent; });
  std::string body;
  auto o = std::back_inserter(body);
  fmt::format_to(o, R"({{"period":{},"now":{},"hosts":[)", period_, now);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    body += i ? ",{\"sn\":" : "{\"sn\":";
    AppendJsonString(body, hosts[i].sn);
    fmt::format_to(o, R"(,"last_report":{},"silent":{}}})", hosts[i].last,
                   hosts[i].silent ? "true" : "false");
  }
  body += "]}";
  return {200, std::move(body)};
}

}  // namespace corvane::fleet
