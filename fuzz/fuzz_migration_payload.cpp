// "migration.json" from an archive: the reader either yields a record that writes back and reads
// again to the same record, or refuses; and it never accepts what a strict JSON parser refuses.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "security/migration_payload.hpp"

using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvel::fuzz::as_view(data, size);
  auto payload = quorvel::security::parse_vault_export_payload(text);
  if (!payload) {
    static const char* const kReasons[] = {"missing field `", "duplicate field `",
                                           "invalid type: ", "invalid length ", "malformed JSON"};
    bool documented = false;
    for (const char* reason : kReasons) documented = documented || payload.error().starts_with(reason);
    require(documented, "a refusal is one of the reader's reasons", payload.error());
    return 0;
  }
  // Accepted text is valid JSON holding the two strings, as an object or a two-element array.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  require(!parsed.is_discarded(), "accepted text is JSON", text);
  if (parsed.is_object()) {
    require(parsed.value("mek_salt", std::string()) == payload->mek_salt, "mek_salt read from the object",
            text);
    require(parsed.value("wrapped_dek", std::string()) == payload->wrapped_dek,
            "wrapped_dek read from the object", text);
  } else {
    require(parsed.is_array() && parsed.size() == 2, "accepted array has two elements", text);
    require(parsed[0] == payload->mek_salt && parsed[1] == payload->wrapped_dek, "array elements in order",
            text);
  }
  const std::string written = quorvel::security::serialize_vault_export_payload(*payload);
  auto again = quorvel::security::parse_vault_export_payload(written);
  require(again.ok(), "written payload reads back", written);
  require(again->mek_salt == payload->mek_salt && again->wrapped_dek == payload->wrapped_dek,
          "written payload reads back to the same record", written);
  return 0;
}
