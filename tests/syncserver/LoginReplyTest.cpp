// The configuration part of a version-3 login reply, filled from the account database on the
// real server: for each state of AcConfig and of the two keyword tables, the whole 1,446-byte
// reply and the AcConfig rows left behind. The bytes the login does not set keep those it was
// given (a pattern here), so any byte written out of place shows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/Coding.h"
#include "foundation/Crc32.h"
#include "foundation/DbConnection.h"
#include "foundation/Wire.h"
#include "syncserver/Login.h"
#include "tests/support/TestDb.h"

namespace qxtest {
namespace {

using Bytes = std::vector<unsigned char>;
using Pairs = std::vector<std::pair<std::string, uint32_t>>;

constexpr char kAcConfig[] =
    "CREATE TABLE AcConfig(name VARCHAR(95) NOT NULL DEFAULT '', result TEXT, KEY name (name))";
constexpr char kKeyword[] = "CREATE TABLE keywordtable(auto_id INT UNSIGNED NOT NULL DEFAULT 0)";
constexpr char kWKeyword[] = "CREATE TABLE wkeywordtable(auto_id INT UNSIGNED NOT NULL DEFAULT 0)";

struct Case {
  const char* what;
  std::vector<std::string> setup;  // statements run in the account database first
  std::string md5k;                // up to 8 bytes; the rest of the field is zero
  std::string md5w;
  Pairs pairs;                     // in order; the pair slots after them keep their bytes
  std::vector<std::string> left;   // AcConfig's names afterwards, in stored order ({} : no table)
};

std::string Rows(int from, int to) {
  std::string v;
  for (int i = from; i < to; ++i) v += std::string(v.empty() ? "" : ",") + "('row" + std::to_string(i) + "','" + std::to_string(i * 7) + "')";
  return v;
}

std::vector<Case> Cases() {
  Pairs forty;
  for (int i = 0; i < 32; ++i) forty.emplace_back("row" + std::to_string(i), static_cast<uint32_t>(i * 7));
  std::vector<std::string> fortyLeft;
  for (int i = 0; i < 40; ++i) fortyLeft.push_back("row" + std::to_string(i));
  fortyLeft.insert(fortyLeft.begin() + 3, "md5_w");
  return {
      {"no tables at all", {}, "00000000", "00000000", {}, {}},
      {"keyword tables without AcConfig", {kKeyword, kWKeyword}, "00000000", "00000000", {}, {}},
      {"AcConfig empty", {kAcConfig, kKeyword, kWKeyword}, "00000000", "00000000", {}, {""}},
      {"no keyword tables: the digests are not asked, md5_k stays and is no pair",
       {kAcConfig, "INSERT INTO AcConfig VALUES ('md5_k','abcdefgh99'),('md5_w','87654321'),('a','5')"},
       "00000000",
       "00000000",
       {{"md5_w", 87654321u}, {"a", 5u}},
       {"md5_k", "md5_w", "a"}},
      {"both keyword tables",
       {kAcConfig, kKeyword, kWKeyword,
        "INSERT INTO AcConfig VALUES ('x','42'),('md5_k','abcdefgh99'),('md5_w','12345678')"},
       "abcdefgh",
       "12345678",
       {{"x", 42u}, {"md5_w", 12345678u}},
       {"x", "md5_w"}},
      {"keywordtable only",
       {kAcConfig, kKeyword, "INSERT INTO AcConfig VALUES ('md5_k','k1'),('md5_w','w2')"},
       "k1",
       "00000000",
       {{"md5_w", 0u}},
       {"md5_w"}},
      {"wkeywordtable only, md5_w missing",
       {kAcConfig, kWKeyword, "INSERT INTO AcConfig VALUES ('md5_k','k1'),('b','7')"},
       "00000000",
       "00000000",
       {{"b", 7u}},
       {"md5_k", "b"}},
      {"md5_k in other letter case and twice: the first found wins, all of them go",
       {kAcConfig, kKeyword,
        "INSERT INTO AcConfig VALUES ('MD5_K','firstkey1'),('y','7'),('md5_k','secondk2')"},
       "firstkey",
       "00000000",
       {{"y", 7u}},
       {"y"}},
      {"results that are not plain numbers",
       {kAcConfig, "INSERT INTO AcConfig VALUES ('p',' 12'),('q','12abc'),('r','not a number'),('s',NULL),('t','')"},
       "00000000",
       "00000000",
       {{"p", 12u}, {"q", 12u}, {"r", 0u}, {"s", 0u}, {"t", 0u}},
       {"p", "q", "r", "s", "t"}},
      {"keywordtable as a view counts",
       {kAcConfig, "CREATE VIEW keywordtable AS SELECT 1 AS one", "INSERT INTO AcConfig VALUES ('md5_k','viewkey9')"},
       "viewkey9",
       "00000000",
       {},
       {}},
      {"forty rows give 32 pairs, md5_k never among them",
       {kAcConfig, kKeyword, kWKeyword, "INSERT INTO AcConfig VALUES " + Rows(0, 3),
        "INSERT INTO AcConfig VALUES ('md5_w','33333333'),('md5_k','kkkkkkkk')", "INSERT INTO AcConfig VALUES " + Rows(3, 40)},
       "kkkkkkkk",
       "33333333",
       [&] {
         Pairs p = forty;
         p.insert(p.begin() + 3, {"md5_w", 33333333u});
         p.pop_back();
         return p;
       }(),
       fortyLeft},
  };
}

// The bytes the login was given: a pattern that no field of the reply holds by chance.
Bytes GivenReply() {
  Bytes b(qx::kReplyBytes);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 31 + 7);
  return b;
}

Bytes ExpectedReply(const Case& c) {
  Bytes b = GivenReply();
  qx::SetFixedText(b.data() + qx::kReplyMd5kOffset, qx::kReplyDigestBytes, c.md5k);
  qx::SetFixedText(b.data() + qx::kReplyMd5wOffset, qx::kReplyDigestBytes, c.md5w);
  qx::CCrc32 crc;
  for (size_t i = 0; i < c.pairs.size(); ++i) {
    unsigned char* p = b.data() + qx::kReplyPairsOffset + i * qx::kReplyPairBytes;
    qx::EncodeFixed32(p, crc.Compute(c.pairs[i].first));
    qx::EncodeFixed32(p + 4, c.pairs[i].second);
  }
  return b;
}

TEST(LoginReplyTest, ConfigurationPartForEachStateOfTheAccountDatabase) {
  QX_REQUIRE_DB();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    ScratchDatabase scratch("qxlr");
    ASSERT_TRUE(scratch.ok()) << scratch.error();
    qx::CDbConnection setup;
    InitRootConnection(setup, scratch.name());
    for (const std::string& sql : c.setup) ASSERT_TRUE(setup.Execute(sql)) << sql << ": " << setup.LastErrorText();

    qx::CDbConnection db;
    InitRootConnection(db, scratch.name());
    ASSERT_TRUE(db.Connect()) << db.LastErrorText();
    Bytes reply = GivenReply();
    qx::FillLoginConfiguration(db, reply.data());
    const Bytes expected = ExpectedReply(c);
    for (size_t i = 0; i < reply.size(); ++i)
      if (reply[i] != expected[i]) {
        ADD_FAILURE() << "first difference at byte " << i << ": " << int(reply[i]) << " instead of " << int(expected[i]);
        break;
      }

    qx::DbRows rows;
    std::vector<std::string> left;
    if (setup.Query("select * from AcConfig", rows))  // stored order, as the login reads it
      for (const qx::DbRow& r : rows) left.push_back(r.at("name"));
    else
      EXPECT_TRUE(c.left.empty()) << setup.LastErrorText();
    if (c.left.size() == 1 && c.left[0].empty())
      EXPECT_TRUE(left.empty());
    else
      EXPECT_EQ(c.left, left);
  }
}

}  // namespace
}  // namespace qxtest
