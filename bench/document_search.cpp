// The block search over 2,000 documents and 100,000 blocks, beside the same statement on a bare,
// unencrypted SQLite connection over the same rows in the same run.
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "ratio_report.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int kDocuments = 2000;
constexpr int kBlocksPerDocument = 50;
constexpr const char* kQuery = "zebra";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS documents (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL,"
    " file_path TEXT NOT NULL UNIQUE, imported_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS document_blocks (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " document_id INTEGER NOT NULL, page INTEGER DEFAULT 0, text TEXT NOT NULL, box_coords TEXT NOT NULL,"
    " confidence REAL NOT NULL, tag TEXT,"
    " FOREIGN KEY(document_id) REFERENCES documents(id) ON DELETE CASCADE);";

void fill(db::Connection& db) {
  auto check = [](const Status& st) {
    if (!st) {
      std::fprintf(stderr, "filling the database failed: %s\n", st.error().c_str());
      std::exit(1);
    }
  };
  check(db.execute("BEGIN"));
  for (int d = 0; d < kDocuments; ++d) {
    std::string stamp = "2024-" + std::string(d % 12 < 9 ? "0" : "") + std::to_string(d % 12 + 1) + "-" +
                        std::to_string(10 + d % 18) + " 12:00:" + std::to_string(10 + d % 50);
    std::string path = "[\"/vault/documents/" + std::to_string(d) + "/page-0.png\"]";
    check(db.execute("INSERT INTO documents (filename, file_path, imported_at) VALUES (?1, ?2, ?3)",
                     {"scan-" + std::to_string(d) + ".pdf", path, stamp}));
    std::int64_t id = db.last_insert_rowid();
    for (int b = 0; b < kBlocksPerDocument; ++b) {
      // About one block in a hundred mentions the word searched for.
      std::string text = "Line " + std::to_string(b) + " of document " + std::to_string(d) +
                         ((d * kBlocksPerDocument + b) % 97 == 0 ? " zebra crossing" : " plain words here");
      db::Value tag = b % 10 == 0 ? db::Value(std::string("Invoice,2024")) : db::Value(std::monostate{});
      check(
          db.execute("INSERT INTO document_blocks (document_id, text, box_coords, confidence, tag, page) "
                     "VALUES (?1, ?2, '[[10,20],[200,20],[200,40],[10,40]]', 0.93, ?3, 0)",
                     {id, text, tag}));
    }
  }
  check(db.execute("COMMIT"));
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/quorvel-bench-search-XXXXXX";
    root = mkdtemp(pattern);
    SecureBytes key(security::kKeySize);
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    auto db = db::init_db(root / "vault", security::KeyView(key.data(), security::kKeySize));
    if (!db) {
      std::fprintf(stderr, "init_db: %s\n", db.error().c_str());
      std::exit(1);
    }
    fill(*db);
    state = std::make_unique<AppState>(root / "vault", std::move(*db), std::move(key));

    auto plain = db::Connection::open(root / "plain.db");
    if (!plain || !plain->execute(kSchema)) std::exit(1);
    fill(*plain);
    bare = std::move(*plain);
  }
  ~Fixture() {
    state.reset();
    bare.close();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root;
  std::unique_ptr<AppState> state;
  db::Connection bare;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SearchCommand(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto hits = commands::search_document_blocks(*f.state, kQuery);
    if (!hits || hits->size() != 50) state.SkipWithError("unexpected search result");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchCommand)->Unit(benchmark::kMillisecond);

void BM_SearchBareSqlite(benchmark::State& state) {
  auto& f = fixture();
  const char* sql =
      "SELECT b.id, b.document_id, b.text, b.box_coords, b.confidence, b.tag, b.page,"
      " d.id, d.filename, d.file_path, d.imported_at FROM document_blocks b"
      " JOIN documents d ON b.document_id = d.id"
      " WHERE b.text LIKE ?1 OR (b.tag IS NOT NULL AND b.tag LIKE ?1)"
      " ORDER BY d.imported_at DESC LIMIT 50";
  std::string pattern = std::string("%") + kQuery + "%";
  for (auto _ : state) {
    auto stmt = f.bare.prepare(sql);
    if (!stmt || !stmt->bind(1, pattern)) state.SkipWithError("prepare failed");
    std::size_t rows = 0;
    while (true) {
      auto more = stmt->step();
      if (!more || !*more) break;
      for (int c = 0; c < 11; ++c) benchmark::DoNotOptimize(stmt->column(c));
      ++rows;
    }
    if (rows != 50) state.SkipWithError("unexpected row count");
  }
}
BENCHMARK(BM_SearchBareSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quorvel::bench::run_with_ratios(argc, argv, {{"BM_SearchCommand", "BM_SearchBareSqlite"}});
}
