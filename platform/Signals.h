// Process signals of the service host: the stop signals (SIGINT, SIGTERM) delivered to a
// callback on an ordinary thread, and detaching a hidden-mode process from its terminal.
#pragma once

#include <functional>

namespace qx {

/// Routes SIGINT and SIGTERM to `onSignal` (with the signal number), called on a thread of
/// its own, so that it may take locks, allocate and log. Ignores SIGPIPE. Replaces an
/// earlier callback. Call from the main thread; false when the watcher cannot be set up.
bool InstallStopSignalHandler(std::function<void(int)> onSignal);

/// Restores the default SIGINT and SIGTERM dispositions and ends the watcher thread.
void RemoveStopSignalHandler();

/// Detaches the process from its terminal for hidden mode: forks once, and the parent
/// leaves at once with `parentExitCode` (the prompt comes back, as for a program without
/// a console); the child becomes a session leader without a terminal, with standard input,
/// output and error on /dev/null and SIGHUP ignored. Returns in the child only; false when
/// the fork failed (the caller then goes on attached). Call before any thread is started.
bool DetachFromTerminal(int parentExitCode);

}  // namespace qx
