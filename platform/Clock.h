// Wall clock, local time and the monotonic tick. Tests can replace the wall clock.
#pragma once

#include <cstdint>
#include <functional>

namespace qx {

struct LocalDateTime {
  int year = 1970;   // four digits
  int month = 1;     // 1-12
  int day = 1;       // 1-31
  int hour = 0;      // 0-23
  int minute = 0;    // 0-59
  int second = 0;    // 0-59
  int weekday = 4;   // 0 Sunday .. 6 Saturday
  int yearDay = 0;   // 0-365
};

/// Seconds since the epoch from the current time source. Safe from any thread.
int64_t NowSeconds();

/// The current local date and time. Safe from any thread.
LocalDateTime LocalNow();

/// Converts epoch seconds to local date and time.
LocalDateTime ToLocal(int64_t secondsSinceEpoch);

/// Epoch seconds of a local date and time (mktime semantics; -1 when invalid).
int64_t FromLocal(const LocalDateTime& t);

/// Replaces the wall clock (tests only); an empty function restores the real clock.
/// Call while no other thread reads the clock.
void SetTimeSourceForTest(std::function<int64_t()> source);

/// Milliseconds of a monotonic clock, truncated to 32 bits: it wraps after about
/// 49.7 days, and callers compare differences, never absolute values.
uint32_t TickCount32();

/// Milliseconds of a monotonic clock, 64 bits.
uint64_t MonotonicMs();

/// Sleeps for the given number of milliseconds.
void SleepMs(uint32_t ms);

}  // namespace qx
