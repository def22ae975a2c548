// The handshake phases of CSyncServer: the version message, its confirmation and the login,
// and the login's second half on the worker (CompleteLogin): the session's database connection
// and the reply block. Each handler returns as soon as it has closed its slot. The check of
// each message is a function of its own that touches no socket (ReadVersion,
// ReadVersionConfirm, CheckLogin), so that it can be driven without a listener.
#include "syncserver/Login.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "foundation/Crc32.h"
#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "foundation/RunFlag.h"
#include "platform/Paths.h"
#include "platform/Socket.h"
#include "syncserver/LoginStages.h"
#include "syncserver/SessionCounters.h"
#include "syncserver/SyncServer.h"

namespace qx {

namespace {

// A result text read as an unsigned decimal number; what is not a number gives 0.
uint32_t ResultNumber(const std::string& text) {
  uint32_t v = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10u + static_cast<uint32_t>(text[i] - '0');
  return v;
}

std::string Column(const DbRow& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? std::string() : it->second;
}

const CCrc32& Crc() {
  static const CCrc32 crc;
  return crc;
}

}  // namespace

HandshakeStep ReadVersion(HandshakeSlot& s, unsigned char* message) {
  if (DecodeFixed32(message + kVerCommandOffset) != kCmdVersion) {
    NoteLoginRefused();
    g_LogFile.Write(kLevelWarning, s.peer.c_str(), "%s", LoadMessage(kMsgSyncCommandError).c_str());
    return HandshakeStep::kClose;
  }
  const uint32_t version = DecodeFixed32(message + kVerVersionOffset);
  uint32_t result = kVersionAccepted;
  if (version == kClientVersion1) {
    s.clientVersion = version;
    g_LogFile.Write(kLevelInfo, s.peer.c_str(), "sync client version is v1.0");
  } else if (version == kClientVersion3) {
    s.clientVersion = version;
  } else {
    result = kVersionRefused;
    NoteLoginRefused();
    g_LogFile.Write(kLevelWarning, s.peer.c_str(), "%s", LoadMessage(kMsgVersionMismatch).c_str());
  }
  s.versionAccepted = result == kVersionAccepted;
  EncodeFixed32(message + kVerResultOffset, result);
  std::memcpy(message + kVerBannerOffset, kServerBanner, kVerBannerBytes);
  s.phase = kPhaseVersionConfirm;
  return HandshakeStep::kReply;
}

HandshakeStep ReadVersionConfirm(HandshakeSlot& s, const unsigned char* message) {
  if (DecodeFixed32(message + kVerCommandOffset) != kCmdVersion) {
    NoteLoginRefused();
    g_LogFile.Write(kLevelWarning, s.peer.c_str(), "%s", LoadMessage(kMsgSyncCommandError).c_str());
    return HandshakeStep::kClose;
  }
  // The gateway echoes the verdict; a refused version stays refused whatever it echoes.
  if (DecodeFixed32(message + kVerResultOffset) != kVersionAccepted || !s.versionAccepted) {
    if (s.versionAccepted) NoteLoginRefused();  // a refused version was counted when it came
    g_LogFile.Write(kLevelWarning, s.peer.c_str(), "%s", LoadMessage(kMsgVersionMismatch).c_str());
    return HandshakeStep::kClose;
  }
  s.phase = kPhaseLogin;
  return HandshakeStep::kWait;
}

LoginVerdict CheckLogin(const HandshakeSlot& s, const unsigned char* message, CAccountCache& accounts,
                        AccountRecord* record) {
  if (DecodeFixed32(message + kLoginCommandOffset) != kCmdLogin) {
    NoteLoginRefused();
    g_LogFile.Write(kLevelWarning, s.peer.c_str(), "%s", LoadMessage(kMsgSyncCommandError).c_str());
    return LoginVerdict::kWrongCommand;
  }
  AccountRecord found;
  const int rc = accounts.Find(message + kLoginNameOffset, message + kLoginPasswordOffset, &found);
  if (rc != 0) {
    if (rc != 1)
      g_LogFile.Write(kLevelTrace, kTagQxc, "load file %s failed error no: %d", accounts.Path().c_str(), rc);
    NoteLoginRefused();
    return LoginVerdict::kRefused;
  }
  *record = found;
  std::memcpy(record->bytes + kAcctMacOffset, message + kLoginMacOffset, kLoginMacBlockBytes);
  return LoginVerdict::kAccepted;
}

void FillConnection(const AccountRecord& record, int socket, int entryIndex, ConnectionRecord* connection) {
  connection->socket = socket;
  connection->accountIndex = static_cast<uint32_t>(entryIndex);
  connection->accountOptions = record.options();
  std::memcpy(connection->accountName, record.bytes + kAcctNameOffset, kAcctNameBytes);
  std::memcpy(connection->accountDatabase, record.bytes + kAcctDatabaseOffset, kAcctDatabaseBytes);
  const unsigned char* mac = record.mac();
  std::snprintf(connection->macText, sizeof connection->macText, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
}

void CSyncServer::OnVersion(int index) {
  HandshakeSlot& s = slots_[index];
  if (ReadVersion(s, s.message) == HandshakeStep::kClose) {
    CloseSlot(index);
    return;
  }
  SendSlot(index, s.message, kHandshakeBytes);
}

void CSyncServer::OnVersionConfirm(int index) {
  HandshakeSlot& s = slots_[index];
  if (ReadVersionConfirm(s, s.message) == HandshakeStep::kClose) CloseSlot(index);
}

void CSyncServer::OnLogin(int index) {
  HandshakeSlot& s = slots_[index];
  AccountRecord record;
  const LoginVerdict verdict = CheckLogin(s, s.message, accounts_, &record);
  accountFileReads_.store(accounts_.Reads());
  if (verdict == LoginVerdict::kWrongCommand) {
    CloseSlot(index);
    return;
  }
  if (verdict == LoginVerdict::kRefused) {
    unsigned char refused[kReplyBytes] = {};
    EncodeFixed32(refused + kReplyCommandOffset, kCmdLoginRefused);
    const std::string given = FixedText(s.message + kLoginNameOffset, kAcctNameBytes);
    const std::string peer = s.peer;
    SendSlot(index, refused, sizeof refused);
    g_LogFile.Write(kLevelWarning, given.c_str(), "%s", FormatMessageText(kMsgLoginFailed, peer.c_str()).c_str());
    return;  // the slot stays in the login phase: the gateway may try again
  }

  int entryIndex = -1;
  if (g_AccountRegistry.RegisterLogin(record, &entryIndex) != 0) {
    CloseSlot(index);
    return;
  }

  // The reply block goes with the connection: its worker writes the login's records and
  // answers once the session's database connection is open (CompleteLogin). The listener
  // writes nothing more for an accepted login, so that a burst of logins is not held up by
  // their records.
  ConnectionRecord connection;
  FillConnection(record, s.socket, entryIndex, &connection);
  unsigned char* reply = record.bytes + kAcctReplyOffset;
  reply[kReplyZeroByteOffset] = 0;
  EncodeFixed32(reply + kReplyCommandOffset, kCmdLoginAccepted);
  connection.clientVersion = s.clientVersion;
  connection.peer = s.peer;
  connection.peerIpv4 = s.peerIpv4;
  s = HandshakeSlot{};  // the slot is free; the socket now belongs to the record

  QueueHandOver(std::move(connection), reply);
}

void CDbCredentials::Set(const std::string& user, const std::string& password) {
  CMutexLock lock(mutex_);
  user_ = user;
  password_ = password;
}

void CDbCredentials::SetPassword(const std::string& password) {
  CMutexLock lock(mutex_);
  password_ = password;
}

std::string CDbCredentials::User() const {
  CMutexLock lock(mutex_);
  return user_;
}

std::string CDbCredentials::Password() const {
  CMutexLock lock(mutex_);
  return password_;
}

void FillLoginConfiguration(CDbConnection& db, unsigned char* reply, LoginStageSample* stages) {
  char md5k[kReplyDigestBytes + 1] = "00000000";
  char md5w[kReplyDigestBytes + 1] = "00000000";
  int64_t queriesUs = 0;
  // Both keyword tables in one round trip, each looked up by its name: listing an account
  // database of thousands of day tables twice per login was most of the server's work for it.
  std::vector<bool> exists;
  const int64_t existsFrom = LoginStageNowUs();
  db.TablesExist({"keywordtable", "wkeywordtable"}, &exists);
  const int64_t existsUs = LoginStageNowUs() - existsFrom;
  auto query = [&](const char* sql, DbRows& rows) {
    const int64_t t0 = LoginStageNowUs();
    const bool ok = db.Query(sql, rows);
    queriesUs += LoginStageNowUs() - t0;
    return ok;
  };
  DbRows rows;
  if (exists[0] && query(" select name,result from AcConfig where name= 'md5_k';", rows) &&
      !rows.empty()) {
    std::snprintf(md5k, sizeof md5k, "%.8s", Column(rows[0], "result").c_str());
    const int64_t deleteFrom = LoginStageNowUs();
    const bool deleted = db.Execute("delete from AcConfig where name = 'md5_k'");
    queriesUs += LoginStageNowUs() - deleteFrom;
    if (!deleted) g_LogFile.Write(kLevelWarning, kTagQx, "delete keywordtable md5 record failed!");
  }
  rows.clear();
  if (exists[1] && query(" select name,result from AcConfig where name= 'md5_w';", rows) &&
      !rows.empty())
    std::snprintf(md5w, sizeof md5w, "%.8s", Column(rows[0], "result").c_str());
  SetFixedText(reply + kReplyMd5kOffset, kReplyDigestBytes, md5k);
  SetFixedText(reply + kReplyMd5wOffset, kReplyDigestBytes, md5w);

  rows.clear();
  if (query("select * from AcConfig", rows)) {
    int pairs = 0;
    for (const DbRow& row : rows) {
      if (pairs >= kReplyPairCount) break;
      const std::string rowName = Column(row, "name");
      if (rowName == "md5_k") continue;
      unsigned char* pair = reply + kReplyPairsOffset + static_cast<size_t>(pairs) * kReplyPairBytes;
      EncodeFixed32(pair, Crc().Compute(rowName));
      EncodeFixed32(pair + 4, ResultNumber(Column(row, "result")));
      ++pairs;
    }
  }
  if (stages != nullptr) {
    stages->exists = existsUs;
    stages->queries = queriesUs;
  }
}

bool CompleteLogin(ConnectionRecord& record, CDbCredentials& credentials, std::unique_ptr<CDbConnection> ready) {
  const std::string database = FixedText(record.accountDatabase, kAcctDatabaseBytes);
  const std::string account = FixedText(record.accountName, kAcctNameBytes);
  unsigned char* reply = record.loginReply.data();
  unsigned char ip[4];
  Ipv4Bytes(record.peerIpv4, ip);
  // Twelve trace records per login would fill the 16,384 records of the day's ring within
  // one burst of a large site and push out the records that say why a session ended; they
  // are written only while the operator has the trace switched on (log/read.txt). The login
  // itself is always recorded (message 130, level 1).
  if (g_RealTimeLog.IsActive()) {
    g_LogFile.Write(kLevelTrace, kTagQx, "user name: %s,login ip: %d.%d.%d.%d", account.c_str(), ip[0], ip[1], ip[2],
                    ip[3]);
    for (int i = 0; i < 11; ++i) {
      PositionSlot p;
      std::memcpy(p.bytes, reply + kReplySlotsOffset + static_cast<size_t>(i) * kPositionSlotBytes, kPositionSlotBytes);
      g_LogFile.Write(kLevelTrace, kTagQx, "table: %s,auto id: %u,file size %u", p.tableName().c_str(),
                      static_cast<uint32_t>(p.recordNumber()), static_cast<uint32_t>(p.fileOffset()));
    }
  }
  LoginStageSample stages;
  const int64_t takenUpUs = LoginStageNowUs();
  if (record.handedOverUs != 0) stages.toWorker = takenUpUs - record.handedOverUs;
  const std::string user = credentials.User();
  std::unique_ptr<CDbConnection> db;
  bool connected = false;
  if (ready && ready->SelectDatabase(database)) {
    db = std::move(ready);
    connected = true;
    stages.madeAhead = true;
  } else {
    ready.reset();
    db = std::make_unique<CDbConnection>();
    db->Init(kDbTypeMySql, user, credentials.Password(), database);
    connected = db->Connect();
  }
  const int64_t connectedUs = LoginStageNowUs();
  stages.connect = connectedUs - takenUpUs;

  bool sent;
  if (record.clientVersion == kClientVersion3) {
    if (!connected) {
      const std::string text = FormatMessageText(kMsgConnectDbFailed, database.c_str()) + db->LastErrorText();
      g_LogFile.Write(kLevelError, "DB error:%s", "%s", text.c_str());
    }
    // Without a connection the queries fail and the reply keeps its defaults.
    FillLoginConfiguration(*db, reply, &stages);
    const int64_t filledUs = LoginStageNowUs();
    sent = SendAllNow(record.socket, reply, kReplyBytes);
    stages.send = LoginStageNowUs() - filledUs;
  } else {
    unsigned char v1[kReplyV1Bytes];
    std::memcpy(v1, reply, kReplyV1HeadBytes);
    std::memcpy(v1 + kReplyV1HeadBytes, reply + kReplySlotsOffset, kReplyV1SlotBytes);
    const int64_t filledUs = LoginStageNowUs();
    sent = SendAllNow(record.socket, v1, sizeof v1);
    stages.send = LoginStageNowUs() - filledUs;
  }
  const int64_t sentUs = LoginStageNowUs();
  if (record.handedOverUs != 0) stages.total = sentUs - record.handedOverUs;
  if (!sent) {
    RecordLoginStages(stages);
    return false;
  }

  if (!connected) {
    CDbSettings settings;
    settings.SetConfigPath(CDbSettings::DefaultPath());
    if (settings.Load() == kDbSettingsUnreadable) {
      // Also what a shortage of descriptors looks like: the service stops as a failure,
      // and the service manager starts it again.
      StopServiceAsFailure();
      g_LogFile.Write(kLevelError, kTagQX, "%s", LoadMessage(kMsgReadDbConfigFailed).c_str());
      return false;
    }
    credentials.SetPassword(settings.Password());
    db->Init(kDbTypeMySql, user, settings.Password(), database);
    if (!db->Connect()) {
      // The server's answer says why ("Too many connections" while every connection it
      // allows is in use): the gateway comes back, and gets in once a session has ended.
      g_LogFile.Write(kLevelError, database.c_str(), "%s%s",
                      FormatMessageText(kMsgConnectDbFailed, database.c_str()).c_str(), db->LastErrorText().c_str());
      return false;
    }
  }
  record.db = std::move(db);
  record.loginReply.clear();
  NoteGatewaySeen(record.macText, database);
  g_LogFile.Write(kLevelInfo, account.c_str(), "%s", FormatMessageText(kMsgLoginSuccess, record.peer.c_str()).c_str());
  stages.after = LoginStageNowUs() - sentUs;
  RecordLoginStages(stages);
  return true;
}

}  // namespace qx
