// The block search over 2,000 documents and 100,000 blocks, beside the same statement on a bare,
// unencrypted SQLite connection over the same rows in the same run: once at the vault's page-cache
// setting and once at SQLite's default. The ratios come from alternating rounds.
#include "bench_support.hpp"
#include "ratio_report.hpp"

namespace {

using namespace quorvel;

constexpr int kDocuments = 2000;
constexpr int kBlocksPerDocument = 50;
constexpr int kRounds = 31;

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

// The figures: the command and each bare connection timed alternately (the times above are each
// on its own, for reading).
void BM_SearchRatios(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    bench::note_ratio("BM_SearchCommand", "BM_SearchBareSqlite",
                      bench::alternating_ratio(
                          kRounds, [&] { bench::search_once(f); }, [&] { bench::search_bare_once(f.bare); }));
    bench::note_ratio(
        "BM_SearchCommand", "BM_SearchBareSqliteDefaults",
        bench::alternating_ratio(
            kRounds, [&] { bench::search_once(f); }, [&] { bench::search_bare_once(f.bare_defaults); }));
  }
}
BENCHMARK(BM_SearchRatios)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::run_with_ratios(argc, argv); }
