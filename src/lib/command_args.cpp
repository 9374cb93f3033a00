#include "lib/command_args.hpp"

#include <charconv>
#include <cmath>

namespace quorvel {
namespace {

std::string float_text(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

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
      return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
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

Failure CommandArgs::invalid(const std::string& key, const std::string& reason) const {
  return fail("invalid args `" + key + "` for command `" + command_ + "`: " + reason);
}

Result<nlohmann::json> CommandArgs::value(const std::string& key) const {
  if (args_.is_binary()) {
    return invalid(key, "command " + command_ + " expected a value for key " + key +
                            " but the IPC call used a bytes payload");
  }
  if (!args_.is_object() || !args_.contains(key)) {
    return invalid(key, "command " + command_ + " missing required key " + key);
  }
  return args_.at(key);
}

Result<std::int64_t> CommandArgs::integer(const std::string& key) const {
  auto v = value(key);
  if (!v) return v.failure();
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return invalid(key, "invalid value: " + describe_json_value(*v) + ", expected i64");
  }
  return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected i64");
}

Result<std::string> CommandArgs::text(const std::string& key) const {
  auto v = value(key);
  if (!v) return v.failure();
  if (!v->is_string())
    return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::text_or_null(const std::string& key) const {
  if (!args_.is_binary() && (!args_.is_object() || !args_.contains(key))) {
    return std::optional<std::string>();
  }
  auto v = value(key);
  if (!v) return v.failure();
  if (v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace quorvel
