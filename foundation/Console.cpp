// The console switch and its print.
#include "foundation/Console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace qx {
namespace {
// The flag publishes no other data, so relaxed loads and stores are enough.
std::atomic<bool> g_consoleOutput{false};
}  // namespace

void SetConsoleOutput(bool on) { g_consoleOutput.store(on, std::memory_order_relaxed); }

bool ConsoleOutput() { return g_consoleOutput.load(std::memory_order_relaxed); }

void ConsolePrint(const char* format, ...) {
  // Returning before va_start means no va_list is left without its matching va_end.
  if (!ConsoleOutput()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

}  // namespace qx
