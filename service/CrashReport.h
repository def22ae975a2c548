// Crash reporting of the service: a fatal signal on any thread writes the dump file
// Quorvex_YYYYMMDDhhmmss.dmp into the program directory and the records
// "EXCEPTION code=...", "BACKTRACE: N stack frames:" and " #i ..." (level 2, tag
// "Quorvex") into the daily log, then the process dies of the signal.
#pragma once

namespace qx {

/// Installs the crash handler for the whole process, writing its records through
/// g_LogFile.TryWriteRaw (standard error when the log stays busy). Returns 0 or errno.
/// REQUIRES: the program directory is final and the daily log is open. Call once from the
/// main thread right after the stop event exists and before any other thread starts;
/// it also gives the calling thread its alternate signal stack. Every other thread is made
/// by qx::StartThread, which gives it its own.
int InstallCrashReporting();

}  // namespace qx
