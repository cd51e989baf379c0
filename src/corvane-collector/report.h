// The daemon's report as the collector receives it, and its strict reader.
//
// The body must be exactly one JSON object {"sn", "timestamp", "data"} with
// "data" null, an empty list or a list of rows {"isp_info": {"country", "prov",
// "city", "isp", "proto"}, "traffic": {"tcp_send", "tcp_recv", "udp_send",
// "udp_recv"}}. Every one of these members is required and typed: codes are
// unsigned 32-bit integers, proto is 0, 4 or 6, counters are unsigned 64-bit
// integers, the time stamp a signed 64-bit integer of at least 0, the serial
// number a non-empty string without NUL characters. A number with a fraction or
// an exponent, a duplicate key anywhere in the document and any trailing text
// are errors. Members the daemon does not send are skipped whatever their
// value, so that a newer daemon may add some.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace corvane::fleet {

// The four byte counters of a row, in the report's member order.
enum Counter : std::size_t { kTcpSend, kTcpRecv, kUdpSend, kUdpRecv, kCounters };

// The members of the report's objects, in the daemon's order (the counters' in
// Counter order): both readers look keys up here.
inline constexpr std::array<std::string_view, 3> kReportKeys{"sn", "timestamp", "data"};
inline constexpr std::array<std::string_view, 2> kRowKeys{"isp_info", "traffic"};
inline constexpr std::array<std::string_view, 5> kLocationKeys{"country", "prov", "city", "isp",
                                                               "proto"};
inline constexpr std::array<std::string_view, kCounters> kTrafficKeys{"tcp_send", "tcp_recv",
                                                                      "udp_send", "udp_recv"};

struct ReportLocation {
  uint32_t country = 0;
  uint32_t prov = 0;
  uint32_t city = 0;
  uint32_t isp = 0;
  uint32_t proto = 0;
  auto operator<=>(const ReportLocation&) const = default;
};

struct ReportRow {
  ReportLocation location;
  std::array<uint64_t, kCounters> traffic{};
  bool operator==(const ReportRow&) const = default;
};

struct Report {
  std::string sn;
  int64_t timestamp = 0;
  std::vector<ReportRow> rows;  // empty for "data" null or []
  bool operator==(const Report&) const = default;
};

// Reads one report body. The error's text is one line saying what is wrong and
// where ("data[2].traffic.tcp_send: ...").
Expected<Report> ParseReport(std::string_view body);

// The two readers behind ParseReport. The fast one reads a well-formed body
// several times faster, but answers only when it is sure of the report
// (nullopt otherwise, with no reason); the exact one decides every body and
// words each refusal. Whatever the fast one reads, the exact one reads the
// same (the fuzz target checks it).
std::optional<Report> ReadWellFormedReport(std::string_view body);
Expected<Report> ReadReportExactly(std::string_view body);

}  // namespace corvane::fleet
