// The `record` argument of the timeline commands: the reader yields a record that is written and
// read back unchanged, or one of the reader's documented messages.
#include <nlohmann/json.hpp>

#include "commands/timeline_record.hpp"
#include "fuzz_support.hpp"

using quorvel::fuzz::require;

namespace {

// Only the start of a message is compared, so whatever detail follows the prefix is not checked.
bool documented(const std::string& message) {
  static const char* const kPrefixes[] = {"invalid type: ", "invalid value: ", "invalid length ",
                                          "unknown variant `", "missing field `category`"};
  for (const char* prefix : kPrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(quorvel::fuzz::as_view(data, size), nullptr, /*allow_exceptions=*/false);
  // Input that is not JSON never reaches the record reader, so it counts as neither accepted nor
  // refused.
  if (value.is_discarded()) return 0;
  auto record = quorvel::commands::parse_timeline_record(value);
  if (!record) {
    require(documented(record.error()), "a refusal is one of the reader's messages", record.error());
    return 0;
  }
  const std::string written = quorvel::commands::serialize_timeline_record(*record);
  // With exceptions off, a parse failure comes back as a discarded value, which lets the next
  // check report the written text.
  auto reparsed = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
  require(!reparsed.is_discarded(), "written record is JSON", written);
  auto again = quorvel::commands::parse_timeline_record(reparsed);
  require(again.ok(), "written record reads back", written);
  require(*again == *record, "written record reads back to the same record", written);
  // Stricter than comparing records: the second writing must match the first byte for byte, so a
  // change in spacing or key order alone would fail.
  require(quorvel::commands::serialize_timeline_record(*again) == written, "writing is stable", written);
  return 0;
}
