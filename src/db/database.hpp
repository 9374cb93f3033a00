#pragma once
// Opening and keying the vault database, its schema, and the one-time conversion of the older store.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "security/blob.hpp"
#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::db {

inline constexpr const char* kDatabaseFileName = "documents.db";

// Every table init_db creates. A restore drops whatever else an archive's database holds, so a
// table added to the schema is added here too.
inline constexpr std::array<std::string_view, 5> kVaultTables = {
    "documents", "document_blocks", "travel_records", "employment_records", "residence_records",
};

// The connection's page cache, in KiB. Every page read from the file is decrypted and checked, so
// a page kept in the cache is decryption saved: with SQLite's default (about 2 MB) each search,
// which reads every block, decrypted the whole file again. The cache only fills with pages
// actually read, so a library of a few hundred scans costs a few MB; the bound, 64 MiB, holds the
// whole file of 10,000 documents with 500,000 text blocks (about 51 MB) and keeps a larger vault
// from taking more than that.
inline constexpr int kPageCacheKiB = 64 * 1024;

// The passphrase form of the key: 64 lowercase hexadecimal characters of the DEK, in a buffer that
// wipes itself.
SecureText passphrase_for(security::KeyView dek);

// Opens (creating when missing) "documents.db" in the data folder, converting the older store
// beside it when there is no database and no document folder yet. A database that is missing or
// empty while documents/ holds a document folder is refused, with a message naming it, and nothing
// is created.
Result<Connection> init_db(const std::filesystem::path& data_dir, security::KeyView dek);

// Creates an empty file at `path` with mode 0600 whatever the umask, for the engine to fill; an
// existing file is left as it is.
Status create_private_file(const std::filesystem::path& path);

// Opens an existing vault database file with the key and proves the key by reading it, with the
// connection settings init_db makes, but writes nothing: no schema statement and no row rewrite, so
// no journal of it can appear beside the file. For a database init_db has prepared already.
Result<Connection> open_prepared_db(const std::filesystem::path& database_path, security::KeyView dek);

}  // namespace quorvel::db
