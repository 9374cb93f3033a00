/*
 * Words a JSON value for error messages, giving scalars with their value and containers by kind
 * alone.
 */
#include "support/json_describe.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace quorvel {

std::string json_float_text(double value) {
  // Fixed notation is long at both extremes: 309 digits for the largest double, over 320
  // characters for the tiniest.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
  // Whole numbers come out of to_chars without a point, so 3 becomes 3.0; infinity and NaN stay as
  // they are.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + json_float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      // Dumping adds the quotes and escapes; the replace handler substitutes invalid UTF-8, on
      // which the default handler would throw.
      return "string " + nlohmann::json(value.get<std::string>())
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

}  // namespace quorvel
