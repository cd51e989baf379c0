#include "corvane-collector/store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/unix_time.h"
#include "logger/logger.h"

namespace corvane::fleet {
namespace {

namespace chr = std::chrono;

// Staging tables of the writer's session, temporary and emptied at every
// commit: a batch's report identities, and its rollup rows summed here, which
// set-based statements then move into the partitioned tables. Raw rows are
// copied straight into their table.
constexpr const char* kStaging =
    "CREATE TEMP TABLE IF NOT EXISTS batch_reports (sn text, t bigint, digest text, rows integer)"
    " ON COMMIT DELETE ROWS;"
    "CREATE TEMP TABLE IF NOT EXISTS batch_locations (g bigint, t bigint, country bigint,"
    " prov bigint, isp bigint, proto smallint, tcp_send numeric, tcp_recv numeric,"
    " udp_send numeric, udp_recv numeric) ON COMMIT DELETE ROWS;"
    "CREATE TEMP TABLE IF NOT EXISTS batch_hosts (g bigint, t bigint, sn text, tcp_send numeric,"
    " tcp_recv numeric, udp_send numeric, udp_recv numeric) ON COMMIT DELETE ROWS;"
    // A statement that hangs (a lock held elsewhere, a stuck disk) fails the
    // batch instead of holding every waiting report.
    "SET statement_timeout = '60s';";

// The new reports' identities; the hosts' newest report times move with them.
constexpr const char* kInsertReports =
    "WITH ins AS (INSERT INTO reports (sn, t, digest, rows)"
    "  SELECT sn, t, digest, rows FROM batch_reports ORDER BY sn, t"
    "  ON CONFLICT DO NOTHING RETURNING sn, t),"
    " h AS (INSERT INTO hosts (sn, last_report) SELECT sn, max(t) FROM ins GROUP BY sn ORDER BY sn"
    "  ON CONFLICT (sn) DO UPDATE SET last_report = GREATEST(hosts.last_report,"
    "  EXCLUDED.last_report))"
    " SELECT sn, t FROM ins";

constexpr const char* kStoredDigests =
    "SELECT b.sn, b.t, r.digest = b.digest FROM batch_reports b JOIN reports r USING (sn, t)";

constexpr std::string_view kAddUp =
    "tcp_send = {0}.tcp_send + EXCLUDED.tcp_send, tcp_recv = {0}.tcp_recv + EXCLUDED.tcp_recv,"
    " udp_send = {0}.udp_send + EXCLUDED.udp_send, udp_recv = {0}.udp_recv + EXCLUDED.udp_recv";

// One rollup's upsert from its staged sums (granularity g), added to what the
// rollup holds. Keys in a fixed order, so that two writers lock rollup rows in
// the same order.
std::string RollupStatement(std::string_view table, std::string_view stage, int64_t g,
                            std::string_view keys) {
  return fmt::format(
      "INSERT INTO {0} (t, {1}, tcp_send, tcp_recv, udp_send, udp_recv)"
      " SELECT t, {1}, tcp_send, tcp_recv, udp_send, udp_recv FROM {2} WHERE g = {3}"
      " ORDER BY t, {1} ON CONFLICT (t, {1}) DO UPDATE SET {4};",
      table, keys, stage, g, fmt::format(fmt::runtime(kAddUp), table));
}

// A one-column rollup summed from the staged location sums.
std::string NarrowRollupStatement(std::string_view table, int64_t g, std::string_view key) {
  return fmt::format(
      "INSERT INTO {0} (t, {1}, tcp_send, tcp_recv, udp_send, udp_recv)"
      " SELECT t, {1}, sum(tcp_send), sum(tcp_recv), sum(udp_send), sum(udp_recv)"
      " FROM batch_locations WHERE g = {2} GROUP BY t, {1} ORDER BY t, {1}"
      " ON CONFLICT (t, {1}) DO UPDATE SET {3};",
      table, key, g, fmt::format(fmt::runtime(kAddUp), table));
}

const std::string& RollupStatements() {
  constexpr std::string_view loc = "country, prov, isp, proto";
  static const std::string sql = RollupStatement("traffic_hourly", "batch_locations", 3600, loc) +
                                 RollupStatement("traffic_daily", "batch_locations", 86400, loc) +
                                 RollupStatement("host_hourly", "batch_hosts", 3600, "sn") +
                                 RollupStatement("host_daily", "batch_hosts", 86400, "sn") +
                                 NarrowRollupStatement("country_hourly", 3600, "country") +
                                 NarrowRollupStatement("country_daily", 86400, "country") +
                                 NarrowRollupStatement("isp_hourly", 3600, "isp") +
                                 NarrowRollupStatement("isp_daily", 86400, "isp");
  return sql;
}

// Byte counts summed in the writer: 128 bits hold the sum of any batch.
using Sums = std::array<unsigned __int128, kCounters>;

void Add(Sums& into, const std::array<uint64_t, kCounters>& v) {
  for (std::size_t i = 0; i < kCounters; ++i) into[i] += v[i];
}
void Add(Sums& into, const Sums& v) {
  for (std::size_t i = 0; i < kCounters; ++i) into[i] += v[i];
}

// The digits of a number, written at `out`, which has room for them (39 for
// the largest). This runs for every counter of every row, so the common case
// (a value that fits 64 bits) skips the format-string machinery.
char* PutDecimal(char* out, unsigned __int128 v) {
  if (v <= std::numeric_limits<uint64_t>::max()) {
    const fmt::format_int digits(static_cast<uint64_t>(v));
    return std::copy_n(digits.data(), digits.size(), out);
  }
  return fmt::format_to(out, "{}", v);
}

// A number and the tab before it, for COPY text.
void AppendField(std::string& out, unsigned __int128 v) {
  char digits[40];
  out += '\t';
  out.append(digits, PutDecimal(digits, v));
}

void AppendSums(std::string& out, const Sums& s) {
  for (const auto v : s) AppendField(out, v);
  out += '\n';
}

// Rows by location, equal locations added up into one, in the order of the
// locations.
using LocationRows = std::vector<std::pair<ReportLocation, Sums>>;

void MergeEqual(LocationRows& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto kept = rows.begin();
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (kept != rows.begin() && std::prev(kept)->first == it->first) {
      Add(std::prev(kept)->second, it->second);
    } else {
      *kept++ = *it;
    }
  }
  rows.erase(kept, rows.end());
}

// The longest raw row after its time stamp and serial number: five codes and
// four sums, each with the tab before it, and the end of the line.
constexpr std::size_t kRawRowTail = 5 * (1 + 10) + 4 * (1 + 39) + 1;

void AppendReportCopy(std::string& out, const Report& r, const std::string& digest) {
  pg::AppendCopyText(out, r.sn);
  fmt::format_to(std::back_inserter(out), "\t{}\t{}\t{}\n", r.timestamp, digest, r.rows.size());
}

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// A rollup row's key: the start of its hour or day and the location (the city
// left out).
struct LocationKey {
  int64_t t;
  uint32_t country, prov, isp, proto;
  bool operator==(const LocationKey&) const = default;
};

struct LocationKeyHash {
  std::size_t operator()(const LocationKey& k) const noexcept {
    uint64_t h = static_cast<uint64_t>(k.t);
    for (const uint32_t v : {k.country, k.prov, k.isp, k.proto}) {
      h = (h ^ v) * 0x100000001b3ULL;
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

using LocationSums = std::unordered_map<LocationKey, Sums, LocationKeyHash>;
using HostSums = std::map<std::pair<int64_t, std::string_view>, Sums>;

// What one batch writes besides the report identities. The sums are kept per
// hour; the daily rows are added up from them, a few thousand instead of a
// batch's every row. The rollup statements sort what they upsert, so the order
// here does not matter.
struct BatchRows {
  std::vector<std::string_view> raw;  // COPY text of traffic_raw, a report a part
  int64_t rawRows = 0;
  LocationSums locations;
  HostSums hosts;  // the serial numbers as COPY text

  // `p` outlives this.
  void Add(const Report& r, const Store::Prepared& p) {
    raw.emplace_back(p.raw);
    rawRows += p.rawRows;
    const int64_t hour = r.timestamp / kHour * kHour;
    for (const auto& [l, sums] : p.locations) {
      fleet::Add(locations[{hour, l.country, l.prov, l.isp, l.proto}], sums);
    }
    fleet::Add(hosts[{hour, p.snCopy}], p.total);
  }

  std::string LocationsCopy() const {
    LocationSums daily;
    for (const auto& [k, sums] : locations) {
      LocationKey d = k;
      d.t = k.t / kDay * kDay;
      fleet::Add(daily[d], sums);
    }
    std::string out;
    out.reserve((locations.size() + daily.size()) * 80);
    for (const auto& [g, rows] :
         {std::pair{kHour, &locations}, std::pair{kDay, &std::as_const(daily)}}) {
      for (const auto& [k, sums] : *rows) {
        fmt::format_to(std::back_inserter(out), "{}\t{}\t{}\t{}\t{}\t{}", g, k.t, k.country, k.prov,
                       k.isp, k.proto);
        AppendSums(out, sums);
      }
    }
    return out;
  }

  std::string HostsCopy() const {
    HostSums daily;
    for (const auto& [k, sums] : hosts) fleet::Add(daily[{k.first / kDay * kDay, k.second}], sums);
    std::string out;
    for (const auto& [g, rows] :
         {std::pair{kHour, &hosts}, std::pair{kDay, &std::as_const(daily)}}) {
      for (const auto& [k, sums] : *rows) {
        fmt::format_to(std::back_inserter(out), "{}\t{}\t{}", g, k.first, k.second);
        AppendSums(out, sums);
      }
    }
    return out;
  }
};

}  // namespace

std::string BodyDigest(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", md[i]);
  return hex;
}

Store::Store(StoreOptions options, Metrics& metrics)
    : options_(std::move(options)), metrics_(metrics) {
  const std::size_t n = std::max<std::size_t>(1, options_.writers);
  for (std::size_t i = 0; i < n; ++i) writers_.emplace_back([this, i] { Run(i == 0); });
}

Store::~Store() {
  Stop();
}

Store::Prepared Store::Prepare(const Report& r) {
  Prepared p;
  // Rows with equal locations add up.
  LocationRows merged;
  merged.reserve(r.rows.size());
  for (const ReportRow& row : r.rows) {
    fleet::Add(merged.emplace_back(row.location, Sums{}).second, row.traffic);
  }
  MergeEqual(merged);
  pg::AppendCopyText(p.snCopy, r.sn);
  // Every report's rows go through here, a few hundred thousand a second at
  // the fleet's top rate: each row is written straight into room reserved for
  // the longest one.
  const std::string prefix = fmt::format("{}\t{}", r.timestamp, p.snCopy);
  p.raw.resize(merged.size() * (prefix.size() + kRawRowTail));
  char* out = p.raw.data();
  for (const auto& [l, sums] : merged) {
    out = std::copy(prefix.begin(), prefix.end(), out);
    for (const uint32_t v : {l.country, l.prov, l.city, l.isp, l.proto}) {
      *out++ = '\t';
      out = PutDecimal(out, v);
    }
    for (const auto v : sums) {
      *out++ = '\t';
      out = PutDecimal(out, v);
    }
    *out++ = '\n';
    fleet::Add(p.total, sums);
  }
  p.raw.resize(static_cast<std::size_t>(out - p.raw.data()));
  p.rawRows = static_cast<int64_t>(merged.size());
  // Rollups leave the city out: locations differing only there add up.
  for (auto& [l, sums] : merged) l.city = 0;
  MergeEqual(merged);
  p.locations = std::move(merged);
  return p;
}

std::future<StoreOutcome> Store::Submit(Report report, std::string digest) {
  Prepared prepared = Prepare(report);
  Job job{std::move(report), std::move(digest), std::move(prepared), {}};
  auto future = job.done.get_future();
  {
    const std::lock_guard lock(mu_);
    if (stopping_) {
      job.done.set_value(StoreOutcome::Unavailable);
      return future;
    }
    queue_.push_back(std::move(job));
  }
  cv_.notify_all();
  return future;
}

void Store::Stop() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& w : writers_) {
    if (w.joinable()) w.join();
  }
}

pg::Connection* Store::Connect(Session& s) {
  if (s.conn && s.conn->Healthy()) return &*s.conn;
  s.conn.reset();
  s.partitions.Forget();
  auto c = pg::Connection::Open(options_.database);
  if (!c) {
    logger::Errorf("database unavailable: {}", c.error().what());
    metrics_.DatabaseError();
    return nullptr;
  }
  if (auto r = c->Exec(kStaging); !r) {
    logger::Errorf("database session setup failed: {}", r.error().what());
    metrics_.DatabaseError();
    return nullptr;
  }
  s.conn.emplace(std::move(*c));
  return &*s.conn;
}

void Store::Maintain(Session& s) {
  const auto now = chr::steady_clock::now();
  if (now < nextMaintenance_) return;
  pg::Connection* c = Connect(s);
  if (c == nullptr) return;  // tried again with the next batch
  auto dropped =
      s.partitions.Maintain(*c, UnixNow(), options_.partitionsAheadDays, options_.retention);
  if (!dropped) {
    logger::Errorf("partition upkeep failed: {}", dropped.error().what());
    metrics_.DatabaseError();
    s.partitions.Forget();
    return;
  }
  for (const std::string& name : *dropped) logger::Infof("retention dropped partition {}", name);
  nextMaintenance_ = now + options_.maintenanceInterval;
}

std::vector<Store::Job> Store::TakeBatch(std::unique_lock<std::mutex>& lock) {
  const auto rowsQueued = [&] {
    std::size_t n = 0;
    for (const Job& j : queue_) n += j.report.rows.size();
    return n;
  };
  // Linger a little for more reports to share the transaction, never longer
  // than the bound, and not at all once the batch is full or on a stop.
  const auto deadline = chr::steady_clock::now() + options_.batchMaxWait;
  cv_.wait_until(lock, deadline, [&] {
    return stopping_ || queue_.size() >= options_.batchMaxReports ||
           rowsQueued() >= options_.batchMaxRows;
  });
  // One identity at most once per batch: a second report under it waits for
  // the next batch, where the stored digest decides.
  std::vector<Job> batch;
  std::set<std::pair<std::string, int64_t>> keys;
  std::size_t rows = 0;
  for (auto it = queue_.begin(); it != queue_.end() && batch.size() < options_.batchMaxReports;) {
    if (!batch.empty() && rows + it->report.rows.size() > options_.batchMaxRows) break;
    if (!keys.emplace(it->report.sn, it->report.timestamp).second) {
      ++it;
      continue;
    }
    rows += it->report.rows.size();
    batch.push_back(std::move(*it));
    it = queue_.erase(it);
  }
  return batch;
}

void Store::Run(bool maintains) {
  Session session;
  if (maintains) {
    // The first upkeep of the partitions (retention included) runs before any
    // writer takes a batch, so that it never drops what a batch just wrote.
    Maintain(session);
    {
      const std::lock_guard lock(mu_);
      maintained_ = true;
    }
    cv_.notify_all();
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (!lock.owns_lock()) lock.lock();
    // One writer gathers at a time, so that the next batch starts filling
    // only once this one is taken.
    cv_.wait(lock, [&] { return maintained_ && !gathering_ && (stopping_ || !queue_.empty()); });
    if (queue_.empty()) return;  // stopping, and nothing is left to take
    gathering_ = true;
    std::vector<Job> batch = TakeBatch(lock);
    gathering_ = false;
    lock.unlock();
    cv_.notify_all();
    if (batch.empty()) continue;

    const auto started = chr::steady_clock::now();
    if (maintains) Maintain(session);
    auto outcomes = Write(session, batch);
    // A connection that broke while its writer was idle (the server was
    // restarted) fails the first statement sent on it: the batch is tried once
    // more on a new connection before its reports are answered 503. Should the
    // lost answer have been a COMMIT's, the retry finds the identities stored
    // and answers them as duplicates.
    if (!outcomes && !(session.conn && session.conn->Healthy())) {
      logger::Infof("database connection lost ({}); writing the batch again",
                    outcomes.error().what());
      session.partitions.Forget();
      outcomes = Write(session, batch);
    }
    if (!outcomes) {
      logger::Errorf("storing a batch of {} reports failed: {}", batch.size(),
                     outcomes.error().what());
      metrics_.DatabaseError();
      session.partitions.Forget();
      if (session.conn && session.conn->Healthy()) (void)session.conn->Exec("ROLLBACK");
    }
    metrics_.Batch(batch.size(), chr::duration<double>(chr::steady_clock::now() - started).count());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].done.set_value(outcomes ? (*outcomes)[i] : StoreOutcome::Unavailable);
    }
  }
}

Expected<std::vector<StoreOutcome>> Store::Write(Session& s, std::vector<Job>& batch) {
  pg::Connection* c = Connect(s);
  if (c == nullptr) return Unexpected(Error("no database connection"));

  std::set<int64_t> times;
  std::string reportsCopy;
  for (const Job& j : batch) {
    times.insert(j.report.timestamp);
    AppendReportCopy(reportsCopy, j.report, j.digest);
  }
  if (auto r = s.partitions.Ensure(*c, times); !r) return Unexpected(r.error());

  if (auto r = c->Exec("BEGIN"); !r) return Unexpected(r.error());
  if (auto r = c->CopyIn("COPY batch_reports FROM STDIN", reportsCopy); !r) {
    return Unexpected(r.error());
  }
  auto inserted = c->Exec(kInsertReports);
  if (!inserted) return Unexpected(inserted.error());
  std::set<std::pair<std::string, int64_t>> fresh;
  for (int i = 0; i < inserted->Rows(); ++i) {
    fresh.emplace(std::string(inserted->Text(i, 0)), inserted->Int(i, 1));
  }

  std::vector<StoreOutcome> outcomes(batch.size(), StoreOutcome::Stored);
  if (fresh.size() < batch.size()) {
    auto stored = c->Exec(kStoredDigests);
    if (!stored) return Unexpected(stored.error());
    std::map<std::pair<std::string, int64_t>, bool> same;
    for (int i = 0; i < stored->Rows(); ++i) {
      same[{std::string(stored->Text(i, 0)), stored->Int(i, 1)}] = stored->Text(i, 2) == "t";
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::pair<std::string, int64_t> key{batch[i].report.sn, batch[i].report.timestamp};
      if (fresh.count(key)) continue;
      outcomes[i] = same[key] ? StoreOutcome::Duplicate : StoreOutcome::Conflict;
    }
  }

  BatchRows rows;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (outcomes[i] == StoreOutcome::Stored) rows.Add(batch[i].report, batch[i].prepared);
  }
  if (!rows.raw.empty()) {
    if (auto r = c->CopyIn("COPY traffic_raw FROM STDIN", rows.raw); !r)
      return Unexpected(r.error());
    if (auto r = c->CopyIn("COPY batch_locations FROM STDIN", rows.LocationsCopy()); !r) {
      return Unexpected(r.error());
    }
  }
  if (!rows.hosts.empty()) {
    if (auto r = c->CopyIn("COPY batch_hosts FROM STDIN", rows.HostsCopy()); !r) {
      return Unexpected(r.error());
    }
    if (auto r = c->Exec(RollupStatements()); !r) return Unexpected(r.error());
  }
  if (auto r = c->Exec("COMMIT"); !r) return Unexpected(r.error());
  metrics_.RowsWritten(static_cast<uint64_t>(rows.rawRows));
  return outcomes;
}

}  // namespace corvane::fleet
