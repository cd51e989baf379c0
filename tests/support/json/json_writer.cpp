/*
 * Renders an nlohmann value as JSON text by walking it recursively. AppendValue writes each scalar
 * in place and recurses into arrays and objects with the depth one deeper, which sets the
 * indentation of the new lines. Strings and keys use the daemon's AppendJsonString. Any value that
 * cannot be written makes every level return false, and Marshal then drops the partial text and
 * gives nullopt.
 */
#include "json/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "common/json_text.h"

namespace corvane::testkit {

namespace {

// Shortest text that reads back as d: plain decimals between 1e-6 and 1e21,
// exponent form outside (with "e-7" rather than "e-07").
bool AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  std::array<char, 64> buf;
  const double a = std::fabs(d);
  // Zero stays fixed, giving "0"; 1e21 takes the exponent form "1e+21", while 1e20 stays
  // "100000000000000000000".
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), d,
                    exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc{}) return false;
  std::string text(buf.data(), end);
  const std::size_t n = text.size();
  // Only a two-digit negative exponent with a leading zero is trimmed, so "1e-07" becomes "1e-7"
  // and "1e-100" is left as it is.
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
  return true;
}

template <typename Json>
bool AppendValue(std::string& out, const Json& v, std::string_view indent, std::size_t depth) {
  const auto newline = [&](std::size_t level) {
    out += '\n';
    for (std::size_t i = 0; i < level; ++i) out += indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned values are kept apart, so the full uint64_t range prints without
      // wrapping.
      out += std::to_string(v.template get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      return AppendFloat(out, v.template get<double>());
    case nlohmann::json::value_t::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // With indent "  ", {"a":[1]} comes out as a newline-separated form: {, then   "a": [,
        // then     1, then   ], then }.
        if (!indent.empty()) newline(depth + 1);
        if (!AppendValue(out, e, indent, depth + 1)) return false;
      }
      if (!indent.empty()) newline(depth);
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!indent.empty()) newline(depth + 1);
        AppendJsonString(out, it.key());
        out += indent.empty() ? ":" : ": ";
        if (!AppendValue(out, it.value(), indent, depth + 1)) return false;
      }
      if (!indent.empty()) newline(depth);
      out += '}';
      return true;
    }
    // Binary has no JSON form, and discarded is what a failed parse leaves behind.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

template <typename Json>
std::optional<std::string> Marshal(const Json& value, std::string_view indent) {
  std::string out;
  if (!AppendValue(out, value, indent, 0)) return std::nullopt;
  return out;
}

}  // namespace

// The two overloads share the template, so ordered_json keeps its insertion order and json its
// sorted key order.
std::optional<std::string> MarshalJson(const nlohmann::json& value, std::string_view indent) {
  return Marshal(value, indent);
}

std::optional<std::string> MarshalJson(const nlohmann::ordered_json& value,
                                       std::string_view indent) {
  return Marshal(value, indent);
}

}  // namespace corvane::testkit
