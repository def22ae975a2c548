// The disk alarm and the oldest-day deletion.
//
// Invariants:
//   - roomValid_ with roomMeasuredAt_ describe the newest measurement that found room; a
//     measurement that finds space short clears roomValid_, so no check passes on an older one.
//   - Only a thread holding deleteMutex_ drops tables, and it measures afresh (under
//     measureMutex_) before the first drop and after every pause.
//   - Lock order: deleteMutex_ before measureMutex_. The ordinary check never takes
//     deleteMutex_ unless its measurement found space short.
#include "maintenance/DiskMonitor.h"

#include <algorithm>
#include <map>

#include "foundation/AccountFile.h"
#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "foundation/Settings.h"
#include "maintenance/AccountDatabases.h"
#include "maintenance/DirectoryTree.h"
#include "maintenance/MaintenanceStatus.h"
#include "maintenance/StorageMeasures.h"
#include "platform/Clock.h"
#include "platform/DiskSpace.h"
#include "platform/FileSystem.h"
#include "platform/ServiceClock.h"

namespace qx {
namespace {

// The texts of the disk alarm, GBK.
// 获取数据库文件路径失败
constexpr const char kTextDataDirFailed[] =
    "\xbb\xf1\xc8\xa1\xca\xfd\xbe\xdd\xbf\xe2\xce\xc4\xbc\xfe\xc2\xb7\xbe\xb6\xca\xa7\xb0\xdc";
// 获取数据库临时文件路径失败
constexpr const char kTextTmpDirFailed[] =
    "\xbb\xf1\xc8\xa1\xca\xfd\xbe\xdd\xbf\xe2\xc1\xd9\xca\xb1\xce\xc4\xbc\xfe\xc2\xb7\xbe\xb6\xca\xa7\xb0\xdc";
// 磁盘预警功能未能正常启动
constexpr const char kTextNotStarted[] =
    "\xb4\xc5\xc5\xcc\xd4\xa4\xbe\xaf\xb9\xa6\xc4\xdc\xce\xb4\xc4\xdc\xd5\xfd\xb3\xa3\xc6\xf4\xb6\xaf";
// 磁盘预警功能正常启动
constexpr const char kTextStarted[] = "\xb4\xc5\xc5\xcc\xd4\xa4\xbe\xaf\xb9\xa6\xc4\xdc\xd5\xfd\xb3\xa3\xc6\xf4\xb6\xaf";
// 数据库被重启，重新连接数据库
constexpr const char kTextRestarted[] =
    "\xca\xfd\xbe\xdd\xbf\xe2\xb1\xbb\xd6\xd8\xc6\xf4\xa3\xac\xd6\xd8\xd0\xc2\xc1\xac\xbd\xd3\xca\xfd\xbe\xdd\xbf\xe2";
// 重新连接数据库失败
constexpr const char kTextReconnectFailed[] = "\xd6\xd8\xd0\xc2\xc1\xac\xbd\xd3\xca\xfd\xbe\xdd\xbf\xe2\xca\xa7\xb0\xdc";
// 数据库或附件所在磁盘剩余空间小于警戒值，服务将停止，请整理磁盘
constexpr const char kTextStopping[] =
    "\xca\xfd\xbe\xdd\xbf\xe2\xbb\xf2\xb8\xbd\xbc\xfe\xcb\xf9\xd4\xda\xb4\xc5\xc5\xcc\xca\xa3\xd3\xe0\xbf\xd5\xbc\xe4"
    "\xd0\xa1\xd3\xda\xbe\xaf\xbd\xe4\xd6\xb5\xa3\xac\xb7\xfe\xce\xf1\xbd\xab\xcd\xa3\xd6\xb9\xa3\xac\xc7\xeb\xd5\xfb"
    "\xc0\xed\xb4\xc5\xc5\xcc";
// 自动删除数据库%s最早一天日志成功
constexpr const char kTextDeletedDay[] =
    "\xd7\xd4\xb6\xaf\xc9\xbe\xb3\xfd\xca\xfd\xbe\xdd\xbf\xe2%s\xd7\xee\xd4\xe7\xd2\xbb\xcc\xec\xc8\xd5\xd6\xbe\xb3\xc9"
    "\xb9\xa6";
// 自动删除数据库%s最早一天日志失败
constexpr const char kTextDeleteDayFailed[] =
    "\xd7\xd4\xb6\xaf\xc9\xbe\xb3\xfd\xca\xfd\xbe\xdd\xbf\xe2%s\xd7\xee\xd4\xe7\xd2\xbb\xcc\xec\xc8\xd5\xd6\xbe\xca\xa7"
    "\xb0\xdc";
constexpr const char kTextDbFree[] = "\xca\xfd\xbe\xdd\xbf\xe2\xbf\xd5\xcf\xd0\xbf\xd5\xbc\xe4 %llu";  // 数据库空闲空间
constexpr const char kTextAttachFree[] =
    "\xb8\xbd\xbc\xfe\xcb\xf9\xd4\xda\xb4\xc5\xc5\xcc\xbf\xd5\xbc\xe4 %llu";  // 附件所在磁盘空间
// 删除一天的附件失败
constexpr const char kTextAttachDeleteFailed[] = "\xc9\xbe\xb3\xfd\xd2\xbb\xcc\xec\xb5\xc4\xb8\xbd\xbc\xfe\xca\xa7\xb0\xdc";

// The probe needs no database: it succeeds on any live server.
constexpr const char kLivenessProbe[] = "DO 1";
// The day-table letters in the order their tables are dropped.
constexpr char kDayLetters[] = "UMCPOFSIWTBKRQA";
static_assert(sizeof kDayLetters - 1 == 15, "fifteen day-table letters");
constexpr uint32_t kPauseSliceMs = 500;  // a stop ends a pause within this

constexpr uint64_t MiB(uint64_t bytes) { return bytes >> 20; }

std::string QuoteIdentifier(const std::string& name) {
  std::string q = "`";
  for (char c : name) {
    if (c == '`') q += '`';
    q += c;
  }
  return q + "`";
}

std::string FirstColumn(const DbRow& row) { return row.empty() ? std::string() : row.begin()->second; }

// The folder whose file system holds the attachments: the root, or while it does not exist
// yet (it is made with the first attachment) the nearest folder above it that does.
std::string ExistingFolderOf(std::string path) {
  while (!path.empty() && !IsDirectory(path)) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    path.erase(slash == 0 ? 1 : slash);
    if (path == "/") break;
  }
  return path;
}

// Sleeps the scaled pause; false when the run flag cleared meanwhile.
bool PauseRound() {
  uint32_t left = ScaledMs(kDeletionRoundPauseMs);
  while (left > 0) {
    if (!g_bRunning.load(std::memory_order_relaxed)) return false;
    const uint32_t slice = std::min(left, kPauseSliceMs);
    SleepMs(slice);
    left -= slice;
  }
  return g_bRunning.load(std::memory_order_relaxed) != 0;
}

// The free space of the database's disk and of the attachments' disk; false (and m untouched)
// when either cannot be measured.
bool MeasureFreeSpace(const std::string& dataDirectory, DiskMeasurement* m) {
  const std::string root = ExistingFolderOf(AttachmentRoot());
  DiskSpace database, attachments;
  if (!QueryDiskSpace(dataDirectory, &database) || root.empty() || !QueryDiskSpace(root, &attachments)) return false;
  m->measured = true;
  m->databaseFree = database.availableBytes;
  m->attachmentFree = attachments.availableBytes;
  m->sameFileSystem = SameFileSystem(dataDirectory, root);
  return true;
}

}  // namespace

bool DatabaseFreeDecides(const DiskMeasurement& m) {
  const uint64_t floor = static_cast<uint64_t>(static_cast<int64_t>(m.alarmValue));
  return MiB(m.databaseFree) > floor;
}

bool SpaceSufficient(const DiskMeasurement& m) {
  const uint64_t floor = static_cast<uint64_t>(static_cast<int64_t>(m.alarmValue));
  const bool database = MiB(m.databaseFree) + MiB(m.innoDbFree) > floor;
  const bool attachments = m.sameFileSystem ? (m.attachmentFree & ~uint64_t{0xFFFFF}) > kSameDiskAttachFloorBytes
                                            : MiB(m.attachmentFree) > floor;
  return database && attachments;
}

CDiskMonitor::CDiskMonitor() { Prepare(); }

CDiskMonitor::~CDiskMonitor() = default;

std::string CDiskMonitor::DataDirectory() const {
  CMutexLock lock(measureMutex_);
  return dataDirectory_;
}

bool CDiskMonitor::ConnectMonitor() {
  db_ = std::make_unique<CDbConnection>();
  CDbSettings settings;
  settings.SetConfigPath(CDbSettings::DefaultPath());
  if (settings.Load() != kDbSettingsOk) {
    LogMessage(kLevelError, kMsgReadDbConfigFailed);
    db_->Init(kDbTypeMySql, "root", AdminDbPassword(), "");
  } else {
    db_->Init(kDbTypeMySql, settings.User(), settings.Password(), "");
  }
  if (db_->Connect()) return true;
  db_ = std::make_unique<CDbConnection>();
  db_->Init(kDbTypeMySql, "root", AdminDbPassword(), "");
  return db_->Connect();
}

void CDiskMonitor::Prepare() {
  CMutexLock lock(measureMutex_);
  PrepareLocked();
}

void CDiskMonitor::PrepareLocked() {
  dataDirectory_.clear();
  temporaryDirectory_.clear();
  if (!ConnectMonitor()) {
    enabled_.store(false, std::memory_order_release);
    return;
  }
  // The database disk is the file system of the server's data folder (its basedir says
  // nothing about where the data lies).
  DbRows rows;
  const bool dataRead = db_->Query("show variables like 'datadir'", rows);
  if (dataRead) {
    for (const DbRow& row : rows) {
      const auto value = row.find("Value");
      if (value != row.end()) dataDirectory_ = value->second;
    }
  } else {
    g_LogFile.Write(kLevelWarning, kTagDiskAlarm, "%s", kTextDataDirFailed);
  }
  rows.clear();
  const bool tmpRead = db_->Query("show variables like 'tmpdir'", rows);
  if (tmpRead) {
    for (const DbRow& row : rows) {
      const auto value = row.find("Value");
      if (value != row.end()) temporaryDirectory_ = value->second;
    }
  } else {
    g_LogFile.Write(kLevelWarning, kTagDiskAlarm, "%s", kTextTmpDirFailed);
  }
  if (!dataDirectory_.empty()) NoteDataDirectory(dataDirectory_);
  if (!dataRead && !tmpRead) {
    g_LogFile.Write(kLevelWarning, kTagDiskAlarm, "%s", kTextNotStarted);
    enabled_.store(false, std::memory_order_release);
  } else {
    g_LogFile.Write(kLevelInfo, kTagDiskAlarm, "%s", kTextStarted);
    enabled_.store(true, std::memory_order_release);
  }
}

void CDiskMonitor::ProbeConnection() {
  if (db_ && db_->Execute(kLivenessProbe)) return;
  g_LogFile.Write(kLevelTrace, kTagDiskAlarm, "%s", kTextRestarted);
  if (!ConnectMonitor()) g_LogFile.Write(kLevelTrace, kTagDiskAlarm, "%s", kTextReconnectFailed);
}

DiskMeasurement CDiskMonitor::MeasureLocked(bool withInnoDb) {
  DiskMeasurement m;
  {
    const CSettingsReader tools(SettingsFile::kTools);
    m.alarmValue = tools.Get<SettingId::kAlarmValue>();
    m.autoDelOneDay = tools.Get<SettingId::kAutoDelOneDay>();
  }
  if (m.alarmValue < 0) {
    if (lastWarnedAlarm_ != m.alarmValue)
      g_LogFile.Write(kLevelWarning, kTagDiskAlarm,
                      "AlarmValue %d is negative: compared unsigned it can never be exceeded, so every disk check "
                      "finds space short",
                      m.alarmValue);
    lastWarnedAlarm_ = m.alarmValue;
  }
  measurements_.fetch_add(1, std::memory_order_relaxed);
  if (!MeasureFreeSpace(dataDirectory_, &m)) return m;
  // The unused InnoDB space only adds to the database disk: when the disk alone passes the
  // floor, the size sums of every account database would not change the answer.
  if (withInnoDb || !DatabaseFreeDecides(m)) {
    if (!db_) db_ = std::make_unique<CDbConnection>();
    m.innoDbFree = InnoDbFreeSpace(*db_);
    m.innoDbMeasured = true;
  }
  NoteDiskMeasurement(m);
  return m;
}

DiskStatus MeasureDisksNow(const std::string& dataDirectory) {
  DiskStatus status;
  DiskMeasurement& m = status.measurement;
  m.alarmValue = ReadSetting<SettingId::kAlarmValue>();
  if (!MeasureFreeSpace(dataDirectory, &m)) return status;
  status.measuredAt = NowSeconds();
  return status;
}

void CDiskMonitor::MarkRoom(uint32_t measuredAt) {
  roomMeasuredAt_.store(measuredAt, std::memory_order_relaxed);
  roomValid_.store(true, std::memory_order_release);
}

bool CDiskMonitor::RoomKnown(uint32_t now, uint32_t maxAgeMs) const {
  if (!roomValid_.load(std::memory_order_acquire)) return false;
  return now - roomMeasuredAt_.load(std::memory_order_relaxed) < maxAgeMs;
}

int CDiskMonitor::JudgeLocked(int32_t* autoDelOneDay) {
  const uint32_t start = TickCount32();
  ProbeConnection();
  if (!Enabled()) {
    PrepareLocked();
    if (!Enabled()) {
      MarkRoom(start);  // nothing to check
      return 1;
    }
  }
  if (dataDirectory_.empty()) {
    MarkRoom(start);
    return 1;
  }
  const DiskMeasurement m = MeasureLocked(false);
  if (m.measured && SpaceSufficient(m)) {
    MarkRoom(start);
    return 1;
  }
  roomValid_.store(false, std::memory_order_release);
  if (!m.measured) return 0;
  *autoDelOneDay = m.autoDelOneDay;
  return -1;
}

int CDiskMonitor::Judge(int32_t* autoDelOneDay) {
  const uint32_t now = TickCount32();
  if (RoomKnown(now, kMeasureMaxAgeMs)) {
    // Still good for this check. Past half its age one worker measures ahead, so that the
    // others rarely have to wait for a measurement.
    if (RoomKnown(now, kMeasureMaxAgeMs / 2)) return 1;
    if (!measureMutex_.TryLock()) return 1;
    const int r = JudgeLocked(autoDelOneDay);
    measureMutex_.Unlock();
    return r;
  }
  CMutexLock lock(measureMutex_);
  if (RoomKnown(TickCount32(), kMeasureMaxAgeMs)) return 1;  // measured while we waited
  return JudgeLocked(autoDelOneDay);
}

int CDiskMonitor::CheckThresholds() {
  int32_t autoDelOneDay = 0;
  const int judged = Judge(&autoDelOneDay);
  if (judged >= 0) return judged;
  if (autoDelOneDay == 0) return 0;
  CMutexLock lock(deleteMutex_);
  return DeletionRounds();
}

int CDiskMonitor::DeletionRounds() {
  DiskMeasurement m;
  uint32_t start = TickCount32();
  {
    CMutexLock lock(measureMutex_);
    m = MeasureLocked(true);
  }
  if (!m.measured) return 0;
  if (SpaceSufficient(m)) {  // another worker's round made room while we waited
    MarkRoom(start);
    return 1;
  }
  if (m.autoDelOneDay == 0) return 0;
  std::vector<std::string> databases;
  for (;;) {
    if (DeleteOldestDay(&databases) == 0) return 0;
    for (const std::string& name : databases) g_LogFile.Write(kLevelInfo, kTagDiskAlarm, kTextDeletedDay, name.c_str());
    if (!PauseRound()) return 1;  // the service stops anyway: nothing left to decide
    start = TickCount32();
    {
      CMutexLock lock(measureMutex_);
      m = MeasureLocked(true);
    }
    if (!m.measured) {
      for (const std::string& name : databases)
        g_LogFile.Write(kLevelWarning, kTagDiskAlarm, kTextDeleteDayFailed, name.c_str());
      return 0;
    }
    if (SpaceSufficient(m)) {
      MarkRoom(start);
      return 1;
    }
    g_LogFile.Write(kLevelTrace, kTagDiskAlarm, kTextDbFree, static_cast<unsigned long long>(MiB(m.innoDbFree)));
    g_LogFile.Write(kLevelTrace, kTagDiskAlarm, kTextAttachFree,
                    static_cast<unsigned long long>(MiB(m.attachmentFree)));
  }
}

void CDiskMonitor::CheckDiskSpace() {
  if (RoomKnown(TickCount32(), kMeasureMaxAgeMs / 2)) return;
  if (CheckThresholds() != 0) return;
  g_LogFile.Write(kLevelWarning, kTagDiskAlarm, "%s", kTextStopping);
  StopServiceForDiskAlarm();
}

void CDiskMonitor::DropStatisticsOfDay(CDbConnection& db, const std::string& database, const std::string& date) {
  const std::string listings[] = {
      "show tables from " + QuoteIdentifier(database) + " like 'mid_____" + date + "'",
      "show tables where substring(" + QuoteIdentifier("Tables_in_" + database) + ",2,12)='" + date + "_mid'",
  };
  for (const std::string& listing : listings) {
    DbRows rows;
    if (!db.Query(listing, rows)) return;
    for (const DbRow& row : rows) {
      const std::string name = FirstColumn(row);
      if (!IsPlainTableName(name)) {
        g_LogFile.Write(kLevelWarning, kTagQX, "table name %s is not a plain name: not dropped", name.c_str());
        continue;
      }
      const std::string sql = "drop table  " + name;
      if (!db.Execute(sql)) {
        g_LogFile.Write(kLevelTrace, kTagQX, "drop mid table failed  Sql:%s", sql.c_str());
        return;
      }
      g_LogFile.Write(kLevelTrace, kTagQX, "drop mid table success DB:%s Date:%s", database.c_str(), date.c_str());
    }
  }
}

int CDiskMonitor::DeleteOldestDay(std::vector<std::string>* databases) {
  QxAccountFile accounts;
  if (!LoadAccountFile(accounts)) return 0;
  std::string password = AdminDbPassword();
  std::map<std::string, std::string> oldest;  // smallest day-table name -> its database
  const bool done = ForEachAccountDatabase(accounts, "root", &password,
                                           [&](const AccountRecord& account, CDbConnection& db) {
    std::vector<std::string> days;
    for (const std::string& name : db.ListTables())
      if (IsDayTableName(name)) days.push_back(name);
    if (days.empty()) return;
    databases->push_back(account.database());
    std::sort(days.begin(), days.end());
    oldest[days.front()] = account.database();
  });
  if (!done || oldest.empty()) return 0;

  const std::string& name = oldest.begin()->first;
  const std::string& database = oldest.begin()->second;
  CDbConnection db;
  db.Init(kDbTypeMySql, "root", password, database);
  if (!db.Connect()) return 0;
  const std::string date = name.substr(1);
  DropStatisticsOfDay(db, database, date);

  const std::string root = AttachmentRoot();
  bool dropped = false;
  for (const char* p = kDayLetters; *p != '\0' && g_bRunning.load(std::memory_order_relaxed); ++p) {
    const std::string table = std::string(1, *p) + date;
    if (!db.Execute("drop table " + table)) continue;
    dropped = true;
    const char registerLetter = RegisterLetterOfDayTable(*p);
    if (registerLetter != 0) {
      const std::string registerName = std::string(1, registerLetter) + date;
      if (!root.empty() && DeleteAttachmentDirectory(root, database, registerName))
        db.Execute("DELETE FROM AttachInfo WHERE table_name = '" + registerName + "' ");
      else
        g_LogFile.Write(kLevelTrace, kTagDeleteAttach, "%s", kTextAttachDeleteFailed);
    }
    if (!db.Execute("drop table " + table + "_MID")) db.Execute("drop table " + table + "_TMP");
  }
  // Only a dropped day table frees anything: a day whose tables were all gone already does
  // not count, or the rounds would repeat for ever.
  return dropped ? 1 : 0;
}

}  // namespace qx
