// The system log (syslog / journal) under the service's identifier "quorvex".
#pragma once

#include <string>

namespace qx {

enum class SyslogLevel { kError, kWarning, kInfo };

/// Writes one entry to the system log. `text` should be UTF-8 (convert GBK first).
/// The log is opened on first use with the identifier "quorvex". Safe from any thread.
void WriteSyslog(SyslogLevel level, const std::string& text);

}  // namespace qx
