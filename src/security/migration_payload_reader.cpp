// Reading "migration.json": an object with the two members in any order (other members skipped),
// or an array of exactly two strings. A member given twice is refused rather than letting one of
// the two silently win.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "security/migration_payload.hpp"

namespace quorvel::security {

namespace {

constexpr const char* kExpected = "struct VaultExportPayload";

// Takes parser events one at a time and keeps the two strings without building a JSON tree.
// `depth_` counts the open objects and arrays: 0 before the top value, 1 among its members or
// elements, 2 and more inside a value being skipped. A callback that returns false stops the
// parse, and refuse() leaves the reason in `error_` for result().
class PayloadReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar("null"); }
  bool boolean(bool value) override {
    return scalar(std::string("boolean `") + (value ? "true" : "false") + "`");
  }
  bool number_integer(number_integer_t value) override {
    return scalar("integer `" + std::to_string(value) + "`");
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar("integer `" + std::to_string(value) + "`");
  }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar("floating point `" + text + "`");
  }
  bool binary(binary_t&) override { return scalar("bytes"); }
  bool string(string_t& value) override {
    if (depth_ == 0) return refuse("invalid type: string \"" + value + "\", expected " + kExpected);
    if (depth_ == 1) {
      if (in_array_) {
        // Position decides the field: element 0 is the salt, element 1 the wrapped DEK. Later
        // strings are counted but not kept, so that end_array can report the true length.
        if (elements_ < 2) (elements_ == 0 ? mek_salt_ : wrapped_dek_) = value;
        ++elements_;
      } else if (current_ != nullptr) {
        *current_ = value;
      }
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (!begin_value("map")) return false;
    if (depth_ == 0) in_array_ = false;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Keys deeper down belong to a skipped value, so a nested "mek_salt" neither sets a field nor
    // counts as a duplicate.
    if (depth_ != 1) return true;
    current_ = nullptr;
    if (name == "mek_salt" || name == "wrapped_dek") {
      auto& field = name == "mek_salt" ? mek_salt_ : wrapped_dek_;
      if (field) return refuse("duplicate field `" + name + "`");
      // Setting the field at its key, before the value arrives, is what lets a second key of the
      // same name be noticed. An empty string therefore counts as present.
      field.emplace();
      current_ = &*field;
      current_name_ = name;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 0) {
      if (!mek_salt_) return refuse("missing field `mek_salt`");
      if (!wrapped_dek_) return refuse("missing field `wrapped_dek`");
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (!begin_value("sequence")) return false;
    if (depth_ == 0) in_array_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    // Nested arrays end at depth 1 or more and are not checked. ["a","b",[1,2]] counts the inner
    // array as one element, so the message says length 3.
    if (depth_ == 0 && elements_ != 2) {
      return refuse("invalid length " + std::to_string(elements_) + ", expected " + kExpected +
                    " with 2 elements");
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // With strict parsing, text after the top value also ends up here. A message already set is
    // kept.
    if (error_.empty()) error_ = "malformed JSON at byte " + std::to_string(position);
    return false;
  }

  Result<VaultExportPayload> result(bool parsed) const {
    if (!parsed || !error_.empty()) return fail(error_.empty() ? "malformed JSON" : error_);
    // Both fields are set by now: an object passed the checks in end_object, an array had exactly
    // two elements, both strings, and a lone scalar was refused.
    return VaultExportPayload{*mek_salt_, *wrapped_dek_};
  }

 private:
  // A value that is not a string: refused where a member or element of ours is expected.
  bool scalar(const std::string& kind) {
    if (depth_ == 0) return refuse("invalid type: " + kind + ", expected " + kExpected);
    return begin_value(kind);
  }
  // Called for every value that is not a string, before it is taken in.
  bool begin_value(const std::string& kind) {
    // At depth 0 the callers decide about the value themselves; from depth 2 on it lies inside a
    // skipped one and is not counted.
    if (depth_ != 1) return true;
    if (in_array_) {
      if (elements_ < 2) return refuse("invalid type: " + kind + ", expected a string");
      ++elements_;
    } else if (current_ != nullptr) {
      return refuse("invalid type: " + kind + ", expected a string for `" + current_name_ + "`");
    }
    return true;
  }
  bool refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }

  int depth_ = 0;
  bool in_array_ = false;
  std::size_t elements_ = 0;
  std::optional<std::string> mek_salt_, wrapped_dek_;
  // Points into `mek_salt_` or `wrapped_dek_` while that member's value is awaited, and is null
  // after an unknown key, whose value is then skipped whatever its type.
  std::string* current_ = nullptr;
  std::string current_name_;
  std::string error_;
};

}  // namespace

Result<VaultExportPayload> parse_vault_export_payload(std::string_view json) {
  PayloadReader reader;
  bool parsed =
      nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  return reader.result(parsed);
}

}  // namespace quorvel::security
