/*
 * Reads a report body event by event through nlohmann's SAX parser, filling a Report in place and
 * stopping at the first broken rule with a one-line reason that says where. ReportReader keeps a
 * stack of Frames, one per open object or list. key() records which member's value comes next, the
 * start and scalar callbacks check that value against the innermost frame, and end_object checks
 * that every required member was met. Values under keys the report does not define get skipped
 * frames, which are checked only for duplicate keys. ParseReport tries the fast reader first and
 * falls back to this one.
 */
#include "corvane-collector/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <unordered_set>

namespace corvane::fleet {
namespace {

using json = nlohmann::json;

// Where the reader stands: the kind of the innermost open value.
enum class Kind { Report, Data, Row, IspInfo, Traffic, SkippedObject, SkippedArray };

// The list kind and the skipped kinds have no known keys, so every key inside a skipped object
// goes only to the duplicate check.
std::span<const std::string_view> KeysOf(Kind kind) {
  switch (kind) {
    case Kind::Report:
      return kReportKeys;
    case Kind::Row:
      return kRowKeys;
    case Kind::IspInfo:
      return kLocationKeys;
    case Kind::Traffic:
      return kTrafficKeys;
    default:
      return {};
  }
}

// One open object or list. Key lists have at most five members, so `seen` has room to spare;
// `pending` indexes the kind's key list and picks where the next value is stored.
struct Frame {
  explicit Frame(Kind k) : kind(k) {}
  Kind kind;
  uint32_t seen = 0;                       // bit i: known key i met
  std::unordered_set<std::string> others;  // other keys met, for the duplicate check
  std::size_t items = 0;                   // elements of a list begun so far
  int pending = -1;                        // known key whose value comes next, -1 for another key
  std::string pendingKey;                  // the key whose value comes next (for error texts)
};

// A JSON number as the reader met it.
struct Number {
  // Only Unsigned passes as an integer. number_integer turns non-negative values into Unsigned, so
  // a Negative or Float value under a known key is always refused.
  enum class Type { Negative, Unsigned, Float } type;
  int64_t negative = 0;
  uint64_t value = 0;
};

class ReportReader {
 public:
  explicit ReportReader(Report& out) : out_(out) {}

  const std::optional<std::string>& Failure() const { return failure_; }

  // nlohmann's SAX interface.
  bool null() { return Scalar(ValueType::Null, {}); }
  bool boolean(bool) { return Scalar(ValueType::Boolean, {}); }
  bool number_integer(json::number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<uint64_t>(v));
    return Scalar(ValueType::Number, Number{Number::Type::Negative, v, 0});
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return Scalar(ValueType::Number, Number{Number::Type::Unsigned, 0, v});
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return Scalar(ValueType::Number, Number{Number::Type::Float, 0, 0});
  }
  bool string(json::string_t& s) {
    text_ = &s;
    return Scalar(ValueType::String, {});
  }
  bool binary(json::binary_t&) { return Fail("unexpected binary value"); }

  // A second top-level object fails. In the data list an object starts a new row, and under
  // isp_info or traffic it opens the matching frame. Any other object is skipped under an unknown
  // key and refused where the report expects another type.
  bool start_object(std::size_t) {
    if (stack_.empty()) {
      if (started_) return Fail("more than one value");
      started_ = true;
      stack_.push_back(Frame{Kind::Report});
      return true;
    }
    Frame& f = stack_.back();
    std::optional<Kind> next;
    switch (f.kind) {
      case Kind::Data:
        ++f.items;
        out_.rows.emplace_back();
        next = Kind::Row;
        break;
      case Kind::Row:
        if (f.pending == 0) next = Kind::IspInfo;
        if (f.pending == 1) next = Kind::Traffic;
        break;
      default:
        break;
    }
    if (!next) {
      if (Known(f)) return Fail(fmt::format("{}: expected {}", Where(), Expectation(f)));
      next = Kind::SkippedObject;
    }
    stack_.push_back(Frame{*next});
    return true;
  }

  // A repeated key is refused whether it is one of the kind's keys or another, at any depth, since
  // skipped objects keep their keys in `others` too.
  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    const auto keys = KeysOf(f.kind);
    const auto it = std::find(keys.begin(), keys.end(), k);
    if (it != keys.end()) {
      const auto bit = uint32_t{1} << (it - keys.begin());
      if (f.seen & bit) return Duplicate(f, k);
      f.seen |= bit;
      f.pending = static_cast<int>(it - keys.begin());
    } else {
      if (!f.others.insert(k).second) return Duplicate(f, k);
      f.pending = -1;
    }
    f.pendingKey = k;
    return true;
  }

  // Clearing pendingKey makes Where name the object itself: a row without traffic gives data[0]:
  // missing member "traffic".
  bool end_object() {
    Frame& f = stack_.back();
    const auto keys = KeysOf(f.kind);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!(f.seen & (uint32_t{1} << i))) {
        f.pendingKey.clear();
        return Fail(fmt::format("{}: missing member \"{}\"", Where(), keys[i]));
      }
    }
    Pop();
    return true;
  }

  // A list is accepted only as the value of data. As a data element or under another known key it
  // is refused, and under an unknown key it is skipped. The Data frame counts it first so that the
  // path points at it.
  bool start_array(std::size_t) {
    if (stack_.empty()) return Fail("the report is not a JSON object");
    Frame& f = stack_.back();
    if (f.kind == Kind::Report && f.pending == 2) {
      stack_.push_back(Frame{Kind::Data});
      return true;
    }
    if (f.kind == Kind::Data) ++f.items;
    if (Known(f)) return Fail(fmt::format("{}: expected {}", Where(), Expectation(f)));
    stack_.push_back(Frame{Kind::SkippedArray});
    return true;
  }

  bool end_array() {
    Pop();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann's texts name the position and the token; keep them to one line.
    std::string what = ex.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    return Fail("invalid JSON: " + what);
  }

 private:
  enum class ValueType { Null, Boolean, Number, String };

  // Whether the value about to be read is one the report defines.
  static bool Known(const Frame& f) {
    switch (f.kind) {
      case Kind::Data:
        return true;
      case Kind::Report:
      case Kind::Row:
      case Kind::IspInfo:
      case Kind::Traffic:
        return f.pending >= 0;
      default:
        return false;
    }
  }

  static std::string_view Expectation(const Frame& f) {
    switch (f.kind) {
      case Kind::Report:
        return f.pending == 0   ? "a non-empty string"
               : f.pending == 1 ? "an integer from 0 to 9223372036854775807"
                                : "null or a list";
      case Kind::Data:
        return "an object";
      case Kind::Row:
        return "an object";
      case Kind::IspInfo:
        return f.pending == 4 ? "0, 4 or 6" : "an integer from 0 to 4294967295";
      case Kind::Traffic:
        return "an integer from 0 to 18446744073709551615";
      default:
        return "a value";
    }
  }

  // For example, timestamp -5 arrives as Negative, is not whole and fails as timestamp: expected
  // an integer from 0 to 9223372036854775807. A proto of 5 passes the 32-bit bound and fails the
  // 0, 4 or 6 test.
  bool Scalar(ValueType type, Number n) {
    if (stack_.empty()) {
      return Fail(started_ ? "more than one value" : "the report is not a JSON object");
    }
    Frame& f = stack_.back();
    // Scalars under unknown keys or inside skipped values are accepted unread.
    if (!Known(f)) return true;
    if (f.kind == Kind::Data) ++f.items;
    const auto bad = [&] { return Fail(fmt::format("{}: expected {}", Where(), Expectation(f))); };
    const bool whole = type == ValueType::Number && n.type == Number::Type::Unsigned;
    switch (f.kind) {
      case Kind::Report:
        if (f.pending == 0) {
          if (type != ValueType::String || text_->empty()) return bad();
          if (text_->find('\0') != std::string::npos) {
            return Fail(fmt::format("{}: contains a NUL character", Where()));
          }
          out_.sn = std::move(*text_);
        } else if (f.pending == 1) {
          if (!whole || n.value > uint64_t(std::numeric_limits<int64_t>::max())) return bad();
          out_.timestamp = static_cast<int64_t>(n.value);
        } else if (type != ValueType::Null) {
          return bad();
        }
        return true;
      case Kind::Data:
      case Kind::Row:
        return bad();
      case Kind::IspInfo: {
        if (!whole || n.value > std::numeric_limits<uint32_t>::max()) return bad();
        const auto v = static_cast<uint32_t>(n.value);
        ReportLocation& loc = out_.rows.back().location;
        switch (f.pending) {
          case 0:
            loc.country = v;
            break;
          case 1:
            loc.prov = v;
            break;
          case 2:
            loc.city = v;
            break;
          case 3:
            loc.isp = v;
            break;
          default:
            if (v != 0 && v != 4 && v != 6) return bad();
            loc.proto = v;
        }
        return true;
      }
      case Kind::Traffic:
        if (!whole) return bad();
        out_.rows.back().traffic[static_cast<std::size_t>(f.pending)] = n.value;
        return true;
      default:
        return true;
    }
  }

  // Once a value closes, its parent waits for a new key; pendingKey stays until the next key
  // overwrites it.
  void Pop() {
    stack_.pop_back();
    if (!stack_.empty()) stack_.back().pending = -1;
  }

  // The position of the value being read: "data[3].isp_info.proto".
  std::string Where() const {
    // A list frame adds the index of its current element, items minus one; other frames add the
    // key being read. The proto of the third row gives data[2].isp_info.proto, and no key at all
    // gives report.
    std::string path;
    for (const Frame& f : stack_) {
      if (f.kind == Kind::Data) {
        fmt::format_to(std::back_inserter(path), "[{}]", f.items == 0 ? 0 : f.items - 1);
        continue;
      }
      if (f.pendingKey.empty()) continue;
      if (!path.empty()) path += '.';
      path += f.pendingKey;
    }
    return path.empty() ? std::string("report") : path;
  }

  bool Duplicate(Frame& f, const std::string& k) {
    f.pendingKey.clear();
    return Fail(fmt::format("{}: duplicate key \"{}\"", Where(), k));
  }

  // Keys quoted in a reason come from the body and may hold escaped control
  // characters; the reason stays one line for the log and the answer.
  bool Fail(std::string_view message) {
    if (failure_) return false;
    std::string line;
    line.reserve(message.size());
    for (const char c : message) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) {
        fmt::format_to(std::back_inserter(line), "\\u{:04x}", u);
      } else {
        line += c;
      }
    }
    failure_ = std::move(line);
    return false;
  }

  Report& out_;
  std::vector<Frame> stack_;
  bool started_ = false;
  json::string_t* text_ = nullptr;
  std::optional<std::string> failure_;
};

}  // namespace

// strict makes any text after the object an error. A false return with no reason recorded gets the
// generic text.
Expected<Report> ReadReportExactly(std::string_view body) {
  Report report;
  ReportReader reader(report);
  const bool ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                                  /*strict=*/true);
  if (!ok || reader.Failure()) {
    return Unexpected(Error(reader.Failure().value_or("invalid JSON")));
  }
  return report;
}

Expected<Report> ParseReport(std::string_view body) {
  if (auto report = ReadWellFormedReport(body)) return std::move(*report);
  return ReadReportExactly(body);
}

}  // namespace corvane::fleet
