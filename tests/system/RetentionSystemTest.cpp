// The retention pass in the running service: after a start, the supervision loop posts the
// pass to the controller thread, which drops the days older than DelDay with their
// attachment folders, and the table-size pass rebuilds the size register; the service goes
// on serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "foundation/IniFile.h"
#include "foundation/Messages.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "tests/system/SystemFixture.h"

namespace qxsys {
namespace {

class RetentionSystemTest : public SystemFixture {
 protected:
  static std::string Today() {
    const qx::LocalDateTime now = qx::LocalNow();
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", now.year, now.month, now.day);
    return text;
  }
  int LogCount(const std::string& text) const {
    int n = 0;
    for (const qxtest::LogLine& line : home_->Log()) n += line.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(RetentionSystemTest, AStartedServiceDropsOldDaysAndRebuildsTheSizeRegister) {
  const std::string finished = qx::LoadMessage(qx::kMsgAttachSizeFinished);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LogCount(finished) >= 1; }, 60000)) << home_->Diagnostics();

  const std::string today = "a" + Today();
  qx::CDbConnection db;
  ASSERT_TRUE(ConnectTo(db, kDatabase)) << db.LastErrorText();
  for (const std::string& table : {std::string("a20200101"), std::string("i20200101"), today})
    ASSERT_TRUE(db.Execute("create table " + table + "(x int)")) << db.LastErrorText();
  ASSERT_TRUE(db.Execute("insert into AttachInfo(table_name, file_size, file_del) values('I20200101', 0, 0)"))
      << db.LastErrorText();
  const std::string folder = home_->root() + "attach/" + kDatabase + "/ips/20200101/";
  ASSERT_TRUE(qx::MakeDirectories(folder));
  ASSERT_TRUE(qx::WriteWholeFile(folder + "capture.pcap", "bytes"));

  qx::CIniFile tools;
  tools.SetPath(home_->prog("config/qxtools.ini"));
  tools.Load();  // may not exist yet
  tools.SetInt("QX_CONFIG", "DelMethod", 0, true);
  tools.SetInt("QX_CONFIG", "DelDay", 30, true);
  ASSERT_TRUE(tools.Save());

  // The pass runs at the first turn of the supervision loop after a start.
  ASSERT_TRUE(home_->StopService());
  ASSERT_GT(home_->StartService(), 0);
  ASSERT_TRUE(home_->WaitServing(kServeLimitMs)) << home_->Diagnostics();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LogCount(finished) >= 2; }, 60000)) << home_->Diagnostics();
  ASSERT_TRUE(qxtest::WaitUntil(
      [&] { return LogCount(qx::LoadMessage(qx::kMsgTableSizeFinished)) >= 2; }, 60000))
      << home_->Diagnostics();

  qx::DbRows rows;
  ASSERT_TRUE(db.Query("show tables", rows));
  std::vector<std::string> tables;
  for (const qx::DbRow& row : rows) tables.push_back(row.begin()->second);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "a20200101"), 0);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "i20200101"), 0);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), today), 1);
  EXPECT_FALSE(qx::FileExists(folder));
  ASSERT_TRUE(db.Query("select count(*) n from AttachInfo where table_name = 'I20200101'", rows));
  EXPECT_EQ(rows.at(0).at("n"), "0");
  ASSERT_TRUE(db.Query("select count(*) n from TableInfo where name = '" + today + "'", rows));
  EXPECT_EQ(rows.at(0).at("n"), "1");
}

}  // namespace
}  // namespace qxsys
