#pragma once
// How argument and record readers name the JSON value they found in a type error, so that every
// reader words the same value the same way.
#include <nlohmann/json.hpp>
#include <string>

namespace quorvel {

// A number with a fraction, written in full decimal digits and always with a decimal point
// (`3.0`, `0.5`, `18446744073709551616.0`).
std::string json_float_text(double value);

// `null`, `boolean `true``, `integer `5``, `floating point `3.0``, `string "7"`, `sequence`, `map`,
// `byte array`.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace quorvel
