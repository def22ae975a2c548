// The service wrapper over systemd: switches, unit handling, the three ways to run the
// body and the status reports.
#include "service/ServiceBase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/Console.h"
#include "foundation/Messages.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/ExitStatus.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "platform/Signals.h"
#include "platform/SystemError.h"

namespace qx {
namespace {

CServiceBase* g_service = nullptr;  // the callbacks reach the object through it
std::mutex g_statusMutex;           // ReportStatus runs on the main and the signal thread

// The switch table. A switch is '-' and one letter; only the letter counts, and for
// -l and -p the text after it (or the next argument) is the value.
enum class SwitchKind { kDebugNow, kStopNow, kWatchdogNow, kAction, kValue };
enum class Action { kNone, kInstall, kRemove, kStartInstalled };
enum class Value { kNone, kAccount, kPassword };

// A row fills only the fields of its kind and leaves the rest at zero or kNone. 'a' and 'f' both
// run hidden, but only 'f' also sets debugging_, so with -f ReportStatus returns before it sends
// anything, while -a still reports.
struct SwitchRow {
  char letter;
  SwitchKind kind;
  int hidden;         // kDebugNow: RunDebug's hidden argument
  int setsDebugging;  // kDebugNow: status reports are skipped
  Action action;      // kAction
  Value value;        // kValue
};

constexpr SwitchRow kSwitches[] = {
    {'a', SwitchKind::kDebugNow, 1, 0, Action::kNone, Value::kNone},
    {'d', SwitchKind::kDebugNow, 0, 1, Action::kNone, Value::kNone},
    {'f', SwitchKind::kDebugNow, 1, 1, Action::kNone, Value::kNone},
    {'e', SwitchKind::kStopNow, 0, 0, Action::kNone, Value::kNone},
    {'w', SwitchKind::kWatchdogNow, 0, 0, Action::kNone, Value::kNone},
    {'i', SwitchKind::kAction, 0, 0, Action::kInstall, Value::kNone},
    {'u', SwitchKind::kAction, 0, 0, Action::kRemove, Value::kNone},
    {'s', SwitchKind::kAction, 0, 0, Action::kStartInstalled, Value::kNone},
    {'l', SwitchKind::kValue, 0, 0, Action::kNone, Value::kAccount},
    {'p', SwitchKind::kValue, 0, 0, Action::kNone, Value::kPassword},
};

// Letters match by case and the first row wins, so a letter must stay unique in the table. A lone
// "-" passes its terminating zero here, which no row has, and gets nullptr like an unknown letter.
const SwitchRow* FindSwitch(char letter) {
  for (const SwitchRow& row : kSwitches)
    if (row.letter == letter) return &row;
  return nullptr;
}

constexpr uint32_t kStartPollMs = 1000;
constexpr size_t kErrorBufferChars = 256;
constexpr size_t kErrorBufferSpare = 14;

// Counts the states in between as busy too, so StartInstalled sends no start request to a unit
// that is still stopping. States such as "inactive" or "failed" are not busy and let the start go
// ahead.
bool IsBusyState(const std::string& state) {
  return state == "active" || state == "activating" || state == "reloading" || state == "deactivating";
}

}  // namespace

CServiceBase::CServiceBase(const char* serviceName, const char* displayName)
    : serviceName_(serviceName), displayName_(displayName) {
  g_service = this;
}

// Clears the pointer only while it still names this object: if a second service object was
// constructed later, that one has taken the pointer over and must keep it.
CServiceBase::~CServiceBase() {
  if (g_service == this) g_service = nullptr;
}

CServiceBase* CServiceBase::Instance() { return g_service; }

// A text that might not fit is dropped whole, not cut, and the caller's message then ends after
// its dash. The spare of 14 covers ten digits of the code, the three characters of " : " and the
// terminating zero, so a text of 242 characters just fits the 256.
std::string CServiceBase::SystemErrorForText(int code) {
  std::string text = SystemMessage(code);
  if (text.size() + kErrorBufferSpare > kErrorBufferChars) return std::string();
  char buf[kErrorBufferChars];
  std::snprintf(buf, sizeof buf, "%u : %s", static_cast<unsigned>(code), text.c_str());
  return buf;
}

// Switches that act at once return from inside the walk, so what follows them is not parsed. -i,
// -u and -s are only remembered until the walk ends, because -l may come after them: "-i -l bob"
// stores the install, then the account, and Install finds bob in accountName_. Of several actions
// the last one wins, and "-i -d" runs the console mode without installing.
int CServiceBase::ParseCommandLine(int argc, char** argv) {
  Action action = Action::kNone;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') continue;
    const SwitchRow* row = FindSwitch(arg[1]);
    if (!row) continue;
    switch (row->kind) {
      case SwitchKind::kDebugNow:
        if (row->setsDebugging) debugging_ = 1;
        return RunDebug(argc, argv, row->hidden);
      case SwitchKind::kStopNow:
        Stop();
        return kExitStopSwitch;
      case SwitchKind::kWatchdogNow:
        RunWatchdog();
        return kExitWatchdogSwitch;
      case SwitchKind::kAction:
        action = row->action;
        break;
      case SwitchKind::kValue: {
        std::string value = arg + 2;
        // "-lbob" carries its value in the same argument; "-l bob" takes the next one, and the
        // increment keeps the walk from reading it as a switch. The next argument is taken
        // whatever it starts with. As the last argument, "-l" leaves the value empty.
        if (value.empty() && i + 1 < argc) value = argv[++i];
        if (row->value == Value::kAccount) accountName_ = value;
        // The password is taken and dropped: a systemd unit runs as its user without one.
        if (row->value == Value::kPassword) passwordGiven_ = !value.empty();
        break;
      }
    }
  }
  switch (action) {
    case Action::kInstall:
      return Install();
    case Action::kRemove:
      return Remove();
    case Action::kStartInstalled:
      return StartInstalled();
    case Action::kNone:
      break;
  }
  return StartDispatcher();
}

int CServiceBase::StartDispatcher() {
  if (!StartedByServiceManager()) {
    // Started from a shell without a switch: there is no dispatcher to connect to.
    ReportLogEvent(SystemErrorForText(ENOTSUP).c_str());
    std::fprintf(stderr, "%s: not started by the service manager (run with -d for a console, -s to start the service)\n",
                 serviceName_.c_str());
    return 0;
  }
  return ServiceMain(0, nullptr);
}

// The stop handler is installed before the first report, so a stop that arrives during the start
// already reaches HandleControl. If it cannot be installed, nothing is reported and Run is not
// called. The result of Run is ignored: the exit status comes from StopStatus(), both for the
// final report and for the process. The handler holds this object, so it is removed before the
// function returns.
int CServiceBase::ServiceMain(int argc, char** argv) {
  if (!InstallStopSignalHandler([this](int) { HandleControl(kControlStop); })) return kExitFailure;
  statusHandle_ = true;
  // When the service manager cannot be told of the start, the body is skipped, but the stopped
  // report and the clean-up below still take place.
  if (ReportStatus(kServiceStartPending, 3000, 0)) Run(argc, argv);
  const int status = StopStatus();
  ReportStatus(kServiceStopped, 3000, static_cast<uint32_t>(status));
  RemoveStopSignalHandler();
  statusHandle_ = false;
  return status;
}

// Each pending state is recorded under the lock, and the lock is released before the hook runs.
// g_statusMutex is not recursive, so a hook that calls ReportStatus would deadlock if it were
// still held. Recording sends nothing by itself; the manager learns of the state with the next
// ReportStatus call.
void CServiceBase::HandleControl(uint32_t control) {
  switch (control) {
    case kControlStop:
      {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        status_.currentState = kServiceStopPending;
      }
      Stop();
      break;
    case kControlPause:
      {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        status_.currentState = kServicePausePending;
      }
      Pause();
      break;
    case kControlContinue:
      {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        status_.currentState = kServiceContinuePending;
      }
      Continue();
      break;
    // Sends the current state again. The state is copied out first because ReportStatus takes the
    // same mutex. In a pending state this also moves the check point on by one.
    case kControlInterrogate: {
      uint32_t state;
      {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        state = status_.currentState;
      }
      ReportStatus(state, 3000, 0);
      break;
    }
    case kControlShutdown:
      Shutdown();
      break;
    default:
      break;
  }
}

void CServiceBase::PrintOutcome(bool ok) const {
  // The outcome text is also the object's last error text; the operator sees it here.
  std::FILE* to = ok ? stdout : stderr;
  std::fputs(LastError().c_str(), to);
  std::fflush(to);
}

// Returns 1 when the unit is there at the end, whether written now or found. A unit that exists is
// left as it is, so a different -l account has no effect on it until it is removed and installed
// again.
int CServiceBase::Install() {
  std::string exe = ExecutablePath();
  if (exe.empty() || exe.size() > 1023) {
    SetError("Unable to install %s - %s\n", displayName_.c_str(), SystemErrorForText(errno).c_str());
    PrintOutcome(false);
    return 0;
  }
  UnitSettings unit;
  unit.unitName = serviceName_ + ".service";
  unit.description = displayName_;
  unit.execPath = exe;
  unit.workDir = ProgramDirectory();
  unit.user = accountName_;
  // The event-log source of other platforms: the journal files the service's records
  // under this identifier.
  unit.syslogIdentifier = serviceName_;
  unsigned uid = 0;
  unsigned gid = 0;
  // The account is checked before PrepareInstall, which relies on unit->user naming an existing
  // user when it is set. The ids themselves are not used here. With no account given the check is
  // skipped.
  if (!accountName_.empty() && !LookUpUser(accountName_, &uid, &gid)) {
    SetError("Unable to install %s - no user named %s\n", displayName_.c_str(), accountName_.c_str());
    PrintOutcome(false);
    return 0;
  }
  std::string why;
  int ok = 0;
  if (UnitFileExists(unit.unitName)) {
    SetError("%s already intalled!\n", displayName_.c_str());
    ok = 1;
  } else if (!PrepareInstall(&unit, &why)) {
    SetError("CreateService failed - %s\n", why.c_str());
  } else {
    switch (InstallUnit(unit, &why)) {
      case UnitResult::kDone:
        SetError("%s installed.\n", displayName_.c_str());
        ok = 1;
        break;
      case UnitResult::kExisted:
        SetError("%s already intalled!\n", displayName_.c_str());
        ok = 1;
        break;
      default:
        SetError("CreateService failed - %s\n", why.c_str());
        break;
    }
  }
  if (ok) ReportLogEvent("Service installed");
  PrintOutcome(ok != 0);
  return ok;
}

// Unlike Install, which accepts a unit that is already there, a missing unit counts as a failure
// here. AfterRemove runs only once the unit is really gone, so a failed removal keeps what
// PrepareInstall had added for it.
int CServiceBase::Remove() {
  std::string why;
  int ok = 0;
  switch (RemoveUnit(serviceName_ + ".service", &why)) {
    case UnitResult::kDone:
      SetError("%s removed.\n", displayName_.c_str());
      ok = 1;
      AfterRemove();
      break;
    case UnitResult::kMissing:
      SetError("OpenService failed - %s\n", SystemErrorForText(ENOENT).c_str());
      break;
    default:
      SetError("DeleteService failed - %s\n", why.c_str());
      break;
  }
  PrintOutcome(ok != 0);
  return ok;
}

// Returns 1 only when this call started the unit and saw it become active. A missing unit file, an
// unknown state, a unit that is already busy and a refused start each return 0 with their own
// message.
int CServiceBase::StartInstalled() {
  const std::string unit = serviceName_ + ".service";
  char text[1024];
  if (!UnitFileExists(unit)) {
    std::snprintf(text, sizeof text, "OpenService failed - %s\n", SystemErrorForText(ENOENT).c_str());
    ShowMessage(text, 16);
    return 0;
  }
  std::string state = UnitActiveState(unit);
  if (state == "unknown") {
    std::snprintf(text, sizeof text, "OpenSCManager failed - %s\n", SystemErrorForText(ENOENT).c_str());
    ShowMessage(text, 16);
    return 0;
  }
  // A running service refuses the start request: the exit code says so, and a line on
  // standard error says why.
  if (IsBusyState(state)) {
    std::fprintf(stderr, "%s is %s already; not started.\n", displayName_.c_str(), state.c_str());
    return 0;
  }
  if (!StartUnit(unit)) {
    std::fprintf(stderr, "%s: the service manager refused the start (systemctl status %s tells why).\n",
                 displayName_.c_str(), unit.c_str());
    return 0;
  }
  // The loop has no limit of its own: it asks once a second until the unit leaves "activating",
  // for better or worse. The first query comes without a delay, so a quick start is reported at
  // once.
  for (;;) {
    state = UnitActiveState(unit);
    if (state != "activating") break;
    SleepMs(kStartPollMs);
  }
  if (state == "active") {
    std::printf("%s started.\n", displayName_.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s did not start: the unit is %s (systemctl status %s tells why).\n", displayName_.c_str(),
               state.c_str(), unit.c_str());
  return 0;
}

int CServiceBase::RunDebug(int argc, char** argv, int hidden) {
  if (!hidden) {
    SetConsoleOutput(true);  // the diagnostic prints of the workers go to this terminal
    // Without buffering, the prints of several threads appear as they are made and are not lost if
    // the process ends abruptly.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    ConsolePrint("Debugging %s.\n", displayName_.c_str());
    // Calls Stop directly, not through HandleControl, so status_ is not set to stop pending in the
    // console and hidden modes.
    InstallStopSignalHandler([this](int) {  // on the signal watcher thread
      ConsolePrint("Stopping %s.\n", displayName_.c_str());
      Stop();
    });
  } else {
    // Like a program without a console: the caller gets its prompt back at once.
    DetachFromTerminal(1);
    InstallStopSignalHandler([this](int) { Stop(); });
  }
  Run(argc, argv);
  RemoveStopSignalHandler();
  const int status = StopStatus();
  // The caller of these modes sees 1 for an ordinary stop, although StopStatus() says
  // kExitSuccess. kExitDiskAlarm passes through unchanged, and any other status becomes
  // kExitServiceFailed, which is 2.
  if (status == kExitSuccess) return 1;
  return status == kExitDiskAlarm ? kExitDiskAlarm : kExitServiceFailed;
}

// The record and the message are built under the lock, and the message is sent after its release,
// so a slow send holds up no other thread. With the debugging flag set, neither the record nor the
// counter changes. A hint of 3000 ms in a pending state adds EXTEND_TIMEOUT_USEC=3000000; the
// stopped state has check point 0 and so adds none, even with a hint.
int CServiceBase::ReportStatus(uint32_t state, uint32_t waitHintMs, uint32_t exitCode) {
  if (debugging_) return 1;
  std::string message;
  {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    status_.controlsAccepted = state == kServiceStartPending ? 0 : controlsAccepted_;
    status_.currentState = state;
    status_.win32ExitCode = 0;
    status_.waitHint = waitHintMs;
    status_.serviceSpecificExitCode = exitCode;
    if (exitCode != 0) status_.win32ExitCode = 1066;
    // The counter is never reset: the check points of a stop go on from the start's.
    status_.checkPoint = (state == kServiceRunning || state == kServiceStopped) ? 0 : ++checkPoint_;

    // Two start reports get check points 1 and 2, the running report shows 0 while checkPoint_
    // stays at 2, and the first stop report then gets 3.
    const std::string cp = " (check point " + std::to_string(status_.checkPoint) + ")";
    switch (state) {
      case kServiceRunning:
        message = "READY=1\nSTATUS=" + displayName_ + " running";
        break;
      case kServiceStartPending:
        message = "STATUS=" + displayName_ + " starting" + cp;
        break;
      case kServiceStopPending:
        message = "STOPPING=1\nSTATUS=" + displayName_ + " stopping" + cp;
        break;
      case kServiceStopped:
        message = "STATUS=" + displayName_ + " stopped";
        if (exitCode != 0) message += " (exit code " + std::to_string(exitCode) + ")";
        // StopReason() is called with g_statusMutex held, so an override must not call
        // ReportStatus or HandleControl.
        if (!StopReason().empty()) message += ": " + StopReason();
        break;
      default:
        message = "STATUS=" + displayName_ + " state " + std::to_string(state) + cp;
        break;
    }
    // A pending state's wait hint becomes an extension of the manager's time-out.
    if (status_.checkPoint != 0 && waitHintMs != 0)
      message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(waitHintMs) * 1000u);
  }
  if (!NotifyServiceManager(message)) {
    ReportLogEvent("SetServiceStatus() failed");
    return 0;
  }
  return 1;
}

}  // namespace qx
