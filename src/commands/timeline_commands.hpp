#pragma once
// The four timeline commands. Each takes the database lock for its whole run and answers with the
// database's own message when a statement fails.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/timeline_record.hpp"
#include "lib/app_state.hpp"
#include "support/result.hpp"

namespace quorvel::commands {

// All records of the three kinds in one list, undated first, then latest start date first, records
// with an empty start date last. Write it with serialize_timeline_records (or timeline_record_to_json
// per record) so that every object keeps "category" first and its fields in order.
Result<std::vector<TimelineRecord>> get_timeline_records(AppState& state);
// Stores a new row in the record's category table (any id in the record is ignored); returns the
// new row's id, read under the same lock as the insert.
Result<std::int64_t> add_timeline_record(AppState& state, const TimelineRecord& record);
// Replaces every field of the row with the record's id in the record's category table. Fails with
// "Record ID missing for update" when the record has no id; an id that matches no row is a success.
Status update_timeline_record(AppState& state, const TimelineRecord& record);
// Deletes the row; "Unknown category" unless category is exactly "Travel", "Employment" or
// "Residence". An id that matches no row is a success.
Status delete_timeline_record(AppState& state, const std::string& category, std::int64_t id);

}  // namespace quorvel::commands
