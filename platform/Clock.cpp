// Wall clock, local time and the monotonic tick.
#include "platform/Clock.h"

#include <time.h>

#include <atomic>

#include "platform/Mutex.h"

namespace qx {
namespace {

// Reads wall time from the system or a replaceable source, converts it to and from local calendar
// fields, and keeps a monotonic tick that a replaced source does not affect.
CMutex g_sourceMutex;
std::function<int64_t()> g_source GUARDED_BY(g_sourceMutex);
std::atomic<bool> g_hasSource{false};  // lets the common case skip the lock

}  // namespace

int64_t NowSeconds() {
  if (g_hasSource.load(std::memory_order_acquire)) {
    CMutexLock lock(g_sourceMutex);
    // Tested again under the lock, since the source may have been emptied after the flag was read;
    // the system clock then answers.
    if (g_source) return g_source();
  }
  return static_cast<int64_t>(::time(nullptr));
}

LocalDateTime ToLocal(int64_t secondsSinceEpoch) {
  time_t t = static_cast<time_t>(secondsSinceEpoch);
  struct tm tmv;
  ::localtime_r(&t, &tmv);
  LocalDateTime r;
  r.year = tmv.tm_year + 1900;
  r.month = tmv.tm_mon + 1;
  r.day = tmv.tm_mday;
  r.hour = tmv.tm_hour;
  r.minute = tmv.tm_min;
  r.second = tmv.tm_sec;
  r.weekday = tmv.tm_wday;
  r.yearDay = tmv.tm_yday;
  return r;
}

LocalDateTime LocalNow() { return ToLocal(NowSeconds()); }

int64_t FromLocal(const LocalDateTime& t) {
  struct tm tmv = {};
  tmv.tm_year = t.year - 1900;
  tmv.tm_mon = t.month - 1;
  tmv.tm_mday = t.day;
  tmv.tm_hour = t.hour;
  tmv.tm_min = t.minute;
  tmv.tm_sec = t.second;
  // A negative value makes mktime work out daylight saving itself; the zero from the initialiser
  // would claim standard time.
  tmv.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tmv));
}

void SetTimeSourceForTest(std::function<int64_t()> source) {
  CMutexLock lock(g_sourceMutex);
  g_source = std::move(source);
  g_hasSource.store(static_cast<bool>(g_source), std::memory_order_release);
}

uint64_t MonotonicMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 5 s and 250999999 ns give 5250.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t TickCount32() { return static_cast<uint32_t>(MonotonicMs()); }

void SleepMs(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // A signal ends nanosleep early and leaves the unslept time in ts, so the next round sleeps only
  // the rest.
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace qx
