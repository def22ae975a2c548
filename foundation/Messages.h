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
// In the catalogue but issued nowhere.
constexpr int kMsgStartSyncUsers = 137;
constexpr int kMsgSyncUsersOk = 139;
constexpr int kMsgSyncCrcNameOk = 144;
constexpr int kMsgSyncAppCrcOk = 145;
constexpr int kMsgSyncGroupInfoOk = 146;
constexpr int kMsgWritePositionFailed = 153;

// Fixed log tags. The two Chinese tags are GBK bytes.
inline constexpr char kTagQX[] = "QX";            // general records
inline constexpr char kTagQx[] = "qx";            // general records
inline constexpr char kTagQxc[] = "qxc";          // login
inline constexpr char kTagMidCov[] = "MidCov";    // statistics converter
inline constexpr char kTagQuorvex[] = "Quorvex";  // supervision loop, crash reporting
inline constexpr char kTagPemrak[] = "pemrak";    // listener and session worker trace
inline constexpr char kTagDiskAlarm[] = "\xB4\xC5\xC5\xCC\xD4\xA4\xBE\xAF";     // 磁盘预警 (disk alarm)
inline constexpr char kTagDeleteAttach[] = "\xC9\xBE\xB3\xFD\xB8\xBD\xBC\xFE";  // 删除附件 (attachment deletion)

// Flags of ShowMessage (message-box style bits).
constexpr unsigned kMbIconExclamation = 0x00000030;
constexpr unsigned kMbServiceNotification = 0x00200000;  // always added by ShowMessage

/// The catalogue text of an id in the locale's language (GBK bytes), or "" when it has none.
/// The language follows the locale at each call (zh_CN* Chinese, else English). Any thread.
std::string LoadMessage(int id);

/// The catalogue text used as a printf format; "" when the id has none.
std::string FormatMessageText(int id, ...);

/// Writes the text of `id` (which must have no placeholder) to the daily log under the
/// tag of id 117. Returns the result of CLogFile::Write.
int LogMessage(int level, int id);

/// Message-box stand-in: "Quorvex: TEXT" goes to standard error (in the terminal's
/// encoding) and TEXT to syslog at error level. `flags` (combined with
/// kMbServiceNotification) choose nothing here; returns 1, the OK button. Any thread.
int ShowMessage(const std::string& text, unsigned flags);
int ShowMessageId(int id, unsigned flags);

}  // namespace qx
