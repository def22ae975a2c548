// The scale of the service's long waits.
#include "platform/ServiceClock.h"

#include <atomic>
#include <cstdlib>

#include "platform/Clock.h"
#include "platform/Environment.h"

namespace qx {
namespace {

// Shortens long waits by one process-wide factor, read from the environment on first use and
// replaceable later; ScaledMs applies it and SupervisionSleep sleeps for the result.
double ScaleFromEnvironment() {
  std::string text = EnvValue(EnvVar::kTimeScale);
  if (text.empty()) return 1.0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The negated comparison also turns a NaN into real time.
  if (*end != '\0' || !(v >= 0.0) || v > 1.0) return 1.0;
  return v;
}

std::atomic<double>& Scale() {
  static std::atomic<double> scale{ScaleFromEnvironment()};
  return scale;
}

}  // namespace

uint32_t ScaledMs(uint32_t ms) {
  double s = Scale().load(std::memory_order_relaxed);
  if (s >= 1.0) return ms;
  if (s <= 0.0 || ms == 0) return 0;
  double v = ms * s;
  // At scale 0.01, 5000 ms becomes 50, and 20 ms (0.2) becomes 1 rather than no wait.
  return v < 1.0 ? 1 : static_cast<uint32_t>(v);
}

void SupervisionSleep(uint32_t ms) {
  uint32_t scaled = ScaledMs(ms);
  if (scaled > 0) SleepMs(scaled);
}

void SetTimeScaleForTest(double scale) { Scale().store(scale, std::memory_order_relaxed); }

}  // namespace qx
