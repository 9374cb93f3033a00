// Serving a 2 MiB page image through the vault URL handler, beside a raw read and decrypt of the
// same sealed file, the two timed alternately in the same run.
#include "lib/vault_scheme.hpp"

#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "ratio_report.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr std::size_t kImageSize = 2 * 1024 * 1024;

// Both benchmarks work on the one sealed file built here. The constructor needs root and key
// first, and they are initialised in that order because the members are declared so.
struct Fixture {
  Fixture() : root(bench::make_folder("quorvel-bench-vault")), key(bench::random_key()) {
    fs::path folder = root / "documents" / "0d3c1f9e-8a47-4b52-9e61-5d2f7a8b9c10";
    fs::create_directories(folder);
    Bytes image(kImageSize);
    RAND_bytes(image.data(), static_cast<int>(image.size()));
    fs::path plain = root / "image.tmp";
    // The stream is a temporary, destroyed at the end of this statement, so the plain image is
    // flushed and closed before encrypt_file_resource reads it.
    std::ofstream(plain, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    page = folder / "page-0.png";
    if (!security::encrypt_file_resource(view(), plain, page)) std::exit(1);
    url = "vault://localhost/" + encode(page.string());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  security::KeyView view() const { return security::KeyView(key.data(), security::kKeySize); }
  // Escapes only '/', so "/tmp/a.png" becomes "%2Ftmp%2Fa.png" and the absolute path stays one
  // segment after the host. Other characters, '%' included, pass through unchanged.
  static std::string encode(const std::string& path) {
    std::string out;
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }

  fs::path root;
  SecureBytes key;
  fs::path page;
  std::string url;
};

Fixture& fixture() { return bench::shared_fixture<Fixture>(); }

void BM_VaultRequest(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto response = handle_vault_request(f.root, f.view(), f.url);
    if (response.status != 200 || response.body.size() != kImageSize) state.SkipWithError("not served");
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));

  // Both sides timed alternately: the two benchmarks one after the other would each see another
  // moment of a shared machine.
  bench::note_ratio("BM_VaultRequest", "BM_RawReadDecrypt",
                    bench::alternating_ratio(
                        101,
                        [&] {
                          // Runs after the measured loop, so these rounds add nothing to the
                          // benchmark's own time. With 101 rounds the median is the 51st ratio in
                          // sorted order, with no averaging.
                          auto response = handle_vault_request(f.root, f.view(), f.url);
                          benchmark::DoNotOptimize(response);
                        },
                        [&] {
                          auto plain = security::decrypt_file_resource(f.view(), f.page);
                          benchmark::DoNotOptimize(plain);
                        }));
}
// Without a fixed iteration count the library may call the function several times while settling
// on one. Each call notes another ratio, and the reporter prints the median of them.
BENCHMARK(BM_VaultRequest)->Unit(benchmark::kMillisecond);

void BM_RawReadDecrypt(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto plain = security::decrypt_file_resource(f.view(), f.page);
    if (!plain || plain->size() != kImageSize) state.SkipWithError("not opened");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_RawReadDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace

// No pairs are passed: the ratio line comes from note_ratio alone, not from the two separately
// timed benchmarks.
int main(int argc, char** argv) { return quorvel::bench::run_with_ratios(argc, argv); }
