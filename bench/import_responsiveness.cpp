// A 6,000-block import through the dispatcher (the stand-in OCR adapter prints the blocks and writes
// ten page images), while the page keeps asking for the document list as the main window does: the
// slowest `get_documents` answered meanwhile, and the longest time the import held the database lock
// (its commit), which is what a page call can be made to wait for. Each run imports into a fresh
// vault; the figures are the medians of the runs.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "bench_support.hpp"
#include "db/database.hpp"
#include "lib/dispatcher.hpp"
#include "ratio_report.hpp"
#include "support/adapter_folder.hpp"
#include "support/no_windows_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::testing::NoWindows;
using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 6000;
constexpr int kPages = 10;
// How often the page asks for the list while the import runs.
constexpr auto kListInterval = std::chrono::milliseconds(20);

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the stand-in adapter is told: the pages to write and the blocks to print.
std::string adapter_plan() {
  nlohmann::json blocks = nlohmann::json::array();
  for (int b = 0; b < kBlocks; ++b) {
    blocks.push_back(
        {{"text", "Line " + std::to_string(b) + " of the statement, amount " + std::to_string(b * 7)},
         {"bbox", {{10, 20 + b}, {400, 20 + b}, {400, 40 + b}, {10, 40 + b}}},
         {"confidence", 0.93},
         {"page", b % kPages}});
  }
  return nlohmann::json({{"pages", kPages}, {"blocks", blocks}}).dump();
}

// One call through the dispatcher, waited for as the page waits for its promise.
class Answer {
 public:
  void set(Result<std::string> result) {
    std::lock_guard lock(mutex_);
    result_.emplace(std::move(result));
    done_.notify_all();
  }
  Result<std::string> wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
  }
  bool ready() {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<std::string>> result_;
};

void BM_ImportWhilePageLists(benchmark::State& state) {
  const std::string plan = adapter_plan();
  for (auto _ : state) {
    const fs::path root = bench::make_folder("quorvel-bench-responsive");
    const fs::path adapter = testing::make_adapter_folder(root / "adapter");
    ::setenv("QUORVEL_OCR_ADAPTER_DIR", adapter.c_str(), 1);
    const fs::path source = root / "statement.json";
    std::ofstream(source) << plan;

    SecureBytes key = bench::random_key();
    auto db = db::init_db(root / "vault", security::KeyView(key.data(), security::kKeySize));
    if (!db) bench::die("init_db: " + db.error());
    AppState vault(root / "vault", std::move(*db), std::move(key));
    NoWindows shell;
    Dispatcher dispatcher(shell, 2);
    dispatcher.manage(vault);

    // Takes the database lock again and again, a millisecond apart: the longest wait for it is the
    // longest the import held it.
    std::atomic<bool> importing{true};
    Clock::duration longest_hold{};
    std::thread prober([&] {
      while (importing) {
        const auto asked = Clock::now();
        { auto locked = vault.lock(); }
        longest_hold = std::max(longest_hold, Clock::now() - asked);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

    Answer imported;
    dispatcher.dispatch_command("import_document", {{"sourcePath", source.string()}},
                                [&](Result<std::string> result) { imported.set(std::move(result)); });
    Clock::duration slowest_list{};
    int lists = 0;
    while (!imported.ready()) {
      Answer listed;
      const auto asked = Clock::now();
      dispatcher.dispatch_command("get_documents", nlohmann::json::object(),
                                  [&](Result<std::string> result) { listed.set(std::move(result)); });
      if (!listed.wait()) bench::die("the document list failed during the import");
      slowest_list = std::max(slowest_list, Clock::now() - asked);
      ++lists;
      std::this_thread::sleep_for(kListInterval);
    }
    importing = false;
    prober.join();
    auto record = imported.wait();
    if (!record) bench::die("the import failed: " + record.error());
    {
      auto locked = vault.lock();
      auto stmt = locked.db().prepare("SELECT count(*) FROM document_blocks");
      auto row = stmt ? stmt->step() : Result<bool>(fail("no statement"));
      if (!row || !*row || stmt->column_int64(0) != kBlocks)
        bench::die("the import did not store every block");
    }
    bench::note_figure("import_6000_blocks_slowest_get_documents", milliseconds(slowest_list), "ms");
    bench::note_figure("import_6000_blocks_commit", milliseconds(longest_hold), "ms");
    state.counters["lists"] = lists;

    state.PauseTiming();
    ::unsetenv("QUORVEL_OCR_ADAPTER_DIR");
    std::error_code ignored;
    fs::remove_all(root, ignored);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportWhilePageLists)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::run_with_ratios(argc, argv); }
