// The numbered message catalogue and the start-up message box stand-in.
#pragma once

#include <string>

namespace qx {

// Catalogue ids in use.
constexpr int kMsgAllocFailed = 106;
constexpr int kMsgInitFrameworkFailed = 115;
constexpr int kMsgInitSocketFailed = 116;
constexpr int kMsgAppName = 117;  // also the tag of catalogue records
constexpr int kMsgServiceStart = 118;
constexpr int kMsgServiceStopped = 119;
constexpr int kMsgCreateThreadFailed = 120;
constexpr int kMsgInitComFailed = 121;
constexpr int kMsgSelectError = 122;
constexpr int kMsgConnectDbFailed = 123;
constexpr int kMsgReadDbConfigFailed = 124;
constexpr int kMsgAttachFailed = 125;
constexpr int kMsgAttachFailed2 = 126;
constexpr int kMsgCreateTableFailed = 127;
constexpr int kMsgInsertFailed = 128;
constexpr int kMsgAlreadyRunning = 129;
constexpr int kMsgLoginSuccess = 130;
constexpr int kMsgDisconnect = 131;
constexpr int kMsgDataConfuse = 132;
constexpr int kMsgStartSyncTable = 133;
constexpr int kMsgAccountChanged = 134;
constexpr int kMsgVersionMismatch = 135;
constexpr int kMsgLoginFailed = 136;
constexpr int kMsgAutoDeleteTable = 138;
constexpr int kMsgStartAttachSize = 140;
constexpr int kMsgAttachSizeFinished = 141;
constexpr int kMsgSyncCommandError = 142;
constexpr int kMsgChangeDeferred = 143;
constexpr int kMsgSyncTaskFinished = 147;
constexpr int kMsgStartTableSize = 148;
constexpr int kMsgTableSizeFinished = 149;
constexpr int kMsgConvertOk = 150;
constexpr int kMsgConvertFailed = 151;
constexpr int kMsgTableSkipped = 152;

/// The catalogue text of an id in the locale's language (GBK bytes), or "" when it has none.
std::string LoadMessage(int id);

/// The catalogue text used as a printf format; "" when the id has none.
std::string FormatMessageText(int id, ...);

/// Writes the text of `id` (which must have no placeholder) to the daily log under the
/// tag of id 117. Returns the result of CLogFile::Write.
int LogMessage(int level, int id);

/// Message-box stand-in: the text goes to standard error and to syslog at error level.
/// `flags` are kept for the callers' sake; returns 1 (the OK button).
int ShowMessage(const std::string& text, unsigned flags);
int ShowMessageId(int id, unsigned flags);

}  // namespace qx
