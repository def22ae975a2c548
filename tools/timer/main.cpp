// `timer`, the companion the service keeps running beside itself: once an hour it deletes
// daily log files older than the configured number of days. It ends on SIGTERM (the
// service ends it that way) or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/Clock.h"
#include "platform/Version.h"
#include "tools/timer/LogCleaner.h"

namespace {

constexpr int kPassPeriodSeconds = 3600;

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs(qx::VersionLine("timer").c_str(), stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "Usage: timer\n"
          "The companion of the Quorvex service, which keeps it running: once an hour it deletes\n"
          "the daily log files older than LogKeepDays (config/qxtools.ini, default 30) in the\n"
          "log folder beside it. It ends on SIGTERM or SIGINT.\n"
          "  --version     print the version\n"
          "  --help        show this text\n");
      return 0;
    }
  }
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
