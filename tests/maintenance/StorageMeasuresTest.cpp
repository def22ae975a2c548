// The measures of stored data on the real server: the size registers of the account
// databases, the InnoDB data files of the datadir that my.ini names, and the unused space.
#include "maintenance/StorageMeasures.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/DbConnection.h"
#include "platform/FileSystem.h"
#include "tests/maintenance/MaintenanceHome.h"
#include "tests/support/TestDb.h"
#include "tests/syncserver/SyncTestSupport.h"

namespace qxtest {
namespace {

constexpr unsigned long long kTiB = 1ull << 40;

TEST(DataFileSize, SumsTheIbdataFilesOfTheDatadir) {
  struct Case {
    const char* dataDir;  // as my.ini names it; "" for none
    const char* filesAt;  // where the files are laid out
  } const cases[] = {
      {"elsewhere/data", "elsewhere/data"},
      {"", "MYSQL/MySQL Server 5.0/data"},  // no datadir line: the installation's data folder
  };
  for (const Case& c : cases) {
    MaintenanceHome home(c.dataDir);
    const std::string dir = home.path(c.filesAt) + "/";
    ASSERT_TRUE(qx::MakeDirectories(dir + "ibdata_old"));
    ASSERT_TRUE(MakeSparseFile(dir + "ibdata1", 3ull << 20));
    ASSERT_TRUE(MakeSparseFile(dir + "ibdata2", 5));
    ASSERT_TRUE(MakeSparseFile(dir + "ib_logfile0", 1ull << 20));
    EXPECT_EQ(qx::DataFileSize(), (3ull << 20) + 5) << c.dataDir;
  }
  MaintenanceHome empty("nowhere");
  EXPECT_EQ(qx::DataFileSize(), 0u);
}

class StoredSizesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QX_REQUIRE_DB();
    for (auto& database : databases_) {
      database = std::make_unique<ScratchDatabase>("qxsize");
      ASSERT_TRUE(database->ok()) << database->error();
    }
    InitRootConnection(db_);
    ASSERT_TRUE(db_.Connect()) << db_.LastErrorText();
    // Sizes far above what any other test's register holds, so that the other databases of
    // the shared server cannot hide a fault in the sum.
    Register(*databases_[0], {{"a20240109", 1 * kTiB}, {"gone20240101", 4 * kTiB}});
    Register(*databases_[1], {{"b20240109", 2 * kTiB}});
  }

  void Register(const ScratchDatabase& database, const std::vector<std::pair<std::string, unsigned long long>>& rows) {
    ASSERT_TRUE(db_.UseDatabase(database.name()));
    ASSERT_TRUE(db_.Execute("create table tableinfo(name varchar(64), size bigint)"));
    for (const auto& [name, size] : rows) {
      if (name.rfind("gone", 0) != 0) {
        ASSERT_TRUE(db_.Execute("create table " + name + "(x int)"));
      }
      ASSERT_TRUE(db_.Execute("insert into tableinfo values('" + name + "'," + std::to_string(size) + ")"));
    }
  }

  unsigned long long RegisterRows(const ScratchDatabase& database) {
    qx::DbRows rows;
    EXPECT_TRUE(db_.UseDatabase(database.name()));
    EXPECT_TRUE(db_.Query("select count(*) n from tableinfo", rows));
    return rows.empty() ? 0 : std::stoull(rows[0].at("n"));
  }

  std::unique_ptr<ScratchDatabase> databases_[2];
  qx::CDbConnection db_;
};

// One test for both measures: the registers of every database on the server count, so two
// processes holding these sizes at once would see each other's.
TEST_F(StoredSizesTest, TotalCleansEachRegisterAndFreeSpaceNeverGoesNegative) {
  MaintenanceHome home;
  const uint64_t total = qx::TotalTableSize(db_);
  EXPECT_GE(total, 3 * kTiB);
  EXPECT_LT(total, 4 * kTiB);  // the row of the dropped table no longer counts
  EXPECT_EQ(RegisterRows(*databases_[0]), 1u);
  EXPECT_EQ(RegisterRows(*databases_[1]), 1u);

  ASSERT_TRUE(qx::MakeDirectories(home.path("data")));
  ASSERT_TRUE(MakeSparseFile(home.path("data/ibdata1"), 8 * kTiB));
  const uint64_t free = qx::InnoDbFreeSpace(db_);
  EXPECT_LE(free, 5 * kTiB);
  EXPECT_GT(free, 4 * kTiB);

  ASSERT_TRUE(MakeSparseFile(home.path("data/ibdata1"), 1 * kTiB));
  EXPECT_EQ(qx::InnoDbFreeSpace(db_), 0u);
  bool logged = false;
  for (const LogLine& line : ReadDailyLog(home.programDir())) {
    if (line.tag == "QX" && line.level == 4 && line.text.find("logic error:tables size > file size 3") == 0 &&
        line.text.find(" > 1099511627776") != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qxtest
