#include "db/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db/legacy_store.hpp"
#include "security/data_folder.hpp"
#include "security/private_folder.hpp"
#include "support/files.hpp"
#include "support/test_settings.hpp"

namespace quorvel::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateDocuments = R"(CREATE TABLE IF NOT EXISTS documents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename TEXT NOT NULL,
    file_path TEXT NOT NULL UNIQUE,
    imported_at DATETIME DEFAULT CURRENT_TIMESTAMP
);)";

constexpr const char* kCreateDocumentBlocks = R"(CREATE TABLE IF NOT EXISTS document_blocks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    document_id INTEGER NOT NULL,
    page INTEGER DEFAULT 0,
    text TEXT NOT NULL,
    box_coords TEXT NOT NULL,
    confidence REAL NOT NULL,
    tag TEXT,
    FOREIGN KEY(document_id) REFERENCES documents(id) ON DELETE CASCADE
);)";

constexpr const char* kCreateTravelRecords = R"(CREATE TABLE IF NOT EXISTS travel_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    start_date TEXT,
    end_date TEXT,
    country TEXT,
    city TEXT,
    purpose TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);)";

constexpr const char* kCreateEmploymentRecords = R"(CREATE TABLE IF NOT EXISTS employment_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    start_date TEXT,
    end_date TEXT,
    employer TEXT,
    job_title TEXT,
    description TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);)";

constexpr const char* kCreateResidenceRecords = R"(CREATE TABLE IF NOT EXISTS residence_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    start_date TEXT,
    end_date TEXT,
    address TEXT,
    city TEXT,
    state TEXT,
    zip_code TEXT,
    country TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);)";

// Opens the file and keys the connection; nothing is read or written yet.
Result<Connection> open_keyed(const fs::path& database_path, security::KeyView dek) {
  auto opened = Connection::open(database_path);
  if (!opened) return opened.failure();
  Connection db = std::move(opened).value();
  // Keyed the way "PRAGMA key = '<passphrase>'" keys it (the same engine call, the text taken as a
  // passphrase, not as a raw key), but without the passphrase passing through a statement text that
  // the engine copies and frees unwiped. A wrong key shows only at the first statement that reads
  // the file; a failure here is ignored, as the statement's result would be.
  (void)db.key(as_text(passphrase_for(dek)));
  // A fuzz or test program that asked for cheap key derivation gets it here too (test builds only).
  if (cheap_key_derivation()) (void)db.execute("PRAGMA kdf_iter = 1;");
  if (auto on = db.execute("PRAGMA foreign_keys = ON;"); !on) return on.failure();
  if (auto cache = db.execute("PRAGMA cache_size = -" + std::to_string(kPageCacheKiB) + ";"); !cache) {
    return cache.failure();
  }
  return db;
}

}  // namespace

Status create_private_file(const fs::path& path) {
  // The engine would create the file with its own mode (0644 less the umask); made here first, empty,
  // the database and the journals that take its mode are the user's alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(os_error_text(errno));
  }
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(err));
  return {};
}

SecureText passphrase_for(security::KeyView dek) {
  static constexpr char kDigits[] = "0123456789abcdef";
  SecureText text;
  text.reserve(dek.size() * 2);
  for (std::uint8_t byte : dek) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

Result<Connection> init_db(const fs::path& data_dir, security::KeyView dek) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    if (auto created = security::create_data_folder(data_dir); !created) {
      return fail("Failed to create app data directory: " + created.error());
    }
  }
  const fs::path database_path = data_dir / kDatabaseFileName;

  // A missing or empty database beside stored pages is not a new vault: made anew, it would list
  // nothing, and every page would be lost to the user (or swept as a leftover). Only a documents/
  // with no folder in it can belong to a vault whose database was never written.
  struct stat st {};
  const bool database_there = ::lstat(database_path.c_str(), &st) == 0;
  if (!database_there || (S_ISREG(st.st_mode) && st.st_size == 0)) {
    auto stored = security::documents_hold_a_folder(data_dir);
    if (!stored) return stored.failure();
    if (*stored) {
      return fail("The vault database " + database_path.string() + " is missing or empty, but " +
                  (data_dir / security::kDocumentsFolderName).string() +
                  " holds stored documents: restore documents.db from a backup of this vault (or put the "
                  "file back) and start again. Nothing was created or changed.");
    }
  }

  if (!database_there) {
    const fs::path legacy = legacy_store_folder(data_dir);
    if (!legacy.empty() && fs::exists(legacy / kDatabaseFileName, ec)) {
      if (auto converted = convert_legacy_store(legacy, data_dir, database_path, dek); !converted) {
        return converted.failure();
      }
    }
  }

  if (auto created = create_private_file(database_path); !created) return created.failure();
  auto opened = open_keyed(database_path, dek);
  if (!opened) return opened.failure();
  Connection db = std::move(opened).value();
  // Rows converted from the older store still name its folder; point them at the sealed copies.
  // Only those rows: a start with nothing to change writes nothing (no commit, no change of the file).
  (void)db.execute(
      "UPDATE documents SET file_path = REPLACE(file_path, 'com.dembrasol.document_manager', "
      "'app.quorvel.vault') WHERE instr(file_path, 'com.dembrasol.document_manager') > 0;");
  for (const char* sql : {kCreateDocuments, kCreateDocumentBlocks}) {
    if (auto created = db.execute(sql); !created) return created.failure();
  }
  // Upgrades of databases made before these columns existed; on a current one they fail harmlessly.
  (void)db.execute("ALTER TABLE document_blocks ADD COLUMN tag TEXT");
  (void)db.execute("ALTER TABLE document_blocks ADD COLUMN page INTEGER DEFAULT 0");
  for (const char* sql : {kCreateTravelRecords, kCreateEmploymentRecords, kCreateResidenceRecords}) {
    if (auto created = db.execute(sql); !created) return created.failure();
  }
  return db;
}

}  // namespace quorvel::db

namespace quorvel::db {

Result<Connection> open_prepared_db(const fs::path& database_path, security::KeyView dek) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(database_path, ec))) {
    return fail("unable to open database file");
  }
  auto db = open_keyed(database_path, dek);
  if (!db) return db.failure();
  if (auto read = db->execute("SELECT count(*) FROM sqlite_master;"); !read) return read.failure();
  return db;
}

}  // namespace quorvel::db
