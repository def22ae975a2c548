// The growth of the InnoDB data files on a scratch installation with a sparse last data file:
// the decision, the one line of my.ini that changes, and the start that puts the old my.ini
// back when the server does not answer with the new one.
#include "maintenance/MySqlDataFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "tests/maintenance/MaintenanceHome.h"

namespace qxtest {
namespace {

constexpr unsigned long long kMiB = 1ull << 20;

TEST(DataFileList, GrowsByOneFileAfterTheLast) {
  struct Case {
    const char* list;
    uint64_t lastMiB;
    const char* grown;
  } const cases[] = {
      {"ibdata1:10M:autoextend", 102400, "ibdata1:102400M;ibdata2:16M:autoextend"},
      {"ibdata1:2000M;ibdata2:10M:autoextend", 150000, "ibdata1:2000M;ibdata2:150000M;ibdata3:16M:autoextend"},
      {"", 200000, "ibdata1:200000M;ibdata2:16M:autoextend"},  // the server's default list
      // Sizes past 32 bits of MiB keep all their digits.
      {"ibdata1:10M:autoextend", 5000000000ull, "ibdata1:5000000000M;ibdata2:16M:autoextend"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.grown, qx::GrownDataFileList(c.list, c.lastMiB)) << c.list;
  EXPECT_EQ(1, qx::CountDataFiles(";ibdata1:10M"));  // a ';' at position 0 does not count
  EXPECT_EQ(3, qx::CountDataFiles("a;b;c"));
}

// A my.ini of an operator: comments, other sections, options the service knows nothing of.
const char kForeignMyIni[] =
    "# the operator's notes\r\n"
    "[client]\r\n"
    "innodb_data_file_path = not-this-one\r\n"
    "[mysqld]\r\n"
    "port = 811\r\n"
    "; innodb_data_file_path = an old comment\r\n"
    "innodb_data_file_path = ibdata1:10M:autoextend\r\n"
    "datadir = @DATA@\r\n"
    "skip-name-resolve\r\n"
    "[mysqldump]\r\n"
    "quick\r\n";

std::string WithDataDir(std::string text, const std::string& dir) {
  return text.replace(text.find("@DATA@"), 6, dir);
}

TEST(GrowDataFiles, ChangesOnlyTheDataFileLineTwiceOver) {
  MaintenanceHome home;
  const std::string data = home.path("data") + "/";
  ASSERT_TRUE(qx::MakeDirectories(data));
  const std::string myIni = home.installDir() + "/my.ini";
  const std::string original = WithDataDir(kForeignMyIni, home.path("data"));
  home.writeFile("MYSQL/MySQL Server 5.0/my.ini", original);

  // Just below the limit nothing grows.
  ASSERT_TRUE(MakeSparseFile(data + "ibdata1", 102399 * kMiB));
  EXPECT_FALSE(qx::DataFilesMustGrow());
  ASSERT_TRUE(MakeSparseFile(data + "ibdata1", 102400 * kMiB));
  EXPECT_TRUE(qx::DataFilesMustGrow());

  ASSERT_TRUE(qx::GrowDataFiles());
  std::string expected = original;
  expected.replace(expected.find("ibdata1:10M:autoextend"), 22, "ibdata1:102400M;ibdata2:16M:autoextend");
  std::string text;
  ASSERT_TRUE(qx::ReadWholeFile(myIni, &text));
  EXPECT_EQ(expected, text);
  ASSERT_TRUE(qx::ReadWholeFile(myIni + ".bak", &text));
  EXPECT_EQ(original, text);

  // The second growth: the new last file has grown past the limit in turn.
  ASSERT_TRUE(MakeSparseFile(data + "ibdata2", 150000 * kMiB));
  EXPECT_TRUE(qx::DataFilesMustGrow());
  ASSERT_TRUE(qx::GrowDataFiles());
  const std::string second = expected;
  expected.replace(expected.find("ibdata1:102400M;ibdata2:16M:autoextend"), 38,
                   "ibdata1:102400M;ibdata2:150000M;ibdata3:16M:autoextend");
  ASSERT_TRUE(qx::ReadWholeFile(myIni, &text));
  EXPECT_EQ(expected, text);
  ASSERT_TRUE(qx::ReadWholeFile(myIni + ".bak", &text));
  EXPECT_EQ(second, text);
  EXPECT_FALSE(qx::FileExists(myIni + ".new"));
}

TEST(GrowDataFiles, NothingGrowsWithoutAnInstallationOrALastFile) {
  {
    MaintenanceHome home;  // my.ini names a data folder that holds no ibdata file
    EXPECT_FALSE(qx::DataFilesMustGrow());
    EXPECT_FALSE(qx::GrowDataFiles()) << "a list with a 0M file would keep the server from starting";
    std::string text;
    ASSERT_TRUE(qx::ReadWholeFile(home.installDir() + "/my.ini", &text));
    EXPECT_NE(text.find("innodb_data_file_path = ibdata1:10M:autoextend\n"), std::string::npos);
  }
  // A program directory at the top of the tree has no parent folder for mysql_path.ini.
  qx::SetProgramDirectory("/");
  EXPECT_EQ("", qx::FindMySqlDirectory());
  EXPECT_FALSE(qx::DataFilesMustGrow());
}

TEST(StartMySql, AServerThatDoesNotAnswerGetsTheOldMyIniBack) {
  MaintenanceHome home;
  const std::string myIni = home.installDir() + "/my.ini";
  home.writeFile("MYSQL/MySQL Server 5.0/my.ini", "[mysqld]\ninnodb_data_file_path = ibdata1:9M;ibdata2:16M:autoextend\n");
  home.writeFile("MYSQL/MySQL Server 5.0/my.ini.bak", "[mysqld]\ninnodb_data_file_path = ibdata1:10M:autoextend\n");
  home.writeFile("quorvex/config/qxtools.ini",
                 "[QX_CONFIG]\nMySqlStartCommand = echo start >> " + home.path("commands") +
                     "\nMySqlStopCommand = echo stop >> " + home.path("commands") + "\n");
  // Nothing listens on this port: the server never answers.
  const char* port = std::getenv("QX_TEST_MYSQL_PORT");
  const std::string saved = port ? port : "";
  ::setenv("QX_TEST_MYSQL_PORT", "1", 1);
  qx::SetServerAnswerWaitForTest(200);
  const bool answered = qx::StartMySql(true);
  qx::SetServerAnswerWaitForTest(0);
  if (saved.empty())
    ::unsetenv("QX_TEST_MYSQL_PORT");
  else
    ::setenv("QX_TEST_MYSQL_PORT", saved.c_str(), 1);

  EXPECT_FALSE(answered);
  std::string text;
  ASSERT_TRUE(qx::ReadWholeFile(myIni, &text));
  EXPECT_EQ("[mysqld]\ninnodb_data_file_path = ibdata1:10M:autoextend\n", text);
  ASSERT_TRUE(qx::ReadWholeFile(home.path("commands"), &text));
  EXPECT_EQ("start\nstop\nstart\n", text) << "stopped before the old my.ini returned, then started again";
}

TEST(StartMySql, AServerThatAnswersKeepsTheNewMyIni) {
  MaintenanceHome home;
  const std::string myIni = home.installDir() + "/my.ini";
  home.writeFile("MYSQL/MySQL Server 5.0/my.ini.bak", "old\n");
  home.writeFile("quorvex/config/qxtools.ini", "[QX_CONFIG]\nMySqlStartCommand = true\n");
  if (std::getenv("QX_TEST_MYSQL_PORT") == nullptr) GTEST_SKIP() << "needs the test database server";
  EXPECT_TRUE(qx::StartMySql(true));
  std::string text;
  ASSERT_TRUE(qx::ReadWholeFile(myIni, &text));
  EXPECT_NE("old\n", text);
}

}  // namespace
}  // namespace qxtest
