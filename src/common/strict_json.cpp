/*
 * Decodes a flat JSON object into fields that the caller supplies as pointers. A SAX handler
 * records only the top-level kind and, for an object, each member's key and value in document
 * order, keeping repeated keys; nested containers are reduced to their kind. DecodeObject then
 * matches each member to a field and converts its value with range checks. It keeps assigning
 * later members after a failure but returns only the first error.
 */
#include "common/strict_json.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/text.h"

namespace corvane::strictjson {

namespace {

// Unsigned and Negative keep integers apart, so an int64 field can take both but a uint32 field
// only Unsigned. Float covers fractions, exponents and integers too large for either.
enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

// A top-level member's value; records are flat, so nested values only need their kind.
struct Value {
  Value(Kind k = Kind::Null) : kind(k) {}  // NOLINT: a kind alone is a value
  Kind kind;
  std::string text;  // string content, or the literal of a number that fits no integer
  // u holds Unsigned values and a Bool as 0 or 1; i holds Negative values.
  uint64_t u = 0;
  int64_t i = 0;
};

struct Member {
  std::string key;
  Value value;
};

struct Document {
  Kind kind = Kind::Null;
  std::vector<Member> members;  // in document order, repeated keys included
};

// Collects the top level of a document. A DOM would lose the document order
// of members and keep only one of two equal keys; each occurrence counts.
class TopLevelCollector final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled while sax_parse runs; error is set only by parse_error.
  Document doc;
  std::string error;

  bool null() override { return Scalar({Kind::Null}); }
  bool boolean(bool v) override {
    Value x(Kind::Bool);
    x.u = v ? 1 : 0;
    return Scalar(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    // Only literals with a minus sign arrive here ("-0" included).
    Value x(Kind::Negative);
    x.i = v;
    return Scalar(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x(Kind::Unsigned);
    x.u = v;
    return Scalar(std::move(x));
  }
  // The literal is kept so that error texts show the number as written, e.g. 1.50 stays "1.50".
  bool number_float(number_float_t, const string_t& literal) override {
    Value x(Kind::Float);
    x.text = literal;
    return Scalar(std::move(x));
  }
  bool string(string_t& s) override {
    Value x(Kind::String);
    x.text = std::move(s);
    return Scalar(std::move(x));
  }
  bool binary(binary_t&) override { return Scalar({Kind::String}); }
  bool start_object(std::size_t) override { return Open(Kind::Object); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Kind::Array); }
  bool end_array() override { return Close(); }
  // Keys arrive at depth 1 only inside a top-level object, since objects within a top-level array
  // sit at depth 2. The member starts as Null until its value callback fills it.
  bool key(string_t& k) override {
    if (depth_ == 1) doc.members.push_back({std::move(k), {}});
    return true;
  }
  // Returning false makes sax_parse stop and return false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (const auto pos = error.find("] ");
        error.starts_with("[json.exception.") && pos != std::string::npos) {
      error.erase(0, pos + 2);
    }
    return false;
  }

 private:
  // Depth 0 is the whole document. At depth 1 within an object the value goes to the member whose
  // key came last. Deeper values and top-level array elements are dropped.
  bool Scalar(Value v) {
    if (depth_ == 0) {
      doc.kind = v.kind;
    } else if (depth_ == 1 && doc.kind == Kind::Object) {
      doc.members.back().value = std::move(v);
    }
    return true;
  }
  // The kind is recorded before depth_ rises, so a container is seen at its parent's depth. For
  // {"a":[1]} the array is recorded as member a's kind at depth 1, and the 1 at depth 2 is
  // ignored.
  bool Open(Kind kind) {
    if (depth_ == 0) {
      doc.kind = kind;
    } else if (depth_ == 1 && doc.kind == Kind::Object) {
      doc.members.back().value.kind = kind;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  // Number of containers currently open.
  int depth_ = 0;
};

// All three number kinds read "number", so error texts do not show the internal split.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Unsigned:
    case Kind::Negative:
    case Kind::Float:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

// "-0" parses as integer 0, which to_string would print as "0", so the sign is put back. Float
// values return their literal.
std::string NumberText(const Value& v) {
  switch (v.kind) {
    case Kind::Unsigned:
      return std::to_string(v.u);
    case Kind::Negative:
      return v.i == 0 ? std::string("-0") : std::to_string(v.i);
    default:
      return v.text;
  }
}

// E.g. -1 for a uint32 field port of record Config gives "cannot unmarshal number -1 into field
// Config.port of type uint32".
Error TypeError(const Value& v, std::string_view typeName, std::string_view key,
                std::string_view fieldType) {
  std::string what(KindName(v.kind));
  if (what == "number") what += " " + NumberText(v);
  return Error::Format("cannot unmarshal {} into field {}.{} of type {}", what, typeName, key,
                       fieldType);
}

std::optional<Error> Assign(const Value& v, const Field& f, std::string_view typeName) {
  // A JSON null counts as success and leaves the target unchanged.
  if (v.kind == Kind::Null) return std::nullopt;
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (v.kind != Kind::String) return TypeError(v, typeName, f.key, "string");
    **s = v.text;
  } else if (auto* i = std::get_if<int64_t*>(&f.target)) {
    // 9223372036854775808 is Unsigned but above INT64_MAX and is rejected. Any Float, even 1.0, is
    // rejected too.
    if (v.kind == Kind::Unsigned &&
        v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      **i = static_cast<int64_t>(v.u);
    } else if (v.kind == Kind::Negative) {
      **i = v.i;
    } else {
      return TypeError(v, typeName, f.key, "int64");
    }
  } else if (auto* u = std::get_if<uint32_t*>(&f.target)) {
    // Every Negative value is rejected, "-0" included, as is 4294967296.
    if (v.kind != Kind::Unsigned || v.u > std::numeric_limits<uint32_t>::max()) {
      return TypeError(v, typeName, f.key, "uint32");
    }
    **u = static_cast<uint32_t>(v.u);
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (v.kind != Kind::Bool) return TypeError(v, typeName, f.key, "bool");
    **b = v.u != 0;
  }
  return std::nullopt;
}

// An exact match anywhere in fields beats a case-folded match that comes earlier in the list.
const Field* FindField(std::span<const Field> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFoldField(key, f.key)) return &f;
  }
  return nullptr;
}

}  // namespace

Expected<void> DecodeObject(std::string_view text, std::string_view typeName,
                            std::span<const Field> fields) {
  // The JSON parser would skip a byte order mark; it is not JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return MakeError("parse error at line 1, column 1: byte order mark before the value");
  }
  TopLevelCollector sax;
  // With strict set to true, the whole text must be one value followed by nothing but white space.
  // Empty text therefore fails with a parse error.
  if (!nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true)) {
    // The fallback text covers a false return for which no parse error was recorded.
    return MakeError(sax.error.empty() ? std::string("invalid JSON text") : sax.error);
  }
  if (sax.doc.kind == Kind::Null) return {};
  if (sax.doc.kind != Kind::Object) {
    return MakeErrorf("cannot unmarshal {} into value of type {}", KindName(sax.doc.kind),
                      typeName);
  }
  std::optional<Error> first;
  // Repeated keys are assigned in order, so {"a":1,"a":2} leaves 2. If the second value fails, the
  // first one stays in place and the error is reported.
  for (const auto& m : sax.doc.members) {
    const Field* f = FindField(fields, m.key);
    if (f == nullptr) continue;
    // Like a field-by-field decoder, a bad member does not stop the later ones.
    if (auto err = Assign(m.value, *f, typeName); err && !first) first = std::move(err);
  }
  if (first) return Unexpected<Error>(std::move(*first));
  return {};
}

}  // namespace corvane::strictjson
