// The block search over 2,000 documents and 100,000 blocks, beside the same statement on a bare,
// unencrypted SQLite connection over the same rows in the same run: once at the vault's page-cache
// setting and once at SQLite's default.
#include "bench_support.hpp"
#include "ratio_report.hpp"

namespace {

using namespace quorvel;

constexpr int kDocuments = 2000;
constexpr int kBlocksPerDocument = 50;

struct Fixture : bench::DocumentVault {
  Fixture() : DocumentVault("quorvel-bench-search", kDocuments, kBlocksPerDocument) {}
};

Fixture& fixture() { return bench::shared_fixture<Fixture>(); }

void BM_SearchCommand(benchmark::State& state) { bench::search_through_command(state, fixture()); }
BENCHMARK(BM_SearchCommand)->Unit(benchmark::kMillisecond);

void BM_SearchBareSqlite(benchmark::State& state) { bench::search_bare(state, fixture().bare); }
BENCHMARK(BM_SearchBareSqlite)->Unit(benchmark::kMillisecond);

void BM_SearchBareSqliteDefaults(benchmark::State& state) {
  bench::search_bare(state, fixture().bare_defaults);
}
BENCHMARK(BM_SearchBareSqliteDefaults)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quorvel::bench::run_with_ratios(
      argc, argv,
      {{"BM_SearchCommand", "BM_SearchBareSqlite"}, {"BM_SearchCommand", "BM_SearchBareSqliteDefaults"}});
}
