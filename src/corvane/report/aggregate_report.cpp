/*
 * Turns the period's per-location traffic table into JSON text and posts it. A private writer
 * appends the report's fixed shape straight onto a caller's string, driven by tables of member
 * pointers for the location and traffic records. EncodeReport sizes the buffer and runs the
 * writer. ReportAggregatedData sums the four columns, logs the totals (plus an indented copy at
 * debug level), then delivers the compact encoding stamped with the same timestamp.
 */
#include "corvane/report/aggregate_report.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "base/unix_time.h"
#include "common/global.h"
#include "common/json_text.h"
#include "logger/logger.h"

namespace corvane {

namespace {

// Writes the report's fixed shape straight into text, without building a JSON
// value first: the report goes out every period with one row per location, and
// the generic value costs an allocation per member. An empty indent gives the
// compact wire form; otherwise one member or element per line.
class ReportWriter {
 public:
  ReportWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

  // Levels are nesting depths: 1 for the top members, 2 for each row, 3 for a row's two members, 4
  // inside them; with indent "  " a "country" key starts eight spaces in.
  void Write(std::string_view sn, int64_t timestamp, const AggregatedData& table) {
    out_ += '{';
    Key(1, R"("sn")");
    AppendJsonString(out_, sn);
    out_ += ',';
    Key(1, R"("timestamp")");
    Number(timestamp);
    out_ += ',';
    Key(1, R"("data")");
    // An empty table gives null, not [], as the header promises.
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
  // Pairs an already-quoted key with a pointer to the field, so one loop emits every field; the
  // array order fixes the key order of the output.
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

  // The closing brace breaks at level-1 so it lines up with the key that opened the object.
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

  // With an empty indent nothing is added, so the compact form has no newlines or spaces.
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

  // 24 bytes hold any 64-bit integer (at most 20 characters, sign included), so to_chars cannot
  // run out of room; result.ptr marks the end of the digits.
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
  // With indent "  " a row is budgeted 3*160+24*2 = 528 bytes.
  const std::size_t perRow = indent.empty() ? kCompactRow : 3 * kCompactRow + 24 * indent.size();
  std::string out;
  out.reserve(64 + 6 * sn.size() + perRow * table.size());
  ReportWriter(out, indent).Write(sn, timestamp, table);
  return out;
}

Expected<void> ReportAggregatedData(const AggregatedData& table, std::string_view sn,
                                    const DeliveryOptions& delivery) {
  // One timestamp serves the debug copy, the posted body and DeliverReport.
  const int64_t timestamp = UnixNow();
  traffic_info total;
  // The columns are summed only for the info lines below.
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
  // The same totals again, as raw byte counts rather than readable sizes.
  logger::Infof("total traffic increment tcpsent:{} tcprecv:{} udpsent:{} udprecv:{}",
                total.TcpSend, total.TcpRecv, total.UdpSend, total.UdpRecv);

  // The default empty indent gives the compact wire form, encoded anew apart from the debug copy.
  return DeliverReport(timestamp, EncodeReport(sn, timestamp, table), delivery);
}

}  // namespace corvane
