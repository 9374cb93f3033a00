/*
 * Reads typed arguments without converting between types, so a number sent as a string is refused.
 * The typed readers fetch through value, which settles payload form and presence, then check the
 * type; failures get their wording from invalid.
 */
#include "lib/command_args.hpp"

namespace quorvel {

Failure CommandArgs::invalid(const std::string& key, const std::string& reason) const {
  return fail("invalid args `" + key + "` for command `" + command_ + "`: " + reason);
}

// A key holding null counts as present and is returned as null; the typed readers decide whether
// to accept it.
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
  // is_number_integer is also true for unsigned values, hence the second test. Parsed JSON stores
  // 5 as unsigned and -5 as signed, so only negatives normally return here.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is refused instead of wrapping to a negative
    // number.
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
  // A bytes payload is let through to value, so that it fails there instead of passing for a
  // missing key.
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
