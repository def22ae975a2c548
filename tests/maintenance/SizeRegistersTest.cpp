// The table-size statistics on the real server: every table but the aggregation tables is
// entered with its data and index length, rows of dropped tables go, and an account whose
// database cannot be reached does not stop the others.
#include "maintenance/SizeRegisters.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/Messages.h"
#include "tests/maintenance/RetentionFixture.h"

namespace qxtest {
namespace {

using SizeRegistersTest = RetentionFixture;

TEST_F(SizeRegistersTest, TableSizesAreRebuiltFromTheTableStatus) {
  const size_t gone = AddAccount("ghost");
  const size_t a = AddAccount("alpha");
  ASSERT_TRUE(admin_.Execute("drop database " + Db(gone)));
  CreateTables(a, {"a20240109", "mem_20240109_001_f_1"});
  Exec(a, "create index ix on a20240109(x)");
  Exec(a, "insert into a20240109 values (1),(2),(3)");
  Exec(a, "insert into TableInfo values('dropped20240101', 5), ('a20240109', 1)");

  qx::CollectTableSizes();

  std::map<std::string, std::string> expected;
  qx::DbRows rows;
  ASSERT_TRUE(admin_.UseDatabase(Db(a)));
  ASSERT_TRUE(admin_.Query("select table_name n, data_length + index_length s from information_schema.tables "
                           "where table_schema = '" + Db(a) + "' and table_name not like 'mem%'",
                           rows));
  for (const qx::DbRow& row : rows) expected[row.at("n")] = row.at("s");
  ASSERT_EQ(expected.size(), 4u);  // a20240109, attachinfo, oprlog, tableinfo
  std::map<std::string, std::string> registered;
  ASSERT_TRUE(admin_.Query("select name, size from TableInfo", rows));
  for (const qx::DbRow& row : rows) registered[row.at("name")] = row.at("size");
  EXPECT_EQ(registered, expected);

  EXPECT_TRUE(Logged("connection other :"));
  EXPECT_TRUE(Logged(qx::LoadMessage(qx::kMsgStartTableSize)));
  EXPECT_TRUE(Logged(qx::LoadMessage(qx::kMsgTableSizeFinished)));
}

}  // namespace
}  // namespace qxtest
