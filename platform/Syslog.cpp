// syslog(3) behind one call.
#include "platform/Syslog.h"

#include <syslog.h>

#include <mutex>

namespace qx {
namespace {

std::once_flag g_openOnce;

int Priority(SyslogLevel level) {
  switch (level) {
    case SyslogLevel::kError: return LOG_ERR;
    case SyslogLevel::kWarning: return LOG_WARNING;
    case SyslogLevel::kInfo: return LOG_INFO;
  }
  return LOG_ERR;
}

}  // namespace

void WriteSyslog(SyslogLevel level, const std::string& text) {
  // The identifier string must outlive every later syslog call: a literal does.
  std::call_once(g_openOnce, [] { ::openlog("quorvex", LOG_PID, LOG_DAEMON); });
  ::syslog(Priority(level), "%s", text.c_str());
}

}  // namespace qx
