// JSON strings in the form our peers and logs expect: escaped so that the text
// is safe to embed in HTML ("<", ">", "&" as \u003c, \u003e, \u0026), with
// U+2028/U+2029 escaped and invalid UTF-8 bytes replaced by \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Appends text as one JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace corvane
