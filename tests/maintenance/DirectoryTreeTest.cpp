// Attachment day folders: the name checks, removal and measurement on real folders, and
// that neither follows a symbolic link out of the tree.
#include "maintenance/DirectoryTree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "tests/maintenance/MaintenanceHome.h"

namespace qxtest {
namespace {

// Each row pairs a database and a register name with the folder expected below the attachment
// root. I, M and O choose the kind folder, and exactly eight digits must follow, so seven or nine
// are refused. The database name becomes a path component, so "..", a slash or an empty name is
// refused as well.
TEST(AttachmentNames, OnlyCheckedNamesBecomeFolders) {
  struct Case {
    const char* database;
    const char* registerName;
    const char* folder;  // "" when refused
  } const cases[] = {
      {"acct", "I20240109", "acct/ips/20240109"},
      {"acct", "M20240109", "acct/mailproxy/20240109"},
      {"acct", "O20240109", "acct/actrace/20240109"},
      {"acct", "P20240109", ""},  // P and U are registered under O
      {"acct", "A20240109", ""},
      {"acct", "I2024010", ""},
      {"acct", "I202401090", ""},
      {"acct", "I/../../x", ""},
      {"acct", "I2024010/", ""},
      {"..", "I20240109", ""},
      {"a/b", "I20240109", ""},
      {"", "I20240109", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qx::AttachmentRelativeDir(c.database, c.registerName), c.folder)
        << c.database << " " << c.registerName;
  }
  // Folder lookup refuses P itself, so a caller starting from a P or U day table has to map the
  // letter to O first. 0 means the table has no register letter.
  EXPECT_EQ(qx::RegisterLetterOfDayTable('P'), 'O');
  EXPECT_EQ(qx::RegisterLetterOfDayTable('U'), 'O');
  EXPECT_EQ(qx::RegisterLetterOfDayTable('I'), 'I');
  EXPECT_EQ(qx::RegisterLetterOfDayTable('M'), 'M');
  EXPECT_EQ(qx::RegisterLetterOfDayTable('A'), 0);

  // Only the shape counts here: one letter or underscore, then eight digits and nothing more. The
  // underscore passes although it maps to no folder.
  EXPECT_TRUE(qx::IsDayTableName("A20240105"));
  EXPECT_TRUE(qx::IsDayTableName("_20240105"));
  EXPECT_FALSE(qx::IsDayTableName("tableinfo"));
  EXPECT_FALSE(qx::IsDayTableName("A20240105_MID"));
  EXPECT_FALSE(qx::IsDayTableName("'20240105"));
  // A space, semicolon or backtick could end the identifier inside an SQL statement, so names
  // holding one are not plain.
  EXPECT_TRUE(qx::IsPlainTableName("mem_001a2b3c4d01_F_3"));
  EXPECT_FALSE(qx::IsPlainTableName("x; drop table y"));
  EXPECT_FALSE(qx::IsPlainTableName("a`b"));
}

class DirectoryTreeTest : public ::testing::Test {
 protected:
  // The day folder is only named here; it comes into being with the first Put. The outside folder
  // is a sibling of the attachment root, so a link to it leaves the tree.
  void SetUp() override {
    dayDir_ = home_.attachRoot() + "acct/ips/20240109/";
    outside_ = home_.path("outside/");
    home_.writeFile("outside/keep.txt", "precious");
  }
  void Put(const std::string& relative, size_t bytes) const {
    home_.writeFile("attach/acct/ips/20240109/" + relative, std::string(bytes, 'x'));
  }
  MaintenanceHome home_;
  std::string dayDir_;
  std::string outside_;
};

TEST_F(DirectoryTreeTest, RemovesTheDayFolderButNotWhatLinksPointTo) {
  Put("a.eml", 10);
  Put("sub/deeper/b.eml", 20);
  // One link leads to a folder from a nested level, the other to a file from the top level, so
  // both kinds are met during the removal.
  ASSERT_EQ(::symlink(outside_.c_str(), (dayDir_ + "sub/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "keep.txt").c_str(), (dayDir_ + "file-link").c_str()), 0);

  EXPECT_TRUE(qx::DeleteAttachmentDirectory(home_.attachRoot(), "acct", "I20240109"));
  EXPECT_FALSE(qx::FileExists(dayDir_));
  // Removal ends at the day folder; its parent stays for the other days.
  EXPECT_TRUE(qx::IsDirectory(home_.attachRoot() + "acct/ips"));
  EXPECT_EQ(home_.root().readFile("outside/keep.txt"), "precious");

  // Gone already: nothing was removed this time.
  EXPECT_FALSE(qx::DeleteAttachmentDirectory(home_.attachRoot(), "acct", "I20240109"));
}

TEST_F(DirectoryTreeTest, ALinkOnTheWayToTheDayFolderStopsTheWalk) {
  // The kind folder and the day folder each replaced by a link to a folder outside the root.
  home_.writeFile("outside/20240109/c.eml", "mail");
  ASSERT_TRUE(qx::MakeDirectories(home_.attachRoot() + "acct"));
  // Through this link acct/ips/20240109 resolves to outside/20240109, which exists and holds
  // c.eml, so a walk that followed it would find something to delete.
  ASSERT_EQ(::symlink(outside_.c_str(), (home_.attachRoot() + "acct/ips").c_str()), 0);
  EXPECT_FALSE(qx::DeleteAttachmentDirectory(home_.attachRoot(), "acct", "I20240109"));
  EXPECT_EQ(qx::GetDirSize(home_.attachRoot(), "acct", "I20240109", 0), 0u);
  EXPECT_EQ(home_.root().readFile("outside/20240109/c.eml"), "mail");

  // Now the kind folder is real and only the last component is a link.
  ASSERT_TRUE(qx::MakeDirectories(home_.attachRoot() + "acct/mailproxy"));
  ASSERT_EQ(::symlink((outside_ + "20240109").c_str(), (home_.attachRoot() + "acct/mailproxy/20240109").c_str()), 0);
  EXPECT_FALSE(qx::DeleteAttachmentDirectory(home_.attachRoot(), "acct", "M20240109"));
  EXPECT_EQ(home_.root().readFile("outside/20240109/c.eml"), "mail");
}

TEST_F(DirectoryTreeTest, SizeIsPlainOrRoundedToTheUnit) {
  Put("empty.eml", 0);
  Put("one.eml", 1);
  Put("sub/exact.eml", 4096);
  Put("sub/more.eml", 5000);
  ASSERT_EQ(::symlink((outside_ + "keep.txt").c_str(), (dayDir_ + "sub/link").c_str()), 0);

  // Unit 0 gives the plain sum, 9097 bytes. The 8 bytes of keep.txt behind the link are not in it.
  EXPECT_EQ(qx::GetDirSize(home_.attachRoot(), "acct", "I20240109", 0), 0u + 1 + 4096 + 5000);
  // Every file counts at least one unit; an exact multiple counts one unit more.
  EXPECT_EQ(qx::GetDirSize(home_.attachRoot(), "acct", "I20240109", 4096), 4096u + 4096 + 8192 + 8192);
  // No folder exists for this day, and the result is 0 even with a unit set.
  EXPECT_EQ(qx::GetDirSize(home_.attachRoot(), "acct", "I20240110", 4096), 0u);
}

}  // namespace
}  // namespace qxtest
