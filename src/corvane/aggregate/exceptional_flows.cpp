#include "corvane/aggregate/exceptional_flows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "common/global.h"
#include "common/local_isp.h"
#include "common/locate/names.h"
#include "corvane/collect/flat_table.h"
#include "logger/logger.h"

namespace corvane::exceptflow {

namespace {

namespace fs = std::filesystem;

// Above this size the log is moved to its first backup before the next section.
constexpr std::uintmax_t kMaxLogfileSize = 10 * 1048576;
constexpr std::size_t kTopFlows = 10;

constexpr std::string_view kHeader =
    "REMOTE IP ADDRESS       COUNTRY           PROVINCE           ISP               TRAFFICS";
constexpr std::string_view kStartBanner =
    "*************************************** show exceptional traffics starts [";
constexpr std::string_view kStartBannerEnd = "] ***************************************\n";
constexpr std::string_view kEndBanner =
    "*************************************** show exceptional traffics ends [";
constexpr std::string_view kEndBannerEnd = "] *****************************************\n\n\n\n";

// Process-wide state: filled during one aggregation, written at its end. Keyed
// by the remote address bytes; emptied in place, so a cycle of as many
// addresses as the last one allocates nothing.
using AddressTable = FlatTable<sizeof(Address16), ExceptTrafficStat>;
AddressTable exceptionalFlow;
local_isp_info cachedLocalIsp{};

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

Expected<void> WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected<Error>(SystemError("write", path, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Local time as 2024-09-29 10:33:22.
std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, len);
}

// "%-24s%-16s%-16s%-16s%-18s", widths in code points; a longer value shifts the
// columns after it.
std::string FormatRow(std::string_view ip, const ExceptTrafficStat& stat) {
  std::string row = PadRight(ip, 24);
  row += PadRight(locate::GetCountryName(stat.IspInfo.Country), 16);
  row += PadRight(locate::GetProvinceName(stat.IspInfo.Prov), 16);
  row += PadRight(locate::GetIspName(stat.IspInfo.Isp), 16);
  row += PadRight(global::GetReadableSize(stat.Traffics), 18);
  return row;
}

}  // namespace

bool CheckIfDump() {
  return CheckIfDump(common::LocalIspInfoPath());
}

bool CheckIfDump(const std::string& localIspPath) {
  auto info = GetLocalIspInfo(localIspPath);
  if (!info) {
    // A failed read returns a zero identity, which is what is kept.
    cachedLocalIsp = local_isp_info{};
    return false;
  }
  cachedLocalIsp = *info;
  exceptionalFlow.Clear();
  return true;
}

namespace {

bool isLocal(const locate::Location& location) {
  return location.Country == cachedLocalIsp.Country && location.Prov == cachedLocalIsp.Prov &&
         location.Isp == cachedLocalIsp.Isp;
}

void addTo(AddressTable::Entry& entry, bool inserted, const locate::Location& location,
           uint64_t bytes) {
  if (inserted) {
    entry.value = ExceptTrafficStat{location, bytes};
  } else {
    entry.value.Traffics += bytes;  // wraps on overflow, like every counter here
  }
}

}  // namespace

void HandleExceptionalFlow(const Address16& remote, const locate::Location& location,
                           uint64_t bytes) {
  if (isLocal(location)) return;
  auto [entry, inserted] = exceptionalFlow.FindOrInsert(remote.data());
  addTo(entry, inserted, location, bytes);
}

void HandleExceptionalFlows(std::span<const SentBytes> sent) {
  // The local ones first, so that only table work is left for the batch.
  const SentBytes* items[256];
  while (!sent.empty()) {
    size_t n = 0;
    while (n < std::size(items) && !sent.empty()) {
      if (!isLocal(*sent.front().Location)) items[n++] = &sent.front();
      sent = sent.subspan(1);
    }
    exceptionalFlow.FindOrInsertEach(
        n,
        [&](size_t i, uint8_t* key) {
          std::memcpy(key, items[i]->Remote.data(), items[i]->Remote.size());
        },
        [&](AddressTable::Entry& entry, bool inserted, size_t i) {
          addTo(entry, inserted, *items[i]->Location, items[i]->Bytes);
        });
  }
}

void HandleNewExceptionalFlows(std::span<const SentBytes> sent) {
  for (const SentBytes& item : sent) {
    if (!isLocal(*item.Location)) {
      exceptionalFlow.AppendNew(item.Remote.data()).value =
          ExceptTrafficStat{*item.Location, item.Bytes};
    }
  }
}

void HandleExceptionalFlow(const std::string& ip, const locate::Location& location,
                           uint64_t bytes) {
  Address16 remote;
  if (!ParseAddressText(ip, remote)) remote = {};
  HandleExceptionalFlow(remote, location, bytes);
}

std::vector<std::string> GetTopFlowKeys(const ExceptionalFlowTable& table, std::size_t n) {
  // Ranked by pointer into the table: only the n keys returned are copied.
  using Entry = ExceptionalFlowTable::value_type;
  std::vector<const Entry*> items;
  items.reserve(table.size());
  for (const Entry& entry : table) items.push_back(&entry);
  // Equal counts are ranked by address text so that the same table always gives
  // the same log, whatever the hash table's iteration order.
  auto heavier = [](const Entry* a, const Entry* b) {
    if (a->second.Traffics != b->second.Traffics) return a->second.Traffics > b->second.Traffics;
    return a->first < b->first;
  };
  const std::size_t count = std::min(n, items.size());
  std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count), items.end(),
                    heavier);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) keys.push_back(items[i]->first);
  return keys;
}

void DumpExceptionalFlow() {
  DumpExceptionalFlow(common::ExceptionalFlowDumpPath());
}

namespace {

// An address text on the stack.
struct AddressTextBuffer {
  explicit AddressTextBuffer(const uint8_t* address) : end(WriteIpv6Text(buf, address)) {}
  std::string_view text() const { return {buf, end}; }
  char buf[kAddressTextRoom];
  char* end;
};

// The (at most) n heaviest entries, heaviest first; equal counts by address
// text, as GetTopFlowKeys ranks them. Texts are written only to break ties.
std::vector<const AddressTable::Entry*> topEntries(const AddressTable& table, std::size_t n) {
  using Entry = AddressTable::Entry;
  auto heavier = [](const Entry* a, const Entry* b) {
    if (a->value.Traffics != b->value.Traffics) return a->value.Traffics > b->value.Traffics;
    return AddressTextBuffer(a->key).text() < AddressTextBuffer(b->key).text();
  };
  // One pass, keeping the heaviest n in order: most entries are lighter than
  // the lightest of those and cost one comparison.
  std::vector<const Entry*> top;
  if (n == 0) return top;
  top.reserve(n + 1);
  for (const Entry& entry : table.Entries()) {
    if (top.size() == n && !heavier(&entry, top.back())) continue;
    top.insert(std::upper_bound(top.begin(), top.end(), &entry, heavier), &entry);
    if (top.size() > n) top.pop_back();
  }
  return top;
}

}  // namespace

void DumpExceptionalFlow(const std::string& logPath) {
  ControlLogfileSize(logPath);
  const auto top = topEntries(exceptionalFlow, kTopFlows);

  // A failed append is logged by AppendContentToFile and does not stop the others.
  (void)AppendContentToFile(logPath,
                            fmt::format("{}{}{}", kStartBanner, NowText(), kStartBannerEnd));

  (void)AppendContentToFile(logPath, fmt::format("{}\n", kHeader));
  logger::Info{kHeader};

  std::string rows;
  for (const auto* entry : top) {
    const std::string row = FormatRow(AddressTextBuffer(entry->key).text(), entry->value);
    logger::Info{row};
    rows += row;
    rows += '\n';
  }
  (void)AppendContentToFile(logPath, rows);

  (void)AppendContentToFile(logPath, fmt::format("{}{}{}", kEndBanner, NowText(), kEndBannerEnd));
}

Expected<void> AppendContentToFile(std::string_view text) {
  return AppendContentToFile(common::ExceptionalFlowDumpPath(), text);
}

Expected<void> AppendContentToFile(const std::string& logPath, std::string_view text) {
  // Opened and closed for every append, so another process may move the file
  // between appends; symbolic links are followed as configured.
  UniqueFd file(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file.Valid()) {
    const Error err = SystemError("open", logPath, errno);
    logger::Errorf("open exceptional flow log {} failed! reason:{}", logPath, err);
    return Unexpected<Error>(err);
  }
  if (auto written = WriteAll(file.Get(), text, logPath); !written) {
    logger::Errorf("write exceptional flow log {} failed! reason:{}", logPath, written.error());
    return written;
  }
  return {};
}

void ControlLogfileSize() {
  ControlLogfileSize(common::ExceptionalFlowDumpPath());
}

void ControlLogfileSize(const std::string& logPath) {
  std::error_code ec;
  const fs::path realPath = fs::canonical(logPath, ec);
  if (ec) {
    logger::Debug("eval symbol links of exceptional flow log failed",
                  Error(fmt::format("realpath {}: {}", logPath, ec.message())));
    return;
  }
  const std::uintmax_t size = fs::file_size(realPath, ec);
  if (ec) {
    logger::Error("get size of exceptional flow log failed",
                  Error(fmt::format("stat {}: {}", realPath.string(), ec.message())));
    return;
  }
  const std::string real = realPath.string();
  logger::Debugf("logfile:[{}] size:{}", real, size);
  if (size <= kMaxLogfileSize) return;

  logger::Infof("logfile:[{}] size larger than 10 {}, now mv to backup", real, "1.00MB");
  // A missing "_bak1" (or any other rename failure) is of no consequence.
  fs::rename(real + "_bak1", real + "_bak2", ec);
  fs::rename(real, real + "_bak1", ec);
}

ExceptionalFlowTable ExceptionalFlows() {
  ExceptionalFlowTable table;
  for (const auto& entry : exceptionalFlow.Entries()) {
    table.emplace(AddressTextBuffer(entry.key).text(), entry.value);
  }
  return table;
}

}  // namespace corvane::exceptflow
