// The real-time trace.
//
// The paths are resolved on every call and remembered, so that the destructor (which for
// the global instance runs during process exit) deletes the trace file without asking
// the program directory, which may already be gone at that point.
#include "foundation/RealTimeLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/RawFile.h"

namespace qx {

CRealTimeLog g_RealTimeLog;

namespace {
constexpr size_t kTraceBufferBytes = 1024;
constexpr char kStopLine[] = "real time log stop\n";
}  // namespace

CRealTimeLog::~CRealTimeLog() {
  CMutexLock lock(mutex_);
  CloseDescriptor(fd_);
  fd_ = -1;
  if (!tracePath_.empty()) RemoveFile(tracePath_);
}

void CRealTimeLog::UpdatePathsLocked() {
  tracePath_ = ProgramPath("log/reallog.txt");
  triggerPath_ = ProgramPath("log/read.txt");
}

int CRealTimeLog::Trace(const char* format, ...) {
  char buf[kTraceBufferBytes];
  buf[0] = '\0';
  if (format) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
  }
  CMutexLock lock(mutex_);
  UpdatePathsLocked();
  if (fd_ < 0) {
    fd_ = CreateFileTruncated(tracePath_);
    if (fd_ < 0) return 0;
  }
  return WriteAll(fd_, buf, std::strlen(buf)) ? 1 : 0;
}

void CRealTimeLog::CheckStart() {
  CMutexLock lock(mutex_);
  UpdatePathsLocked();
  if (active_.load(std::memory_order_relaxed)) return;
  if (FileExists(triggerPath_)) {
    active_.store(1, std::memory_order_relaxed);
    RemoveFile(triggerPath_);
  }
}

void CRealTimeLog::CheckStop() {
  CMutexLock lock(mutex_);
  UpdatePathsLocked();
  if (FileExists(triggerPath_)) {
    RemoveFile(triggerPath_);  // the viewer must create it again before the next pass
    return;
  }
  active_.store(0, std::memory_order_relaxed);
  if (fd_ >= 0) {
    WriteAll(fd_, kStopLine, sizeof kStopLine - 1);
    CloseDescriptor(fd_);
    fd_ = -1;
  }
  RemoveFile(tracePath_);
}

}  // namespace qx
