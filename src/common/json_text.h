// JSON text in the form our peers and logs expect: object members in the
// value's own order, numbers as plain decimals, and strings escaped so that
// the text is safe to embed in HTML ("<", ">", "&" as \u003c, \u003e, \u0026),
// with U+2028/U+2029 escaped and invalid UTF-8 bytes replaced by \ufffd.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Appends text as one JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// The JSON text of a value: compact when indent is empty, otherwise one
// member or element per line, indented by `indent` per level. Empty objects
// and arrays stay "{}" and "[]". Values JSON cannot carry (NaN, infinities,
// binary) give nullopt.
std::optional<std::string> MarshalJson(const nlohmann::json& value, std::string_view indent = {});
std::optional<std::string> MarshalJson(const nlohmann::ordered_json& value,
                                       std::string_view indent = {});

}  // namespace corvane
