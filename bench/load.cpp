// A vault of 10,000 documents and 500,000 blocks: the search, the document list and one
// document's block read through the commands, each beside the same statement on a bare,
// unencrypted SQLite connection over the same rows in the same run (ratios printed at the end);
// and 20 imports started at once through the dispatcher with the stand-in OCR adapter, which must
// all succeed, each with its own rows.
#include <openssl/rand.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "lib/dispatcher.hpp"
#include "ratio_report.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int kDocuments = 10000;
constexpr int kBlocksPerDocument = 50;
constexpr int kConcurrentImports = 20;
constexpr const char* kQuery = "zebra";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS documents (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL,"
    " file_path TEXT NOT NULL UNIQUE, imported_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS document_blocks (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " document_id INTEGER NOT NULL, page INTEGER DEFAULT 0, text TEXT NOT NULL, box_coords TEXT NOT NULL,"
    " confidence REAL NOT NULL, tag TEXT,"
    " FOREIGN KEY(document_id) REFERENCES documents(id) ON DELETE CASCADE);";

// The statements the commands run, for the bare connection.
constexpr const char* kListSql =
    "SELECT id, filename, file_path, imported_at FROM documents ORDER BY imported_at DESC";
constexpr const char* kBlocksSql =
    "SELECT id, document_id, text, box_coords, confidence, tag, page FROM document_blocks WHERE document_id "
    "= ?1";
constexpr const char* kSearchSql =
    "SELECT b.id, b.document_id, b.text, b.box_coords, b.confidence, b.tag, b.page,"
    " d.id, d.filename, d.file_path, d.imported_at FROM document_blocks b"
    " JOIN documents d ON b.document_id = d.id"
    " WHERE b.text LIKE ?1 OR (b.tag IS NOT NULL AND b.tag LIKE ?1)"
    " ORDER BY d.imported_at DESC LIMIT 50";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void check(const Status& st) {
  if (!st) die("filling the database failed: " + st.error());
}

void fill(db::Connection& db) {
  check(db.execute("BEGIN"));
  for (int d = 0; d < kDocuments; ++d) {
    const std::string stamp = "2024-" + std::string(d % 12 < 9 ? "0" : "") + std::to_string(d % 12 + 1) +
                              "-" + std::to_string(10 + d % 18) + " 12:" + std::to_string(10 + d % 50) +
                              ":00";
    const std::string path = "[\"/vault/documents/" + std::to_string(d) + "/page-0.png\"]";
    check(db.execute("INSERT INTO documents (filename, file_path, imported_at) VALUES (?1, ?2, ?3)",
                     {"scan-" + std::to_string(d) + ".pdf", path, stamp}));
    const std::int64_t id = db.last_insert_rowid();
    for (int b = 0; b < kBlocksPerDocument; ++b) {
      const std::string text =
          "Line " + std::to_string(b) + " of document " + std::to_string(d) +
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

SecureBytes random_key() {
  SecureBytes key(security::kKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) die("no random bytes");
  return key;
}

fs::path make_folder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  return pattern;
}

struct Fixture {
  Fixture() : root(make_folder("quorvel-bench-load")) {
    SecureBytes key = random_key();
    auto db = db::init_db(root / "vault", security::KeyView(key.data(), security::kKeySize));
    if (!db) die("init_db: " + db.error());
    fill(*db);
    state = std::make_unique<AppState>(root / "vault", std::move(*db), std::move(key));
    auto plain = db::Connection::open(root / "plain.db");
    if (!plain || !plain->execute(kSchema)) die("bare database");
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

// Runs a statement on the bare connection and reads every column of every row.
std::size_t run_bare(const char* sql, const std::vector<db::Value>& params, int columns) {
  auto stmt = fixture().bare.prepare(sql);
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
  const std::string pattern = std::string("%") + kQuery + "%";
  for (auto _ : state) {
    if (run_bare(kSearchSql, {pattern}, 11) != 50) state.SkipWithError("unexpected row count");
  }
}
BENCHMARK(BM_SearchBareSqlite)->Unit(benchmark::kMillisecond);

void BM_ListCommand(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto documents = commands::get_documents(*f.state);
    if (!documents || documents->size() != kDocuments) state.SkipWithError("unexpected document list");
    benchmark::DoNotOptimize(documents);
  }
}
BENCHMARK(BM_ListCommand)->Unit(benchmark::kMillisecond);

void BM_ListBareSqlite(benchmark::State& state) {
  for (auto _ : state) {
    if (run_bare(kListSql, {}, 4) != kDocuments) state.SkipWithError("unexpected row count");
  }
}
BENCHMARK(BM_ListBareSqlite)->Unit(benchmark::kMillisecond);

void BM_BlocksCommand(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t id = 1;
  for (auto _ : state) {
    auto blocks = commands::get_document_blocks(*f.state, id);
    if (!blocks || blocks->size() != kBlocksPerDocument) state.SkipWithError("unexpected block list");
    benchmark::DoNotOptimize(blocks);
    id = id % kDocuments + 97;
  }
}
BENCHMARK(BM_BlocksCommand)->Unit(benchmark::kMillisecond);

void BM_BlocksBareSqlite(benchmark::State& state) {
  std::int64_t id = 1;
  for (auto _ : state) {
    if (run_bare(kBlocksSql, {id}, 7) != kBlocksPerDocument) state.SkipWithError("unexpected row count");
    id = id % kDocuments + 97;
  }
}
BENCHMARK(BM_BlocksBareSqlite)->Unit(benchmark::kMillisecond);

class NoWindows final : public Shell {
 public:
  bool window_exists(const std::string&) override { return false; }
  Status show_window(const std::string&) override { return {}; }
  Status focus_window(const std::string&) override { return {}; }
  Status create_window(const WindowSpec&) override { return {}; }
};

// 20 imports dispatched at once into a fresh vault; each source names its own block text, and
// every document must come back with exactly that block.
void BM_ConcurrentImports(benchmark::State& state) {
  const fs::path source_dir = fs::path(__FILE__).parent_path().parent_path();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = make_folder("quorvel-bench-imports");
    const fs::path adapter = root / "adapter";
    fs::create_directories(adapter / "venv_arm64" / "bin");
    fs::create_symlink("/usr/bin/python3", adapter / "venv_arm64" / "bin" / "python");
    fs::create_symlink(source_dir / "tests" / "fixtures" / "stand_in_ocr_adapter.py",
                       adapter / "ocr_adapter.py");
    ::setenv("QUORVEL_OCR_ADAPTER_DIR", adapter.c_str(), 1);
    std::vector<fs::path> sources;
    for (int i = 0; i < kConcurrentImports; ++i) {
      sources.push_back(root / ("scan-" + std::to_string(i) + ".json"));
      std::ofstream(sources.back()) << R"({"blocks": [{"text": "import-)" << i
                                    << R"(", "bbox": [[0, 0], [5, 5]], "confidence": 0.5, "page": 0}]})";
    }
    SecureBytes key = random_key();
    auto db = db::init_db(root / "vault", security::KeyView(key.data(), security::kKeySize));
    if (!db) die("init_db: " + db.error());
    AppState vault(root / "vault", std::move(*db), std::move(key));
    NoWindows shell;
    auto dispatcher = std::make_unique<Dispatcher>(shell, kConcurrentImports);
    dispatcher->manage(vault);
    std::mutex mutex;
    std::condition_variable done;
    int answered = 0, failed = 0;
    state.ResumeTiming();

    for (const auto& source : sources) {
      dispatcher->dispatch_command("import_document", {{"sourcePath", source.string()}},
                                   [&](Result<std::string> result) {
                                     std::lock_guard lock(mutex);
                                     ++answered;
                                     if (!result) {
                                       ++failed;
                                       std::fprintf(stderr, "import failed: %s\n", result.error().c_str());
                                     }
                                     done.notify_all();
                                   });
    }
    {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return answered == kConcurrentImports; });
    }

    state.PauseTiming();
    dispatcher.reset();
    if (failed != 0) state.SkipWithError("an import failed");
    {
      auto locked = vault.lock();
      auto stmt = locked.db().prepare(
          "SELECT d.filename, b.text, (SELECT count(*) FROM document_blocks x WHERE x.document_id = d.id) "
          "FROM documents d JOIN document_blocks b ON b.document_id = d.id");
      int rows = 0;
      while (stmt) {
        auto more = stmt->step();
        if (!more || !*more) break;
        const std::string filename = stmt->column_text(0);
        const std::string expected = "import-" + filename.substr(5, filename.size() - 5 - 5);
        if (stmt->column_text(1) != expected || stmt->column_int64(2) != 1)
          state.SkipWithError("wrong block rows");
        ++rows;
      }
      if (rows != kConcurrentImports) state.SkipWithError("wrong number of documents");
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConcurrentImports)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quorvel::bench::run_with_ratios(argc, argv,
                                         {{"BM_SearchCommand", "BM_SearchBareSqlite"},
                                          {"BM_ListCommand", "BM_ListBareSqlite"},
                                          {"BM_BlocksCommand", "BM_BlocksBareSqlite"}});
}
