/*
 * Runs the timeline commands against a real encrypted database and checks both what they return
 * and what ends up in the tables. Travel, employment and residence records live in a table each,
 * with ids counted separately, so a record is named by category and id together. Tests write
 * through the commands, then read back through the list or straight from a column, which shows
 * differences the list could hide. Direct SQL is also used to damage the tables and see how the
 * commands fail.
 */
#include "commands/timeline_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::commands {
namespace {

// A real vault database (SQLCipher, full schema) in a temporary data folder.
class TimelineCommands : public ::testing::Test {
 protected:
  // The key is a fixed pattern (3, 10, 17 and so on), so every run uses the same one. It opens the
  // database and is also copied into the state. If opening fails, the assertion ends the set-up,
  // and GoogleTest skips the test body, which would otherwise use a null state_.
  void SetUp() override {
    std::array<std::uint8_t, security::kKeySize> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto db = db::init_db(dir_.path() / "vault", security::KeyView(key));
    ASSERT_TRUE(db.ok()) << db.error();
    state_ = std::make_unique<AppState>(dir_.path() / "vault", std::move(db).value(),
                                        SecureBytes(key.begin(), key.end()));
  }

  AppState& state() { return *state_; }

  // A failed read is reported and gives an empty list, so the calling test goes on to its own
  // checks instead of reading a missing value.
  std::vector<TimelineRecord> list() {
    auto records = get_timeline_records(state());
    EXPECT_TRUE(records.ok()) << records.error();
    return records.ok() ? *records : std::vector<TimelineRecord>{};
  }

  // Returns the new row's id, or -1 after a reported failure; no id expected in these tests is -1.
  std::int64_t add(const TimelineRecord& record) {
    auto id = add_timeline_record(state(), record);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : -1;
  }

  // Runs a statement straight on the connection, for checks and for damage the commands can't do.
  void run_sql(const std::string& sql) {
    // The lock is held until the helper returns, so the command a test calls next can take it.
    auto locked = state().lock();
    auto done = locked.db().execute(sql);
    ASSERT_TRUE(done.ok()) << done.error();
  }

  // Whether the column holds SQL NULL, and its text otherwise.
  std::optional<std::string> cell(const std::string& table, const std::string& column, std::int64_t id) {
    // Table and column names are joined into the statement because SQL parameters can stand only
    // for values; the id is bound. The row must exist, or the check on step fails.
    auto locked = state().lock();
    auto stmt = locked.db().prepare("SELECT " + column + " FROM " + table + " WHERE id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, db::Value(id)).ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row);
    // The null check comes first because NULL and an empty text have to give different results
    // here.
    if (stmt->column_is_null(0)) return std::nullopt;
    return stmt->column_text(0);
  }

  // COUNT gives one row even when nothing matches, so a missing id reads as 0 rather than as a
  // failed step.
  std::int64_t rows_with_id(const std::string& table, std::int64_t id) {
    auto locked = state().lock();
    auto stmt = locked.db().prepare("SELECT COUNT(*) FROM " + table + " WHERE id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, db::Value(id)).ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row);
    return stmt->column_int64(0);
  }

  // Declared before state_, so it is destroyed after it: the database is closed before its folder
  // is removed.
  testing::TempDir dir_;
  std::unique_ptr<AppState> state_;
};

// Takes the start dates in list order, whatever the category, so that one comparison checks the
// order across all three tables.
std::vector<OptionalText> start_dates(const std::vector<TimelineRecord>& records) {
  std::vector<OptionalText> dates;
  for (const auto& r : records) dates.push_back(std::visit([](const auto& x) { return x.start_date; }, r));
  return dates;
}

TEST_F(TimelineCommands, EmptyVaultListsNothing) {
  auto records = get_timeline_records(state());
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(serialize_timeline_records(*records), "[]");
}

TEST_F(TimelineCommands, IdsAreCountedPerTableAndAnyGivenIdIsIgnored) {
  EXPECT_EQ(add(TravelRecord{.city = "Rome"}), 1);
  EXPECT_EQ(add(EmploymentRecord{.employer = "ACME"}), 1);
  EXPECT_EQ(add(ResidenceRecord{.address = "1 Main St"}), 1);

  auto records = list();
  ASSERT_EQ(records.size(), 3u);
  std::vector<TimelineCategory> seen;
  for (const auto& r : records) {
    EXPECT_EQ(record_id(r), 1);
    seen.push_back(category_of(r));
  }
  // All three records are undated, so the test does not rely on the order they are listed in.
  // Sorting puts them in the order of the enum's values, which the expected list follows.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<TimelineCategory>{TimelineCategory::Travel, TimelineCategory::Employment,
                                                 TimelineCategory::Residence}));

  // The given 99 is dropped and the travel table's own count goes on, from 1 to 2.
  EXPECT_EQ(add(TravelRecord{.id = 99, .city = "Paris"}), 2);
  EXPECT_EQ(cell("travel_records", "city", 2), "Paris");
  EXPECT_EQ(rows_with_id("travel_records", 99), 0);
}

TEST_F(TimelineCommands, ListPutsUndatedFirstThenLatestFirstAndEmptyDatesLast) {
  add(TravelRecord{.start_date = "2020-01-01"});
  add(EmploymentRecord{.start_date = ""});
  add(ResidenceRecord{.start_date = "2023-05-01"});
  add(TravelRecord{});
  add(EmploymentRecord{.start_date = "2021-12-31"});
  // Dates are ordered as text and need not be real ones. This value ranks even above an undated
  // record, while the empty text is the lowest of all and comes last.
  add(ResidenceRecord{.start_date = "9999-12-31x"});

  EXPECT_EQ(start_dates(list()), (std::vector<OptionalText>{"9999-12-31x", std::nullopt, "2023-05-01",
                                                            "2021-12-31", "2020-01-01", ""}));
}

// Each field holds a different text, so two columns swapped while writing or reading would show
// up.
TEST_F(TimelineCommands, ResidenceReadsBackWithEveryFieldInItsOwnKey) {
  const ResidenceRecord stored{.start_date = "2001-02-03",
                               .end_date = "2004-05-06",
                               .address = "address",
                               .city = "city",
                               .state = "state",
                               .zip_code = "zip",
                               .country = "country"};
  const auto id = add(stored);
  auto records = list();
  ASSERT_EQ(records.size(), 1u);
  ResidenceRecord expected = stored;
  expected.id = id;
  EXPECT_EQ(records[0], TimelineRecord(expected));
  // Compares the exact text, so the order of the keys matters too, with the category first.
  EXPECT_EQ(serialize_timeline_record(records[0]),
            R"({"category":"Residence","id":1,"start_date":"2001-02-03","end_date":"2004-05-06",)"
            R"("address":"address","city":"city","state":"state","zip_code":"zip","country":"country"})");
}

// Absent and empty texts stay apart in the table itself, and awkward texts arrive unchanged.
TEST_F(TimelineCommands, TextsAreStoredUnchangedWithNullAndEmptyKeptApart) {
  // Apostrophes, doubled ones and SQL words would change or break a statement that had the texts
  // pasted into it; as bound values they are plain data.
  const std::string apostrophes = "O'Brien's ''quoted'' place";
  const std::string keywords = "'); DROP TABLE travel_records; SELECT * FROM employment_records; --";
  const std::vector<TimelineRecord> records = {
      TravelRecord{.start_date = "",
                   .end_date = std::nullopt,
                   .country = apostrophes,
                   .city = "  padded  ",
                   .purpose = keywords},
      EmploymentRecord{.start_date = "\"q\"", .employer = "NULL", .job_title = "", .description = "a\nb\\c"},
      ResidenceRecord{.address = keywords,
                      .city = "",
                      .state = apostrophes,
                      .zip_code = std::nullopt,
                      .country = "\xC3\x85land"},
  };
  for (const auto& r : records) add(r);

  EXPECT_EQ(cell("travel_records", "start_date", 1), "");
  EXPECT_EQ(cell("travel_records", "end_date", 1), std::nullopt);
  EXPECT_EQ(cell("travel_records", "purpose", 1), keywords);
  // The word NULL typed as an employer is a text of four letters and must not turn into SQL NULL.
  EXPECT_EQ(cell("employment_records", "employer", 1), "NULL");
  EXPECT_EQ(cell("residence_records", "zip_code", 1), std::nullopt);

  auto listed = list();
  ASSERT_EQ(listed.size(), records.size());
  for (const auto& expected : records) {
    bool found = false;
    for (const auto& got : listed) {
      // There is one record of each category, so the category alone finds the partner. Each is the
      // first row of its table, which is why the expected id is 1 for all of them.
      if (category_of(got) != category_of(expected)) continue;
      auto with_id = expected;
      std::visit([](auto& r) { r.id = 1; }, with_id);
      EXPECT_EQ(got, with_id);
      found = true;
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(TimelineCommands, UpdateReplacesEveryFieldOfThatCategorysRowOnly) {
  add(TravelRecord{.start_date = "2020-01-01", .country = "NO", .city = "Oslo", .purpose = "work"});
  add(EmploymentRecord{.employer = "ACME"});
  add(EmploymentRecord{.employer = "Globex", .job_title = "engineer"});

  // Id 2 exists only among the employment rows: a Travel update with it changes nothing anywhere.
  ASSERT_TRUE(update_timeline_record(state(), TravelRecord{.id = 2, .city = "Paris"}).ok());
  EXPECT_EQ(cell("travel_records", "city", 1), "Oslo");
  EXPECT_EQ(cell("employment_records", "employer", 2), "Globex");
  // An update never inserts: the id that was missing from the travel table is still missing.
  EXPECT_EQ(rows_with_id("travel_records", 2), 0);

  // An update that names no row at all is a success.
  EXPECT_TRUE(update_timeline_record(state(), ResidenceRecord{.id = 42, .city = "x"}).ok());

  // A record with only category and id clears every other column of its row.
  ASSERT_TRUE(update_timeline_record(state(), EmploymentRecord{.id = 2}).ok());
  EXPECT_EQ(cell("employment_records", "employer", 2), std::nullopt);
  EXPECT_EQ(cell("employment_records", "job_title", 2), std::nullopt);
  EXPECT_EQ(cell("employment_records", "employer", 1), "ACME");

  // Empty texts are mixed with filled ones, so the comparison below also shows that an update
  // stores "" as "" and not as NULL.
  const EmploymentRecord changed{.id = 1,
                                 .start_date = "",
                                 .end_date = "2022-02-02",
                                 .employer = "Initech",
                                 .job_title = "",
                                 .description = "it's done"};
  ASSERT_TRUE(update_timeline_record(state(), changed).ok());
  auto records = list();
  EXPECT_NE(std::find(records.begin(), records.end(), TimelineRecord(changed)), records.end());
}

// The missing id is an error of its own, unlike an id that matches no row, which counts as
// success.
TEST_F(TimelineCommands, UpdateWithoutIdFailsAndChangesNothing) {
  add(TravelRecord{.city = "Oslo"});
  auto updated = update_timeline_record(state(), TravelRecord{.city = "Paris"});
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), "Record ID missing for update");
  EXPECT_EQ(cell("travel_records", "city", 1), "Oslo");
}

TEST_F(TimelineCommands, DeleteRemovesOnlyTheRowOfThatCategory) {
  add(TravelRecord{});
  add(EmploymentRecord{});
  add(ResidenceRecord{});

  // Category names must match exactly: lower case, a trailing space, an empty text and the table's
  // name are all refused, and no row is lost.
  for (const char* wrong : {"travel", "Travel ", "", "travel_records"}) {
    auto deleted = delete_timeline_record(state(), wrong, 1);
    ASSERT_FALSE(deleted.ok()) << wrong;
    EXPECT_EQ(deleted.error(), "Unknown category");
  }
  EXPECT_EQ(list().size(), 3u);

  // Deleting an id that has no row is a success, as with updates.
  EXPECT_TRUE(delete_timeline_record(state(), "Employment", 7).ok());
  // This leaves the employment table empty. An id taken from the highest remaining row would start
  // at 1 again, so the 2 expected below shows that the table remembers ids already used.
  ASSERT_TRUE(delete_timeline_record(state(), "Employment", 1).ok());
  auto records = list();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_NE(category_of(r), TimelineCategory::Employment);

  // Ids are never reused within a table.
  EXPECT_EQ(add(EmploymentRecord{}), 2);
}

TEST_F(TimelineCommands, DatabaseFailuresCarryTheEnginesMessageAndReleaseTheLock) {
  // With one table gone, each command that touches it fails inside the engine. The list reads all
  // three tables, so it fails too, although the other two are intact.
  run_sql("DROP TABLE residence_records");

  auto added = add_timeline_record(state(), ResidenceRecord{.city = "x"});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "no such table: residence_records");
  auto updated = update_timeline_record(state(), ResidenceRecord{.id = 1});
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), "no such table: residence_records");
  auto deleted = delete_timeline_record(state(), "Residence", 1);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "no such table: residence_records");
  auto listed = get_timeline_records(state());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "no such table: residence_records");

  // The lock was released after every failure.
  EXPECT_EQ(add(TravelRecord{}), 1);
}

// A blob, or text that is not UTF-8, fails the whole list rather than giving a
// partial one.
TEST_F(TimelineCommands, ListFailsOnAColumnThatCannotBeReadAsText) {
  // This healthy record stays in place during both rounds, so a list that skipped the damaged row
  // would have something to return and would be noticed.
  add(TravelRecord{.start_date = "2001-01-01", .city = "fine"});
  // The first statement stores a blob. The second stores text made of the bytes 4F and FF, and FF
  // can occur nowhere in valid UTF-8.
  for (const char* damage : {"UPDATE employment_records SET employer = x'00ff' WHERE id = 1",
                             "UPDATE employment_records SET employer = CAST(x'4fff' AS TEXT) WHERE id = 1"}) {
    SCOPED_TRACE(damage);
    // Each round starts from a fresh row. The id is written out as 1 because the damaging
    // statements look for that id.
    run_sql("DELETE FROM employment_records");
    run_sql("INSERT INTO employment_records (id, start_date) VALUES (1, '2000-01-01')");
    run_sql(damage);
    auto records = get_timeline_records(state());
    ASSERT_FALSE(records.ok());
    // Only the column's name is required in the message, so its wording may change as long as it
    // says which column could not be read.
    EXPECT_NE(records.error().find("employer"), std::string::npos) << records.error();
  }
}

}  // namespace
}  // namespace quorvel::commands
