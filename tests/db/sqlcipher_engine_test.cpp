/*
 * Checks the linked database engine itself, with no vault code between. It writes a keyed
 * database, asks the engine for its version and codec settings, then closes the file and looks at
 * the raw bytes for the plain header and the stored words.
 */
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::db {
namespace {

// Returns the first column of the first row as text, so numeric settings are compared as strings.
std::string pragma_text(Connection& db, const char* sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row);
  return stmt->column_text(0);
}

// The engine linked into the program must be SQLCipher 4 with its default codec settings; a
// plain SQLite build would silently write unencrypted files.
TEST(SqlcipherEngine, IsVersionFourWithDefaultSettings) {
  testing::TempDir dir;
  auto db = Connection::open(dir / "engine.db");
  ASSERT_TRUE(db.ok());
  // SQLCipher needs the key before the first statement that touches the database; without it the
  // file would be written plain.
  ASSERT_TRUE(db->execute("PRAGMA key = 'passphrase';").ok());
  ASSERT_TRUE(db->execute("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('secret words');").ok());
  EXPECT_EQ(pragma_text(*db, "PRAGMA cipher_version;"), "4.5.5 community");
  EXPECT_EQ(pragma_text(*db, "PRAGMA cipher_page_size;"), "4096");
  EXPECT_EQ(pragma_text(*db, "PRAGMA kdf_iter;"), "256000");
  EXPECT_EQ(pragma_text(*db, "PRAGMA cipher_hmac_algorithm;"), "HMAC_SHA512");
  EXPECT_EQ(pragma_text(*db, "PRAGMA cipher_kdf_algorithm;"), "PBKDF2_HMAC_SHA512");
  db->close();

  auto bytes = read_file(dir / "engine.db");
  ASSERT_TRUE(bytes.ok());
  std::string content(bytes->begin(), bytes->end());
  EXPECT_NE(content.rfind("SQLite format 3", 0), 0u);
  EXPECT_EQ(content.find("secret words"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::db
