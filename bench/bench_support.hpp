#pragma once
// Helpers shared by the bench programs (each bench/*.cpp is a program of its own, so everything
// here is inline): failing loudly, keys and scratch folders, and a vault of documents and blocks
// beside a bare, unencrypted SQLite connection over the same rows.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "lib/app_state.hpp"

namespace quorvel::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline SecureBytes random_key() {
  SecureBytes key(security::kKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) die("no random bytes");
  return key;
}

// A new folder /tmp/<prefix>-XXXXXX.
inline std::filesystem::path make_folder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  return pattern;
}

// The program's one fixture, made by the first benchmark that asks for it and kept to the end.
template <class Fixture>
Fixture& shared_fixture() {
  static Fixture f;
  return f;
}

// The two tables the document commands read, for the bare connection.
inline constexpr const char* kDocumentSchema =
    "CREATE TABLE IF NOT EXISTS documents (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL,"
    " file_path TEXT NOT NULL UNIQUE, imported_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS document_blocks (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " document_id INTEGER NOT NULL, page INTEGER DEFAULT 0, text TEXT NOT NULL, box_coords TEXT NOT NULL,"
    " confidence REAL NOT NULL, tag TEXT,"
    " FOREIGN KEY(document_id) REFERENCES documents(id) ON DELETE CASCADE);";

// The word that about one block in a hundred mentions.
inline constexpr const char* kSearchWord = "zebra";

// The statement the block search runs, for the bare connection: 11 columns, at most 50 rows.
inline constexpr const char* kSearchSql =
    "SELECT b.id, b.document_id, b.text, b.box_coords, b.confidence, b.tag, b.page,"
    " d.id, d.filename, d.file_path, d.imported_at FROM document_blocks b"
    " JOIN documents d ON b.document_id = d.id"
    " WHERE b.text LIKE ?1 OR (b.tag IS NOT NULL AND b.tag LIKE ?1)"
    " ORDER BY d.imported_at DESC LIMIT 50";

// `documents` documents of `blocks_per_document` blocks each, one in ten blocks tagged.
inline void fill_documents(db::Connection& db, int documents, int blocks_per_document) {
  const auto check = [](const Status& st) {
    if (!st) die("filling the database failed: " + st.error());
  };
  check(db.execute("BEGIN"));
  for (int d = 0; d < documents; ++d) {
    const std::string stamp = "2024-" + std::string(d % 12 < 9 ? "0" : "") + std::to_string(d % 12 + 1) +
                              "-" + std::to_string(10 + d % 18) + " 12:" + std::to_string(10 + d % 50) +
                              ":00";
    const std::string path = "[\"/vault/documents/" + std::to_string(d) + "/page-0.png\"]";
    check(db.execute("INSERT INTO documents (filename, file_path, imported_at) VALUES (?1, ?2, ?3)",
                     {"scan-" + std::to_string(d) + ".pdf", path, stamp}));
    const std::int64_t id = db.last_insert_rowid();
    for (int b = 0; b < blocks_per_document; ++b) {
      const std::string text =
          "Line " + std::to_string(b) + " of document " + std::to_string(d) +
          ((d * blocks_per_document + b) % 97 == 0 ? std::string(" ") + kSearchWord + " crossing"
                                                   : std::string(" plain words here"));
      db::Value tag = b % 10 == 0 ? db::Value(std::string("Invoice,2024")) : db::Value(std::monostate{});
      check(
          db.execute("INSERT INTO document_blocks (document_id, text, box_coords, confidence, tag, page) "
                     "VALUES (?1, ?2, '[[10,20],[200,20],[200,40],[10,40]]', 0.93, ?3, 0)",
                     {id, text, tag}));
    }
  }
  check(db.execute("COMMIT"));
}

// The vault's page-cache setting, for a bare connection compared at the same setting.
inline void use_vault_page_cache(db::Connection& connection) {
  if (!connection.execute("PRAGMA cache_size = -" + std::to_string(db::kPageCacheKiB))) die("cache_size");
}

// The same rows twice in a folder of its own: in an encrypted vault that the commands read, and
// on bare SQLite connections that run the same statements directly: `bare` at the vault's
// page-cache setting, `bare_defaults` at SQLite's own.
struct DocumentVault {
  DocumentVault(const char* prefix, int documents, int blocks_per_document) : root(make_folder(prefix)) {
    SecureBytes key = random_key();
    auto db = db::init_db(root / "vault", security::KeyView(key.data(), security::kKeySize));
    if (!db) die("init_db: " + db.error());
    fill_documents(*db, documents, blocks_per_document);
    state = std::make_unique<AppState>(root / "vault", std::move(*db), std::move(key));
    auto plain = db::Connection::open(root / "plain.db");
    if (!plain || !plain->execute(kDocumentSchema)) die("bare database");
    fill_documents(*plain, documents, blocks_per_document);
    bare = std::move(*plain);
    use_vault_page_cache(bare);
    auto defaults = db::Connection::open(root / "plain.db");
    if (!defaults) die("bare database");
    bare_defaults = std::move(*defaults);
  }
  ~DocumentVault() {
    state.reset();
    bare.close();
    bare_defaults.close();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  DocumentVault(const DocumentVault&) = delete;
  DocumentVault& operator=(const DocumentVault&) = delete;

  // Runs a statement on a bare connection, reads every column of every row, and counts the rows.
  std::size_t run_bare(const char* sql, const std::vector<db::Value>& params, int columns) {
    return run_on(bare, sql, params, columns);
  }
  static std::size_t run_on(db::Connection& connection, const char* sql, const std::vector<db::Value>& params,
                            int columns) {
    auto stmt = connection.prepare(sql);
    if (!stmt || !stmt->bind_all(params)) die("prepare failed");
    std::size_t rows = 0;
    while (true) {
      auto more = stmt->step();
      if (!more || !*more) break;
      for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(stmt->column(c));
      ++rows;
    }
    return rows;
  }

  std::filesystem::path root;
  std::unique_ptr<AppState> state;
  db::Connection bare;
  db::Connection bare_defaults;
};

// The block search for the word through the command: 50 hits each time.
inline void search_once(DocumentVault& vault) {
  auto hits = commands::search_document_blocks(*vault.state, kSearchWord);
  if (!hits || hits->size() != 50) die("unexpected search result");
  benchmark::DoNotOptimize(hits);
}

// The same search as one statement on a bare connection.
inline void search_bare_once(db::Connection& connection) {
  const std::string pattern = std::string("%") + kSearchWord + "%";
  if (DocumentVault::run_on(connection, kSearchSql, {pattern}, 11) != 50) die("unexpected row count");
}

inline void search_through_command(benchmark::State& state, DocumentVault& vault) {
  for (auto _ : state) search_once(vault);
}

inline void search_bare(benchmark::State& state, db::Connection& connection) {
  for (auto _ : state) search_bare_once(connection);
}

}  // namespace quorvel::bench
