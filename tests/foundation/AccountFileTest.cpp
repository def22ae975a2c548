// Account files: the three formats, the save scheme with its backups and the fall-back load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/Coding.h"
#include "foundation/LogFile.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "tests/support/TestHome.h"

namespace {

using qx::AccountRecord;
using qx::PositionSlot;
using qx::QxAccountFile;

// Packs three 32-bit fields, magic at 0, record count at 4 and version at 8. The count is signed
// and cast bit for bit, so a test can store -1 or INT32_MIN as well as a real count.
std::string Header(uint32_t magic, int32_t count, uint32_t version) {
  unsigned char h[qx::kAccountHeaderBytes] = {};
  qx::EncodeFixed32(h, magic);
  qx::EncodeFixed32(h + 4, static_cast<uint32_t>(count));
  qx::EncodeFixed32(h + 8, version);
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

// The explicit length keeps zero bytes in the string, so a comparison covers the whole record and
// not just the text before the first zero.
std::string Bytes(const AccountRecord& r) { return std::string(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes); }

AccountRecord Account(const std::string& name, const std::string& database) {
  AccountRecord r;
  r.setName(name);
  r.setPassword("pw-" + name);
  r.setDatabase(database);
  // Fills everything from the MAC field to the end of the record, so a field lost in a save or
  // load shows. The name's length shifts the pattern: each byte for "alice" is 2 higher (mod 256)
  // than for "bob", so swapped records show too.
  for (size_t i = qx::kAcctMacOffset; i < qx::kAccountRecordBytes; ++i)
    r.bytes[i] = static_cast<unsigned char>(i * 7 + name.size());
  return r;
}

// A 24-byte slot of the older formats.
std::string OldSlot(const std::string& name, uint16_t pending, uint16_t version, int32_t record, int32_t offset) {
  // The layout is name in 0-11, pending at 12, version at 14, record number at 16 and file offset
  // at 20. Zero-filling first leaves no stray bytes after a short name.
  unsigned char s[24] = {};
  qx::SetFixedText(s, 12, name);
  qx::EncodeFixed16(s + 12, pending);
  qx::EncodeFixed16(s + 14, version);
  qx::EncodeFixed32(s + 16, static_cast<uint32_t>(record));
  qx::EncodeFixed32(s + 20, static_cast<uint32_t>(offset));
  return std::string(reinterpret_cast<char*>(s), sizeof s);
}

// Every byte of an old record gets a value of its own, so that misplaced copies show.
std::string Patterned(size_t size) {
  std::string r(size, '\0');
  // The high bit makes every byte nonzero, so a field the conversion must clear can't pass by
  // having been zero already. Values run from 0x80 to 0xE0 and repeat after 97 bytes, so a shift
  // by 4 or 12 shows.
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<char>(0x80 | (i % 97));
  return r;
}

// Gives each test a home of its own with a config directory. The helpers address the account
// file's siblings by extension alone, so ".bak0" means config/syncaccount.bak0.
class AccountFileTest : public ::testing::Test {
 protected:
  // The log object is global and outlives a single test. It is closed before the test starts so
  // that records are not appended to a file opened earlier.
  AccountFileTest() {
    qx::g_LogFile.Close();
    qx::MakeDirectory(home.path("config"));
  }
  // The destructor body runs before the members are destroyed, so the log is closed while home
  // still exists.
  ~AccountFileTest() override { qx::g_LogFile.Close(); }

  std::string path() const { return home.path("config/syncaccount.dat"); }
  void writeFile(const std::string& content, const std::string& ext = ".dat") const {
    home.writeFile("config/syncaccount" + ext, content);
  }
  std::string readFile(const std::string& ext = ".dat") const { return home.readFile("config/syncaccount" + ext); }

  // Returns a new object that knows only the path. Reading through it shows what is on disk, not
  // what an earlier object still holds in memory.
  QxAccountFile file() const {
    QxAccountFile f;
    f.setPath(path());
    return f;
  }

  // Texts of all daily log records written in this home, with their level and tag.
  std::vector<std::string> logTexts() const {
    std::vector<std::string> out;
    std::vector<qx::DirEntry> files;
    qx::ListDirectory(home.path("log"), &files);
    for (const qx::DirEntry& e : files) {
      std::string data = home.readFile("log/" + e.name);
      // The log is a run of fixed-size records without separators, so the loop steps by the record
      // size. An incomplete record at the end is ignored.
      for (size_t at = 0; at + qx::kLogRecordBytes <= data.size(); at += qx::kLogRecordBytes) {
        const char* rec = data.data() + at;
        out.push_back(std::string(1, rec[qx::kLogLevelOffset]) + "|" + qx::FixedText(rec, qx::kLogTagBytes) + "|" +
                      qx::FixedText(rec + qx::kLogTextOffset, qx::kLogTextBytes));
      }
    }
    return out;
  }
  // Compares the whole "level|tag|text" string, for example "4|QX|...", so a differing path or
  // number in the text counts as not logged.
  bool logged(const std::string& levelTagText) const {
    for (const std::string& t : logTexts())
      if (t == levelTagText) return true;
    return false;
  }

  qxtest::TestHome home;
};

TEST_F(AccountFileTest, SaveThenReadKeepsEveryByte) {
  QxAccountFile f = file();
  AccountRecord a = Account("alice", "db_a"), b = Account("bob", "db_b");
  f.appendRecord(a);
  f.appendRecord(b);
  ASSERT_EQ(f.saveAllRecords(), 0);
  // The expected file is built by hand from header and records, so the format is checked without
  // relying on the reader.
  EXPECT_EQ(readFile(), Header(qx::kAccountFileMagic, 2, qx::kAccountFileVersion) + Bytes(a) + Bytes(b));
  EXPECT_EQ(readFile(".tem"), readFile()) << "the temporary file stays";

  QxAccountFile g = file();
  ASSERT_EQ(g.readRecords(), 0);
  ASSERT_EQ(g.recordCount(), 2u);
  EXPECT_EQ(Bytes(g.records()[0]), Bytes(a));
  EXPECT_EQ(Bytes(g.records()[1]), Bytes(b));
  EXPECT_EQ(g.formatVersion(), qx::kAccountFileVersion);
}

TEST_F(AccountFileTest, FirstSaveHasNoCopyToMakeAndLogsNothing) {
  QxAccountFile f = file();
  f.appendRecord(Account("alice", "db_a"));
  ASSERT_EQ(f.saveAllRecords(), 0);
  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(logTexts().empty()) << logTexts().front();
  EXPECT_FALSE(qx::FileExists(home.path("config/syncaccount.bak0")));
  // The account file gone but a backup left: that copy is kept, not deleted for the new one.
  ASSERT_EQ(f.saveAllRecords(), 0);
  const std::string backup = readFile(".bak0");
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(qx::RemoveFile(path()));
  ASSERT_EQ(f.saveAllRecords(), 0);
  EXPECT_EQ(readFile(".bak0"), backup);
  EXPECT_TRUE(logTexts().empty()) << logTexts().front();
}

// The records hold plain-text passwords: every file the save leaves is readable by its owner only,
// also when an older account file was world-readable.
TEST_F(AccountFileTest, SavedFilesAreOwnerOnly) {
  QxAccountFile f = file();
  f.appendRecord(Account("alice", "db_a"));
  ASSERT_EQ(f.saveAllRecords(), 0);
  // Loosens the mode between two saves. The second save copies this 0644 file to .bak0 and then
  // replaces it, so neither the backup nor the new file may inherit the old mode.
  ASSERT_TRUE(qx::SetFileMode(f.path(), 0644));
  ASSERT_EQ(f.saveAllRecords(), 0);
  for (const char* ext : {".dat", ".tem", ".bak0"})  // the first save had no account file to back up
    EXPECT_EQ(qx::FileMode(f.siblingPath(ext)), 0600) << ext;
}

TEST_F(AccountFileTest, CountZeroOrLessIsAnEmptyList) {
  // The count must be read as signed: -1 is stored as 0xFFFFFFFF and would otherwise look like a
  // huge list.
  for (int32_t count : {0, -1, INT32_MIN}) {
    // A record follows the header, but the count says there is none.
    writeFile(Header(qx::kAccountFileMagic, count, qx::kAccountFileVersion) + Bytes(Account("x", "d")));
    QxAccountFile f = file();
    EXPECT_EQ(f.readRecords(), 0) << count;
    EXPECT_EQ(f.recordCount(), 0u) << count;
  }
}

TEST_F(AccountFileTest, DamagedFilesGiveTheirErrorAndALogRecord) {
  const std::string whole = Bytes(Account("alice", "d"));
  struct Case {
    const char* what;
    std::string content;
    int expected;
    // Whole records read before the failure stay in the list: "cut record" announces two, holds
    // one and 700 bytes of the next, and so keeps 1 while still returning 11.
    size_t recordsKept;
    // The number at the start differs by the step that failed, 103 for the header and 137, 153 or
    // 167 for a record of format 1, 2 or the current one. Code 11 alone can't tell these apart.
    const char* logText;  // after "__FILE__:QxAccountFile,__LINE__:"
  } cases[] = {
      {"short header", std::string(8, '\x39'), 11, 0, "103,ERROR_READ_FILE:"},
      {"foreign magic", Header(0x12345678, 1, qx::kAccountFileVersion) + whole, 13, 0, "121,ERROR_FILE_HEAD:"},
      {"cut record", Header(qx::kAccountFileMagic, 2, qx::kAccountFileVersion) + whole + whole.substr(0, 700), 11, 1,
       "167,ERROR_READ_FILE:"},
      {"huge count", Header(qx::kAccountFileMagic, INT32_MAX, qx::kAccountFileVersion), 11, 0,
       "167,ERROR_READ_FILE:"},
      {"cut format 1", Header(qx::kAccountFileMagicFormat1, 1, 0) + std::string(300, 'x'), 11, 0,
       "137,ERROR_READ_FILE:"},
      {"cut format 2", Header(qx::kAccountFileMagicFormat2, 1, 0) + std::string(983, 'x'), 11, 0,
       "153,ERROR_READ_FILE:"},
  };
  for (const Case& c : cases) {
    writeFile(c.content);
    QxAccountFile f = file();
    EXPECT_EQ(f.readRecords(), c.expected) << c.what;
    EXPECT_EQ(f.recordCount(), c.recordsKept) << c.what;
    EXPECT_TRUE(logged(std::string("4|QX|__FILE__:QxAccountFile,__LINE__:") + c.logText + path())) << c.what;
    EXPECT_EQ(readFile(), c.content) << c.what << ": a damaged file is not rewritten";
  }
  QxAccountFile missing;
  missing.setPath(home.path("config/none.dat"));
  // readRecords() looks at the given path only and returns 10 when it can't be opened; falling
  // back to other copies is left to loadAllRecords().
  EXPECT_EQ(missing.readRecords(), 10);
  EXPECT_TRUE(logged("4|QX|__FILE__:QxAccountFile,__LINE__:96,ERROR_OPEN_FILE:" + missing.path()));
}

TEST_F(AccountFileTest, Format1RecordIsConvertedAndTheFileRewritten) {
  std::string old = Patterned(qx::kFormat1RecordBytes);
  // The slots mix empty and used names, zero and nonzero pending counts, and offsets of -1, 0 and
  // above, so swapped fields or a lost sign show up.
  const std::string slots[8] = {OldSlot("A20240105", 1, 2, 300, -1), OldSlot("U20240102", 0, 1, 7, 4096),
                                OldSlot("M20240101", 0, 1, 1, 0),    OldSlot("", 0, 0, 0, 0),
                                OldSlot("P20240103", 0, 3, 9, 10),   OldSlot("O20240104", 2, 1, 5, -1),
                                OldSlot("F20240106", 0, 1, 123456, 0), OldSlot("S20240107", 0, 1, 8, 0)};
  // The slots follow a 128-byte fixed part. The last one starts at 128 + 24 * 7 = 296 and ends at
  // 320, the end of the old record.
  for (int i = 0; i < 8; ++i) old.replace(128 + 24 * static_cast<size_t>(i), 24, slots[i]);
  const std::string content = Header(qx::kAccountFileMagicFormat1, 1, 0x1000) + old;
  writeFile(content);

  QxAccountFile f = file();
  ASSERT_EQ(f.readRecords(), 0);
  ASSERT_EQ(f.recordCount(), 1u);
  const AccountRecord& r = f.records()[0];
  const std::string now = Bytes(r);
  EXPECT_EQ(now.substr(0, 115), old.substr(0, 115)) << "bytes 0-114 as they were";
  // The old byte 115 was 0x92 (0x80 | 115 % 97), so a zero here proves it was dropped and not
  // copied.
  EXPECT_EQ(now.substr(115, 5), std::string(5, '\0')) << "byte 115 and the field at 116 are zero";
  EXPECT_EQ(now.substr(120, 12), old.substr(116, 12)) << "the words at 116, 120, 124 moved up by four";
  const struct {
    const char* name;
    uint16_t pending, version;
    int32_t record, offset;
  } want[8] = {{"A20240105", 1, 2, 300, -1}, {"U20240102", 0, 1, 7, 4096}, {"M20240101", 0, 1, 1, 0},
               {"", 0, 0, 0, 0},             {"P20240103", 0, 3, 9, 10},  {"O20240104", 2, 1, 5, -1},
               {"F20240106", 0, 1, 123456, 0}, {"S20240107", 0, 1, 8, 0}};
  for (int i = 0; i < 8; ++i) {
    PositionSlot s = r.slot(i);
    EXPECT_EQ(s.tableName(), want[i].name) << i;
    // A slot grows from 24 to 36 bytes. The old 12 name bytes stay in front, the next 12 must be
    // zero, and the numbers follow them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.bytes) + 12, 12), std::string(12, '\0')) << i;
    EXPECT_EQ(s.pending(), want[i].pending) << i;
    EXPECT_EQ(s.version(), want[i].version) << i;
    EXPECT_EQ(s.recordNumber(), want[i].record) << i;
    EXPECT_EQ(s.fileOffset(), want[i].offset) << i;
  }
  EXPECT_EQ(now.substr(qx::kAcctSlotsOffset + 8 * 36), std::string(qx::kAccountRecordBytes - 158 - 8 * 36, '\0'))
      << "nothing beyond the 320 bytes of the old record is invented";

  EXPECT_EQ(readFile(), Header(qx::kAccountFileMagic, 1, qx::kAccountFileVersion) + now);
  EXPECT_EQ(readFile(".bak0"), content) << "the old file is kept as the first backup";
}

// Slot 12 of the converted record is filled with a "Q" name carrying the smallest date found in
// the old names: 20240131, 20231205 and 20240101 give Q20231205. Names without a date, such as
// "oprlog", don't count, and with no date at all the result is Q99999999.
TEST_F(AccountFileTest, Format2RecordIsConvertedWithAQueueSlot) {
  struct Case {
    std::vector<std::string> names;
    const char* queue;
  } cases[] = {
      {{"F20240131", "A20231205", "oprlog", "T20240101"}, "Q20231205"},
      {{"oprlog", "", "Cfg"}, "Q99999999"},
      {{"U20220310", "Q20200101"}, "Q20200101"},  // an old Q slot counts too, then is replaced
  };
  for (const Case& c : cases) {
    std::string old = Patterned(qx::kFormat2RecordBytes);
    for (int i = 0; i < 32; ++i) {
      std::string name = static_cast<size_t>(i) < c.names.size() ? c.names[i] : "";
      // The 32 slots start at 152 here, not at 128 as in format 1. Numbers derived from i make
      // each slot distinct; slot 0 gets offset -1, which also tests the sign.
      old.replace(152 + 24 * static_cast<size_t>(i), 24,
                  OldSlot(name, static_cast<uint16_t>(i % 3), static_cast<uint16_t>(i + 1), 1000 + i, i - 1));
    }
    const std::string content = Header(qx::kAccountFileMagicFormat2, 1, 0x2000) + old;
    writeFile(content);
    // All cases share one home. With the .bak0 of the previous case still there, the rewrite would
    // choose the missing .bak1 and the backup check below would read a stale file.
    qx::RemoveFile(path().substr(0, path().size() - 4) + ".bak0");

    QxAccountFile f = file();
    ASSERT_EQ(f.readRecords(), 0) << c.queue;
    ASSERT_EQ(f.recordCount(), 1u);
    const AccountRecord& r = f.records()[0];
    const std::string now = Bytes(r);
    // Unlike format 1, byte 115 is kept, and the words at 120-131 are already in their final
    // place; only the field at 116 is cleared.
    EXPECT_EQ(now.substr(0, 116), old.substr(0, 116));
    EXPECT_EQ(now.substr(116, 4), std::string(4, '\0'));
    EXPECT_EQ(now.substr(120, 12), old.substr(120, 12));
    // The length 5 is required: the literal begins with a zero byte and would otherwise give an
    // empty string.
    EXPECT_EQ(now.substr(132, 5), std::string("\x00\x17\x00\x3b\x0a", 5));
    for (int i = 0; i < 32; ++i) {
      PositionSlot s = r.slot(i);
      // This slot is set afresh, not carried over: the old one held version 13, record 1012 and
      // offset 11. Every other slot keeps its values, including a Q name in slot 1.
      if (i == 12) {
        EXPECT_EQ(s.tableName(), c.queue);
        EXPECT_EQ(s.pending(), 0);
        EXPECT_EQ(s.version(), 1);
        EXPECT_EQ(s.recordNumber(), 1);
        EXPECT_EQ(s.fileOffset(), -1);
        continue;
      }
      EXPECT_EQ(s.tableName(), static_cast<size_t>(i) < c.names.size() ? c.names[i] : "") << i;
      EXPECT_EQ(s.pending(), i % 3) << i;
      EXPECT_EQ(s.version(), i + 1) << i;
      EXPECT_EQ(s.recordNumber(), 1000 + i) << i;
      EXPECT_EQ(s.fileOffset(), i - 1) << i;
    }
    EXPECT_EQ(readFile(), Header(qx::kAccountFileMagic, 1, qx::kAccountFileVersion) + now) << c.queue;
    EXPECT_EQ(readFile(".bak0"), content) << c.queue;
  }
}

TEST_F(AccountFileTest, OlderVersionOfTheCurrentFormatIsRewritten) {
  const std::string record = Bytes(Account("alice", "d"));
  writeFile(Header(qx::kAccountFileMagic, 1, 0x2000) + record);
  QxAccountFile f = file();
  ASSERT_EQ(f.readRecords(), 0);
  // The object still reports the version it read, although the file on disk now has the current
  // one.
  EXPECT_EQ(f.formatVersion(), 0x2000u);
  EXPECT_EQ(readFile(), Header(qx::kAccountFileMagic, 1, qx::kAccountFileVersion) + record);

  // A viewer reads without rewriting.
  writeFile(Header(qx::kAccountFileMagic, 1, 0x2000) + record);
  QxAccountFile v = file();
  ASSERT_EQ(v.inspectRecords(), 0);
  EXPECT_EQ(readFile(), Header(qx::kAccountFileMagic, 1, 0x2000) + record);
}

TEST_F(AccountFileTest, SavesRotateTheBackupsByAge) {
  // Each save writes a record named after its step; a backup holds the file as it was
  // before the save that chose it.
  writeFile(Header(qx::kAccountFileMagic, 0, qx::kAccountFileVersion));
  // An ASSERT inside a lambda leaves only the lambda, so after a failed save the test goes on to
  // its later checks.
  auto save = [&](const std::string& name) {
    QxAccountFile f = file();
    f.appendRecord(Account(name, "d"));
    ASSERT_EQ(f.saveAllRecords(), 0);
  };
  // Describes a file by its first record's name, "-" for an empty list and "?" if unreadable. It
  // uses inspectRecords() so that looking at a file can't rewrite it and disturb the rotation.
  auto holds = [&](const std::string& ext) {
    QxAccountFile f;
    f.setPath(home.path("config/syncaccount" + ext));
    if (f.inspectRecords() != 0) return std::string("?");
    return f.recordCount() == 0 ? std::string("-") : f.records()[0].name();
  };
  save("one");  // .bak0 missing: .bak0
  EXPECT_EQ(holds(".bak0"), "-");
  EXPECT_FALSE(qx::FileExists(home.path("config/syncaccount.bak1")));
  save("two");  // .bak1 missing: .bak1
  EXPECT_EQ(holds(".bak1"), "one");
  save("three");  // both within 10 seconds: .bak1 again
  EXPECT_EQ(holds(".bak0"), "-");
  EXPECT_EQ(holds(".bak1"), "two");

  // Taken once, so that the two file times differ by exactly the amounts in the table. Reading the
  // clock for each call could turn the 10-second case into 9 or 11.
  const int64_t now = qx::NowSeconds();
  struct Case {
    int64_t ageBak0, ageBak1;  // seconds before now
    const char* chosen;
  } cases[] = {
      {11, 0, ".bak0"},   // older by more than 10 seconds
      {10, 0, ".bak1"},   // exactly 10 seconds older is not enough
      {0, 300, ".bak1"},  // .bak1 is the older one
      {3600, 5, ".bak0"},
  };
  int step = 0;
  for (const Case& c : cases) {
    // Both times are set anew in each round because the save before it has just written one of the
    // backups.
    ASSERT_TRUE(qx::SetFileModifiedTime(home.path("config/syncaccount.bak0"), now - c.ageBak0));
    ASSERT_TRUE(qx::SetFileModifiedTime(home.path("config/syncaccount.bak1"), now - c.ageBak1));
    const std::string before = holds(".dat");
    const std::string other = std::string(c.chosen) == ".bak0" ? ".bak1" : ".bak0";
    const std::string otherBefore = holds(other);
    save("step" + std::to_string(step++));
    // The chosen backup must hold the account file from just before this save, and the other must
    // be untouched, so one save replaces exactly one backup.
    EXPECT_EQ(holds(c.chosen), before) << c.ageBak0 << "/" << c.ageBak1;
    EXPECT_EQ(holds(other), otherBefore) << c.ageBak0 << "/" << c.ageBak1;
  }
}

TEST_F(AccountFileTest, FailedSaveLeavesTheAccountFileAlone) {
  const std::string content = Header(qx::kAccountFileMagic, 1, qx::kAccountFileVersion) + Bytes(Account("a", "d"));
  writeFile(content);
  QxAccountFile f = file();
  f.appendRecord(Account("b", "d"));

  // The temporary file cannot be created.
  ASSERT_TRUE(qx::MakeDirectory(home.path("config/syncaccount.tem")));
  // A directory at the temporary path makes opening it for writing fail, which gives 10. It must
  // be removed again before the symlink can take its name.
  EXPECT_EQ(f.saveAllRecords(), 10);
  EXPECT_EQ(readFile(), content);
  ASSERT_TRUE(qx::RemoveDirectory(home.path("config/syncaccount.tem")));

  // Writing fails (the device is full).
  ASSERT_EQ(::symlink("/dev/full", home.path("config/syncaccount.tem").c_str()), 0);
  // /dev/full opens normally but refuses the data, so this reaches the write error 12 and not the
  // open error 10.
  EXPECT_EQ(f.saveAllRecords(), 12);
  EXPECT_EQ(readFile(), content);
  // No backup after either failure shows that the rotation starts only once the temporary file is
  // completely written.
  EXPECT_FALSE(qx::FileExists(home.path("config/syncaccount.bak0")));
}

TEST_F(AccountFileTest, LoadFallsBackToTemporaryFileThenBackups) {
  const std::string good = Header(qx::kAccountFileMagic, 1, qx::kAccountFileVersion) + Bytes(Account("good", "d"));
  // 900 bytes hold the header and only part of the record, so this copy fails with 11, while the
  // foreign text fails on its magic with 13.
  const std::string cut = good.substr(0, 900);
  const std::string foreign = "not an account file at all";
  struct Case {
    const char* what;
    const char* dat;  // nullptr: the file is missing
    const char* tem;
    const char* bak0;
    const char* bak1;
    // When no copy is usable, the result is the account file's own error: in the last case 11 for
    // the cut .dat, not 13 for the foreign .tem or 10 for a missing backup.
    int expected;
  } cases[] = {
      {"file cut, temporary whole", "cut", "good", nullptr, nullptr, 0},
      {"file foreign, temporary cut, first backup whole", "foreign", "cut", "good", nullptr, 0},
      {"only the second backup", nullptr, nullptr, nullptr, "good", 0},
      {"nothing whole", "cut", "foreign", nullptr, nullptr, 11},
  };
  auto content = [&](const char* which) {
    std::string w = which;
    return w == "good" ? good : w == "cut" ? cut : foreign;
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, since a successful load also writes files; a leftover
    // whole copy would make a later case pass wrongly.
    for (const char* ext : {".dat", ".tem", ".bak0", ".bak1"}) qx::RemoveFile(home.path(std::string("config/syncaccount") + ext));
    const char* parts[] = {c.dat, c.tem, c.bak0, c.bak1};
    const char* exts[] = {".dat", ".tem", ".bak0", ".bak1"};
    for (int i = 0; i < 4; ++i)
      if (parts[i]) writeFile(content(parts[i]), exts[i]);
    QxAccountFile f = file();
    // Log records pile up over all cases. The message checked after the loop comes from the cases
    // that get as far as .bak0 and find it missing.
    EXPECT_EQ(f.loadAllRecords(), c.expected) << c.what;
    if (c.expected == 0) {
      ASSERT_EQ(f.recordCount(), 1u) << c.what;
      EXPECT_EQ(f.records()[0].name(), "good");
      EXPECT_EQ(readFile(), good) << c.what << ": the whole copy replaces the file";
    }
  }
  // Each failed copy is logged, with the text of its error.
  EXPECT_TRUE(logged("4|QX|can not copy " + home.path("config/syncaccount.bak0") + " to " + path() +
                     " file last error No:2 (No such file or directory)"));
}

TEST(AccountRecordTest, FixedFieldsStayInsideTheirWidth) {
  AccountRecord r;
  // A name of full width leaves no room for a zero, so name() must stop at the field's width and
  // not search for an end.
  r.setName("abcdefghijklmnopqrst");  // exactly 20 bytes: no terminating zero
  r.setPassword("secret");
  r.setDatabase(std::string(40, 'd'));  // cut to 32
  EXPECT_EQ(r.name(), "abcdefghijklmnopqrst");
  EXPECT_EQ(r.database(), std::string(32, 'd'));
  EXPECT_EQ(r.password(), "secret");
  // Only bytes 0, 1 and 5 are set. The 00 groups in between show that a new record starts zeroed
  // and that each byte prints as two digits.
  r.mac()[0] = 0x00;
  r.mac()[1] = 0x1a;
  r.mac()[5] = 0xff;
  EXPECT_EQ(r.macText(), "00:1a:00:00:00:ff");
  PositionSlot s;
  s.setTableName("F20240131");
  s.setRecordNumber(-2);
  s.setFileOffset(-1);
  // 31 is the last slot. Its 36 bytes must end exactly where the name codes begin, so the -1 of
  // its file offset is found in the four bytes before them.
  r.setSlot(31, s);
  EXPECT_EQ(r.bytes[qx::kAcctSlotsOffset + 31 * 36], 'F');
  EXPECT_EQ(r.slot(31).recordNumber(), -2);
  EXPECT_EQ(qx::DecodeSigned32(r.bytes + qx::kAcctNameCodesOffset - 4), -1);
}

}  // namespace
