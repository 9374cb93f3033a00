// One derivation of the machine-bound key (machine identifier, device seed from the credential
// store or the seed file beside the vault, one Argon2id run of 64 MiB and 3 passes) beside
// libsodium's Argon2id alone with the same parameters and an input of the same length. The two are
// timed alternately in the same run; the ratio is the median of the rounds'.
#include "security/vault_key.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ratio_report.hpp"
#include "security/argon2.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

struct Folder {
  Folder() {
    char pattern[] = "/tmp/quorvel-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

const std::array<std::uint8_t, security::kSaltSize> kSalt{};

// The KEK's Argon2id input is the hex digest of the machine identifier, ':' and the 64-character
// hex device seed: 129 bytes.
const std::string kSameLengthInput(129, 'k');

void derive_kek(const fs::path& data_dir) {
  auto kek = security::derive_hardware_kek(kSalt, data_dir);
  if (!kek) std::abort();
  benchmark::DoNotOptimize(kek->data());
}

void sodium_alone() {
  auto key = security::argon2id_sodium(as_bytes(kSameLengthInput), kSalt);
  if (!key) std::abort();
  benchmark::DoNotOptimize(key->data());
}

void BM_DeriveHardwareKek(benchmark::State& state) {
  Folder folder;
  for (auto _ : state) derive_kek(folder.path);
}
BENCHMARK(BM_DeriveHardwareKek)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SodiumArgon2id(benchmark::State& state) {
  for (auto _ : state) sodium_alone();
}
BENCHMARK(BM_SodiumArgon2id)->Unit(benchmark::kMillisecond)->Iterations(3);

// Both, alternately; the benchmark's own time is one pair.
void BM_KekBesideSodium(benchmark::State& state) {
  Folder folder;
  derive_kek(folder.path);  // the seed exists before the first timed round, as on every start after the first
  std::vector<double> rounds;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = Clock::now();
      derive_kek(folder.path);
      const auto t1 = Clock::now();
      sodium_alone();
      const auto t2 = Clock::now();
      rounds.push_back(std::chrono::duration<double>(t1 - t0) / std::chrono::duration<double>(t2 - t1));
    }
  }
  std::sort(rounds.begin(), rounds.end());
  bench::note_ratio("BM_DeriveHardwareKek", "BM_SodiumArgon2id", rounds[rounds.size() / 2]);
}
BENCHMARK(BM_KekBesideSodium)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::run_with_ratios(argc, argv); }
