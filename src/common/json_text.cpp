#include "common/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace corvane {

namespace {

// Length of the valid UTF-8 sequence at the start of s (no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when s does not start with one.
std::size_t ValidSequence(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return len;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Shortest text that reads back as d: plain decimals between 1e-6 and 1e21,
// exponent form outside (with "e-7" rather than "e-07").
bool AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  std::array<char, 64> buf;
  const double a = std::fabs(d);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), d,
                    exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc{}) return false;
  std::string text(buf.data(), end);
  const std::size_t n = text.size();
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

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = ValidSequence(text.substr(i), cp);
    if (len == 0) {
      out += "\\ufffd";  // one replacement per byte that starts no valid sequence
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

std::optional<std::string> MarshalJson(const nlohmann::json& value, std::string_view indent) {
  return Marshal(value, indent);
}

std::optional<std::string> MarshalJson(const nlohmann::ordered_json& value,
                                       std::string_view indent) {
  return Marshal(value, indent);
}

}  // namespace corvane
