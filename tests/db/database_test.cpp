/*
 * Opens vaults in temporary folders and checks what ends up in the database and on disk: the
 * schema, the encryption, the page cache, reopening, failure texts and the conversion of an older
 * plain store. Tests go through init_db, directly or by way of init_quiet, which also captures
 * what is printed, and then read rows back as text with the query helpers. Two starts on one
 * folder need the first connection closed in between, which the tests do with an inner scope, a
 * temporary or close(). The LegacyStore fixture lays an older store beside the data folder, and
 * its tests decide whether and how a start converts it.
 */
#include "db/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::db {
namespace {

namespace fs = std::filesystem;
using Key = std::array<std::uint8_t, security::kKeySize>;
using Rows = std::vector<std::vector<std::string>>;

// Gives a repeatable key per seed: byte i is seed * 13 + i, cut to 8 bits, so seed 1 starts 13,
// 14, 15 and seed 2 starts 26, 27, 28. As 13 is odd, no two seeds share a first byte, so different
// seeds never give the same key.
Key make_key(std::uint8_t seed) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 13 + i);
  return key;
}

// SQL NULL becomes the word NULL, which keeps it apart from an empty string in the expected rows.
std::string cell(const Statement& stmt, int i) {
  return stmt.column_is_null(i) ? "NULL" : stmt.column_text(i);
}

// Runs one statement to its end and returns each row as text, numbers included, so expectations
// are written as strings. Failures are recorded with EXPECT because gtest's ASSERT macros cannot
// be used in a function that returns a value; the caller then gets the rows read so far.
Rows query(Connection& db, const std::string& sql) {
  Rows rows;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << (stmt.ok() ? "" : stmt.error());
  if (!stmt) return rows;
  for (;;) {
    auto more = stmt->step();
    EXPECT_TRUE(more.ok()) << sql << ": " << (more.ok() ? "" : more.error());
    // A step that succeeds with false means there are no more rows; a failed step ends the loop
    // too, as its value must not be read.
    if (!more.ok() || !*more) break;
    std::vector<std::string> row;
    for (int i = 0; i < stmt->column_count(); ++i) row.push_back(cell(*stmt, i));
    rows.push_back(row);
  }
  return rows;
}

// The definition of every column as (name, type, not null, default, primary key).
Rows columns(Connection& db, const std::string& table) {
  // "notnull" is quoted because NOTNULL is an operator in SQLite. The table name is pasted into
  // the SQL, so pass plain literals here.
  return query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
}

// Lists objects of every type, not just tables, so an added view, trigger or index would show up
// as well. SQLite reserves names starting with sqlite_ for its own objects, such as automatic
// indexes, and these are left out.
Rows user_tables(Connection& db) {
  return query(db, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
}

// Opens the vault while standard output is captured. The capture is ended before returning,
// whether or not init_db succeeded, because gtest allows one capture at a time. `*output` is
// replaced on each call, so a string can be reused for a second start.
Result<Connection> init_quiet(const fs::path& dir, const Key& key, std::string* output) {
  ::testing::internal::CaptureStdout();
  auto db = init_db(dir, key);
  *output = ::testing::internal::GetCapturedStdout();
  return db;
}

// An ASSERT that fails here leaves this helper alone; the calling test carries on with the failure
// recorded.
void write_text(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(write_file_atomic(path, as_bytes(text)).ok());
}

// A file that cannot be read gives a marker text instead of an empty string, so it is not mistaken
// for an empty file.
std::string read_text(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

// Every file under a folder with its content, to show that a folder was left unchanged.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a link to a file is recorded with its target's content;
    // folders get no entry.
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_text(entry.path());
  }
  return files;
}

TEST(InitDb, FreshVaultIsEncryptedWithExactlyTheFiveTables) {
  testing::TempDir dir;
  // The `share` folder does not exist yet, so init_db has to create the parent as well as the data
  // folder.
  const fs::path data = dir / "share" / "app.quorvel.vault";
  const Key key = make_key(1);
  std::string output;
  auto db = init_quiet(data, key, &output);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(output, "");

  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0700 lets the owner alone enter
  // the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a data folder created here is private";

  EXPECT_EQ(user_tables(*db), (Rows{{"document_blocks"},
                                    {"documents"},
                                    {"employment_records"},
                                    {"residence_records"},
                                    {"travel_records"}}));
  EXPECT_EQ(
      query(*db, "SELECT count(*) FROM sqlite_master WHERE type != 'table' AND name NOT LIKE 'sqlite_%'"),
      Rows{{"0"}})
      << "no views, triggers or indexes of our own";
  // Rows come in column order, so these comparisons pin the order of the columns as well as their
  // definitions.
  EXPECT_EQ(columns(*db, "documents"), (Rows{{"id", "INTEGER", "0", "NULL", "1"},
                                             {"filename", "TEXT", "1", "NULL", "0"},
                                             {"file_path", "TEXT", "1", "NULL", "0"},
                                             {"imported_at", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"}}));
  EXPECT_EQ(columns(*db, "document_blocks"), (Rows{{"id", "INTEGER", "0", "NULL", "1"},
                                                   {"document_id", "INTEGER", "1", "NULL", "0"},
                                                   {"page", "INTEGER", "0", "0", "0"},
                                                   {"text", "TEXT", "1", "NULL", "0"},
                                                   {"box_coords", "TEXT", "1", "NULL", "0"},
                                                   {"confidence", "REAL", "1", "NULL", "0"},
                                                   {"tag", "TEXT", "0", "NULL", "0"}}));
  // "table", "from" and "to" are SQL keywords and have to be quoted to be read as column names.
  EXPECT_EQ(
      query(*db,
            "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('document_blocks')"),
      (Rows{{"documents", "document_id", "id", "CASCADE"}}));
  // The three timeline tables end in the same column, so its row is written once and appended to
  // each list.
  const Rows timeline_tail = {{"created_at", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"}};
  EXPECT_EQ(columns(*db, "travel_records"), (Rows{{"id", "INTEGER", "0", "NULL", "1"},
                                                  {"start_date", "TEXT", "0", "NULL", "0"},
                                                  {"end_date", "TEXT", "0", "NULL", "0"},
                                                  {"country", "TEXT", "0", "NULL", "0"},
                                                  {"city", "TEXT", "0", "NULL", "0"},
                                                  {"purpose", "TEXT", "0", "NULL", "0"},
                                                  timeline_tail[0]}));
  EXPECT_EQ(columns(*db, "employment_records"), (Rows{{"id", "INTEGER", "0", "NULL", "1"},
                                                      {"start_date", "TEXT", "0", "NULL", "0"},
                                                      {"end_date", "TEXT", "0", "NULL", "0"},
                                                      {"employer", "TEXT", "0", "NULL", "0"},
                                                      {"job_title", "TEXT", "0", "NULL", "0"},
                                                      {"description", "TEXT", "0", "NULL", "0"},
                                                      timeline_tail[0]}));
  EXPECT_EQ(columns(*db, "residence_records"), (Rows{{"id", "INTEGER", "0", "NULL", "1"},
                                                     {"start_date", "TEXT", "0", "NULL", "0"},
                                                     {"end_date", "TEXT", "0", "NULL", "0"},
                                                     {"address", "TEXT", "0", "NULL", "0"},
                                                     {"city", "TEXT", "0", "NULL", "0"},
                                                     {"state", "TEXT", "0", "NULL", "0"},
                                                     {"zip_code", "TEXT", "0", "NULL", "0"},
                                                     {"country", "TEXT", "0", "NULL", "0"},
                                                     timeline_tail[0]}));
  // Stores a recognisable word to search for in the raw file, then closes the connection so that
  // it is done with the file before the bytes are read.
  ASSERT_TRUE(db->execute("INSERT INTO travel_records (country) VALUES ('Norway')").ok());
  db->close();

  const std::string content = read_text(data / "documents.db");
  // rfind with position 0 looks at the start alone. An unencrypted SQLite file begins with this
  // text, so finding it there would mean the vault is plain.
  EXPECT_NE(content.rfind("SQLite format 3", 0), 0u);
  EXPECT_EQ(content.find("Norway"), std::string::npos);

  // Without the passphrase, or with another key's, the file does not read.
  for (const std::string& keying :
       {std::string(), "PRAGMA key = '" + std::string(as_text(passphrase_for(make_key(2)))) + "';"}) {
    // Opening succeeds even without the right key, because SQLite does not read the file until a
    // statement needs it. The failure therefore has to show at the first read below.
    auto other = Connection::open(data / "documents.db");
    ASSERT_TRUE(other.ok());
    // The result of setting the key is dropped on purpose: SQLCipher does not check a passphrase
    // at this point, so it says nothing about whether the key fits.
    if (!keying.empty()) (void)other->execute(keying);
    auto read = other->execute("SELECT count(*) FROM sqlite_master;");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "file is not a database");
  }
}

// Decrypted pages stay in the connection's cache up to its bound, so a repeated search does not
// decrypt the whole file again; SQLite's default would hold about 2 MB.
TEST(InitDb, OpenedVaultKeepsDecryptedPagesInABoundedCache) {
  testing::TempDir dir;
  auto db = init_db(dir / "app.quorvel.vault", make_key(7));
  ASSERT_TRUE(db.ok()) << db.error();
  // SQLite takes a negative cache_size as an amount in KiB and a positive one as a number of
  // pages, hence the minus sign.
  EXPECT_EQ(query(*db, "PRAGMA cache_size"), Rows{{std::to_string(-kPageCacheKiB)}});
}

TEST(InitDb, PassphraseIsTheLowercaseHexOfTheKey) {
  Key key{};
  key[0] = 0xAB;
  key[31] = 0x0F;
  // 32 bytes give 64 digits: `ab`, then 30 zero bytes as 60 zeros, then `0f`. The last byte shows
  // that a value under 16 keeps its leading zero and the first that letters are lowercase.
  EXPECT_EQ(as_text(passphrase_for(key)), "ab" + std::string(60, '0') + "0f");
}

TEST(InitDb, ReopeningKeepsDataAndSchemaAndCascadesDeletes) {
  testing::TempDir dir;
  const Key key = make_key(3);
  // Declared outside the inner scope so that it outlives the first connection, which closes at the
  // end of that scope.
  std::string schema_before;
  {
    auto db = init_db(dir.path(), key);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->execute("INSERT INTO documents (filename, file_path) VALUES ('a.png', '[\"/x/a\"]'),"
                            " ('b.png', '[\"/x/b\"]')")
                    .ok());
    ASSERT_TRUE(db->execute("INSERT INTO document_blocks (document_id, text, box_coords, confidence)"
                            " VALUES (1, 'one', '[]', 0.5), (1, 'two', '[]', 0.5), (2, 'three', '[]', 0.9)")
                    .ok());
    // Joins the SQL of every object into one string; an equal string after the second start shows
    // that nothing was created or altered.
    schema_before = query(*db, "SELECT group_concat(sql, ';') FROM sqlite_master")[0][0];
  }
  std::string output;
  auto db = init_quiet(dir.path(), key, &output);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(output, "");
  EXPECT_EQ(query(*db, "SELECT group_concat(sql, ';') FROM sqlite_master")[0][0], schema_before);
  // The insert named neither `page` nor `tag`, so this row shows their defaults.
  EXPECT_EQ(query(*db, "SELECT page, tag FROM document_blocks WHERE id = 1"), (Rows{{"0", "NULL"}}));
  // Checks the shape of the default time, like 2024-01-31 09:05:00, since its value depends on
  // when the test runs.
  EXPECT_EQ(query(*db,
                  "SELECT imported_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                  "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM documents WHERE id = 1"),
            Rows{{"1"}});

  // SQLite applies ON DELETE CASCADE only where foreign keys are switched on for the connection.
  // Document 1 takes `one` and `two` with it, and `three` belongs to document 2.
  ASSERT_TRUE(db->execute("DELETE FROM documents WHERE id = 1").ok());
  EXPECT_EQ(query(*db, "SELECT text FROM document_blocks ORDER BY id"), Rows{{"three"}});
}

// A start with nothing to change writes nothing: the database file keeps its bytes and its time
// when the rows name no older folder. Only a row that names it is rewritten.
TEST(InitDb, StartWithNothingToChangeLeavesTheFileUntouched) {
  testing::TempDir dir;
  const Key key = make_key(8);
  {
    auto db = init_db(dir.path(), key);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(
        db->execute("INSERT INTO documents (filename, file_path) VALUES ('a.png', '[\"/x/a\"]')").ok());
  }
  const fs::path file = dir / "documents.db";
  // Both stat calls and byte reads happen while no connection is open, so they see the file as
  // each start left it.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string bytes_before = read_text(file);
  {
    auto db = init_db(dir.path(), key);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(query(*db, "SELECT count(*) FROM documents"), Rows{{"1"}});
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(read_text(file), bytes_before) << "a start with nothing to change wrote into the database";
  // The time is compared as well as the content, because writing the same bytes again would leave
  // the content equal. Seconds alone could hide a rewrite within the same second.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  {
    auto db = init_db(dir.path(), key);
    ASSERT_TRUE(db.ok()) << db.error();
    // This row names the older folder in the middle of its path. On the next start that folder
    // name alone is swapped for the new one, and the first row, which doesn't name it, keeps its
    // text.
    ASSERT_TRUE(db->execute("INSERT INTO documents (filename, file_path) VALUES ('b.png',"
                            " '/old/com.dembrasol.document_manager/documents/b.png')")
                    .ok());
  }
  auto db = init_db(dir.path(), key);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(query(*db, "SELECT file_path FROM documents ORDER BY id"),
            (Rows{{"[\"/x/a\"]"}, {"/old/app.quorvel.vault/documents/b.png"}}));
}

TEST(InitDb, AnotherKeyFailsWithTheEnginesMessage) {
  testing::TempDir dir;
  // The connection is a temporary that is gone at the end of this statement, so the vault exists
  // and is closed before the other key is tried.
  ASSERT_TRUE(init_db(dir.path(), make_key(4)).ok());
  auto db = init_db(dir.path(), make_key(5));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "file is not a database");
}

TEST(InitDb, DataFolderThatCannotBeCreatedIsReported) {
  testing::TempDir dir;
  write_text(dir / "blocker", "a file where a folder should be");
  // A file in place of a folder on the way to the data folder, and in place of the data folder.
  for (const auto& data_dir : {dir / "blocker" / "app.quorvel.vault", dir / "blocker"}) {
    auto db = init_db(data_dir, make_key(6));
    ASSERT_FALSE(db.ok()) << data_dir;
    // Both cases must give the same reason. In the second the path exists, but as a file, and the
    // text still has to be `Not a directory`.
    EXPECT_EQ(db.error(), "Failed to create app data directory: Not a directory") << data_dir;
  }
}

// An older installation beside the data folder: a plain database whose blocks predate the `tag`
// and `page` columns, and a documents folder with files, a link and a sub-folder.
class LegacyStore : public ::testing::Test {
 protected:
  // Builds the older store alone. `data_` is just a path at this point, so a test that needs
  // something in that folder first has to create it.
  void SetUp() override {
    // The parent's name holds a single quote: paths travel as bound values, never inside SQL text.
    root_ = dir_ / "it's here";
    legacy_ = root_ / "com.dembrasol.document_manager";
    data_ = root_ / "app.quorvel.vault";
    fs::create_directories(legacy_ / "documents" / "nested");
    // Opened without setting a key, which makes this a plain SQLite file.
    auto db = Connection::open(legacy_ / "documents.db");
    ASSERT_TRUE(db.ok());
    // The stored path points into the older folder, so a conversion has to rewrite it as well as
    // copy the row.
    const std::string old_path = (legacy_ / "documents" / "scan.png").string();
    ASSERT_TRUE(
        db->execute("CREATE TABLE documents (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL,"
                    " file_path TEXT NOT NULL UNIQUE, imported_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                    "CREATE TABLE document_blocks (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                    " document_id INTEGER NOT NULL, text TEXT NOT NULL, box_coords TEXT NOT NULL,"
                    " confidence REAL NOT NULL,"
                    " FOREIGN KEY(document_id) REFERENCES documents(id) ON DELETE CASCADE);")
            .ok());
    ASSERT_TRUE(
        db->execute("INSERT INTO documents (filename, file_path) VALUES ('scan.png', ?1)", {old_path}).ok());
    ASSERT_TRUE(db->execute("INSERT INTO document_blocks (document_id, text, box_coords, confidence)"
                            " VALUES (1, 'Passport', '[[0,0],[1,1]]', 0.75)")
                    .ok());
    // Closed here so that the older database is complete on disk before a test takes its snapshot
    // or starts a conversion.
    db->close();
    write_text(legacy_ / "documents" / "scan.png", "plain image bytes");
    write_text(legacy_ / "documents" / "notes.jpg", "second image");
    // A sub-folder's content must not be carried over; the conversion test checks that `nested` is
    // missing from the vault.
    write_text(legacy_ / "documents" / "nested" / "inner.png", "not converted");
    fs::create_symlink(legacy_ / "documents" / "notes.jpg", legacy_ / "documents" / "link.jpg");
  }

  testing::TempDir dir_;
  fs::path root_, legacy_, data_;
  const Key key_ = make_key(7);
};

TEST_F(LegacyStore, ConvertsRowsAndFilesAndLeavesTheOlderStoreAsItWas) {
  // Taken before the start, so a changed byte, a missing file or an extra one such as a journal
  // beside the older database would show in the comparison below.
  const auto before = snapshot(legacy_);
  std::string output;
  auto db = init_quiet(data_, key_, &output);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(output, "Found legacy database, initiating SQLCipher migration...\nLegacy migration complete.\n");

  // The id stays 1, so block rows still point at their document, while the path now leads into the
  // vault's own folder.
  EXPECT_EQ(query(*db, "SELECT id, filename, file_path FROM documents"),
            (Rows{{"1", "scan.png", (data_ / "documents" / "scan.png").string()}}));
  // The older table has no `tag` or `page`, so the converted row gets NULL and 0 for them.
  EXPECT_EQ(query(*db, "SELECT document_id, text, confidence, tag, page FROM document_blocks"),
            (Rows{{"1", "Passport", "0.75", "NULL", "0"}}));
  EXPECT_EQ(user_tables(*db).size(), 5u);

  // Each file must decrypt with the vault's key to its former content. The link is read through,
  // so `link.jpg` yields the bytes of `notes.jpg`.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"scan.png", "plain image bytes"}, {"notes.jpg", "second image"}, {"link.jpg", "second image"}}) {
    auto opened = security::decrypt_file_resource(key_, data_ / "documents" / name);
    ASSERT_TRUE(opened.has_value()) << name;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), content) << name;
  }
  EXPECT_FALSE(fs::exists(data_ / "documents" / "nested"));
  // Three entries are scan.png, notes.jpg and link.jpg; a fourth would be a leftover or something
  // from the sub-folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "documents"), {}), 3);
  EXPECT_EQ(snapshot(legacy_), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), {}), 2) << "documents.db and documents/ only";

  // The converted vault opens like any other, without converting again.
  db->close();
  // Nothing printed means no second conversion, although the older store is still in place beside
  // the vault.
  auto again = init_quiet(data_, key_, &output);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(output, "");
}

TEST_F(LegacyStore, NoConversionWhenTheVaultDatabaseExists) {
  {
    // A vault database of its own, made where no older store is near.
    auto db = init_db(dir_ / "other" / "app.quorvel.vault", key_);
    ASSERT_TRUE(db.ok()) << db.error();
  }
  fs::create_directories(data_);
  // The database is made elsewhere and moved in, because a first start directly in `data_` would
  // find the older store and convert it.
  fs::rename(dir_ / "other" / "app.quorvel.vault" / "documents.db", data_ / "documents.db");
  std::string output;
  auto db = init_quiet(data_, key_, &output);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(output, "");
  // The older store holds one document, so a count of 0 shows that its rows were not brought in.
  EXPECT_EQ(query(*db, "SELECT count(*) FROM documents"), Rows{{"0"}});
  EXPECT_FALSE(fs::exists(data_ / "documents"));
}

TEST_F(LegacyStore, OlderStoreWithoutDocumentsFolderStillConverts) {
  // The row for scan.png stays although its file is gone, so the rows have to convert without the
  // files they name.
  fs::remove_all(legacy_ / "documents");
  std::string output;
  auto db = init_quiet(data_, key_, &output);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(output, "Found legacy database, initiating SQLCipher migration...\nLegacy migration complete.\n");
  EXPECT_EQ(query(*db, "SELECT count(*) FROM document_blocks"), Rows{{"1"}});
}

TEST_F(LegacyStore, RefusedConversionLeavesNoDatabaseAndRunsAgain) {
  fs::create_directories(data_);
  // A plain file takes the name the converted documents need, which makes the conversion fail on
  // something the test can remove again.
  write_text(data_ / "documents", "a file where the documents folder belongs");
  std::string output;
  auto failed = init_quiet(data_, key_, &output);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().find((data_ / "documents").string() + " is not a real folder"), 0u)
      << failed.error();
  // The refusal comes before the announcement, so not even its first line is printed.
  EXPECT_EQ(output, "");
  // The one entry left is the blocking file itself. A database left here would make the next start
  // skip the conversion.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), {}), 1) << "no database, no staging file";

  fs::remove(data_ / "documents");
  // With the obstacle gone, the same start converts in full, which requires the refused attempt to
  // have left the older store usable.
  auto db = init_quiet(data_, key_, &output);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(output, "Found legacy database, initiating SQLCipher migration...\nLegacy migration complete.\n");
  EXPECT_EQ(query(*db, "SELECT count(*) FROM documents"), Rows{{"1"}});
  EXPECT_TRUE(security::decrypt_file_resource(key_, data_ / "documents" / "scan.png").has_value());
}

}  // namespace
}  // namespace quorvel::db
