// Sealing and opening a 2 MiB page image, each beside a bare OpenSSL EVP one-shot of the same
// size: each prints `ratio ours / bare`, both timed alternately in the same run.
#include "security/blob.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "ratio_report.hpp"
#include "support/files.hpp"

namespace {

using namespace quorvel;
using security::KeyView;

constexpr std::size_t kSize = std::size_t{2} << 20;

const std::array<std::uint8_t, security::kKeySize> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                           12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                           23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

Bytes plaintext() {
  Bytes bytes(kSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

// AES-256-GCM over the whole buffer with the fewest EVP calls and no allocation of our own.
void raw_evp(bool encrypt, const Bytes& in, Bytes& out, const std::uint8_t* nonce, std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
  EVP_CipherFinal_ex(ctx, out.data() + n, &n);
  if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
}

// Alternates the two calls so both see the same machine state, and takes the median of the rounds'
// ratios (ours / bare), so that a round the shared machine interrupted does not decide the figure.
double ratio(const std::function<void()>& ours, const std::function<void()>& bare) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> rounds;
  for (int i = 0; i < 101; ++i) {
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    bare();
    auto t2 = Clock::now();
    rounds.push_back(std::chrono::duration<double>(t1 - t0).count() /
                     std::chrono::duration<double>(t2 - t1).count());
  }
  std::nth_element(rounds.begin(), rounds.begin() + 50, rounds.end());
  return rounds[50];
}

// Ours against the bare one-shot opening the same sealed blob (nonce, ciphertext, tag).
double ratio_to_raw_open(const std::function<void()>& ours, const Bytes& blob) {
  const Bytes ciphertext(blob.begin() + 12, blob.end() - 16);
  std::array<std::uint8_t, 16> tag{};
  std::copy(blob.end() - 16, blob.end(), tag.begin());
  Bytes out(kSize);
  return ratio(ours, [&] {
    raw_evp(false, ciphertext, out, blob.data(), tag.data());
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_Seal(benchmark::State& state) {
  const Bytes input = plaintext();
  auto ours = [&] { benchmark::DoNotOptimize(security::encrypt_aesgcm(KeyView(kKey), input).data()); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));

  Bytes out(kSize);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  bench::note_ratio("BM_Seal", "BM_RawEvpSeal", ratio(ours, [&] {
                      raw_evp(true, input, out, nonce.data(), tag.data());
                      benchmark::DoNotOptimize(out.data());
                    }));
}

void BM_Open(benchmark::State& state) {
  const Bytes input = plaintext();
  const Bytes blob = security::encrypt_aesgcm(KeyView(kKey), input);
  auto ours = [&] { benchmark::DoNotOptimize(security::decrypt_aesgcm(KeyView(kKey), blob)->data()); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));

  bench::note_ratio("BM_Open", "BM_RawEvpOpen", ratio_to_raw_open(ours, blob));
}

// Reading the stored file is part of the cost; the bare one-shot works on bytes in memory.
void BM_DecryptFileResource(benchmark::State& state) {
  char pattern[] = "/tmp/quorvel-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const std::filesystem::path file = dir / "page.jpg";
  const Bytes input = plaintext();
  const Bytes blob = security::encrypt_aesgcm(KeyView(kKey), input);
  if (!write_file_atomic(file, blob)) state.SkipWithError("cannot write the sealed file");
  auto ours = [&] { benchmark::DoNotOptimize(security::decrypt_file_resource(KeyView(kKey), file)->data()); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));

  bench::note_ratio("BM_DecryptFileResource", "BM_RawEvpOpen", ratio_to_raw_open(ours, blob));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Seal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Open)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptFileResource)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::run_with_ratios(argc, argv); }
