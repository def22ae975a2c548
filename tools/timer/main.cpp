// `timer`, the companion the service keeps running beside itself: once an hour it deletes
// daily log files older than the configured number of days. It ends on SIGTERM (the
// service ends it that way) or SIGINT.
#include <signal.h>

#include <ctime>

#include "platform/Clock.h"
#include "tools/timer/LogCleaner.h"

namespace {

constexpr int kPassPeriodSeconds = 3600;

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  for (;;) {
    qx::DeleteOldLogFiles(qx::LocalNow(), qx::LogKeepDays());
    struct timespec period = {kPassPeriodSeconds, 0};
    int sig = sigtimedwait(&stop, nullptr, &period);
    if (sig == SIGTERM || sig == SIGINT) return 0;
  }
}
