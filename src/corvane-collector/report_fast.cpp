// The reader of well-formed reports: simdjson's DOM parser validates the whole
// document (syntax, UTF-8, numbers) at several hundred MB/s, and the walk below
// applies the report's rules to the parsed tree. It answers only when it is
// sure the exact reader would read the same report; every doubt (a backslash
// escape, a number simdjson reads as a double, any rule broken) leaves the
// body to the exact reader, which decides it and words the refusal.
#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <span>

#include "corvane-collector/report.h"

namespace corvane::fleet {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Keys that are not the report's: they must differ from each other, and their
// values, skipped, must hold no duplicate key at any depth.
class OtherKeys {
 public:
  bool Add(std::string_view key, element value) {
    keys_.push_back(key);
    return Unique(value);
  }
  bool Distinct() {
    if (keys_.size() < 2) return true;
    std::sort(keys_.begin(), keys_.end());
    return std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end();
  }

 private:
  static bool Unique(element value) {
    simdjson::dom::array list;
    if (value.get(list) == simdjson::SUCCESS) {
      for (element e : list) {
        if (!Unique(e)) return false;
      }
      return true;
    }
    object o;
    if (value.get(o) != simdjson::SUCCESS) return true;
    OtherKeys nested;
    for (auto field : o) {
      if (!nested.Add(field.key, field.value)) return false;
    }
    return nested.Distinct();
  }

  std::vector<std::string_view> keys_;
};

// Walks an object whose known members are `keys`, calling `take(i, value)`
// for the i-th known key; true when every known key was met once and `take`
// accepted each value.
template <std::size_t N, typename Take>
bool Members(element e, const std::array<std::string_view, N>& keys, Take&& take) {
  object o;
  if (e.get(o) != simdjson::SUCCESS) return false;
  uint32_t seen = 0;
  OtherKeys others;
  for (auto field : o) {
    const auto it = std::find(keys.begin(), keys.end(), field.key);
    if (it == keys.end()) {
      if (!others.Add(field.key, field.value)) return false;
      continue;
    }
    const auto i = static_cast<std::size_t>(it - keys.begin());
    if (seen & (uint32_t{1} << i)) return false;
    seen |= uint32_t{1} << i;
    if (!take(i, field.value)) return false;
  }
  return std::popcount(seen) == static_cast<int>(N) && others.Distinct();
}

// A JSON integer from 0 to `max`.
bool Whole(element e, uint64_t max, uint64_t& out) {
  switch (e.type()) {
    case element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      if (v < 0) return false;
      out = static_cast<uint64_t>(v);
      break;
    }
    case element_type::UINT64:
      out = e.get_uint64().value_unsafe();
      break;
    default:
      return false;
  }
  return out <= max;
}

bool Row(element e, ReportRow& row) {
  return Members(e, kRowKeys, [&](std::size_t i, element v) {
    if (i == 0) {
      return Members(v, kLocationKeys, [&](std::size_t k, element code) {
        uint64_t n = 0;
        if (!Whole(code, std::numeric_limits<uint32_t>::max(), n)) return false;
        const auto c = static_cast<uint32_t>(n);
        switch (k) {
          case 0:
            row.location.country = c;
            return true;
          case 1:
            row.location.prov = c;
            return true;
          case 2:
            row.location.city = c;
            return true;
          case 3:
            row.location.isp = c;
            return true;
          default:
            row.location.proto = c;
            return c == 0 || c == 4 || c == 6;
        }
      });
    }
    return Members(v, kTrafficKeys, [&](std::size_t k, element counter) {
      return Whole(counter, std::numeric_limits<uint64_t>::max(), row.traffic[k]);
    });
  });
}

}  // namespace

std::optional<Report> ReadWellFormedReport(std::string_view body) {
  // Escapes are where JSON readers differ most (lone surrogates, keys equal
  // only once unescaped); the daemon's reports carry none but in odd serial
  // numbers.
  if (body.find('\\') != std::string_view::npos) return std::nullopt;
  simdjson::dom::parser parser;
  element doc;
  if (parser.parse(body.data(), body.size()).get(doc) != simdjson::SUCCESS) return std::nullopt;
  Report report;
  const bool ok = Members(doc, kReportKeys, [&](std::size_t i, element v) {
    switch (i) {
      case 0: {
        std::string_view sn;
        if (v.get(sn) != simdjson::SUCCESS || sn.empty() ||
            sn.find('\0') != std::string_view::npos) {
          return false;
        }
        report.sn = sn;
        return true;
      }
      case 1: {
        uint64_t t = 0;
        if (!Whole(v, std::numeric_limits<int64_t>::max(), t)) return false;
        report.timestamp = static_cast<int64_t>(t);
        return true;
      }
      default: {
        if (v.is_null()) return true;
        simdjson::dom::array rows;
        if (v.get(rows) != simdjson::SUCCESS) return false;
        report.rows.reserve(rows.size());
        for (element row : rows) {
          if (!Row(row, report.rows.emplace_back())) return false;
        }
        return true;
      }
    }
  });
  if (!ok) return std::nullopt;
  return report;
}

}  // namespace corvane::fleet
