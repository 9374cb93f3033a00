// Export and restore of a vault with 200 page images of 1 MiB each, beside `zip -6 -r` and `unzip`
// on the same tree in the same run. Both commands also pay their two Argon2id derivations. Goals:
// export at most 0.25 times the time of `zip -6 -r` (entries are compressed on every core), restore
// no slower than `unzip` although it flushes every file before it commits. Also the export's peak
// memory on a vault with large pages and on one with many small pages, above what the program held
// before it: the archive work alone, after the key derivations (whose 64 MiB are fixed by the key
// format).
#include <malloc.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench_support.hpp"
#include "commands/backup/backup.hpp"
#include "commands/backup/export.hpp"
#include "commands/backup/layout.hpp"
#include "db/database.hpp"
#include "ratio_report.hpp"
#include "security/vault_key.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int kPages = 200;
constexpr std::size_t kPageSize = 1024 * 1024;
constexpr const char* kPassword = "bench password";

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::unique_ptr<AppState> open_vault(const fs::path& data_dir) {
  auto key = security::initialize_master_key(data_dir);
  if (!key) std::exit(1);
  auto db = db::init_db(data_dir, security::KeyView(key->data(), security::kKeySize));
  if (!db) std::exit(1);
  return std::make_unique<AppState>(data_dir, std::move(*db), std::move(*key));
}

struct Fixture {
  Fixture() : root(bench::make_folder("quorvel-bench-backup")) {
    source_dir = root / "source" / "app.quorvel.vault";
    target_dir = root / "target" / "app.quorvel.vault";
    dest = root / "dest";
    fs::create_directories(dest);
    source = open_vault(source_dir);
    target = open_vault(target_dir);

    SecureBytes key = source->master_key_copy();
    Bytes page(kPageSize);
    for (int doc = 0; doc < kPages; ++doc) {
      const fs::path folder = source_dir / "documents" / ("document-" + std::to_string(doc));
      fs::create_directories(folder);
      RAND_bytes(page.data(), static_cast<int>(page.size()));
      const fs::path image = folder / "page_0.png";
      Bytes sealed = security::encrypt_aesgcm(security::KeyView(key.data(), security::kKeySize), page);
      if (!write_file_atomic(image, sealed)) std::exit(1);
      auto locked = source->lock();
      if (!locked.db().execute("INSERT INTO documents (filename, file_path) VALUES (?1, ?2)",
                               {"document " + std::to_string(doc), "[\"" + image.string() + "\"]"})) {
        std::exit(1);
      }
    }
    auto exported = commands::export_backup(*source, dest.string(), kPassword);
    if (!exported) std::exit(1);
    archive = *exported;
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root, source_dir, target_dir, dest, archive;
  std::unique_ptr<AppState> source, target;
};

Fixture& fixture() { return bench::shared_fixture<Fixture>(); }

// A vault of its own with a destination folder beside it, for the export's memory.
struct ExportVault {
  explicit ExportVault(const char* prefix) : root(bench::make_folder(prefix)) {
    data_dir = root / "app.quorvel.vault";
    dest = root / "dest";
    fs::create_directories(dest);
    state = open_vault(data_dir);
  }
  ~ExportVault() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  ExportVault(const ExportVault&) = delete;
  ExportVault& operator=(const ExportVault&) = delete;

  fs::path document_folder(int doc) const {
    const fs::path folder = data_dir / "documents" / ("document-" + std::to_string(doc));
    fs::create_directories(folder);
    return folder;
  }

  fs::path root, data_dir, dest;
  std::unique_ptr<AppState> state;
};

// 12 page images of 32 MiB each.
constexpr int kLargePages = 12;
constexpr std::size_t kLargePageSize = std::size_t{32} << 20;

struct LargeFixture : ExportVault {
  LargeFixture() : ExportVault("quorvel-bench-backup-large") {
    SecureBytes key = state->master_key_copy();
    Bytes page(kLargePageSize);
    for (int doc = 0; doc < kLargePages; ++doc) {
      RAND_bytes(page.data(), static_cast<int>(page.size()));
      if (!write_file_atomic(
              document_folder(doc) / "page_0.png",
              security::encrypt_aesgcm(security::KeyView(key.data(), security::kKeySize), page)))
        std::exit(1);
    }
  }
};

// 25,000 documents of 4 small pages each (125,003 entries), for the export's memory as the number
// of entries grows.
constexpr int kManyDocuments = 25'000;
constexpr int kPagesPerDocument = 4;
constexpr std::size_t kSmallPageSize = 512;

struct ManyFixture : ExportVault {
  ManyFixture() : ExportVault("quorvel-bench-backup-many") {
    Bytes page(kSmallPageSize);
    for (int doc = 0; doc < kManyDocuments; ++doc) {
      const fs::path folder = document_folder(doc);
      for (int p = 0; p < kPagesPerDocument; ++p) {
        RAND_bytes(page.data(), static_cast<int>(page.size()));
        std::ofstream(folder / ("page_" + std::to_string(p) + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
      }
    }
  }
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// Peak resident memory of one export's archive work, above the resident memory just before it:
// the heap's free pages are handed back first, and the peak is reset to the moment the work begins.
template <class Vault>
void measure_export_memory(benchmark::State& state, const char* figure) {
  auto& f = bench::shared_fixture<Vault>();
  const std::string migration(184, 'x');
  for (auto _ : state) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double idle = status_kib("VmRSS");
    std::lock_guard serial(commands::backup::backup_mutex());
    // Compressed with as many workers as a 64-core machine would use, so the figure holds there.
    auto archive = commands::backup::write_export_archive(*f.state, f.dest.string(), migration, 64);
    if (!archive) {
      state.SkipWithError(archive.error().c_str());
      break;
    }
    bench::note_figure(figure, (status_kib("VmHWM") - idle) / 1024, "MiB");
    fs::remove(*archive);
  }
}

void BM_ExportPeakMemory(benchmark::State& state) {
  measure_export_memory<LargeFixture>(state, "export_peak_memory_above_idle");
}
BENCHMARK(BM_ExportPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportPeakMemoryManyEntries(benchmark::State& state) {
  measure_export_memory<ManyFixture>(state, "export_peak_memory_many_entries_above_idle");
}
BENCHMARK(BM_ExportPeakMemoryManyEntries)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration moves all of the vault's page images once.
void count_vault_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPages *
                          static_cast<std::int64_t>(kPageSize));
}

// Runs one of our commands per iteration; a failure ends the benchmark with its message.
template <class Command>
void run_command(benchmark::State& state, const Command& command) {
  for (auto _ : state) {
    auto result = command();
    if (!result) state.SkipWithError(result.error().c_str());
  }
  count_vault_bytes(state);
}

void BM_ExportBackup(benchmark::State& state) {
  auto& f = fixture();
  run_command(state, [&] { return commands::export_backup(*f.source, f.dest.string(), kPassword); });
}
BENCHMARK(BM_ExportBackup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipTool(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.root / "tool.zip";
  const std::string command = "cd " + shell_quote(f.source_dir.string()) + " && zip -6 -r -q " +
                              shell_quote(out.string()) + " documents.db documents";
  for (auto _ : state) {
    fs::remove(out);
    if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
  }
  count_vault_bytes(state);
}
BENCHMARK(BM_ZipTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreBackup(benchmark::State& state) {
  auto& f = fixture();
  run_command(state, [&] { return commands::import_backup(*f.target, f.archive.string(), kPassword); });
}
BENCHMARK(BM_RestoreBackup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipTool(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.root / "unzipped";
  const std::string command =
      "unzip -q -o " + shell_quote(f.archive.string()) + " -d " + shell_quote(out.string());
  for (auto _ : state) {
    fs::remove_all(out);
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  }
  count_vault_bytes(state);
}
BENCHMARK(BM_UnzipTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quorvel::bench::run_with_ratios(argc, argv,
                                         {{"BM_ExportBackup/real_time", "BM_ZipTool/real_time"},
                                          {"BM_RestoreBackup/real_time", "BM_UnzipTool/real_time"}});
}
