/*
 * Lists, adds, changes and deletes timeline records of three kinds, each kept in its own table.
 * Each command takes the state's lock first and holds it until it returns. For writes, the
 * record's kind picks the SQL text and its fields are bound in placeholder order; for the list,
 * one query joins the three tables and every row is turned back into a record of its kind.
 * Queries, column positions, column names and parameter lists are tied together by order alone, so
 * they must be changed together.
 */
#include "commands/timeline_commands.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "db/connection.hpp"
#include "support/utf8.hpp"

namespace quorvel::commands {
namespace {

// One kind's fixed statements. The table is never taken from input: the record's category picks
// one of these texts, and every value travels as a bound parameter.
struct Statements {
  // Takes the text fields and no id, which the database assigns.
  std::string_view insert;
  // Takes the same fields in the same order, then the id as one more parameter.
  std::string_view update;
  std::string_view remove;
};

// The placeholders follow the order of field_params: five fields for ?1 to ?5, so the id of the
// update is ?6.
constexpr Statements kTravel{
    "INSERT INTO travel_records (start_date, end_date, country, city, purpose) VALUES (?1, ?2, ?3, ?4, ?5)",
    "UPDATE travel_records SET start_date = ?1, end_date = ?2, country = ?3, city = ?4, purpose = ?5 "
    "WHERE id = ?6",
    "DELETE FROM travel_records WHERE id = ?1",
};

constexpr Statements kEmployment{
    "INSERT INTO employment_records (start_date, end_date, employer, job_title, description) "
    "VALUES (?1, ?2, ?3, ?4, ?5)",
    "UPDATE employment_records SET start_date = ?1, end_date = ?2, employer = ?3, job_title = ?4, "
    "description = ?5 WHERE id = ?6",
    "DELETE FROM employment_records WHERE id = ?1",
};

// Seven fields here, so the id of the update is ?8. `country` comes last, unlike in the list
// query, where it stands before `city`.
constexpr Statements kResidence{
    "INSERT INTO residence_records (start_date, end_date, address, city, state, zip_code, country) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "UPDATE residence_records SET start_date = ?1, end_date = ?2, address = ?3, city = ?4, state = ?5, "
    "zip_code = ?6, country = ?7 WHERE id = ?8",
    "DELETE FROM residence_records WHERE id = ?1",
};

constexpr std::string_view kListQuery =
    "SELECT * FROM ("
    "SELECT 'Travel' as category, id, start_date, end_date, country, city, purpose, NULL as description, "
    "NULL as employer, NULL as job_title, NULL as address, NULL as state, NULL as zip_code "
    "FROM travel_records "
    "UNION ALL "
    "SELECT 'Employment' as category, id, start_date, end_date, NULL as country, NULL as city, "
    "NULL as purpose, description, employer, job_title, NULL as address, NULL as state, NULL as zip_code "
    "FROM employment_records "
    "UNION ALL "
    "SELECT 'Residence' as category, id, start_date, end_date, country, city, NULL as purpose, "
    "NULL as description, NULL as employer, NULL as job_title, address, state, zip_code "
    "FROM residence_records"
    ") ORDER BY COALESCE(start_date, '9999-12-31') DESC";

// Result columns of the list query, by position.
enum Column : int {
  // Counted on from 0 in the order of the query's SELECT lists; a column put in the middle shifts
  // all those after it.
  kCategory = 0,
  kId,
  kStartDate,
  kEndDate,
  kCountry,
  kCity,
  kPurpose,
  kDescription,
  kEmployer,
  kJobTitle,
  kAddress,
  kState,
  kZipCode,
};

// The reference is to a constant that lives as long as the program, so callers may use its texts
// freely.
const Statements& statements_for(TimelineCategory category) {
  switch (category) {
    case TimelineCategory::Travel:
      return kTravel;
    case TimelineCategory::Employment:
      return kEmployment;
    case TimelineCategory::Residence:
      return kResidence;
  }
  return kTravel;
}

// An empty string stays a text value and is not turned into NULL, so the two remain distinct in
// the table.
db::Value bound(const OptionalText& text) {
  if (text) return *text;
  return std::monostate{};
}

// The kind's text fields in statement order (?1 onwards); an absent text binds as NULL.
std::vector<db::Value> field_params(const TimelineRecord& record) {
  // One overload for each kind, so std::visit does not compile if a kind has no parameter list.
  // The id is left out; the update adds it itself.
  struct Visitor {
    std::vector<db::Value> operator()(const TravelRecord& r) const {
      return {bound(r.start_date), bound(r.end_date), bound(r.country), bound(r.city), bound(r.purpose)};
    }
    std::vector<db::Value> operator()(const EmploymentRecord& r) const {
      return {bound(r.start_date), bound(r.end_date), bound(r.employer), bound(r.job_title),
              bound(r.description)};
    }
    std::vector<db::Value> operator()(const ResidenceRecord& r) const {
      return {bound(r.start_date), bound(r.end_date), bound(r.address), bound(r.city),
              bound(r.state),      bound(r.zip_code), bound(r.country)};
    }
  };
  return std::visit(Visitor{}, record);
}

// Indexed by Column and used for naming the column in error messages.
constexpr std::array<std::string_view, 13> kColumnNames{
    "category",    "id",       "start_date", "end_date", "country", "city",     "purpose",
    "description", "employer", "job_title",  "address",  "state",   "zip_code",
};

// NULL does not get here, as both readers return for it before asking for a name.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "a value of unknown type";
  }
}

// A text column: NULL gives absent; anything but valid UTF-8 text fails the whole list.
Status read_text(const db::Statement& stmt, int column, OptionalText& out) {
  // The type is asked before the text, because SQLite lets a column hold values of other types and
  // would convert a number when its text is requested. An integer in `zip_code` is thus reported
  // and not quietly turned into text.
  const int type = stmt.column_type(column);
  if (type == SQLITE_NULL) {
    out.reset();
    return {};
  }
  const auto name = kColumnNames[static_cast<std::size_t>(column)];
  if (type != SQLITE_TEXT) {
    return fail("Column `" + std::string(name) + "` holds " + std::string(storage_class_name(type)) +
                ", not text");
  }
  std::string text = stmt.column_text(column);
  if (!is_valid_utf8(text))
    return fail("Column `" + std::string(name) + "` holds text that is not valid UTF-8");
  out = std::move(text);
  return {};
}

// A NULL id gives an absent one, which update_timeline_record would later refuse.
Status read_id(const db::Statement& stmt, std::optional<std::int64_t>& out) {
  const int type = stmt.column_type(kId);
  if (type == SQLITE_NULL) {
    out.reset();
    return {};
  }
  if (type != SQLITE_INTEGER) {
    return fail("Column `id` holds " + std::string(storage_class_name(type)) + ", not an integer");
  }
  out = stmt.column_int64(kId);
  return {};
}

Result<TimelineRecord> read_row(const db::Statement& stmt) {
  OptionalText category_text;
  // Read first because the category decides which of the remaining columns belong to the record. A
  // NULL or unknown category fails the row.
  if (auto s = read_text(stmt, kCategory, category_text); !s) return s.failure();
  const auto category = category_text ? category_from_name(*category_text) : std::nullopt;
  if (!category) return fail("Unknown category");

  std::optional<std::int64_t> id;
  OptionalText start_date;
  OptionalText end_date;
  if (auto s = read_id(stmt, id); !s) return s.failure();
  if (auto s = read_text(stmt, kStartDate, start_date); !s) return s.failure();
  if (auto s = read_text(stmt, kEndDate, end_date); !s) return s.failure();

  // Reads each listed column into its field, stopping at the first failure.
  auto read_all = [&stmt](std::initializer_list<std::pair<int, OptionalText*>> columns) -> Status {
    // The pointers refer to fields of the record being built, which outlives the call.
    for (const auto& [column, field] : columns) {
      if (auto s = read_text(stmt, column, *field); !s) return s;
    }
    return {};
  };

  switch (*category) {
    case TimelineCategory::Travel: {
      // The initialisers follow the declared field order: id, the two dates, then the kind's own
      // fields, left empty until read_all fills them.
      TravelRecord r{id, std::move(start_date), std::move(end_date), {}, {}, {}};
      if (auto s = read_all({{kCountry, &r.country}, {kCity, &r.city}, {kPurpose, &r.purpose}}); !s) {
        return s.failure();
      }
      return TimelineRecord(std::move(r));
    }
    case TimelineCategory::Employment: {
      EmploymentRecord r{id, std::move(start_date), std::move(end_date), {}, {}, {}};
      if (auto s =
              read_all({{kEmployer, &r.employer}, {kJobTitle, &r.job_title}, {kDescription, &r.description}});
          !s) {
        return s.failure();
      }
      return TimelineRecord(std::move(r));
    }
    case TimelineCategory::Residence: {
      ResidenceRecord r{id, std::move(start_date), std::move(end_date), {}, {}, {}, {}, {}};
      if (auto s = read_all({{kAddress, &r.address},
                             {kCity, &r.city},
                             {kState, &r.state},
                             {kZipCode, &r.zip_code},
                             {kCountry, &r.country}});
          !s) {
        return s.failure();
      }
      return TimelineRecord(std::move(r));
    }
  }
  return fail("Unknown category");
}

}  // namespace

Result<std::vector<TimelineRecord>> get_timeline_records(AppState& state) {
  // Held until the last row has been read, so the statement is stepped under the lock throughout.
  auto locked = state.lock();
  auto stmt = locked.db().prepare(kListQuery);
  if (!stmt) return stmt.failure();
  std::vector<TimelineRecord> records;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.failure();
    // A false value marks the end of the rows, so empty tables give an empty list and not a
    // failure.
    if (!*row) break;
    auto record = read_row(*stmt);
    // One unreadable row fails the whole call, and the records gathered so far are dropped.
    if (!record) return record.failure();
    records.push_back(std::move(record).value());
  }
  return records;
}

// An id already in the record is ignored; the new one is returned.
Result<std::int64_t> add_timeline_record(AppState& state, const TimelineRecord& record) {
  auto locked = state.lock();
  auto& db = locked.db();
  if (auto s = db.execute(statements_for(category_of(record)).insert, field_params(record)); !s) {
    return s.failure();
  }
  // Read under the same lock as the insert, so no other insert can come between.
  return db.last_insert_rowid();
}

Status update_timeline_record(AppState& state, const TimelineRecord& record) {
  auto locked = state.lock();
  const auto id = record_id(record);
  if (!id) return fail("Record ID missing for update");
  auto params = field_params(record);
  // Must be appended after the fields, since the id is the last placeholder of each update text.
  params.emplace_back(*id);
  // The table follows from the record's kind. The three tables number their rows separately, so an
  // id names a record only together with its kind. The number of changed rows is not looked at
  // here.
  return locked.db().execute(statements_for(category_of(record)).update, params);
}

Status delete_timeline_record(AppState& state, const std::string& category, std::int64_t id) {
  auto locked = state.lock();
  // The name only selects one of the fixed statements and never becomes part of the SQL text; an
  // unknown name is refused before any statement runs.
  const auto kind = category_from_name(category);
  if (!kind) return fail("Unknown category");
  return locked.db().execute(statements_for(*kind).remove, {db::Value(id)});
}

}  // namespace quorvel::commands
