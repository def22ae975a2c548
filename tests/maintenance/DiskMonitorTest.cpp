// The disk alarm on the real server with real attachment folders: the rules of "room", the
// oldest day across account databases, the rounds that drop days until there is room, the
// stop when nothing can be deleted, one deletion for workers that find space short together,
// and the age of the measurement a decision rests on. The disk measurement is injected.
#include "maintenance/DiskMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/RunFlag.h"
#include "platform/Clock.h"
#include "platform/DiskSpace.h"
#include "platform/FileSystem.h"
#include "platform/ServiceClock.h"
#include "tests/maintenance/RetentionFixture.h"

namespace qxtest {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
// 数据库或附件所在磁盘剩余空间小于警戒值，服务将停止，请整理磁盘
const std::string kStopText =
    "\xca\xfd\xbe\xdd\xbf\xe2\xbb\xf2\xb8\xbd\xbc\xfe\xcb\xf9\xd4\xda\xb4\xc5\xc5\xcc\xca\xa3\xd3\xe0\xbf\xd5\xbc\xe4"
    "\xd0\xa1\xd3\xda\xbe\xaf\xbd\xe4\xd6\xb5\xa3\xac\xb7\xfe\xce\xf1\xbd\xab\xcd\xa3\xd6\xb9\xa3\xac\xc7\xeb\xd5\xfb"
    "\xc0\xed\xb4\xc5\xc5\xcc";
// 自动删除数据库%s最早一天日志成功, up to the name
const std::string kDeletedPrefix = "\xd7\xd4\xb6\xaf\xc9\xbe\xb3\xfd\xca\xfd\xbe\xdd\xbf\xe2";

TEST(DiskRoom, TheRulesOfBothDisks) {
  struct Case {
    int32_t alarm;
    bool sameFileSystem;
    uint64_t databaseFree, innoDbFree, attachmentFree;
    bool room;
  } const cases[] = {
      // AlarmValue 0: any free MiB on the database disk, more than 1,024 MiB on a shared disk.
      {0, true, 1 * kMiB, 0, 1025 * kMiB, true},
      {0, true, kMiB - 1, 0, 5000 * kMiB, false},
      {0, true, 5000 * kMiB, 0, 1024 * kMiB + kMiB / 2, false},  // the low 20 bits do not count
      {0, false, 1 * kMiB, 0, 1 * kMiB, true},                  // another disk: any free MiB
      {0, false, 1 * kMiB, 0, kMiB - 1, false},
      // 900 MiB free on one disk with AlarmValue 500: the shared disk needs more than 1,024 MiB.
      {500, true, 900 * kMiB, 0, 900 * kMiB, false},
      {500, false, 900 * kMiB, 0, 900 * kMiB, true},
      {500, false, 900 * kMiB, 0, 500 * kMiB, false},  // at the floor is not above it
      // The unused InnoDB space counts for the database disk.
      {550, false, 100 * kMiB, 451 * kMiB, 600 * kMiB, true},
      {550, false, 100 * kMiB, 450 * kMiB, 600 * kMiB, false},
      // A negative floor, compared unsigned, can never be exceeded.
      {-1, false, 1ull << 50, 0, 1ull << 50, false},
  };
  for (const Case& c : cases) {
    qx::DiskMeasurement m;
    m.alarmValue = c.alarm;
    m.sameFileSystem = c.sameFileSystem;
    m.measured = true;
    m.databaseFree = c.databaseFree;
    m.innoDbFree = c.innoDbFree;
    m.attachmentFree = c.attachmentFree;
    EXPECT_EQ(c.room, qx::SpaceSufficient(m)) << "alarm " << c.alarm << " same " << c.sameFileSystem << " db "
                                              << c.databaseFree << " inno " << c.innoDbFree << " attach "
                                              << c.attachmentFree;
  }
}

class DiskMonitorTest : public RetentionFixture {
 protected:
  void SetUp() override {
    RetentionFixture::SetUp();
    if (IsSkipped()) return;
    qx::SetTimeScaleForTest(0.001);  // the 30 s pauses between rounds become 30 ms
    qx::g_bRunning.store(1);
    qx::g_iStopStatus.store(qx::kExitSuccess);
    // The database disk has plenty; the attachment root is measured as the test says. Both
    // lie on one file system here, so the attachment disk needs more than 1,024 MiB.
    qx::SetDiskSpaceProbeForTest([this](const std::string& path, qx::DiskSpace* out) {
      measured_.fetch_add(1);
      out->totalBytes = 1ull << 40;
      out->blockBytes = 4096;
      out->availableBytes = path.rfind(home_.attachRoot(), 0) == 0 ? attachFree_() : (1ull << 40);
      return !failMeasure_.load();
    });
  }
  void TearDown() override {
    qx::SetDiskSpaceProbeForTest({});
    qx::SetTimeScaleForTest(1);
    qx::g_bRunning.store(1);
    qx::g_iStopStatus.store(qx::kExitSuccess);
    RetentionFixture::TearDown();
  }

  // Short of space while `dir` exists: deleting its day frees the disk.
  void ShortWhileExists(const std::string& dir) {
    attachFree_ = [dir] { return qx::FileExists(dir) ? 5 * kMiB : 2000 * kMiB; };
  }

  std::function<uint64_t()> attachFree_ = [] { return 2000 * kMiB; };
  std::atomic<int> measured_{0};
  std::atomic<bool> failMeasure_{false};
};

TEST_F(DiskMonitorTest, TheOldestDayOfAllDatabasesGoesWithItsTablesAndFolders) {
  const size_t a = AddAccount("alpha");
  const size_t b = AddAccount("beta");
  // A of 5 January 2024 sorts before B of 1 January 2023: the first database's day goes.
  CreateTables(a, {"a20240105", "a20240105_mid", "i20240105", "i20240105_tmp", "u20240105", "p20240105",
                   "midfgau020240105", "midfgau020240106", "f20240105_mid4h", "a20240106"});
  CreateTables(b, {"b20230101"});
  AttachRow(a, "I20240105", 10, 0);
  AttachRow(a, "O20240105", 10, 0);
  AttachRow(a, "I20240106", 10, 0);
  AttachFile(a, "ips/20240105", "capture.pcap", 10);
  AttachFile(a, "actrace/20240105", "deep/page.htm", 10);
  AttachFile(a, "ips/20240106", "capture.pcap", 10);

  qx::CDiskMonitor monitor;
  std::vector<std::string> databases;
  EXPECT_EQ(1, monitor.DeleteOldestDay(&databases));

  EXPECT_EQ(Tables(a), (std::set<std::string>{"a20240106", "midfgau020240106", "attachinfo", "tableinfo", "oprlog"}));
  EXPECT_EQ(Tables(b), (std::set<std::string>{"b20230101", "attachinfo", "tableinfo", "oprlog"}));
  EXPECT_EQ(databases, (std::vector<std::string>{Db(a), Db(b)}));
  EXPECT_FALSE(qx::FileExists(AttachDir(a, "ips/20240105")));
  EXPECT_FALSE(qx::FileExists(AttachDir(a, "actrace/20240105")));
  EXPECT_TRUE(qx::FileExists(AttachDir(a, "ips/20240106/capture.pcap")));
  EXPECT_EQ(Value(a, "select group_concat(table_name order by table_name) t from AttachInfo", "t"), "I20240106");

  // The next call takes the next oldest day; a database without day tables is not listed.
  databases.clear();
  EXPECT_EQ(1, monitor.DeleteOldestDay(&databases));
  EXPECT_EQ(Tables(a).count("a20240106"), 0u);
  EXPECT_EQ(1, monitor.DeleteOldestDay(&databases));
  EXPECT_EQ(Tables(b).count("b20230101"), 0u);
  databases.clear();
  EXPECT_EQ(0, monitor.DeleteOldestDay(&databases));
  EXPECT_TRUE(databases.empty());
}

TEST_F(DiskMonitorTest, ADayWhoseTablesCannotBeDroppedDoesNotCount) {
  const size_t a = AddAccount("alpha");
  // Shaped like a day table and the oldest in byte order, but no letter of the day tables:
  // nothing of it is ever dropped.
  CreateTables(a, {"_20200101", "a20240105"});
  qx::CDiskMonitor monitor;
  std::vector<std::string> databases;
  EXPECT_EQ(0, monitor.DeleteOldestDay(&databases));
  EXPECT_EQ(Tables(a).count("a20240105"), 1u);
}

TEST_F(DiskMonitorTest, RoundsDropDaysUntilThereIsRoomAndTheServiceGoesOn) {
  const size_t a = AddAccount("alpha");
  CreateTables(a, {"i20240105", "i20240106", "i20240107"});
  AttachFile(a, "ips/20240105", "big", 10);
  AttachFile(a, "ips/20240106", "big", 10);
  AttachFile(a, "ips/20240107", "big", 10);
  home_.writeTools("AlarmValue=100\nAutoDelOneDay=1\n");
  ShortWhileExists(AttachDir(a, "ips/20240106"));  // two days must go

  qx::CDiskMonitor monitor;
  monitor.CheckDiskSpace();

  EXPECT_EQ(qx::g_bRunning.load(), 1);
  EXPECT_EQ(Tables(a).count("i20240105") + Tables(a).count("i20240106"), 0u);
  EXPECT_EQ(Tables(a).count("i20240107"), 1u);
  EXPECT_TRUE(qx::FileExists(AttachDir(a, "ips/20240107/big")));
  EXPECT_TRUE(Logged(kDeletedPrefix + Db(a)));
}

TEST_F(DiskMonitorTest, TheServiceStopsWhenItMayOrCanDeleteNothing) {
  struct Case {
    const char* tools;
    bool dayTables;
    bool failMeasure;
  } const cases[] = {
      {"AlarmValue=100\nAutoDelOneDay=0\n", true, false},   // short, and deleting is off
      {"AlarmValue=100\nAutoDelOneDay=1\n", false, false},  // short, and no day to delete
      {"AlarmValue=0\nAutoDelOneDay=1\n", true, true},      // a disk that cannot be measured
      {"AlarmValue=-5\nAutoDelOneDay=0\n", true, false},    // a floor that can never be exceeded
  };
  const size_t a = AddAccount("alpha");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools);
    qx::g_bRunning.store(1);
    qx::g_iStopStatus.store(qx::kExitSuccess);
    if (c.dayTables) CreateTables(a, {"a20240105"});
    home_.writeTools(c.tools);
    attachFree_ = [] { return 50 * kMiB; };
    failMeasure_ = c.failMeasure;

    qx::CDiskMonitor monitor;
    monitor.CheckDiskSpace();

    EXPECT_EQ(qx::g_bRunning.load(), 0);
    EXPECT_EQ(qx::g_iStopStatus.load(), qx::kExitDiskAlarm);
    if (c.dayTables) {
      EXPECT_EQ(Tables(a).count("a20240105"), 1u) << "nothing is deleted";
      Exec(a, "drop table a20240105");
    }
  }
  failMeasure_ = false;
  EXPECT_TRUE(Logged(kStopText));
  EXPECT_TRUE(Logged("AlarmValue -5 is negative"));
}

TEST_F(DiskMonitorTest, WorkersShortOfSpaceTogetherDropOneDay) {
  const size_t a = AddAccount("alpha");
  CreateTables(a, {"i20240105", "i20240106"});
  AttachFile(a, "ips/20240105", "big", 10);
  AttachFile(a, "ips/20240106", "big", 10);
  home_.writeTools("AlarmValue=100\nAutoDelOneDay=1\n");
  ShortWhileExists(AttachDir(a, "ips/20240105"));

  qx::CDiskMonitor monitor;
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back([&monitor] { monitor.CheckDiskSpace(); });
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(qx::g_bRunning.load(), 1);
  EXPECT_EQ(Tables(a).count("i20240105"), 0u);
  EXPECT_EQ(Tables(a).count("i20240106"), 1u) << "a second worker dropped another day";
}

TEST_F(DiskMonitorTest, ADecisionNeverRestsOnAMeasurementOlderThanASecond) {
  AddAccount("alpha");
  home_.writeTools("AlarmValue=100\nAutoDelOneDay=0\n");
  qx::CDiskMonitor monitor;
  monitor.CheckDiskSpace();
  const uint64_t first = monitor.MeasurementCount();
  ASSERT_GE(first, 1u);
  for (int i = 0; i < 1000; ++i) monitor.CheckDiskSpace();
  EXPECT_LE(monitor.MeasurementCount(), first + 2) << "checks within a second share a measurement";

  attachFree_ = [] { return 5 * kMiB; };  // the disk fills up
  qx::SleepMs(qx::kMeasureMaxAgeMs + 50);
  monitor.CheckDiskSpace();
  EXPECT_EQ(qx::g_bRunning.load(), 0) << "the check went by a measurement older than a second";
}

}  // namespace
}  // namespace qxtest
