// The exceptional-flow log: bytes sent to remote addresses outside the host's
// own country, province or ISP, summed per remote address over one period and
// appended, heaviest ten first, to log/exceptional_flow.log.
//
// The cycle owns one for the daemon's life; each period:
//   if (log.Begin(identity)) { log.Add(sent bytes per address); log.Write(); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "common/local_isp.h"
#include "common/locate/locate.h"
#include "corvane/collect/address_text.h"
#include "corvane/collect/flat_table.h"

namespace corvane::exceptflow {

// Bytes sent to one remote address in the current period.
struct ExceptTrafficStat {
  locate::Location IspInfo;  // the location as it was when the entry was created
  uint64_t Traffics = 0;
};

// Bytes sent to one remote address (the all-zero address: none, or its lookup
// failed), with its location.
struct SentBytes {
  Address16 Remote;
  const locate::Location* Location;
  uint64_t Bytes;
};

// One entry of the table, by its address text (the empty text for the all-zero
// address).
struct RankedFlow {
  std::string Address;
  ExceptTrafficStat Stat;
  bool operator==(const RankedFlow&) const = default;
};

// Keyed by the remote address bytes; emptied in place, so a period of as many
// addresses as the last one allocates nothing.
class ExceptionalFlowLog {
 public:
  // The log file it appends to.
  explicit ExceptionalFlowLog(std::string path) : path_(std::move(path)) {}

  // Begins a period for the host's identity, as read at its start: with one,
  // empties the table and returns true; without one (the read failed or the
  // identity is invalid) leaves the table as it is and returns false, and the
  // period has no exceptional flows.
  bool Begin(const Expected<local_isp_info>& identity);

  // Adds each item's bytes to the entry of its remote address unless its
  // location's Country, Prov and Isp all equal the identity's; a new entry
  // keeps the whole location. Counts wrap on overflow, like every counter here.
  void Add(std::span<const SentBytes> sent);

  // The (at most) n entries with the largest counts, largest first; equal
  // counts by address text, so that the same table always gives the same log
  // whatever the order the addresses came in.
  std::vector<RankedFlow> Top(std::size_t n) const;

  // Rotates the log if needed, then appends one section with the top ten.
  void Write() const;

 private:
  using AddressTable = FlatTable<sizeof(Address16), ExceptTrafficStat>;
  std::string path_;
  local_isp_info identity_{};
  AddressTable table_;
};

// Appends `text` to the log at `logPath`, creating it 0644 (minus the umask)
// if absent. A failure is logged and returned.
Expected<void> AppendContentToFile(const std::string& logPath, std::string_view text);

// Moves the log's real file to "_bak1" (and an older "_bak1" to "_bak2") when it
// has grown beyond 10485760 bytes.
void ControlLogfileSize(const std::string& logPath);

}  // namespace corvane::exceptflow
