// Sealed-frame throughput next to a bare OpenSSL ChaCha20-Poly1305 loop in
// the same process, plus heap allocations per frame.
//
//   build/bench/kavlud_bench_seal [--benchmark_repetitions=5] [--benchmark_filter=...]
//
// On a busy machine use repetitions: the summary then compares medians.
//
// The summary at the end prints, per size, seal and open throughput as a
// share of the bare AEAD loop (which reuses one context and one output
// buffer, so it is the ceiling), and the allocations per frame.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "allocation_counter.hpp"
#include "kavlud/core/crypto/relay_cipher.hpp"

namespace {

using kavlud::core::RelayCipher;

constexpr std::uint8_t kKeyA[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::uint8_t kKeyB[32] = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                    16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

std::span<const std::uint8_t, 32> key(const std::uint8_t (&k)[32]) { return std::span<const std::uint8_t, 32>(k); }

std::vector<std::uint8_t> payload(std::size_t size) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return p;
}

void set_counters(benchmark::State& state, std::uint64_t allocations_before) {
  const auto frames = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["allocs/frame"] =
      static_cast<double>(kavlud::bench::allocations() - allocations_before) / frames;
}

void BM_Seal(benchmark::State& state) {
  RelayCipher cipher(key(kKeyA), key(kKeyB));
  const auto plaintext = payload(static_cast<std::size_t>(state.range(0)));
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    auto frame = kavlud::core::encrypt_relay_frame(cipher, plaintext);
    benchmark::DoNotOptimize(frame.data());
  }
  set_counters(state, before);
}

void BM_Open(benchmark::State& state) {
  RelayCipher sender(key(kKeyA), key(kKeyB));
  const auto frame = kavlud::core::encrypt_relay_frame(sender, payload(static_cast<std::size_t>(state.range(0))));
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    // A counter opens once per receiver, so each round opens the same (hot)
    // frame with a fresh receiver, as the bare loop opens one hot buffer.
    // Making a receiver copies two keys and allocates nothing.
    RelayCipher receiver(key(kKeyB), key(kKeyA));
    auto opened = kavlud::core::decrypt_relay_frame(receiver, frame);
    if (!opened) state.SkipWithError("frame did not open");
    benchmark::DoNotOptimize(opened->data());
  }
  set_counters(state, before);
}

// The ceiling: one context, one output buffer, re-keyed per frame just like
// a sealed frame's nonce changes per frame.
void BM_BareSeal(benchmark::State& state) {
  const auto plaintext = payload(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
  std::uint8_t nonce[12] = {};
  std::uint64_t counter = 0;
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce + 4, &counter, 8);
    int n = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, kKeyA, nonce, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, before);
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
}

void BM_BareOpen(benchmark::State& state) {
  const auto plaintext = payload(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> sealed(plaintext.size() + 16);
  std::vector<std::uint8_t> out(plaintext.size());
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::uint8_t nonce[12] = {};
  int n = 0;
  EVP_EncryptInit_ex2(ctx, cipher, kKeyA, nonce, nullptr);
  EVP_EncryptUpdate(ctx, sealed.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    EVP_DecryptInit_ex2(ctx, nullptr, kKeyA, nonce, nullptr);
    EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(plaintext.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + plaintext.size());
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) state.SkipWithError("bare open failed");
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, before);
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
}

// What a fresh context per frame would cost instead of a re-keyed one.
void BM_BareSealFreshContext(benchmark::State& state) {
  const auto plaintext = payload(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  std::uint8_t nonce[12] = {};
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex2(ctx, cipher, kKeyA, nonce, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, before);
  EVP_CIPHER_free(cipher);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : {64, 1024, 64 * 1024, 1024 * 1024, 4 * 1024 * 1024}) b->Arg(size);
}

BENCHMARK(BM_BareSeal)->Apply(sizes);
BENCHMARK(BM_Seal)->Apply(sizes);
BENCHMARK(BM_BareOpen)->Apply(sizes);
BENCHMARK(BM_Open)->Apply(sizes);
BENCHMARK(BM_BareSealFreshContext)->Apply(sizes);

// Keeps each run's throughput so the summary can compare them.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With --benchmark_repetitions the median stands for the size;
      // otherwise the single run does.
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      const long size = std::stol(run.run_name.args);
      if (const auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        rates_[name][size] = it->second;
      }
      if (const auto it = run.counters.find("allocs/frame"); it != run.counters.end()) allocs_[name][size] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    std::printf("\nsealed frames against bare ChaCha20-Poly1305 (same process):\n");
    std::printf("%10s %10s %10s %10s %10s %14s %14s\n", "bytes", "seal MB/s", "seal %", "open MB/s", "open %",
                "seal allocs", "open allocs");
    const auto find = [](const auto& table, const char* name, long size) {
      const auto t = table.find(name);
      if (t == table.end()) return 0.0;
      const auto v = t->second.find(size);
      return v == t->second.end() ? 0.0 : v->second;
    };
    for (const long size : {64L, 1024L, 65536L, 1048576L, 4194304L}) {
      const double seal = find(rates_, "BM_Seal", size);
      const double bare_seal = find(rates_, "BM_BareSeal", size);
      const double open = find(rates_, "BM_Open", size);
      const double bare_open = find(rates_, "BM_BareOpen", size);
      std::printf("%10ld %10.0f %9.1f%% %10.0f %9.1f%% %14.2f %14.2f\n", size, seal / 1e6,
                  bare_seal > 0 ? 100.0 * seal / bare_seal : 0.0, open / 1e6,
                  bare_open > 0 ? 100.0 * open / bare_open : 0.0, find(allocs_, "BM_Seal", size),
                  find(allocs_, "BM_Open", size));
    }
  }

 private:
  std::map<std::string, std::map<long, double>> rates_;
  std::map<std::string, std::map<long, double>> allocs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
