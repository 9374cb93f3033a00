// A vault of 10,000 documents and 500,000 blocks: the search, the document list and one
// document's block read through the commands, each beside the same statement on a bare,
// unencrypted SQLite connection at the vault's page-cache setting over the same rows in the same
// run (ratios printed at the end);
// and 20 imports started at once through the dispatcher with the stand-in OCR adapter, which must
// all succeed, each with its own rows.
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "lib/dispatcher.hpp"
#include "ratio_report.hpp"
#include "support/adapter_folder.hpp"
#include "support/no_windows_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::testing::NoWindows;

constexpr int kDocuments = 10000;
constexpr int kBlocksPerDocument = 50;
constexpr int kConcurrentImports = 20;

// The statements the commands run, for the bare connection.
constexpr const char* kListSql =
    "SELECT id, filename, file_path, imported_at FROM documents ORDER BY imported_at DESC";
constexpr const char* kBlocksSql =
    "SELECT id, document_id, text, box_coords, confidence, tag, page FROM document_blocks WHERE document_id "
    "= ?1";
using bench::die;
using bench::make_folder;
using bench::random_key;

struct Fixture : bench::DocumentVault {
  Fixture() : DocumentVault("quorvel-bench-load", kDocuments, kBlocksPerDocument) {}
};

Fixture& fixture() { return bench::shared_fixture<Fixture>(); }

std::size_t run_bare(const char* sql, const std::vector<db::Value>& params, int columns) {
  return fixture().run_bare(sql, params, columns);
}

void BM_Search10kCommand(benchmark::State& state) { bench::search_through_command(state, fixture()); }
BENCHMARK(BM_Search10kCommand)->Unit(benchmark::kMillisecond);

void BM_Search10kBareSqlite(benchmark::State& state) { bench::search_bare(state, fixture().bare); }
BENCHMARK(BM_Search10kBareSqlite)->Unit(benchmark::kMillisecond);

void BM_List10kCommand(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto documents = commands::get_documents(*f.state);
    if (!documents || documents->size() != kDocuments) state.SkipWithError("unexpected document list");
    benchmark::DoNotOptimize(documents);
  }
}
BENCHMARK(BM_List10kCommand)->Unit(benchmark::kMillisecond);

// The list as the page receives it: through the dispatcher, as JSON text.
// The document list as the page receives it: asked through the dispatcher, answered from its worker
// as JSON text; the size of that text (0 for an error).
std::size_t answered_list_size(Dispatcher& dispatcher) {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::size_t> size;
  dispatcher.dispatch_command("get_documents", nlohmann::json::object(), [&](Result<std::string> answer) {
    std::lock_guard lock(mutex);
    size = answer ? answer->size() : 0;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return size.has_value(); });
  return *size;
}

void BM_List10kAnswer(benchmark::State& state) {
  auto& f = fixture();
  NoWindows shell;
  Dispatcher dispatcher(shell, 1);
  dispatcher.manage(*f.state);
  for (auto _ : state) {
    const std::size_t size = answered_list_size(dispatcher);
    if (size < kDocuments) state.SkipWithError("unexpected document list");
  }
}
BENCHMARK(BM_List10kAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();  // answered on a worker

void BM_List10kBareSqlite(benchmark::State& state) {
  for (auto _ : state) {
    if (run_bare(kListSql, {}, 4) != kDocuments) state.SkipWithError("unexpected row count");
  }
}
BENCHMARK(BM_List10kBareSqlite)->Unit(benchmark::kMillisecond);

void BM_Blocks10kCommand(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t id = 1;
  for (auto _ : state) {
    auto blocks = commands::get_document_blocks(*f.state, id);
    if (!blocks || blocks->size() != kBlocksPerDocument) state.SkipWithError("unexpected block list");
    benchmark::DoNotOptimize(blocks);
    id = id % kDocuments + 97;
  }
}
BENCHMARK(BM_Blocks10kCommand)->Unit(benchmark::kMillisecond);

void BM_Blocks10kBareSqlite(benchmark::State& state) {
  std::int64_t id = 1;
  for (auto _ : state) {
    if (run_bare(kBlocksSql, {id}, 7) != kBlocksPerDocument) state.SkipWithError("unexpected row count");
    id = id % kDocuments + 97;
  }
}
BENCHMARK(BM_Blocks10kBareSqlite)->Unit(benchmark::kMillisecond);

// The figures: each command and the bare statement timed alternately (the times above are each
// on its own, for reading).
void BM_Load10kRatios(benchmark::State& state) {
  auto& f = fixture();
  NoWindows shell;
  Dispatcher dispatcher(shell, 1);
  dispatcher.manage(*f.state);
  const auto list = [&] {
    auto documents = commands::get_documents(*f.state);
    if (!documents || documents->size() != kDocuments) die("unexpected document list");
  };
  const auto list_answer = [&] {
    if (answered_list_size(dispatcher) < kDocuments) die("unexpected document list");
  };
  const auto list_bare = [&] {
    if (run_bare(kListSql, {}, 4) != kDocuments) die("unexpected row count");
  };
  std::int64_t id = 1;
  const auto blocks = [&] {
    auto read = commands::get_document_blocks(*f.state, id);
    if (!read || read->size() != kBlocksPerDocument) die("unexpected block list");
  };
  const auto blocks_bare = [&] {
    if (run_bare(kBlocksSql, {id}, 7) != kBlocksPerDocument) die("unexpected row count");
    id = id % kDocuments + 97;
  };
  for (auto _ : state) {
    bench::note_ratio("BM_Search10kCommand", "BM_Search10kBareSqlite",
                      bench::alternating_ratio(
                          15, [&] { bench::search_once(f); }, [&] { bench::search_bare_once(f.bare); }));
    bench::note_ratio("BM_List10kCommand", "BM_List10kBareSqlite",
                      bench::alternating_ratio(41, list, list_bare));
    bench::note_ratio("BM_List10kAnswer", "BM_List10kBareSqlite",
                      bench::alternating_ratio(41, list_answer, list_bare));
    bench::note_ratio("BM_Blocks10kCommand", "BM_Blocks10kBareSqlite",
                      bench::alternating_ratio(21, blocks, blocks_bare));
  }
}
BENCHMARK(BM_Load10kRatios)->Unit(benchmark::kMillisecond)->Iterations(1);

// 20 imports dispatched at once into a fresh vault; each source names its own block text, and
// every document must come back with exactly that block.
void BM_ConcurrentImports(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = make_folder("quorvel-bench-imports");
    const fs::path adapter = testing::make_adapter_folder(root / "adapter");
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
    std::string problem = failed != 0 ? "an import failed" : "";
    if (problem.empty()) {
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
        if (stmt->column_text(1) != expected || stmt->column_int64(2) != 1) problem = "wrong block rows";
        ++rows;
      }
      if (rows != kConcurrentImports) problem = "wrong number of documents";
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (!problem.empty()) {
      // Timing may not resume once the benchmark failed.
      state.SkipWithError(problem.c_str());
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConcurrentImports)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::run_with_ratios(argc, argv); }
