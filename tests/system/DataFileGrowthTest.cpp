// One growth of the InnoDB data files on the embedded server of a runtime home, with the limit
// set below the size of the first data file: the service pauses, stops the server, gives
// my.ini a new data file after the current one, starts the server again, and ingests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "tests/system/SystemFixture.h"

namespace qxsys {
namespace {

constexpr uint32_t kGrowthLimitMs = 180000;

class DataFileGrowthTest : public SystemFixture {
 protected:
  void SetUp() override {
    home_ = std::make_unique<SystemHome>();
    ASSERT_TRUE(home_->ok()) << home_->error();
    ASSERT_TRUE(home_->AddAccount(kAccount, kPassword, kDatabase));
    // The service and the programs it starts read the limit from their environment.
    ::setenv("QX_TEST_DATA_FILE_LIMIT_MIB", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("QX_TEST_DATA_FILE_LIMIT_MIB");
    home_.reset();
  }
  std::string MyIni() const { return home_->root() + "MYSQL/MySQL Server 5.0/my.ini"; }
  std::string DataFileList() const {
    std::string text;
    qx::ReadWholeFile(MyIni(), &text);
    const size_t at = text.find("\ninnodb_data_file_path = ");
    if (at == std::string::npos) return std::string();
    const size_t begin = text.find('=', at) + 2;
    return text.substr(begin, text.find('\n', begin) - begin);
  }
};

TEST_F(DataFileGrowthTest, TheServerRunsWithTheNewDataFileAndTheServiceIngestsAgain) {
  const std::string before = DataFileList();
  ASSERT_EQ(before.find(';'), std::string::npos) << "one data file to begin with: " << before;
  ASSERT_GT(home_->StartService(), 0);

  // The first turn of the supervision loop finds the last data file past the limit.
  bool grown = false;
  for (uint32_t waited = 0; !grown && waited < kGrowthLimitMs; waited += 200) {
    qx::SleepMs(200);
    grown = DataFileList().find(";ibdata2:16M:autoextend") != std::string::npos;
  }
  ASSERT_TRUE(grown) << "my.ini lists " << DataFileList() << "\n" << home_->Diagnostics();
  const int64_t firstMiB = qx::FileSize(home_->root() + "MYSQL/MySQL Server 5.0/data/ibdata1") >> 20;
  EXPECT_EQ("ibdata1:" + std::to_string(firstMiB) + "M;ibdata2:16M:autoextend", DataFileList());
  std::string text;
  ASSERT_TRUE(qx::ReadWholeFile(MyIni() + ".bak", &text));
  EXPECT_NE(text.find("innodb_data_file_path = " + before + "\n"), std::string::npos) << "the backup is the old file";

  ASSERT_TRUE(home_->WaitServing(kGrowthLimitMs)) << home_->Diagnostics();
  EXPECT_NE(0, home_->DatabasePid()) << "the server runs with the new list";
  EXPECT_TRUE(qx::FileExists(home_->root() + "MYSQL/MySQL Server 5.0/data/ibdata2"));

  std::vector<GatewayPlan> plans = Plans(1, "F20240131", 2000);
  CSimGateway gw(plans[0], home_->syncPort());
  gw.Start(120000);
  EXPECT_TRUE(gw.Join()) << gw.lastError() << "\n" << home_->Diagnostics();
  ::unsetenv("QX_TEST_DATA_FILE_LIMIT_MIB");
  FinishAndCheck(plans);
}

}  // namespace
}  // namespace qxsys
