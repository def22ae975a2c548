// Wires the platform's crash handler to the daily log.
#include "service/CrashReport.h"

#include <cstring>
#include <string>

#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "platform/CrashHandler.h"
#include "platform/Paths.h"

namespace qx {
namespace {

// The tag of catalogue and crash records, copied at installation so that the handler
// reads it without allocating.
char g_crashTag[kLogTagBytes + 1] = "Quorvex";

bool WriteCrashRecord(int level, const char* text) { return g_LogFile.TryWriteRaw(level, g_crashTag, text); }

}  // namespace

int InstallCrashReporting() {
  std::string tag = LoadMessage(kMsgAppName);
  if (tag.empty()) tag = "Quorvex";
  std::strncpy(g_crashTag, tag.c_str(), kLogTagBytes);
  g_crashTag[kLogTagBytes] = '\0';

  CrashHandlerSetup setup;
  setup.dumpName = "Quorvex";
  setup.directory = ProgramDirectory();
  setup.tag = g_crashTag;
  setup.level = kLevelWarning;
  setup.writer = WriteCrashRecord;
  return InstallCrashHandler(setup);
}

}  // namespace qx
