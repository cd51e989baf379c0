// Strict decoding of a flat JSON object into a record, shared by the
// configuration and the local ISP identity readers.
//
// Rules: the text must be exactly one JSON value; a top-level null leaves the
// record untouched and any other non-object value is an error. Members are
// taken in document order; a key names the field whose JSON key equals it or,
// failing that, equals it regardless of letter case; keys naming no field are
// ignored; a null value leaves its field untouched. A value of the wrong JSON
// type, or a number with a fraction or exponent or outside the field's range,
// is an error (the first one in document order is returned).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"

namespace corvane::strictjson {

struct Field {
  std::string_view key;  // the field's JSON key
  std::variant<std::string*, int64_t*, uint32_t*, bool*> target;
};

// typeName names the record in error texts.
Expected<void> DecodeObject(std::string_view text, std::string_view typeName,
                            std::span<const Field> fields);

}  // namespace corvane::strictjson
