/*
 * Prepares account databases on a real server and reads back what a pass left in them. One root
 * connection serves all the databases, so each helper that runs SQL first selects the one its
 * index names. That index is a position shared by two parallel lists, scratch databases and
 * account names, which must grow and be cleared together. SetUp has to connect before an account
 * can be added.
 */
#include "tests/maintenance/RetentionFixture.h"

#include "foundation/AccountFile.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qxtest {

void RetentionFixture::SetUp() {
  QX_REQUIRE_DB();
  InitRootConnection(admin_);
  ASSERT_TRUE(admin_.Connect()) << admin_.LastErrorText();
  controller_.user = "root";
  controller_.password = TestDbPassword();
  SetToday(2024, 1, 20);
}

void RetentionFixture::TearDown() { qx::SetTimeSourceForTest({}); }

size_t RetentionFixture::AddAccount(const std::string& accountName) {
  databases_.push_back(std::make_unique<ScratchDatabase>("qxret"));
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
  EXPECT_TRUE(databases_.back()->ok()) << databases_.back()->error();
  accountNames_.push_back(accountName);
  const size_t index = databases_.size() - 1;
  Exec(index, "create table AttachInfo(table_name varchar(32) primary key, file_size bigint default 0, "
              "file_del int default 0)");
  Exec(index, "create table TableInfo(name varchar(64), size bigint)");
  Exec(index, "create table oprlog(record_time datetime, content varchar(32))");

  qx::QxAccountFile file;
  file.setPath(qx::ProgramPath("config\\syncaccount.dat"));
  // Writes every account so far, not just the new one: the third call saves three records, pairing
  // name and database by position.
  for (size_t i = 0; i < databases_.size(); ++i) {
    qx::AccountRecord record;
    record.setName(accountNames_[i]);
    record.setPassword("pw");
    record.setDatabase(databases_[i]->name());
    file.appendRecord(record);
  }
  EXPECT_EQ(0, file.saveAllRecords());
  return index;
}

// A failed assertion leaves only this function; the caller still runs its next statement.
void RetentionFixture::Exec(size_t index, const std::string& sql) {
  ASSERT_TRUE(admin_.UseDatabase(Db(index)));
  ASSERT_TRUE(admin_.Execute(sql)) << sql << ": " << admin_.LastErrorText();
}

void RetentionFixture::CreateTables(size_t index, const std::vector<std::string>& names) {
  for (const std::string& name : names) Exec(index, "create table " + name + "(x int)");
}

std::set<std::string> RetentionFixture::Tables(size_t index) {
  std::set<std::string> names;
  EXPECT_TRUE(admin_.UseDatabase(Db(index)));
  for (const std::string& name : admin_.ListTables()) names.insert(name);
  return names;
}

std::string RetentionFixture::Value(size_t index, const std::string& query, const std::string& column) {
  qx::DbRows rows;
  EXPECT_TRUE(admin_.UseDatabase(Db(index)));
  EXPECT_TRUE(admin_.Query(query, rows)) << query;
  // No row and an absent column both give "", so a caller cannot tell them apart.
  if (rows.empty() || rows[0].count(column) == 0) return std::string();
  return rows[0].at(column);
}

void RetentionFixture::AttachRow(size_t index, const std::string& registerName, long long fileSize, int fileDel) {
  Exec(index, "insert into AttachInfo values('" + registerName + "'," + std::to_string(fileSize) + "," +
                  std::to_string(fileDel) + ")");
}

std::string RetentionFixture::AttachDir(size_t index, const std::string& kindAndDate) const {
  // No separator is added after the root, so attachRoot() must end with one.
  return home_.attachRoot() + Db(index) + "/" + kindAndDate;
}

void RetentionFixture::AttachFile(size_t index, const std::string& kindAndDate, const std::string& name,
                                  size_t bytes) {
  home_.writeFile("attach/" + Db(index) + "/" + kindAndDate + "/" + name, std::string(bytes, 'a'));
}

void RetentionFixture::SetToday(int year, int month, int day) {
  qx::LocalDateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = 12;
  // Captured by value below, because the clock callback outlives this call.
  const int64_t when = qx::FromLocal(t);
  qx::SetTimeSourceForTest([when] { return when; });
}

bool RetentionFixture::Logged(const std::string& text, const std::string& tag) const {
  for (const LogLine& line : ReadDailyLog(home_.programDir())) {
    // An empty tag matches lines of any tag; the text may sit anywhere in the line.
    if (line.text.find(text) != std::string::npos && (tag.empty() || line.tag == tag)) return true;
  }
  return false;
}

}  // namespace qxtest
