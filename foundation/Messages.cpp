// Catalogue access, catalogue records in the daily log, and the message-box stand-in.
#include "foundation/Messages.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/LogFile.h"
#include "platform/Encoding.h"
#include "platform/Environment.h"
#include "platform/Syslog.h"
#include "resources/Catalogue.h"

namespace qx {

std::string LoadMessage(int id) {
  const CatalogueEntry* e = FindCatalogueEntry(id);
  if (!e) return std::string();
  return IsChineseLocale() ? e->chinese : e->english;
}

std::string FormatMessageText(int id, ...) {
  std::string format = LoadMessage(id);
  if (format.empty()) return std::string();
  va_list args;
  va_start(args, id);
  va_list again;
  va_copy(again, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format.c_str(), args);
  va_end(args);
  std::string out;
  if (n < 0) {
    out.clear();
  } else if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format.c_str(), again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

int LogMessage(int level, int id) {
  std::string tag = LoadMessage(kMsgAppName);
  std::string text = LoadMessage(id);
  // "%s": a catalogue text is written as it is, never used as a format here.
  return g_LogFile.Write(level, tag.c_str(), "%s", text.c_str());
}

int ShowMessage(const std::string& text, unsigned flags) {
  (void)(flags | kMbServiceNotification);  // there is no desktop to show a box on
  std::string caption = LoadMessage(kMsgAppName);
  std::string line = GbkToTerminal(caption + ": " + text) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  WriteSyslog(SyslogLevel::kError, GbkToUtf8(text));
  return 1;
}

int ShowMessageId(int id, unsigned flags) { return ShowMessage(LoadMessage(id), flags); }

}  // namespace qx
