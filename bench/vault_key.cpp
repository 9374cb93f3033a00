// One derivation of the machine-bound key: machine identifier, device seed from the credential
// store (or the seed file beside the vault) and one Argon2id run of 64 MiB and 3 passes.
#include "security/vault_key.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <filesystem>

namespace {

void BM_DeriveHardwareKek(benchmark::State& state) {
  char pattern[] = "/tmp/quorvel-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  std::array<std::uint8_t, quorvel::security::kSaltSize> salt{};
  for (auto _ : state) {
    auto kek = quorvel::security::derive_hardware_kek(salt, dir);
    benchmark::DoNotOptimize(kek.data());
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_DeriveHardwareKek)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
