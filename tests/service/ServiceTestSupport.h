// Test support for the service host: a scratch program directory with copies of the
// built programs, a stand-in systemctl that records its calls, and a private event scope.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestHome.h"

namespace qxtest {

class ServiceHome {
 public:
  /// Creates the home with `programs` (e.g. {"quorvex", "timer"}) copied from the build,
  /// the stand-in systemctl in standin/ and an empty unit folder units/. Sets
  /// QX_SYSTEMCTL, QX_SYSTEMD_UNIT_DIR and QX_TEST_EVENT_SCOPE for this process and its
  /// children; the destructor ends every process still running from the home.
  explicit ServiceHome(const std::vector<std::string>& programs);
  ~ServiceHome();

  ServiceHome(const ServiceHome&) = delete;
  ServiceHome& operator=(const ServiceHome&) = delete;

  const TestHome& home() const { return home_; }
  std::string path(const std::string& relative) const { return home_.path(relative); }

  /// The stand-in's calls so far, one line of arguments each.
  std::vector<std::string> SystemctlCalls() const;
  /// What `systemctl is-active` answers from now on.
  void SetUnitState(const std::string& state) const;
  /// What the state becomes when `start` is called (default "active"), and how many
  /// is-active queries answer "activating" first.
  void SetStartBehaviour(const std::string& finalState, int activatingQueries) const;
  /// A shell command the stand-in runs in the background on `start` (e.g. starting the
  /// program in hidden mode, as the real manager would start the service).
  void SetStartCommand(const std::string& command) const;
  /// Makes the stand-in fail (exit 1) for one verb ("enable", "daemon-reload", ...).
  void FailVerb(const std::string& verb) const;

  /// Runs a program of the home with arguments; returns the exit status, captures
  /// standard output and error into `output` when given.
  int Run(const std::string& args, std::string* output = nullptr) const;
  /// Starts a program of the home in the background; returns its pid.
  pid_t Start(const std::string& program, const std::vector<std::string>& args) const;

  /// Process ids of running processes whose executable lies in the home.
  std::vector<pid_t> ProgramsRunning(const std::string& program) const;

  /// The texts of the daily log records of today, in file order.
  std::vector<std::string> LogTexts() const;
  bool LogHas(const std::string& text) const;

 private:
  TestHome home_;
  std::vector<std::pair<std::string, std::string>> savedPorts_;  // port variables before, "" unset
};

void SleepForTest(int ms);

/// The texts of today's daily log records below program directory `dir`, in file order.
std::vector<std::string> DailyLogTexts(const std::string& dir);

/// Polls `pred` every 20 ms for up to `timeoutMs`.
template <typename F>
bool Eventually(F pred, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (pred()) return true;
    SleepForTest(20);
  }
  return pred();
}

}  // namespace qxtest
