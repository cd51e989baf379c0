// The exceptional-flow log: bytes sent to remote addresses outside the host's
// own country, province or ISP, summed per remote address during one
// aggregation and appended, heaviest ten first, to log/exceptional_flow.log.
//
// One cycle of the daemon runs, on one thread:
//   if (CheckIfDump()) { HandleExceptionalFlow(...) for every sent increment;
//   DumpExceptionalFlow(); }
// The table and the cached local identity are process-wide state of this unit.
// Each operation that touches a file also takes an explicit path, so that tests
// can run against files of their own; the plain forms use the installation paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "common/locate/locate.h"
#include "corvane/collect/address_text.h"

namespace corvane::exceptflow {

// Bytes sent to one remote address in the current cycle.
struct ExceptTrafficStat {
  locate::Location IspInfo;  // the location as it was when the entry was created
  uint64_t Traffics = 0;
};

// Remote address text (the empty text included) to its entry: the text form of
// the process-wide table, which is keyed by the address bytes and turned into
// texts only for what the log shows.
using ExceptionalFlowTable = std::unordered_map<std::string, ExceptTrafficStat>;

// Reads the local identity (from LocalIspInfoPath, or `localIspPath`) and keeps
// it whatever the outcome. When it is valid, empties the table and returns
// true; otherwise leaves the table as it is and returns false.
bool CheckIfDump();
bool CheckIfDump(const std::string& localIspPath);

// Adds `bytes` to the entry of the remote address unless the location's
// Country, Prov and Isp all equal the cached identity's. A new entry keeps the
// whole location. The address is in its 16-byte form (the all-zero address is
// the empty text); its text is Ipv6Text(remote).
void HandleExceptionalFlow(const Address16& remote, const locate::Location& location,
                           uint64_t bytes);
// Bytes sent to one remote address, with its location: one item of the batch
// form below.
struct SentBytes {
  Address16 Remote;
  const locate::Location* Location;
  uint64_t Bytes;
};
// HandleExceptionalFlow for each item in order, with the table's memory
// loaded ahead: for an aggregation that feeds many addresses at once.
void HandleExceptionalFlows(std::span<const SentBytes> sent);
// The same for addresses the table does not hold yet, each given once, as
// the addresses of one aggregation after CheckIfDump are: their entries are
// appended without looking for them first.
void HandleNewExceptionalFlows(std::span<const SentBytes> sent);
// The same for an address text; a text that is no address counts as the empty one.
void HandleExceptionalFlow(const std::string& ip, const locate::Location& location, uint64_t bytes);

// The keys of the (at most) n entries with the largest counts, largest first.
std::vector<std::string> GetTopFlowKeys(const ExceptionalFlowTable& table, std::size_t n);

// Rotates the log if needed, then appends one section with the top ten entries.
void DumpExceptionalFlow();
void DumpExceptionalFlow(const std::string& logPath);

// Appends `text` to the log, creating it 0644 (minus the umask) if absent.
Expected<void> AppendContentToFile(std::string_view text);
Expected<void> AppendContentToFile(const std::string& logPath, std::string_view text);

// Moves the log's real file to "_bak1" (and an older "_bak1" to "_bak2") when it
// has grown beyond 10485760 bytes.
void ControlLogfileSize();
void ControlLogfileSize(const std::string& logPath);

// A copy of the process-wide table in text form, for the daemon's own tests and tools.
ExceptionalFlowTable ExceptionalFlows();

}  // namespace corvane::exceptflow
