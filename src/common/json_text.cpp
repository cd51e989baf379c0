#include "common/json_text.h"

#include "base/utf8.h"

namespace corvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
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
    // Decode gets the whole remainder so it can check continuation bytes; width says how many
    // bytes the sequence spans.
    const utf8::Rune r = utf8::Decode(text.substr(i));
    if (!r.valid) {
      out += "\\ufffd";  // one replacement per byte that starts no valid sequence
      ++i;
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      AppendUnicodeEscape(out, r.cp);
      i += r.width;
    } else {
      out.append(text.substr(i, r.width));
      i += r.width;
    }
  }
  out += '"';
}

}  // namespace corvane
