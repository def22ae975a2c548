// Deciphering throughput of the session cipher against OpenSSL's DES-ECB on the same
// 1 MiB buffer, measured in one run; prints the ratio of the two throughputs, and its result
// line for bench/run (bench/BenchSupport.h).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/SessionCipher.h"

namespace {

constexpr size_t kBufferBytes = 1024 * 1024;
const unsigned char kKey[8] = {'z', 'o', 'l', 'v', 'i', 'm', 'e', 'p'};

std::vector<unsigned char> MakeBuffer() {
  std::vector<unsigned char> buffer(kBufferBytes);
  std::mt19937 rng(1);
  for (auto& c : buffer) c = static_cast<unsigned char>(rng());
  return buffer;
}

void BM_SessionCipherDecrypt(benchmark::State& state) {
  std::vector<unsigned char> buffer = MakeBuffer();
  qx::CSessionCipher cipher;
  cipher.SetKey(kKey);
  for (auto _ : state) {
    cipher.DecryptBlocks(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferBytes));
}
BENCHMARK(BM_SessionCipherDecrypt);

void BM_OpenSslDesEcbDecrypt(benchmark::State& state) {
  std::vector<unsigned char> buffer = MakeBuffer();
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (des == nullptr || ctx == nullptr || EVP_DecryptInit_ex2(ctx, des, kKey, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    state.SkipWithError("OpenSSL DES-ECB is not available");
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(des);
    return;
  }
  for (auto _ : state) {
    int written = 0;
    if (EVP_DecryptUpdate(ctx, buffer.data(), &written, buffer.data(), static_cast<int>(buffer.size())) != 1 ||
        written != static_cast<int>(buffer.size())) {
      state.SkipWithError("EVP_DecryptUpdate failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferBytes));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(des);
}
BENCHMARK(BM_OpenSslDesEcbDecrypt);

// Console output as usual, and the real time per iteration of every plain run kept.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        m_Seconds[run.run_name.function_name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per 1 MiB pass; 0 when the benchmark did not run.
  double Time(const std::string& name) const {
    auto it = m_Seconds.find(name);
    return it == m_Seconds.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> m_Seconds;
};

}  // namespace

int main(int argc, char** argv) {
  // DES lives in OpenSSL's legacy provider; the default provider is kept beside it.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* builtin = OSSL_PROVIDER_load(nullptr, "default");
  if (legacy == nullptr || builtin == nullptr) std::fprintf(stderr, "warning: OpenSSL providers not loaded\n");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double ours = reporter.Time("BM_SessionCipherDecrypt");
  double openssl = reporter.Time("BM_OpenSslDesEcbDecrypt");
  if (ours > 0.0 && openssl > 0.0) {
    // Same bytes per iteration, so the throughput ratio is the inverse ratio of the times.
    std::printf("ratio session_cipher/openssl_des_ecb: %.2f\n", openssl / ours);
    // MiB/s, the buffer being 1 MiB; the session cipher should not cost more than a standard DES.
    qxbench::PrintResult("cipher_decipher_vs_des_ecb", 1.0 / ours, "MiB/s", 1.0 / openssl, openssl / ours,
                         "ratio>=1.00", true);
  } else {
    std::printf("ratio session_cipher/openssl_des_ecb: not measured (both benchmarks must run)\n");
    qxbench::PrintResult("cipher_decipher_vs_des_ecb", ours > 0.0 ? 1.0 / ours : 0.0, "MiB/s", std::nullopt,
                         std::nullopt, "ratio>=1.00", false);
  }
  if (builtin != nullptr) OSSL_PROVIDER_unload(builtin);
  if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
  return 0;
}
