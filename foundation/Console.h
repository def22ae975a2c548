// Console output of the service's diagnostic prints: standard output while the program runs
// in console mode (-d), nothing in hidden mode, as a service, or in the tools and tests.
#pragma once

namespace qx {

/// Switches the console prints on or off (off until switched on). Set by the service host
/// before any thread starts; read by every thread.
void SetConsoleOutput(bool on);
bool ConsoleOutput();

/// printf to standard output when the console prints are on; nothing otherwise. Any thread.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qx
