#include "commands/timeline_commands.hpp"

namespace quorvel::commands {

Result<std::vector<TimelineRecord>> get_timeline_records(AppState&) { return fail("not implemented"); }
Result<std::int64_t> add_timeline_record(AppState&, const TimelineRecord&) { return fail("not implemented"); }
Status update_timeline_record(AppState&, const TimelineRecord&) { return fail("not implemented"); }
Status delete_timeline_record(AppState&, const std::string&, std::int64_t) { return fail("not implemented"); }

}  // namespace quorvel::commands
