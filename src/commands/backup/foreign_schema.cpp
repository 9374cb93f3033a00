#include "commands/backup/foreign_schema.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace quorvel::commands::backup {

namespace {

struct SchemaObject {
  std::string type;
  std::string name;
};

bool starts_with_words(std::string_view sql, std::string_view words) {
  if (sql.size() < words.size()) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const char c = sql[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != words[i]) return false;
  }
  return true;
}

// An ordinary table of the app's, or an index the engine made for one of its UNIQUE constraints
// (such an index has no statement of its own).
bool own_object(const std::string& type, const std::string& name, const std::string& table, bool has_sql,
                const std::string& sql) {
  // The engine's own table of AUTOINCREMENT counters belongs with the app's tables.
  const auto own_table = [](const std::string& n) {
    return n == "sqlite_sequence" || std::ranges::count(db::kVaultTables, n) > 0;
  };
  if (type == "table") return own_table(name) && starts_with_words(sql, "create table ");
  if (type == "index") return !has_sql && name.starts_with("sqlite_autoindex_") && own_table(table);
  return false;
}

Result<std::vector<SchemaObject>> foreign_objects(db::Connection& db) {
  auto rows =
      db.prepare("SELECT type, name, tbl_name, sql IS NOT NULL, coalesce(sql, '') FROM sqlite_master");
  if (!rows) return rows.failure();
  std::vector<SchemaObject> found;
  for (;;) {
    auto more = rows->step();
    if (!more) return more.failure();
    if (!*more) break;
    const std::string type = rows->column_text(0);
    const std::string name = rows->column_text(1);
    if (!own_object(type, name, rows->column_text(2), rows->column_int64(3) != 0, rows->column_text(4))) {
      found.push_back({type, name});
    }
  }
  // Triggers first, so none runs while the rest goes; tables last.
  const auto rank = [](const SchemaObject& o) {
    return o.type == "trigger" ? 0 : o.type == "view" ? 1 : o.type == "index" ? 2 : 3;
  };
  std::ranges::stable_sort(found, {}, rank);
  return found;
}

std::string quoted_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Status drop_foreign_schema(db::Connection& db) {
  // Nothing the archive's schema declares may call a function with effects while it is read.
  (void)db.execute("PRAGMA trusted_schema = OFF;");
  if (auto off = db.execute("PRAGMA foreign_keys = OFF;"); !off) return off;
  // A virtual table takes its own tables with it, so what is left is listed again after each round;
  // a round that removes nothing ends it.
  std::string last_error;
  for (std::size_t before = SIZE_MAX;;) {
    auto found = foreign_objects(db);
    if (!found) return found.failure();
    if (found->empty()) break;
    if (found->size() >= before) {
      return fail("Invalid Backup: its database holds a " + found->front().type +
                  " that cannot be removed (" + found->front().name + "): " + last_error);
    }
    before = found->size();
    for (const SchemaObject& object : *found) {
      const std::string kind = object.type == "trigger" ? "TRIGGER"
                               : object.type == "view"  ? "VIEW"
                               : object.type == "index" ? "INDEX"
                                                        : "TABLE";
      if (auto dropped = db.execute("DROP " + kind + " IF EXISTS " + quoted_identifier(object.name) + ";");
          !dropped) {
        last_error = dropped.error();
      }
    }
  }
  return db.execute("PRAGMA foreign_keys = ON;");
}

}  // namespace quorvel::commands::backup
