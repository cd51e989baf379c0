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
#include "common/locate/names.h"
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

// An address text on the stack.
struct AddressTextBuffer {
  explicit AddressTextBuffer(const uint8_t* address) : end(WriteIpv6Text(buf, address)) {}
  std::string_view text() const { return {buf, end}; }
  char buf[kAddressTextRoom];
  char* end;
};

}  // namespace

bool ExceptionalFlowLog::Begin(const Expected<local_isp_info>& identity) {
  if (!identity) {
    identity_ = local_isp_info{};
    return false;
  }
  identity_ = *identity;
  table_.Clear();
  return true;
}

void ExceptionalFlowLog::Add(std::span<const SentBytes> sent) {
  auto isLocal = [this](const locate::Location& location) {
    return location.Country == identity_.Country && location.Prov == identity_.Prov &&
           location.Isp == identity_.Isp;
  };
  // The local ones are left out first, so that only table work is left for
  // each batch, whose memory the table loads ahead.
  const SentBytes* items[256];
  while (!sent.empty()) {
    size_t n = 0;
    while (n < std::size(items) && !sent.empty()) {
      if (!isLocal(*sent.front().Location)) items[n++] = &sent.front();
      sent = sent.subspan(1);
    }
    table_.FindOrInsertEach(
        n,
        [&](size_t i, uint8_t* key) {
          std::memcpy(key, items[i]->Remote.data(), items[i]->Remote.size());
        },
        [&](AddressTable::Entry& entry, bool inserted, size_t i) {
          if (inserted) {
            entry.value = ExceptTrafficStat{*items[i]->Location, items[i]->Bytes};
          } else {
            entry.value.Traffics += items[i]->Bytes;
          }
        });
  }
}

std::vector<RankedFlow> ExceptionalFlowLog::Top(std::size_t n) const {
  using Entry = AddressTable::Entry;
  // Texts are written only to break ties.
  auto heavier = [](const Entry* a, const Entry* b) {
    if (a->value.Traffics != b->value.Traffics) return a->value.Traffics > b->value.Traffics;
    return AddressTextBuffer(a->key).text() < AddressTextBuffer(b->key).text();
  };
  // One pass, keeping the heaviest n in order: most entries are lighter than
  // the lightest of those and cost one comparison.
  std::vector<const Entry*> top;
  top.reserve(std::min(n, table_.Size()) + 1);
  if (n > 0) {
    for (const Entry& entry : table_.Entries()) {
      if (top.size() == n && !heavier(&entry, top.back())) continue;
      top.insert(std::upper_bound(top.begin(), top.end(), &entry, heavier), &entry);
      if (top.size() > n) top.pop_back();
    }
  }
  std::vector<RankedFlow> ranked;
  ranked.reserve(top.size());
  for (const Entry* entry : top) {
    ranked.push_back({std::string(AddressTextBuffer(entry->key).text()), entry->value});
  }
  return ranked;
}

void ExceptionalFlowLog::Write() const {
  const std::string& logPath = path_;
  ControlLogfileSize(logPath);
  const std::vector<RankedFlow> top = Top(kTopFlows);

  // A failed append is logged by AppendContentToFile and does not stop the others.
  (void)AppendContentToFile(logPath,
                            fmt::format("{}{}{}", kStartBanner, NowText(), kStartBannerEnd));

  (void)AppendContentToFile(logPath, fmt::format("{}\n", kHeader));
  logger::Info{kHeader};

  std::string rows;
  for (const RankedFlow& flow : top) {
    const std::string row = FormatRow(flow.Address, flow.Stat);
    logger::Info{row};
    rows += row;
    rows += '\n';
  }
  (void)AppendContentToFile(logPath, rows);

  (void)AppendContentToFile(logPath, fmt::format("{}{}{}", kEndBanner, NowText(), kEndBannerEnd));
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

}  // namespace corvane::exceptflow
