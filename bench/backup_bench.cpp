// Export and restore of a vault with 200 page images of 1 MiB each, beside `zip -6 -r` and `unzip`
// on the same tree in the same run. Both commands also pay their two Argon2id derivations. Goals:
// export at most 0.5 times the time of `zip -6 -r` (entries are compressed on every core), restore
// no slower than `unzip` although it flushes every file before it commits.
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "commands/backup/backup.hpp"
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
