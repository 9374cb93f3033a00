#include "commands/timeline_record.hpp"

namespace quorvel::commands {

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

std::optional<TimelineCategory> category_from_name(std::string_view) { return std::nullopt; }

TimelineCategory category_of(const TimelineRecord& record) {
  return static_cast<TimelineCategory>(record.index());
}

std::optional<std::int64_t> record_id(const TimelineRecord& record) {
  return std::visit([](const auto& r) { return r.id; }, record);
}

Result<TimelineRecord> parse_timeline_record(const nlohmann::json&) { return fail("not implemented"); }

nlohmann::ordered_json timeline_record_to_json(const TimelineRecord&) {
  return nlohmann::ordered_json::object();
}

std::string serialize_timeline_record(const TimelineRecord& record) {
  return timeline_record_to_json(record).dump();
}

std::string serialize_timeline_records(const std::vector<TimelineRecord>&) { return "[]"; }

}  // namespace quorvel::commands
