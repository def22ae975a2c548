/*
 * Keeps the stage times of logins in one process-wide ring and turns them into a text of
 * percentiles. A writer claims a slot by raising a shared counter, fills it, then publishes it
 * with a non-zero sequence; the summary copies only slots whose sequence is not zero. Sorting
 * works on those copies, so recording a login stays cheap.
 */
#include "syncserver/LoginStages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

namespace qx {
namespace {

constexpr size_t kKept = 16384;

struct Ring {
  std::array<LoginStageSample, kKept> samples;
  std::atomic<uint64_t> next{0};
  // A sample is whole once its sequence is written after it.
  std::array<std::atomic<uint64_t>, kKept> written{};
};

Ring& TheRing() {
  static Ring* ring = new Ring;  // never freed: workers may record while the process ends
  return *ring;
}

// Takes the nearest rank of the sorted values, by value because it sorts its copy. With 5 values,
// p 0.99 gives 0.99 * 4 + 0.5 = 4.46, so index 4; p 1.0 gives the maximum.
double PercentileMs(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1000.0;
}

}  // namespace

int64_t LoginStageNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RecordLoginStages(const LoginStageSample& sample) {
  Ring& r = TheRing();
  const uint64_t n = r.next.fetch_add(1, std::memory_order_relaxed);
  // The counter runs on while the slot wraps: n = 16389 lands in slot 5 and replaces the sample of
  // n = 5.
  const size_t i = static_cast<size_t>(n % kKept);
  r.written[i].store(0, std::memory_order_relaxed);
  r.samples[i] = sample;
  // Storing n + 1 keeps the very first sample, n = 0, from looking like an empty slot.
  r.written[i].store(n + 1, std::memory_order_release);
}

void ResetLoginStages() {
  Ring& r = TheRing();
  // Old samples stay in memory; a zero sequence is enough to hide them.
  for (auto& w : r.written) w.store(0, std::memory_order_relaxed);
  r.next.store(0, std::memory_order_relaxed);
}

std::string LoginStagesSummary() {
  Ring& r = TheRing();
  std::vector<LoginStageSample> all;
  for (size_t i = 0; i < kKept; ++i)
    if (r.written[i].load(std::memory_order_acquire) != 0) all.push_back(r.samples[i]);
  if (all.empty()) return std::string();
  struct Stage {
    const char* name;
    int64_t LoginStageSample::*field;
  };
  const Stage stages[] = {{"hand-over to reply", &LoginStageSample::total},
                          {"wait for the worker", &LoginStageSample::toWorker},
                          {"database connect", &LoginStageSample::connect},
                          {"keyword tables' existence", &LoginStageSample::exists},
                          {"AcConfig queries", &LoginStageSample::queries},
                          {"reply sent", &LoginStageSample::send},
                          {"after the reply", &LoginStageSample::after}};
  std::string out;
  char line[160];
  size_t ahead = 0;
  for (const LoginStageSample& x : all) ahead += x.madeAhead ? 1 : 0;
  std::snprintf(line, sizeof line, "login stages on the worker over %zu logins (%zu on connections made ahead):\n",
                all.size(), ahead);
  out += line;
  for (const Stage& s : stages) {
    std::vector<int64_t> v;
    v.reserve(all.size());
    // A stage that did not happen enters as 0 and lowers that stage's percentiles.
    for (const LoginStageSample& x : all) v.push_back(x.*(s.field));
    std::snprintf(line, sizeof line, "  %s: median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n", s.name,
                  PercentileMs(v, 0.5), PercentileMs(v, 0.99), PercentileMs(v, 1.0));
    out += line;
  }
  return out;
}

}  // namespace qx
