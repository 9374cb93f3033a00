#pragma once
// Reading one command's arguments by key and type from the JSON value the page sent, with the
// argument-error texts the pages expect ("invalid args `<key>` for command `<name>`: <reason>").
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/json_describe.hpp"
#include "support/result.hpp"

namespace quorvel {

class CommandArgs {
 public:
  // `args` is normally an object; a JSON binary value stands for a raw-bytes payload.
  CommandArgs(const std::string& command, const nlohmann::json& args) : command_(command), args_(args) {}

  // A whole number without fraction or exponent within the signed 64-bit range.
  Result<std::int64_t> integer(const std::string& key) const;
  // A string (the empty one included).
  Result<std::string> text(const std::string& key) const;
  // A string, or null for null and for a missing key.
  Result<std::optional<std::string>> text_or_null(const std::string& key) const;
  // The value under the key, whatever its type.
  Result<nlohmann::json> value(const std::string& key) const;

  // The argument error for `key` with the given reason.
  Failure invalid(const std::string& key, const std::string& reason) const;

 private:
  const std::string& command_;
  const nlohmann::json& args_;
};

}  // namespace quorvel
