// The retention pass on the real server with real attachment folders: the day mode and its
// memory, the statistics-table retention, the attachment register pass with its watermarks,
// and the percentage mode with an injected disk usage.
#include "maintenance/RetentionPass.h"

#include <gtest/gtest.h>

#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "platform/DiskSpace.h"
#include "platform/FileSystem.h"
#include "tests/maintenance/RetentionFixture.h"

namespace qxtest {
namespace {

using RetentionPassTest = RetentionFixture;

uint32_t Watermark(const std::string& account) {
  qx::CAttachWatermarks watermarks;
  EXPECT_TRUE(watermarks.Load());
  return watermarks.Read(account);
}

TEST_F(RetentionPassTest, DayModeDropsWhatLiesBeforeTheCutoffAndRemovesItsAttachments) {
  const size_t a = AddAccount("alpha");
  home_.writeTools("DelMethod=0\nDelDay=10\n");  // today 20 January 2024: cut-off 10 January
  CreateTables(a, {"a20240109", "a20240109_mid", "a20240109_tmp", "a20240110", "a20240110_mid", "a20240110_tmp",
                   "i20240109", "m20240109", "p20240109", "u20240109", "f20240109", "q20240109",
                   "mem_20240109_001_f_1", "mem_20240110_001_f_1", "midfgau020240109", "midfgau020240110",
                   "midaga4h20240101", "miduuu4h20240105"});
  Exec(a, "insert into oprlog values('2024-01-09 23:59:59','old'),('2024-01-10 00:00:00','kept')");
  Exec(a, "insert into TableInfo values('a20240109',100),('a20240110',200)");
  AttachRow(a, "I20240109", 0, 0);
  AttachRow(a, "M20240109", 0, 0);
  AttachRow(a, "O20240109", 0, 0);
  AttachRow(a, "O20240110", 0, 0);
  AttachFile(a, "ips/20240109", "capture.pcap", 10);
  AttachFile(a, "mailproxy/20240109", "sub/mail.eml", 10);
  AttachFile(a, "actrace/20240109", "page.htm", 10);
  AttachFile(a, "actrace/20240110", "post.txt", 4096);

  qx::RetentionPass(controller_);

  EXPECT_EQ(Tables(a), (std::set<std::string>{"a20240110", "a20240110_mid", "a20240110_tmp", "attachinfo",
                                               "mem_20240110_001_f_1", "midfgau020240110", "midaga4h20240101",
                                               "miduuu4h20240105", "oprlog", "tableinfo"}));
  EXPECT_EQ(Value(a, "select group_concat(content) c from oprlog", "c"), "kept");
  // The folders of the dropped I, M, P/U days went in the same pass, and their rows with them.
  for (const char* dir : {"ips/20240109", "mailproxy/20240109", "actrace/20240109"})
    EXPECT_FALSE(qx::FileExists(AttachDir(a, dir))) << dir;
  EXPECT_EQ(Value(a, "select group_concat(table_name) t from AttachInfo", "t"), "O20240110");
  // The day that stays is measured in whole allocation units: 4096 bytes count two.
  EXPECT_EQ(Value(a, "select file_size from AttachInfo where table_name='O20240110'", "file_size"),
            std::to_string(2 * controller_.allocationUnit));
  EXPECT_EQ(Watermark("alpha"), 20240110u);
  // The size register lost the row of the dropped table.
  EXPECT_EQ(Value(a, "select group_concat(name) n from TableInfo", "n"), "a20240110");
  EXPECT_TRUE(Logged(qx::FormatMessageText(qx::kMsgAutoDeleteTable, "A20240109"), "alpha"));
  EXPECT_TRUE(Logged("csStartDate:20240110, bDrop:1"));
  EXPECT_TRUE(Logged(qx::LoadMessage(qx::kMsgAttachSizeFinished)));
}

TEST_F(RetentionPassTest, DayModeRunsOncePerDayUnlessDelDayChangesOrTheControllerRestarts) {
  const size_t a = AddAccount("alpha");
  home_.writeTools("DelMethod=0\nDelDay=10\n");
  qx::RetentionPass(controller_);  // the first pass of the day: cut-off 10 January
  EXPECT_EQ(controller_.memory.lastDayModeDate, "20240120");
  EXPECT_EQ(controller_.memory.lastDelDay, 10);

  struct Step {
    const char* tools;
    bool freshController;  // a restarted controller thread starts with empty memory
    bool dropped;          // whether a20240108 goes
  } const steps[] = {
      {"DelMethod=0\nDelDay=10\n", false, false},  // same day, same DelDay: nothing by age
      {"DelMethod=0\nDelDay=10\n", true, true},
      {"DelMethod=0\nDelDay=5\n", false, true},  // DelDay changed on the same day
      {"DelMethod=0\nDelDay=36500\n", true, false},  // a century back lies before 1970: no date
      {"DelMethod=0\nDelDay=-3\n", true, false},
      {"DelMethod=2\nDelDay=10\n", true, false},  // neither mode
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tools);
    CreateTables(a, {"a20240108"});
    home_.writeTools(step.tools);
    if (step.freshController) controller_.memory = qx::RetentionMemory();
    qx::RetentionPass(controller_);
    EXPECT_EQ(Tables(a).count("a20240108") == 0, step.dropped);
    if (!step.dropped) Exec(a, "drop table a20240108");
  }
}

TEST_F(RetentionPassTest, StatisticsRetentionSparesTheFourHourTables) {
  const size_t a = AddAccount("alpha");
  home_.writeTools("DelMethod=2\nDelMid=1\nAutoDelMidDay=7\n");  // cut-off 13 January
  CreateTables(a, {"midfgau020240112", "logmid20240112", "midfgau020240113", "midaga4h20240101",
                   "midugu4h20240101", "a20240101"});
  AttachRow(a, "I20240101", 5, 1);
  AttachFile(a, "ips/20240101", "x", 1);
  qx::RetentionPass(controller_);
  EXPECT_EQ(Tables(a), (std::set<std::string>{"a20240101", "attachinfo", "midaga4h20240101", "midfgau020240113",
                                               "midugu4h20240101", "oprlog", "tableinfo"}));
  // DelMethod 2 deletes nothing by age, but the marked attachment day still goes.
  EXPECT_FALSE(qx::FileExists(AttachDir(a, "ips/20240101")));
  EXPECT_EQ(Value(a, "select count(*) n from AttachInfo", "n"), "0");
}

TEST_F(RetentionPassTest, WatermarksOnlyMoveForward) {
  const size_t a = AddAccount("alpha");
  home_.writeTools("DelMethod=2\n");
  home_.writeFile("quorvex/config/syncattachdate.ini", "[ATTACH_DATE_CONFIG]\nalpha=20240112\n");
  AttachRow(a, "O20240110", 777, 0);  // older than the watermark: not measured again
  AttachRow(a, "O20240112", 0, 0);    // the watermark's own day is measured
  AttachRow(a, "M20240115", 0, 0);
  AttachRow(a, "X20240116", 0, 0);    // no attachment kind: ignored
  AttachFile(a, "actrace/20240110", "f", 1);
  AttachFile(a, "actrace/20240112", "f", 1);
  AttachFile(a, "mailproxy/20240115", "f", 1);
  controller_.allocationUnit = 0;  // measured again by the pass
  qx::RetentionPass(controller_);
  EXPECT_GT(controller_.allocationUnit, 0u);
  const std::string unit = std::to_string(controller_.allocationUnit);
  EXPECT_EQ(Value(a, "select file_size from AttachInfo where table_name='O20240110'", "file_size"), "777");
  EXPECT_EQ(Value(a, "select file_size from AttachInfo where table_name='O20240112'", "file_size"), unit);
  EXPECT_EQ(Value(a, "select file_size from AttachInfo where table_name='M20240115'", "file_size"), unit);
  EXPECT_EQ(Value(a, "select file_size from AttachInfo where table_name='X20240116'", "file_size"), "0");
  EXPECT_EQ(Watermark("alpha"), 20240115u);

  // A register that only holds older days leaves the watermark where it is.
  Exec(a, "delete from AttachInfo where table_name='M20240115'");
  qx::RetentionPass(controller_);
  EXPECT_EQ(Watermark("alpha"), 20240115u);
  EXPECT_TRUE(Logged("read alpha = 20240115"));
}

TEST_F(RetentionPassTest, WithoutAnAttachmentRootCountedSizesStay) {
  const size_t a = AddAccount("alpha");
  home_.writeTools("DelMethod=2\n");
  AttachRow(a, "O20240110", 777, 0);
  std::string settings = home_.root().readFile("quorvex/config/dbconf.ini");
  settings.erase(settings.find("FilePath="));
  home_.writeFile("quorvex/config/dbconf.ini", settings + "FilePath=\n");
  qx::RetentionPass(controller_);
  EXPECT_EQ(Value(a, "select file_size from AttachInfo where table_name='O20240110'", "file_size"), "777");
  EXPECT_TRUE(Logged("no attachment root (FilePath): the attachment register is left as it is", "alpha"));
}

TEST_F(RetentionPassTest, ARefusedPasswordIsReplacedFromTheDatabaseSettings) {
  const size_t a = AddAccount("alpha");
  home_.writeTools("DelMethod=0\nDelDay=10\n");
  CreateTables(a, {"a20240101"});
  controller_.password = "outdated";
  qx::RetentionPass(controller_);
  EXPECT_EQ(controller_.password, TestDbPassword());  // kept by the controller for the next pass
  EXPECT_EQ(Tables(a).count("a20240101"), 0u);

  // Without readable settings the pass cannot go on, and the service stops.
  CreateTables(a, {"a20240102"});
  controller_.password = "outdated";
  controller_.memory = qx::RetentionMemory();
  ASSERT_TRUE(qx::RemoveFile(home_.path("quorvex/config/dbconf.ini")));
  qx::RetentionPass(controller_);
  EXPECT_EQ(qx::g_bRunning.load(), 0);
  qx::g_bRunning.store(1);
  EXPECT_EQ(Tables(a).count("a20240102"), 1u);
  EXPECT_TRUE(Logged("load other failure:" + home_.path("quorvex/config/dbconf.ini"), "QX"));
  int finished = 0;  // only the first pass got to its end
  for (const LogLine& line : ReadDailyLog(home_.programDir()))
    finished += line.text == qx::LoadMessage(qx::kMsgAttachSizeFinished) ? 1 : 0;
  EXPECT_EQ(finished, 1);
}

TEST_F(RetentionPassTest, InvalidPercentageSettingsEndThePassAtOnce) {
  const size_t a = AddAccount("alpha");
  AttachRow(a, "O20240110", 0, 1);
  AttachFile(a, "actrace/20240110", "f", 1);
  for (const char* tools : {"DelMethod=1\nDelPercent=100\n", "DelMethod=1\nDelPercent=0\n",
                            "DelMethod=1\nDelPercent=50\nLeastDays=-1\n"}) {
    home_.writeTools(tools);
    qx::RetentionPass(controller_);
    EXPECT_TRUE(qx::FileExists(AttachDir(a, "actrace/20240110"))) << tools;
  }
  EXPECT_TRUE(Logged("ini file data error", "QX"));
}

TEST(UsagePercent, WithoutWrapping) {
  struct Case {
    uint64_t available, innoDbFree, total, usage;
  } const cases[] = {
      {15, 0, 100, 85}, {15, 5, 100, 80}, {0, 0, 100, 100}, {100, 0, 100, 0},
      {90, 30, 100, 0},  // the data files' free part on top of the disk's: no usage, not a wrap
      {1, 1, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::UsagePercent(c.available, c.innoDbFree, c.total), c.usage)
        << c.available << "+" << c.innoDbFree << "/" << c.total;
}

// The percentage mode measures the database's file system through the platform probe, which
// the test replaces with a usage that falls once `dropsUntilBelow` days were dropped.
class PercentModeTest : public RetentionFixture {
 protected:
  void TearDown() override {
    qx::SetDiskSpaceProbeForTest({});
    RetentionFixture::TearDown();
  }
  void InjectUsage(int dropsUntilBelow) {
    qx::SetDiskSpaceProbeForTest([this, dropsUntilBelow](const std::string&, qx::DiskSpace* out) {
      const int dropped = static_cast<int>(Tables(0).count("a20240105") == 0) +
                          static_cast<int>(Tables(1).count("b20230101") == 0);
      out->totalBytes = 100ull << 30;
      out->availableBytes = (dropped >= dropsUntilBelow ? 30ull : 15ull) << 30;  // 70 % or 85 %
      out->blockBytes = 4096;
      return true;
    });
  }
};

TEST_F(PercentModeTest, OldestDaysGoOneDatabaseAtATimeUntilUsageFalls) {
  struct Case {
    int dropsUntilBelow;
    bool aDropped, bDropped;
  } const cases[] = {
      {1, false, true},  // B's day of 2023 is the oldest; after it usage is 70 %
      {9, true, true},   // usage stays high: each database loses its oldest day, today's never
      {0, false, false},  // usage below the threshold from the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropsUntilBelow);
    databases_.clear();
    accountNames_.clear();
    const size_t a = AddAccount("alpha");
    const size_t b = AddAccount("beta");
    const size_t t = AddAccount("today");
    CreateTables(a, {"a20240105", "i20240105", "a20240106"});
    CreateTables(b, {"b20230101", "b20230101_mid", "b20230102"});
    CreateTables(t, {"a20240120"});
    AttachRow(a, "I20240105", 0, 0);
    AttachFile(a, "ips/20240105", "f", 1);
    home_.writeTools("DelMethod=1\nDelPercent=80\nDelDay=1\n");
    InjectUsage(c.dropsUntilBelow);
    qx::RetentionPass(controller_);
    EXPECT_EQ(Tables(a).count("a20240105") == 0, c.aDropped);
    EXPECT_EQ(Tables(a).count("i20240105") == 0, c.aDropped);
    EXPECT_EQ(qx::FileExists(AttachDir(a, "ips/20240105")), !c.aDropped);
    EXPECT_EQ(Tables(b).count("b20230101") == 0, c.bDropped);
    EXPECT_EQ(Tables(b).count("b20230101_mid") == 0, c.bDropped);
    EXPECT_EQ(Tables(a).count("a20240106") + Tables(b).count("b20230102") + Tables(t).count("a20240120"), 3u);
  }
}

}  // namespace
}  // namespace qxtest
