// Any JSON value as text, with the daemon's string escaping (json_text.h):
// object members in the value's own order, numbers as plain decimals. The
// tests hold the daemon's own fixed-shape writers against it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::testkit {

// The JSON text of a value: compact when indent is empty, otherwise one
// member or element per line, indented by `indent` per level. Empty objects
// and arrays stay "{}" and "[]". Values JSON cannot carry (NaN, infinities,
// binary) give nullopt.
std::optional<std::string> MarshalJson(const nlohmann::json& value, std::string_view indent = {});
std::optional<std::string> MarshalJson(const nlohmann::ordered_json& value,
                                       std::string_view indent = {});

}  // namespace corvane::testkit
