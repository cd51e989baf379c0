/*
 * Stores report bodies that could not be posted as files in one directory and hands them back
 * oldest first. Open creates the directory and seeds nextSequence_ from the files already there.
 * Keep evicts the oldest files until the new body fits the byte capacity, then writes it
 * atomically. Pending lists and cleans the directory, Load reads and checks one body, and Remove
 * deletes it after a final answer. moveAside puts unusable files into the damaged subdirectory, or
 * deletes them when that fails.
 */
#include "corvane/report/spool.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/files.h"
#include "corvane/report/atomic_file.h"
#include "logger/logger.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "report-";
constexpr std::string_view kSuffix = ".json";
constexpr const char* kDamaged = "damaged";

std::string reportName(int64_t timestamp, uint64_t sequence) {
  // Zero-padded to 20 and 10 digits so that names with non-negative timestamps sort as text in
  // build order: timestamp 1700000000 with sequence 3 gives
  // report-00000000001700000000-0000000003.json.
  return fmt::format("{}{:020}-{:010}{}", kPrefix, timestamp, sequence, kSuffix);
}

template <typename Int>
bool parseDigits(std::string_view text, Int& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits that fit the target type; a trailing character or an
  // out-of-range value makes from_chars fail or stop early, and the name is rejected.
  return ec == std::errc() && end == text.data() + text.size();
}

// The timestamp and sequence of a report file's name, or nullopt.
std::optional<SpooledReport> parseName(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  SpooledReport r;
  if (!parseDigits(name.substr(0, dash), r.Timestamp) ||
      !parseDigits(name.substr(dash + 1), r.Sequence)) {
    return std::nullopt;
  }
  return r;
}

// What makes a body a report built at `timestamp`: a JSON object with a text
// "sn", that timestamp and a "data" member.
bool isReport(std::string_view body, int64_t timestamp) {
  // Parsed without exceptions: invalid JSON yields a discarded value, which counts as not a
  // report.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto sn = doc.find("sn");
  const auto ts = doc.find("timestamp");
  return sn != doc.end() && sn->is_string() && ts != doc.end() && ts->is_number_integer() &&
         ts->get<int64_t>() == timestamp && doc.contains("data");
}

}  // namespace

Expected<ReportSpool> ReportSpool::Open(std::string dir, uint64_t capacityBytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return MakeErrorf("create report spool {}: {}", dir, ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) {
    return MakeErrorf("chmod report spool {}: {}", dir, ErrnoText(errno));
  }
  ReportSpool spool(std::move(dir), capacityBytes);
  // New reports sort after every kept one, also those of a clock set back.
  for (const auto& r : spool.Pending()) {
    // Sequences continue past the largest one on disk, so a report kept at a timestamp already
    // present gets a new name and sorts after the earlier ones with that timestamp.
    spool.nextSequence_ = std::max(spool.nextSequence_, r.Sequence + 1);
  }
  return spool;
}

void ReportSpool::moveAside(const std::string& path, std::string_view why) {
  const fs::path from(path);
  const fs::path to = fs::path(dir_) / kDamaged / from.filename();
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (!ec) fs::rename(from, to, ec);
  if (ec) {
    // It must not come back on every cycle.
    fs::remove(from, ec);
    logger::Errorf("report spool: {} ({}); removed it", path, why);
    return;
  }
  logger::Errorf("report spool: {} ({}); moved it to {}", path, why, to.string());
}

std::vector<SpooledReport> ReportSpool::Pending() {
  std::vector<SpooledReport> out;
  std::vector<std::pair<std::string, std::string>> aside;  // path, why
  std::error_code ec;
  // increment(ec) ends the loop on a listing error instead of throwing, and what was listed up to
  // then is still returned.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kDamaged) continue;
    if (name.starts_with(".") && name.ends_with(".tmp")) {
      // What an interrupted write left; the report it held was not kept.
      std::error_code rm;
      fs::remove(it->path(), rm);
      logger::Errorf("report spool: removed the unfinished file {}", it->path().string());
      continue;
    }
    auto report = parseName(name);
    std::error_code sizeEc;
    const bool regular = it->is_regular_file(sizeEc);
    if (!report || !regular) {
      // Moved aside only after the loop, so renames do not change the directory while it is still
      // being iterated.
      aside.emplace_back(it->path().string(), "not a kept report");
      continue;
    }
    report->Path = it->path().string();
    report->Size = it->file_size(sizeEc);
    out.push_back(std::move(*report));
  }
  if (ec) logger::Errorf("report spool: cannot list {}: {}", dir_, ec.message());
  for (const auto& [path, why] : aside) moveAside(path, why);
  // Sorted numerically by timestamp, then sequence, so the result does not depend on the order the
  // directory lists its entries.
  std::sort(out.begin(), out.end(), [](const SpooledReport& a, const SpooledReport& b) {
    return std::tie(a.Timestamp, a.Sequence) < std::tie(b.Timestamp, b.Sequence);
  });
  return out;
}

Expected<std::string> ReportSpool::Load(const SpooledReport& report) {
  auto body = ReadWholeFile(report.Path);
  if (!body) {
    // A file that cannot be read is moved aside too, so the same read failure does not repeat on
    // each delivery cycle.
    moveAside(report.Path, body.error().message);
    return Unexpected<Error>(body.error());
  }
  if (!isReport(*body, report.Timestamp)) {
    moveAside(report.Path, fmt::format("not a report of timestamp {}", report.Timestamp));
    return MakeErrorf("{} is damaged", report.Path);
  }
  return body;
}

void ReportSpool::Remove(const SpooledReport& report) {
  std::error_code ec;
  fs::remove(report.Path, ec);
  if (ec) logger::Errorf("report spool: cannot remove {}: {}", report.Path, ec.message());
}

Expected<void> ReportSpool::Keep(int64_t timestamp, std::string_view body) {
  if (body.size() > capacity_) {
    logger::Errorf(
        "report spool: the report of timestamp {} ({} bytes) is larger than the spool "
        "({} bytes); dropped it",
        timestamp, body.size(), capacity_);
    return MakeErrorf("report of {} bytes does not fit a spool of {} bytes", body.size(),
                      capacity_);
  }
  auto pending = Pending();
  uint64_t used = 0;
  // Eviction goes oldest first and stops as soon as the new body fits. With capacity 1000, kept
  // sizes 400 and 400 and a body of 300, it removes only the first, leaving 400 + 300 = 700.
  for (const auto& r : pending) used += r.Size;
  for (auto oldest = pending.begin(); used + body.size() > capacity_ && oldest != pending.end();
       ++oldest) {
    Remove(*oldest);
    used -= oldest->Size;
    logger::Errorf("report spool full: dropped the kept report of timestamp {}", oldest->Timestamp);
  }
  const std::string path = fmt::format("{}/{}", dir_, reportName(timestamp, nextSequence_++));
  return WriteFileAtomically(path, body, 0600);
}

}  // namespace corvane
