/*
 * Turns timeline records into JSON and back, for three kinds that share one tagged form. Parsing
 * reads the category first, picks the record type from it, and then fills the fields from either
 * an object or an array. Writing visits the variant and emits the category, the id and the text
 * fields in a fixed order. Both directions are driven by the Layout tables, so a field's key,
 * position and member are stated once. Faults in the input come back as failures with a message.
 */
#include "commands/timeline_record.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "support/json_describe.hpp"

namespace quorvel::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The text fields of one kind, in their fixed order (after `id`, which every kind has first).
template <class Record>
struct Layout;

// The order of texts is part of the data format: it sets the key order when writing and the
// position of each element in the array form. Reordering entries would make existing arrays load
// into the wrong fields. The primary template has no definition, so a record type without a
// specialisation does not compile.
template <>
struct Layout<TravelRecord> {
  static constexpr TimelineCategory category = TimelineCategory::Travel;
  static constexpr std::array<std::pair<std::string_view, OptionalText TravelRecord::*>, 5> texts{{
      {"start_date", &TravelRecord::start_date},
      {"end_date", &TravelRecord::end_date},
      {"country", &TravelRecord::country},
      {"city", &TravelRecord::city},
      {"purpose", &TravelRecord::purpose},
  }};
};

template <>
struct Layout<EmploymentRecord> {
  static constexpr TimelineCategory category = TimelineCategory::Employment;
  static constexpr std::array<std::pair<std::string_view, OptionalText EmploymentRecord::*>, 5> texts{{
      {"start_date", &EmploymentRecord::start_date},
      {"end_date", &EmploymentRecord::end_date},
      {"employer", &EmploymentRecord::employer},
      {"job_title", &EmploymentRecord::job_title},
      {"description", &EmploymentRecord::description},
  }};
};

// With seven texts, the array form of this kind has nine elements: the category, the id and the
// seven texts.
template <>
struct Layout<ResidenceRecord> {
  static constexpr TimelineCategory category = TimelineCategory::Residence;
  static constexpr std::array<std::pair<std::string_view, OptionalText ResidenceRecord::*>, 7> texts{{
      {"start_date", &ResidenceRecord::start_date},
      {"end_date", &ResidenceRecord::end_date},
      {"address", &ResidenceRecord::address},
      {"city", &ResidenceRecord::city},
      {"state", &ResidenceRecord::state},
      {"zip_code", &ResidenceRecord::zip_code},
      {"country", &ResidenceRecord::country},
  }};
};

constexpr std::string_view kTagKey = "category";

Failure invalid_type(const json& value, std::string_view expected) {
  return fail("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

Result<TimelineCategory> read_category(const json& value) {
  if (!value.is_string()) return invalid_type(value, "variant identifier");
  const auto& name = value.get_ref<const std::string&>();
  if (auto category = category_from_name(name)) return *category;
  return fail("unknown variant `" + name + "`, expected one of `Travel`, `Employment`, `Residence`");
}

// Null clears the id, and a number with a fraction or exponent, such as 1.0, is refused as a wrong
// type because the library holds it as a float.
Status read_id(const json& value, std::optional<std::int64_t>& out) {
  if (value.is_null()) {
    // The library's is_number_integer is also true for unsigned values, so these are excluded here
    // and get the range check below.
    out.reset();
  } else if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
  } else if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // Compared while still unsigned: 9223372036854775807 passes and 9223372036854775808 fails,
    // where a cast made first would turn it into a negative id.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + value.dump() + "`, expected i64");
    }
    out = static_cast<std::int64_t>(number);
  } else {
    return invalid_type(value, "i64");
  }
  return {};
}

Status read_text(const json& value, OptionalText& out) {
  if (value.is_null()) {
    out.reset();
  } else if (value.is_string()) {
    out = value.get<std::string>();
  } else {
    return invalid_type(value, "a string");
  }
  return {};
}

// Object form: the object's keys come in byte order, so the first bad field met is the one whose
// key sorts first. Keys that are not fields of this kind are skipped unread.
template <class Record>
Result<TimelineRecord> read_object(const json& object) {
  // A field whose key is absent keeps the value it has in a default-constructed record; absence is
  // not an error.
  Record record;
  for (const auto& [key, value] : object.items()) {
    if (key == "id") {
      if (auto s = read_id(value, record.id); !s) return s.failure();
      continue;
    }
    // The category key matches no entry here and is passed over; the caller has already read it.
    for (const auto& [name, member] : Layout<Record>::texts) {
      if (key == name) {
        if (auto s = read_text(value, record.*member); !s) return s.failure();
        break;
      }
    }
  }
  return TimelineRecord(std::move(record));
}

// Array form: the elements after the category are every field in order.
template <class Record>
Result<TimelineRecord> read_array(const json& array) {
  constexpr std::size_t field_count = 1 + Layout<Record>::texts.size();
  // The array must not be empty, or this subtraction would wrap round; parse_timeline_record
  // checks that before it reads the category.
  const std::size_t given = array.size() - 1;
  Record record;
  if (given >= 1) {
    if (auto s = read_id(array[1], record.id); !s) return s.failure();
  }
  // Text i sits at index i + 2, after the category and the id, so i + 1 < given keeps the index
  // inside the array. For ["Travel", 5, "2020-01-01"], given is 2: only start_date is read, and
  // the length check then fails with 2 against 6. A wrong type among the elements present is
  // therefore reported before a wrong length.
  for (std::size_t i = 0; i < Layout<Record>::texts.size() && i + 1 < given; ++i) {
    if (auto s = read_text(array[i + 2], record.*(Layout<Record>::texts[i].second)); !s) return s.failure();
  }
  if (given < field_count) {
    return fail("invalid length " + std::to_string(given) + ", expected struct variant TimelineRecord::" +
                std::string(category_name(Layout<Record>::category)) + " with " +
                std::to_string(field_count) + " elements");
  }
  if (given > field_count) {
    return fail("invalid length " + std::to_string(given) + ", expected " + std::to_string(field_count) +
                " elements in sequence");
  }
  return TimelineRecord(std::move(record));
}

// Reader is a class template because a function template cannot be passed as a template argument;
// ObjectReader and ArrayReader wrap the two functions for this purpose.
template <template <class> class Reader>
Result<TimelineRecord> read_kind(TimelineCategory category, const json& value) {
  switch (category) {
    case TimelineCategory::Travel:
      return Reader<TravelRecord>::read(value);
    case TimelineCategory::Employment:
      return Reader<EmploymentRecord>::read(value);
    case TimelineCategory::Residence:
      return Reader<ResidenceRecord>::read(value);
  }
  return fail("Unknown category");
}

template <class Record>
struct ObjectReader {
  static Result<TimelineRecord> read(const json& value) { return read_object<Record>(value); }
};

template <class Record>
struct ArrayReader {
  static Result<TimelineRecord> read(const json& value) { return read_array<Record>(value); }
};

template <class Record>
ordered_json to_json(const Record& record) {
  ordered_json out = ordered_json::object();
  out[std::string(kTagKey)] = std::string(category_name(Layout<Record>::category));
  // An absent id or text is written as null, not left out, so every object of a kind has the same
  // keys, and the readers take null back as absent.
  out["id"] = record.id ? ordered_json(*record.id) : ordered_json(nullptr);
  for (const auto& [name, member] : Layout<Record>::texts) {
    const auto& text = record.*member;
    out[std::string(name)] = text ? ordered_json(*text) : ordered_json(nullptr);
  }
  return out;
}

// Texts that are not valid UTF-8 cannot be written as JSON strings; they are written with U+FFFD in
// place of the bad bytes rather than failing, so the writer never fails on a record.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view category_name(TimelineCategory category) {
  switch (category) {
    case TimelineCategory::Travel:
      return "Travel";
    case TimelineCategory::Employment:
      return "Employment";
    case TimelineCategory::Residence:
      return "Residence";
  }
  return "Travel";
}

// The match is exact, so "travel" gives nothing. A new category must be added to this list as well
// as to category_name, or its name will not be recognised.
std::optional<TimelineCategory> category_from_name(std::string_view name) {
  for (auto category :
       {TimelineCategory::Travel, TimelineCategory::Employment, TimelineCategory::Residence}) {
    if (name == category_name(category)) return category;
  }
  return std::nullopt;
}

TimelineCategory category_of(const TimelineRecord& record) {
  // The visitor sees a const reference, and decay_t strips it to the plain record type for which
  // Layout is specialised.
  return std::visit([](const auto& r) { return Layout<std::decay_t<decltype(r)>>::category; }, record);
}

std::optional<std::int64_t> record_id(const TimelineRecord& record) {
  return std::visit([](const auto& r) { return r.id; }, record);
}

// The category is checked before any other field, so a bad category is the fault reported even
// when other fields are bad too.
Result<TimelineRecord> parse_timeline_record(const nlohmann::json& value) {
  if (value.is_object()) {
    auto tag = value.find(std::string(kTagKey));
    if (tag == value.end()) return fail("missing field `category`");
    auto category = read_category(*tag);
    if (!category) return category.failure();
    return read_kind<ObjectReader>(*category, value);
  }
  if (value.is_array()) {
    if (value.empty()) return fail("missing field `category`");
    auto category = read_category(value.front());
    if (!category) return category.failure();
    return read_kind<ArrayReader>(*category, value);
  }
  return invalid_type(value, "internally tagged enum TimelineRecord");
}

nlohmann::ordered_json timeline_record_to_json(const TimelineRecord& record) {
  return std::visit([](const auto& r) { return to_json(r); }, record);
}

std::string serialize_timeline_record(const TimelineRecord& record) {
  return compact(timeline_record_to_json(record));
}

std::string serialize_timeline_records(const std::vector<TimelineRecord>& records) {
  // Started explicitly as an array so that no records give "[]"; a default-constructed value would
  // be written as "null".
  ordered_json list = ordered_json::array();
  for (const auto& record : records) list.push_back(timeline_record_to_json(record));
  return compact(list);
}

}  // namespace quorvel::commands
