#pragma once
// A restored database comes from an archive, and its schema may hold more than this app makes: a
// trigger that rewrites rows behind each statement, a view standing in for a table, tables and
// indexes of its own. Before the restore writes anything into it, all of that goes.
#include "db/connection.hpp"
#include "support/result.hpp"

namespace quorvel::commands::backup {

// Drops every trigger, view, index and table that this app does not create (its own tables, the
// engine's AUTOINCREMENT counter table and the indexes the engine makes for UNIQUE constraints
// stay), then checks that nothing else is left. Fails with "Invalid Backup: ..." when an object
// cannot be removed.
Status drop_foreign_schema(db::Connection& db);

}  // namespace quorvel::commands::backup
