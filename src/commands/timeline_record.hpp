#pragma once
// TimelineRecord: one travel, employment or residence entry, tagged by "category".
//
// Every text field is optional and an absent text (JSON null, SQL NULL) is kept apart from the
// empty text all the way from the page to the database and back.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace quorvel::commands {

enum class TimelineCategory { Travel, Employment, Residence };

using OptionalText = std::optional<std::string>;

// Fields in their fixed order: the order of the JSON writer and of the reader's array form.
struct TravelRecord {
  std::optional<std::int64_t> id{};
  OptionalText start_date{};
  OptionalText end_date{};
  OptionalText country{};
  OptionalText city{};
  OptionalText purpose{};
  bool operator==(const TravelRecord&) const = default;
};

struct EmploymentRecord {
  std::optional<std::int64_t> id{};
  OptionalText start_date{};
  OptionalText end_date{};
  OptionalText employer{};
  OptionalText job_title{};
  OptionalText description{};
  bool operator==(const EmploymentRecord&) const = default;
};

struct ResidenceRecord {
  std::optional<std::int64_t> id{};
  OptionalText start_date{};
  OptionalText end_date{};
  OptionalText address{};
  OptionalText city{};
  OptionalText state{};
  OptionalText zip_code{};
  OptionalText country{};
  bool operator==(const ResidenceRecord&) const = default;
};

// Exactly one of the three kinds; the alternative is the category.
using TimelineRecord = std::variant<TravelRecord, EmploymentRecord, ResidenceRecord>;

// "Travel", "Employment" or "Residence".
std::string_view category_name(TimelineCategory category);
// Exact, case-sensitive match of one of the three names; nothing is trimmed.
std::optional<TimelineCategory> category_from_name(std::string_view name);
TimelineCategory category_of(const TimelineRecord& record);
std::optional<std::int64_t> record_id(const TimelineRecord& record);

// Reads the value the page sent under the key `record`: an object tagged by "category" (any key
// position; keys that are not fields of that category are skipped whatever their value) or an
// array of the category followed by every field in order. Numbers keep their JSON kind: 3.0 is
// not an integer, and whole numbers from 2^63 up are out of range for `id`.
//
// The error is the bare reason, e.g. "missing field `category`". The dispatcher puts its own
// "invalid args `record` for command `{}`: " in front; this function never adds it. The reason
// carries no line or column, since it is read from an already parsed value.
Result<TimelineRecord> parse_timeline_record(const nlohmann::json& value);

// The record as a JSON object: "category" first, then every field of its kind in order, absent
// ones as null. Key order matters, hence ordered_json.
nlohmann::ordered_json timeline_record_to_json(const TimelineRecord& record);
// The same as compact JSON text (no blanks or line breaks between tokens).
std::string serialize_timeline_record(const TimelineRecord& record);
// A list of records as one compact JSON array, in the list's order.
std::string serialize_timeline_records(const std::vector<TimelineRecord>& records);

}  // namespace quorvel::commands
