// The account registry: building it from the sync position files, logins, positions,
// change marks and the saving of the sync position files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/PositionJournal.h"
#include "platform/FileSystem.h"
#include "tests/support/TestHome.h"

namespace {

using qx::AccountRecord;
using qx::CAccountRegistry;
using qx::PositionSlot;

// Builds the record a gateway would log in with. The MAC is 00:1a:2b:3c:4d:macLast, so calls that
// differ in macLast alone stand for different gateways of the same account.
AccountRecord Login(const std::string& name, const std::string& database, unsigned char macLast,
                    uint16_t configVersion = 1) {
  AccountRecord r;
  r.setName(name);
  r.setPassword("pw");
  r.setDatabase(database);
  const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, macLast};
  std::memcpy(r.mac(), mac, 6);
  r.setConfigVersion(configVersion);
  return r;
}

// Builds one position slot. Pending flag and version are set apart from table, record and offset
// because the registry treats them by different rules when it merges a login or moves a position.
PositionSlot Slot(const std::string& table, uint16_t pending, uint16_t version, int32_t record, int32_t offset) {
  PositionSlot s;
  s.setTableName(table);
  s.setPending(pending);
  s.setVersion(version);
  s.setRecordNumber(record);
  s.setFileOffset(offset);
  return s;
}

// Takes the length explicitly, so zero bytes inside a record or slot take part in the comparison
// instead of ending the string.
std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Gives each test its own home folder with a valid dbconf.ini and a registry that has not been
// loaded yet. A test first puts position files in place if it needs them, then calls LoadRegistry,
// then uses the helpers below to register logins and look at entries, files and log.
class AccountRegistryTest : public ::testing::Test {
 protected:
  AccountRegistryTest() {
    // The log file is a global that outlives a single test. It is closed here and in the
    // destructor so that an open log is not carried from one test's home into the next.
    qx::g_LogFile.Close();
    // FilePath has no trailing slash on purpose: the load test expects the registry to add it and
    // report /srv/attach/.
    home.writeFile("config/dbconf.ini", "[DB_CONFIG]\nSQLPWD=\nFilePath=/srv/attach\n");
  }
  ~AccountRegistryTest() override { qx::g_LogFile.Close(); }

  // Writes a position file through the same class the readers use, so header and layout are real.
  // A failed ASSERT leaves just this helper, and the calling test goes on.
  void writePositions(const std::string& name, const std::vector<AccountRecord>& records) {
    qx::MakeDirectories(home.path("config/syncpos"));
    qx::QxAccountFile f;
    f.setPath(home.path("config/syncpos/" + name + ".dat"));
    for (const AccountRecord& r : records) f.appendRecord(r);
    ASSERT_EQ(f.saveAllRecords(), 0);
  }
  // Uses EXPECT because a function that returns a value cannot contain ASSERT. After a failed
  // inspection the caller still gets whatever records were read, so tests check the size before
  // they index into the result.
  std::vector<AccountRecord> readPositions(const std::string& name) {
    qx::QxAccountFile f;
    f.setPath(home.path("config/syncpos/" + name + ".dat"));
    EXPECT_EQ(f.inspectRecords(), 0) << name;
    return f.records();
  }
  // Returns a copy taken at the time of the call. To see the effect of a later registry call,
  // entry must be called again.
  AccountRecord entry(int index) {
    AccountRecord r;
    EXPECT_EQ(registry.GetEntry(index, &r), 0);
    return r;
  }
  // Takes the login by value because RegisterLogin writes the entry's reply block back into the
  // record it is given; the caller's record stays as it was. The index remains -1 if registration
  // does not set it.
  int registerNew(AccountRecord login) {
    int index = -1;
    EXPECT_EQ(registry.RegisterLogin(login, &index), 0);
    return index;
  }
  // Searches every file in the log folder for one record written as level|tag|text, for example
  // 4|name|user is still online. The comparison covers the whole text, so a message that merely
  // contains the wanted words does not count.
  bool logged(const std::string& levelTagText) const {
    std::vector<qx::DirEntry> files;
    qx::ListDirectory(home.path("log"), &files);
    for (const qx::DirEntry& e : files) {
      std::string data = home.readFile("log/" + e.name);
      // Log records have a fixed size, so the scan moves in whole steps. The bound leaves out an
      // incomplete record at the end of a file instead of reading past the data.
      for (size_t at = 0; at + qx::kLogRecordBytes <= data.size(); at += qx::kLogRecordBytes) {
        const char* rec = data.data() + at;
        std::string t = std::string(1, rec[qx::kLogLevelOffset]) + "|" + qx::FixedText(rec, qx::kLogTagBytes) + "|" +
                        qx::FixedText(rec + qx::kLogTextOffset, qx::kLogTextBytes);
        if (t == levelTagText) return true;
      }
    }
    return false;
  }

  // Declared before the registry, so the folder exists before the registry is built and is still
  // there when the registry is destroyed.
  qxtest::TestHome home;
  CAccountRegistry registry;
};

TEST_F(AccountRegistryTest, LoadReadsEveryPositionFileAndClearsOnlineFlags) {
  AccountRecord a1 = Login("alice", "db_a", 1), a2 = Login("alice", "db_a", 2), b = Login("bob", "db_b", 1);
  a1.setOnline(true);  // the process died while this session was open
  b.setOnline(true);
  writePositions("alice", {a1, a2});
  writePositions("bob", {b});
  home.writeFile("config/syncpos/notes.txt", "not a position file");
  // Three bytes are less than the 16-byte header, so this file can give no record. The load must
  // still succeed and count just the 2 + 1 entries of alice and bob.
  home.writeFile("config/syncpos/broken.dat", "cut");

  ASSERT_TRUE(registry.LoadRegistry());
  EXPECT_EQ(registry.FilePathFolder(), "/srv/attach/");
  ASSERT_EQ(registry.EntryCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(entry(i).online()) << i;

  // The gateway whose session was open when the process died logs in again.
  AccountRecord again = Login("alice", "db_a", 1);
  int index = -1;
  // With the saved online flag still set, this login would be refused as still online. Its success
  // shows that the flag was cleared in the entry that logins look up.
  EXPECT_EQ(registry.RegisterLogin(again, &index), 0);
  EXPECT_EQ(entry(index).macText(), "00:1a:2b:3c:4d:01");
  EXPECT_EQ(registry.EntryCount(), 3);

  AccountRecord out;
  // Three entries have the indexes 0 to 2, so 3 is the first index past the end and -1 the first
  // one below the range.
  EXPECT_EQ(registry.GetEntry(3, &out), -1);
  EXPECT_EQ(registry.GetEntry(-1, &out), -1);
}

TEST_F(AccountRegistryTest, LoadKeepsTheWholeRecordsOfADamagedPositionFile) {
  // Cut inside its third record, with no temporary file or backup to fall back to.
  writePositions("alice", {Login("alice", "db_a", 1), Login("alice", "db_a", 2), Login("alice", "db_a", 3)});
  const std::string whole = home.readFile("config/syncpos/alice.dat");
  ASSERT_EQ(whole.size(), 16 + 3 * qx::kAccountRecordBytes);
  // Leaves the header, two whole records and 500 bytes of the third. The header still announces
  // three records, so the load has to notice that the file is shorter than its count.
  home.writeFile("config/syncpos/alice.dat", whole.substr(0, 16 + 2 * qx::kAccountRecordBytes + 500));
  for (const char* ext : {".tem", ".bak0", ".bak1"})
    qx::RemoveFile(home.path(std::string("config/syncpos/alice") + ext));

  ASSERT_TRUE(registry.LoadRegistry());
  ASSERT_EQ(registry.EntryCount(), 2);
  EXPECT_EQ(entry(0).macText(), "00:1a:2b:3c:4d:01");
  EXPECT_EQ(entry(1).macText(), "00:1a:2b:3c:4d:02");
  // The damage is reported at level 2 under the tag QX, with the file's path, the error number and
  // the number of records that were kept.
  EXPECT_TRUE(logged("2|QX|" + home.path("config/syncpos/alice.dat") +
                     " is damaged (error 11); its first 2 records are used"));
}

TEST_F(AccountRegistryTest, LoadFailsWithoutFilePath) {
  // Covers an empty value, the right key in the wrong section and no file at all, for which
  // nullptr stands. The list type is spelled out because string literals of different lengths and
  // nullptr give the compiler no common type to deduce.
  for (const char* ini : std::initializer_list<const char*>{"[DB_CONFIG]\nFilePath=\n", "[OTHER]\nFilePath=/x\n", nullptr}) {
    if (ini)
      home.writeFile("config/dbconf.ini", ini);
    else
      qx::RemoveFile(home.path("config/dbconf.ini"));
    EXPECT_FALSE(registry.LoadRegistry()) << (ini ? ini : "no file");
  }
  home.writeFile("config/dbconf.ini", "[DB_CONFIG]\nFilePath=/srv/attach/\n");
  ASSERT_TRUE(registry.LoadRegistry());
  EXPECT_EQ(registry.FilePathFolder(), "/srv/attach/") << "no second slash";
}

TEST_F(AccountRegistryTest, LoginRegistersRefusesOnlineAndKeepsGatewaysApart) {
  ASSERT_TRUE(registry.LoadRegistry());
  const std::string name20 = "abcdefghijklmnopqrst";  // fills the field: no terminating zero
  // An entry is found by name and MAC together. The second login shares the name, the third the
  // MAC with the first, and each still gets the next free index.
  int first = registerNew(Login(name20, "db", 1));
  int second = registerNew(Login(name20, "db", 2));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1) << "another MAC is another entry";
  EXPECT_EQ(registerNew(Login("other", "db", 1)), 2) << "another name is another entry";

  registry.SetOnline(first);
  AccountRecord again = Login(name20, "db", 1);
  again.setOptions(0x55aa);
  int index = -1;
  // The entry exists and is online, so the same gateway is turned away. After SetOffline the
  // identical record is accepted below and gets its old index, not a new entry.
  EXPECT_EQ(registry.RegisterLogin(again, &index), qx::kRegistryStillOnline);
  EXPECT_EQ(entry(first).options(), 0x55aau) << "the option word is stored even when refused";
  EXPECT_TRUE(logged("4|" + name20 + "|user is still online"));

  registry.SetOffline(first);
  EXPECT_EQ(registry.RegisterLogin(again, &index), 0);
  EXPECT_EQ(index, first);
}

TEST_F(AccountRegistryTest, ManyGatewaysEachFindTheirFirstEntry) {
  // A position file that holds one gateway twice: its logins go to the first of them.
  writePositions("alice", {Login("alice", "db_a", 1), Login("alice", "db_a", 2), Login("alice", "db_a", 1)});
  // The file gives entries 0 and 2 the same name and MAC. A lookup must settle on the lower index,
  // however the registry indexes its entries.
  ASSERT_TRUE(registry.LoadRegistry());
  int index = -1;
  AccountRecord again = Login("alice", "db_a", 1);
  ASSERT_EQ(registry.RegisterLogin(again, &index), 0);
  EXPECT_EQ(index, 0);

  // Hundreds of new gateways (the registry grows many times over), then each of them and
  // each loaded one again: the same entry every time, and no new one.
  std::map<std::string, int> first;
  // Odd and even numbers alternate between the two names, so i / 2 numbers the gateways of each
  // name from 0 to 299. The last MAC byte wraps at 256: i = 0 and i = 512 both give carol with
  // last byte 0, and i / 512 in the byte before it, 0 against 1, keeps them apart.
  for (int i = 0; i < 600; ++i) {
    AccountRecord r = Login(i % 2 ? "bob" : "carol", "db_b", static_cast<unsigned char>(i / 2));
    r.mac()[4] = static_cast<unsigned char>(i / 512);
    first[r.name() + r.macText()] = registerNew(r);
  }
  // The 3 loaded entries, including the duplicate, plus 600 new ones.
  ASSERT_EQ(registry.EntryCount(), 603);
  // Goes backwards so that the lookups do not follow the order of insertion. Each must return the
  // index recorded above even though the registry has grown since.
  for (int i = 599; i >= 0; --i) {
    AccountRecord r = Login(i % 2 ? "bob" : "carol", "db_b", static_cast<unsigned char>(i / 2));
    r.mac()[4] = static_cast<unsigned char>(i / 512);
    EXPECT_EQ(registerNew(r), first[r.name() + r.macText()]) << i;
    EXPECT_EQ(entry(first[r.name() + r.macText()]).macText(), r.macText()) << i;
  }
  // MAC 1 belongs to index 0 and MAC 2 to index 1. The duplicate of MAC 1 at index 2 must still
  // not be chosen after the growth.
  for (unsigned char mac : {1, 2}) {
    AccountRecord loaded = Login("alice", "db_a", mac);
    EXPECT_EQ(registerNew(loaded), mac - 1);
  }
  EXPECT_EQ(registry.EntryCount(), 603);

  // A new load forgets the gateways that only logged in.
  ASSERT_TRUE(registry.LoadRegistry());
  // This gateway had index 4 before the reload. Now the three records of the file take 0 to 2
  // again, so it is registered as new at 3.
  EXPECT_EQ(registerNew(Login("bob", "db_b", 0)), 3);
}

TEST_F(AccountRegistryTest, LoginMergesOrReplacesAChangedRecord) {
  ASSERT_TRUE(registry.LoadRegistry());
  // The stored entry: positions reached, settings of the old configuration.
  AccountRecord stored = Login("alice", "db_a", 1, 1);
  // Bytes 84 to 111 and 120 to 157 are the settings a merge takes over from the login. Stored and
  // fresh records are filled with different values, so the checks can tell which side each range
  // came from.
  for (size_t i = 84; i < 112; ++i) stored.bytes[i] = 0x11;
  for (size_t i = 120; i < 158; ++i) stored.bytes[i] = 0x22;
  stored.setSlot(0, Slot("A20240101", 0, 1, 500, 0));
  stored.setSlot(6, Slot("F20240101", 0, 1, 900, 0));
  // A merge handles slots 0 to 12. Slot 20 differs between the two records to show that a merge
  // leaves the higher slots alone.
  stored.setSlot(20, Slot("X", 0, 9, 9, 9));
  for (size_t i = qx::kAcctNameCodesOffset; i < qx::kAcctUnusedOffset; ++i) stored.bytes[i] = 0x33;

  // The new account record: new settings, slot 0 with the same version, slot 6 with another.
  AccountRecord fresh = Login("alice", "db_a", 1, 2);
  for (size_t i = 84; i < 112; ++i) fresh.bytes[i] = 0x44;
  for (size_t i = 120; i < 158; ++i) fresh.bytes[i] = 0x55;
  // Slot 0 keeps version 1 but has another table, record number and pending flag, so a merge may
  // take nothing but the flag. Slot 6 goes from version 1 to 2, so a merge takes the whole slot.
  fresh.setSlot(0, Slot("A20240301", 7, 1, 1, 0));
  fresh.setSlot(6, Slot("F20240301", 0, 2, 1, -1));
  fresh.setSlot(20, Slot("Y", 0, 1, 1, 1));

  struct Case {
    const char* what;
    int changeState;
    uint16_t freshVersion;
    const char* freshDatabase;
    // What the login does to the stored entry. A new configuration version merges, an equal one
    // keeps the entry, and another database or a change mark replaces it. The marked case uses
    // version 1 so that the mark alone can be the cause.
    const char* expect;  // "merged", "replaced", "kept"
  } cases[] = {
      {"new configuration version", 0, 2, "db_a", "merged"},
      {"same configuration version", 0, 1, "db_a", "kept"},
      {"another database", 0, 2, "db_b", "replaced"},
      {"marked as changed", qx::kChangeReplace, 1, "db_a", "replaced"},
  };
  for (const Case& c : cases) {
    // Each case gets its own registry, because a login changes the stored entry and would spoil
    // the starting point of the next case.
    CAccountRegistry r;
    ASSERT_TRUE(r.LoadRegistry());
    // A copy is registered because the call writes into its argument, and stored is needed
    // unchanged for the later cases and the comparison.
    AccountRecord first = stored;
    int index = -1;
    ASSERT_EQ(r.RegisterLogin(first, &index), 0);
    if (c.changeState) r.MarkChanged("alice", c.changeState);
    AccountRecord login = fresh;
    login.setConfigVersion(c.freshVersion);
    login.setDatabase(c.freshDatabase);
    ASSERT_EQ(r.RegisterLogin(login, &index), 0) << c.what;
    AccountRecord e;
    ASSERT_EQ(r.GetEntry(index, &e), 0);
    // Holds for the marked case too: the login that replaces the entry also uses up the mark, so
    // the next login is treated normally again.
    EXPECT_EQ(e.changeState(), 0) << c.what;
    EXPECT_FALSE(e.online()) << c.what;
    EXPECT_EQ(Bytes(login.bytes + 120, qx::kAcctReplyBytes), Bytes(e.bytes + 120, qx::kAcctReplyBytes))
        << c.what << ": the login gets the entry's reply block";
    const std::string what = c.what;
    if (std::string(c.expect) == "replaced") {
      AccountRecord want = fresh;
      want.setConfigVersion(c.freshVersion);
      want.setDatabase(c.freshDatabase);
      // Compares the first 1630 bytes of the entry. The change state and the online flag have
      // their own checks above.
      EXPECT_EQ(Bytes(e.bytes, 1630), Bytes(want.bytes, 1630)) << what;
    } else if (std::string(c.expect) == "kept") {
      // Although the login brought different settings and slots, an equal configuration version
      // means that none of them reach the entry.
      EXPECT_EQ(Bytes(e.bytes, 1630), Bytes(stored.bytes, 1630)) << what;
    } else {
      EXPECT_EQ(e.configVersion(), 2) << what;
      EXPECT_EQ(Bytes(e.bytes + 84, 28), std::string(28, '\x44')) << what;
      EXPECT_EQ(Bytes(e.bytes + 120, 38), std::string(38, '\x55')) << what;
      PositionSlot s0 = e.slot(0);
      EXPECT_EQ(s0.tableName(), "A20240101") << "same slot version: the position stays";
      EXPECT_EQ(s0.recordNumber(), 500);
      EXPECT_EQ(s0.pending(), 7) << "only the pending flag is taken";
      EXPECT_EQ(Bytes(e.slot(6).bytes, 36), Bytes(fresh.slot(6).bytes, 36)) << "other version: the new slot";
      EXPECT_EQ(e.slot(20).tableName(), "X") << "slots beyond the 13 in use are not merged";
      EXPECT_EQ(Bytes(e.bytes + qx::kAcctNameCodesOffset, 256), std::string(256, '\x33'));
    }
  }
}

TEST_F(AccountRegistryTest, LogPositionsChooseTheSlotByTypeLetter) {
  ASSERT_TRUE(registry.LoadRegistry());
  int index = registerNew(Login("alice", "db", 1));
  const struct {
    const char* table;
    int slot;
  } known[] = {{"A20240131", 0},  {"U20240131", 1}, {"M20240131", 2}, {"C20240131", 3}, {"P20240131", 4},
               {"O20240131", 5},  {"F20240131", 6}, {"S20240131", 7}, {"I20240131", 8}, {"W20240131", 9},
               {"T20240131", 10}, {"oprlog", 11},   {"Q20240131", 12}};
  for (const auto& k : known) {
    EXPECT_EQ(registry.UpdateLogPosition(index, k.table, 42, 0), 0) << k.table;
    EXPECT_EQ(entry(index).slot(k.slot).tableName(), k.table);
    EXPECT_EQ(entry(index).slot(k.slot).recordNumber(), 42);
  }
  const std::string before = Bytes(entry(index).bytes, 1630);
  // Each name misses the rule in its own way: an unknown letter, an empty name, names that
  // resemble oprlog without being equal to it, and lower-case forms of valid letters.
  for (const char* bad : {"X20240131", "", "oX", "opr", "oprlog2", "a20240131", "q20240131"})
    EXPECT_EQ(registry.UpdateLogPosition(index, bad, 1, 0), qx::kLogPositionBadTable) << bad;
  EXPECT_EQ(Bytes(entry(index).bytes, 1630), before) << "an unknown type changes nothing";

  // The two nearest invalid indexes, one below the first entry and one past the last, are refused
  // with a code different from the one for a bad table.
  EXPECT_EQ(registry.UpdateLogPosition(-1, "A20240131", 1, 0), qx::kLogPositionBadIndex);
  EXPECT_EQ(registry.UpdateLogPosition(registry.EntryCount(), "A20240131", 1, 0), qx::kLogPositionBadIndex);
}

TEST_F(AccountRegistryTest, LogPositionFollowsThePendingFlagAndReportsTheChangeState) {
  ASSERT_TRUE(registry.LoadRegistry());
  const struct {
    uint16_t pending;
    int32_t offset;
    // The record number sent is 100. It is stored as 99 when the pending flag is not zero and the
    // offset is not -1, so {3, 4096} gives 99. With a zero flag, or with offset -1 as in {1, -1},
    // it stays 100.
    int32_t stored;
  } cases[] = {{0, 0, 100}, {0, -1, 100}, {1, 0, 99}, {3, 4096, 99}, {1, -1, 100}};
  unsigned char mac = 1;
  for (const auto& c : cases) {
    // A new MAC for each case makes a new entry, so the slot with the wanted pending flag comes
    // straight from the login and not from a merge.
    AccountRecord login = Login("alice", "db", mac++);
    login.setSlot(6, Slot("F20240101", c.pending, 1, 7, 0));
    int index = registerNew(login);
    EXPECT_FALSE(entry(index).online());
    EXPECT_EQ(registry.UpdateLogPosition(index, "F20240131", 100, c.offset), 0);
    PositionSlot s = entry(index).slot(6);
    EXPECT_EQ(s.recordNumber(), c.stored) << c.pending << "/" << c.offset;
    EXPECT_EQ(s.fileOffset(), c.offset);
    EXPECT_EQ(s.pending(), c.pending) << "the flag itself stays";
    EXPECT_EQ(s.version(), 1);
    // The entry was offline after its login. Updating a log position is what sets it online, which
    // the attachment update does not do.
    EXPECT_TRUE(entry(index).online());
  }
  // The return value tells the session that its account was changed in the meantime. Entry 0
  // belongs to alice and is marked anew with each code.
  for (int code : {qx::kChangeReplace, qx::kChangeDeleted}) {
    registry.MarkChanged("alice", code);
    EXPECT_EQ(registry.UpdateLogPosition(0, "F20240131", 1, 0), code);
  }
}

TEST_F(AccountRegistryTest, AttachPositionsTouchOnlyTheSlot) {
  ASSERT_TRUE(registry.LoadRegistry());
  AccountRecord login = Login("alice", "db", 1);
  login.setSlot(2, Slot("M20240101", 1, 5, 3, 0));
  int index = registerNew(login);
  EXPECT_EQ(registry.UpdateAttachPosition(index, "M20240131", 8, 600), 0);
  AccountRecord e = entry(index);
  // The pending flag is 1 and the offset is not -1, yet record number 8 is stored as 8, where a
  // log position would become 7. Table, record and offset are replaced; pending flag 1 and version
  // 5 stay from the login.
  EXPECT_EQ(Bytes(e.slot(2).bytes, 36), Bytes(Slot("M20240131", 1, 5, 8, 600).bytes, 36))
      << "no pending rule for attachments";
  EXPECT_FALSE(e.online()) << "nothing else changes";
  EXPECT_EQ(registry.UpdateAttachPosition(index, "oprlog", 1, -1), 0);
  EXPECT_EQ(entry(index).slot(11).fileOffset(), -1);

  const std::string before = Bytes(entry(index).bytes, 1630);
  // The letter Q is valid for log positions but has no attachment slot, so it is refused here
  // together with the unknown names.
  for (const char* bad : {"Q20240131", "oX", "oprlo", "Z20240131", ""})
    EXPECT_EQ(registry.UpdateAttachPosition(index, bad, 1, 0), qx::kAttachPositionBadTable) << bad;
  EXPECT_EQ(Bytes(entry(index).bytes, 1630), before);
  EXPECT_EQ(registry.UpdateAttachPosition(5, "M20240131", 1, 0), qx::kAttachPositionBadIndex);
}

TEST_F(AccountRegistryTest, MarkChangedMarksEveryGatewayOfTheAccountAndLogs) {
  ASSERT_TRUE(registry.LoadRegistry());
  registerNew(Login("alice", "db", 1));
  registerNew(Login("bob", "db", 1));
  registerNew(Login("alice", "db", 2));
  // Marks entries 0 and 2 in one call. The entry of bob lies between them, which shows that the
  // search neither stops at the first match nor at the first other account.
  EXPECT_EQ(registry.MarkChanged("alice", qx::kChangeDeleted), 0);
  EXPECT_EQ(entry(0).changeState(), 3);
  EXPECT_EQ(entry(1).changeState(), 0);
  EXPECT_EQ(entry(2).changeState(), 3);
  // An empty message would make the log checks below look for an empty text, so the message must
  // exist before they can mean anything.
  ASSERT_FALSE(qx::LoadMessage(qx::kMsgAccountChanged).empty());
  EXPECT_TRUE(logged("1|alice|" + qx::LoadMessage(qx::kMsgAccountChanged)));
  EXPECT_TRUE(logged("1|alice|" + qx::LoadMessage(qx::kMsgChangeDeferred)));
  // A name is compared over all 20 bytes: a prefix is another account.
  registry.MarkChanged("alic", qx::kChangeReplace);
  EXPECT_EQ(entry(0).changeState(), 3);
}

TEST_F(AccountRegistryTest, SavePositionsWritesAllGatewaysWithoutPasswords) {
  ASSERT_TRUE(registry.LoadRegistry());
  int a1 = registerNew(Login("alice", "db", 1));
  registerNew(Login("bob", "db", 1));
  int a2 = registerNew(Login("alice", "db", 2));
  // The table letter T selects slot 10. The update also sets the entry online, and that flag is
  // expected in the saved file further down.
  registry.UpdateLogPosition(a2, "T20240131", 77, 0);  // online from now on

  ASSERT_EQ(registry.SavePositions("alice"), 0);
  std::vector<AccountRecord> saved = readPositions("alice");
  ASSERT_EQ(saved.size(), 2u);
  // The file holds the account's entries in registry order with other accounts left out, so a2 is
  // the second record although bob was registered before it.
  EXPECT_EQ(saved[0].macText(), entry(a1).macText());
  EXPECT_EQ(saved[1].macText(), entry(a2).macText());
  // Bytes 20 to 39 are the password field. The whole field must be zero, not just its first byte.
  for (const AccountRecord& r : saved) EXPECT_EQ(Bytes(r.bytes + 20, 20), std::string(20, '\0'));
  EXPECT_EQ(saved[1].slot(10).recordNumber(), 77);
  EXPECT_EQ(entry(a1).password(), "pw") << "only the file loses the password";

  // A restart: the saved online flag does not survive, the gateway logs in again.
  EXPECT_TRUE(saved[1].online());
  CAccountRegistry restarted;
  ASSERT_TRUE(restarted.LoadRegistry());
  ASSERT_EQ(restarted.EntryCount(), 2);
  AccountRecord login = Login("alice", "db", 2);
  int index = -1;
  EXPECT_EQ(restarted.RegisterLogin(login, &index), 0);
  // The record passed in had no position of its own. RegisterLogin copied the entry's reply block
  // into it, and that is how a gateway learns where to continue.
  EXPECT_EQ(login.slot(10).recordNumber(), 77) << "the login reply carries the saved position";

  // An account marked as changed loses its file.
  registry.MarkChanged("alice", qx::kChangeReplace);
  // Removing the file keeps a restart from loading positions that belong to the replaced account
  // record.
  EXPECT_EQ(registry.SavePositions("alice"), qx::kSavePositionsReplaced);
  EXPECT_FALSE(qx::FileExists(home.path("config/syncpos/alice.dat")));
}

TEST_F(AccountRegistryTest, SavePositionsNeverLeavesTheFolder) {
  ASSERT_TRUE(registry.LoadRegistry());
  // A name becomes part of a file name, so slashes, two dots in a row and an empty name are
  // refused with 10. Even x..y is refused, although it would stay inside the folder.
  for (const char* name : {"../escape", "a/b", "..", "x..y", ""}) {
    registerNew(Login(name, "db", 1));
    EXPECT_EQ(registry.SavePositions(name), 10) << name;
  }
  std::vector<qx::DirEntry> top;
  qx::ListDirectory(home.path("config"), &top);
  // Looks at everything in the parent folder, so a stray file under any other name would be found
  // too.
  for (const qx::DirEntry& e : top) EXPECT_TRUE(e.name == "dbconf.ini" || e.name == "syncpos") << e.name;
  EXPECT_FALSE(qx::FileExists(home.path("escape.dat")));
  EXPECT_FALSE(qx::FileExists(home.path("config/escape.dat")));
  // A GBK name whose second byte is the code of '\' stays one file name.
  const std::string gbk = "\x81\x5c" "ab";
  // The literal above is split in two because a and b are hexadecimal digits and would otherwise
  // be read as part of the \x5c escape.
  registerNew(Login(gbk, "db", 1));
  EXPECT_EQ(registry.SavePositions(gbk), 0);
  EXPECT_TRUE(qx::FileExists(home.path("config/syncpos/") + gbk + ".dat"));
}

TEST_F(AccountRegistryTest, ConcurrentSavesOfOneAccountLeaveAWholeFile) {
  ASSERT_TRUE(registry.LoadRegistry());
  for (unsigned char mac = 1; mac <= 8; ++mac) registerNew(Login("alice", "db", mac));
  std::vector<std::thread> threads;
  // One counter for each thread, so no two threads write the same element and no lock is needed.
  // They are read after the join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The first eight logins got the indexes 0 to 7, so the thread number serves as the entry
        // index and each thread moves its own gateway. All of them save the same file.
        registry.UpdateLogPosition(t, "F20240131", i, 0);
        if (registry.SavePositions("alice") != 0) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // The save that came last collected after every update: the file holds the final positions.
  std::vector<AccountRecord> last = readPositions("alice");
  ASSERT_EQ(last.size(), 8u);
  // The loop ends with i = 39. An older collection written over a newer one would show up here as
  // a smaller number.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(last[static_cast<size_t>(t)].slot(6).recordNumber(), 39);
}

// ---- saves that write one entry ----

std::string PositionFile(const qxtest::TestHome& home, const std::string& name) {
  return home.path("config/syncpos/" + name + ".dat");
}

// The bytes a whole rewrite would produce for these entries.
std::string WholeFileBytes(std::vector<AccountRecord> records) {
  // Starts from a zeroed header, so bytes outside the three encoded fields are expected to be zero
  // in the file as well.
  std::string out(qx::kAccountHeaderBytes, '\0');
  unsigned char* h = reinterpret_cast<unsigned char*>(&out[0]);
  qx::EncodeFixed32(h + qx::kAccountHeaderMagicOffset, qx::kAccountFileMagic);
  qx::EncodeFixed32(h + qx::kAccountHeaderCountOffset, static_cast<uint32_t>(records.size()));
  qx::EncodeFixed32(h + qx::kAccountHeaderVersionOffset, qx::kAccountFileVersion);
  // The records were passed by value, so clearing the password here does not touch the caller's
  // copies, which a test may extend and compare again.
  for (AccountRecord& r : records) {
    r.clearPassword();
    out += Bytes(r.bytes, qx::kAccountRecordBytes);
  }
  return out;
}

TEST_F(AccountRegistryTest, ASaveAfterTheFirstWritesOnlyTheChangedEntries) {
  ASSERT_TRUE(registry.LoadRegistry());
  std::vector<int> gateways;
  for (unsigned char mac = 0; mac < 50; ++mac) gateways.push_back(registerNew(Login("alice", "db", mac)));
  // Takes registry index 50, right after the 50 gateways of alice. From then on an entry's place
  // in the file of alice can differ from its registry index.
  registerNew(Login("bob", "db", 1));
  ASSERT_EQ(registry.SavePositions("alice"), 0);  // the first save rewrites the file whole
  const std::string path = PositionFile(home, "alice");
  int32_t count = 0;
  std::vector<qx::PositionWrite> writes;
  // A whole rewrite leaves no journal behind. The tests use this to tell it from a save in place,
  // after which a valid journal remains.
  EXPECT_EQ(qx::ReadPositionJournal(path, &count, &writes), qx::JournalState::kNone);

  registry.UpdateLogPosition(gateways[7], "F20240131", 4242, 0);
  ASSERT_EQ(registry.SavePositions("alice"), 0);
  ASSERT_EQ(qx::ReadPositionJournal(path, &count, &writes), qx::JournalState::kValid);
  ASSERT_EQ(writes.size(), 1u) << "one gateway changed, one entry written";
  EXPECT_EQ(writes[0].index, 7);
  EXPECT_EQ(count, 50);

  // The file is byte for byte what a whole rewrite writes, and so is its temporary copy.
  std::vector<AccountRecord> alice;
  for (int i : gateways) alice.push_back(entry(i));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both binary files in full.
  EXPECT_TRUE(home.readFile("config/syncpos/alice.dat") == WholeFileBytes(alice));
  EXPECT_TRUE(home.readFile("config/syncpos/alice.tem") == WholeFileBytes(alice));

  // Nothing changed: nothing is written.
  qx::RemoveFile(qx::PositionJournalPath(path));
  ASSERT_EQ(registry.SavePositions("alice"), 0);
  EXPECT_FALSE(qx::FileExists(qx::PositionJournalPath(path)));

  // A new gateway of the account grows the file by its record.
  gateways.push_back(registerNew(Login("alice", "db", 200)));
  registry.UpdateLogPosition(gateways.back(), "A20240131", 9, 0);
  ASSERT_EQ(registry.SavePositions("alice"), 0);
  ASSERT_EQ(qx::ReadPositionJournal(path, &count, &writes), qx::JournalState::kValid);
  ASSERT_EQ(writes.size(), 1u);
  // The new gateway has registry index 51 because bob holds 50, but it is record 50 in the file.
  // The journal counts in places of the file, not in registry indexes.
  EXPECT_EQ(writes[0].index, 50);
  EXPECT_EQ(count, 51);
  alice.push_back(entry(gateways.back()));
  EXPECT_TRUE(home.readFile("config/syncpos/alice.dat") == WholeFileBytes(alice));
  std::vector<AccountRecord> read = readPositions("alice");
  ASSERT_EQ(read.size(), 51u);
  EXPECT_EQ(read[50].slot(0).recordNumber(), 9);

  // A restart replays nothing (the journal's write was complete) and rewrites on first save.
  CAccountRegistry restarted;
  ASSERT_TRUE(restarted.LoadRegistry());
  ASSERT_EQ(restarted.EntryCount(), 51) << "bob was never saved";
  // A new registry starts with a whole rewrite even though nothing has changed since the load, so
  // the journal of the earlier save is gone afterwards.
  ASSERT_EQ(restarted.SavePositions("alice"), 0);
  EXPECT_EQ(qx::ReadPositionJournal(path, &count, &writes), qx::JournalState::kNone);
  EXPECT_EQ(readPositions("alice").size(), 51u);
}

// A write interrupted at each step: the next load has every position whose save returned,
// from the file or from its journal, and a whole readable file afterwards.
TEST_F(AccountRegistryTest, AnInterruptedInPlaceWriteLosesNothingSaved) {
  struct Case {
    const char* what;
    int expectRecord;  // slot F of gateway 2 after the restart
    size_t expectEntries;
    const char* logged;  // a text the load logs, "" for none
  };
  // The position goes from 100 to 200 and the second save is then made to look interrupted. A torn
  // journal means that save had not returned, so the old 100 is right. With a whole journal 200
  // must be found, whatever state the file is in. The grown case also has a fifth entry.
  const Case cases[] = {
      {"journal torn, file untouched", 100, 4, "its journal is torn"},
      {"file record torn", 200, 4, "replayed from its journal"},
      {"grown file, count not yet written", 200, 5, "replayed from its journal"},
      {"journal and file written", 200, 4, "replayed from its journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qxtest::TestHome scratch;
    scratch.writeFile("config/dbconf.ini", "[DB_CONFIG]\nSQLPWD=\nFilePath=/srv/attach\n");
    // Closes the log so that this case logs into its own scratch home, where the messages are
    // looked up at the end.
    qx::g_LogFile.Close();
    CAccountRegistry r;
    ASSERT_TRUE(r.LoadRegistry());
    std::vector<int> ids;
    for (unsigned char mac = 0; mac < 4; ++mac) {
      AccountRecord login = Login("alice", "db", mac);
      int index = -1;
      ASSERT_EQ(r.RegisterLogin(login, &index), 0);
      ids.push_back(index);
    }
    r.UpdateLogPosition(ids[2], "F20240131", 100, 0);
    ASSERT_EQ(r.SavePositions("alice"), 0);  // whole
    const std::string path = PositionFile(scratch, "alice");
    const std::string before = scratch.readFile("config/syncpos/alice.dat");

    // The text in what also selects the damage done below, so changing the wording of a case
    // changes what it tests.
    const bool grow = std::string(c.what).find("grown") != std::string::npos;
    if (grow) {
      // MAC 9 is not among 0 to 3, so the account gains a fifth entry. The next save then has to
      // write a changed record and append a new one.
      AccountRecord login = Login("alice", "db", 9);
      int index = -1;
      ASSERT_EQ(r.RegisterLogin(login, &index), 0);
    }
    r.UpdateLogPosition(ids[2], "F20240131", 200, 0);
    ASSERT_EQ(r.SavePositions("alice"), 0);  // in place
    std::string after = scratch.readFile("config/syncpos/alice.dat");
    std::string journal = scratch.readFile("config/syncpos/alice.jnl");
    // Without a journal the second save was a whole rewrite, and the interrupted states built
    // below would make no sense.
    ASSERT_FALSE(journal.empty());

    const size_t record2 = qx::kAccountHeaderBytes + 2 * qx::kAccountRecordBytes;
    std::string damaged = after;
    if (std::string(c.what) == "journal torn, file untouched") {
      // Puts back the file from before the second save and cuts the end off the journal: the state
      // after a stop while the journal was still being written.
      damaged = before;
      journal.resize(journal.size() - 700);
    } else if (std::string(c.what) == "file record torn") {
      // The first page of the record reached the disk, the rest did not.
      damaged.replace(record2 + 800, qx::kAccountRecordBytes - 800,
                      before.substr(record2 + 800, qx::kAccountRecordBytes - 800));
      // Also fills 200 bytes of the record with 0x5a, a pattern that is easy to search for. If any
      // of it remains after the load, the record was not restored in full.
      damaged.replace(record2 + 158, 200, std::string(200, '\x5a'));
    } else if (grow) {
      unsigned char four[4];
      // Sets the count back to 4 although the fifth record is already in the file, and record 2
      // back to its old content. The replay has to restore both the count and the record.
      qx::EncodeFixed32(four, 4);
      damaged.replace(qx::kAccountHeaderCountOffset, 4, std::string(reinterpret_cast<char*>(four), 4));
      damaged.replace(record2, qx::kAccountRecordBytes, before.substr(record2, qx::kAccountRecordBytes));
    }
    scratch.writeFile("config/syncpos/alice.dat", damaged);
    scratch.writeFile("config/syncpos/alice.jnl", journal);

    CAccountRegistry restarted;
    ASSERT_TRUE(restarted.LoadRegistry());
    ASSERT_EQ(restarted.EntryCount(), static_cast<int>(c.expectEntries));
    AccountRecord e;
    ASSERT_EQ(restarted.GetEntry(2, &e), 0);
    EXPECT_EQ(e.slot(6).recordNumber(), c.expectRecord);
    EXPECT_EQ(Bytes(e.bytes + 158, 200).find('\x5a'), std::string::npos);
    // The file itself is whole again, without the journal.
    int32_t count = 0;
    std::vector<qx::PositionWrite> writes;
    // The load itself repairs the file and removes the journal. The file is then read directly, to
    // show that the result is on disk and not just in the registry.
    EXPECT_EQ(qx::ReadPositionJournal(path, &count, &writes), qx::JournalState::kNone);
    qx::QxAccountFile f;
    f.setPath(path);
    ASSERT_EQ(f.inspectRecords(), 0);
    ASSERT_EQ(f.recordCount(), c.expectEntries);
    EXPECT_EQ(f.records()[2].slot(6).recordNumber(), c.expectRecord);
    qx::g_LogFile.Close();
    std::string log;
    std::vector<qx::DirEntry> files;
    qx::ListDirectory(scratch.path("log"), &files);
    for (const qx::DirEntry& d : files) log += scratch.readFile("log/" + d.name);
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
  }
}

// The process is killed at random moments while its sessions save: every position whose
// save had returned is there after the restart, and the file always loads.
TEST_F(AccountRegistryTest, AKillBetweenSavesLosesNothingAcknowledged) {
  constexpr int kGateways = 8;
  std::map<int, int> acknowledged;  // gateway -> last record number whose save returned
  // Record numbers keep rising over all rounds, so a larger number in a slot means a later save.
  int next = 1;
  // The rounds share one home: each child loads the file that the killed child before it left
  // behind, so damage that is not repaired would carry on into later rounds.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int ack[2];
    ASSERT_EQ(::pipe(ack), 0);
    // The child leaves through _exit or by the kill, so it does not run the destructors of the
    // fixture or the remaining tests of the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ack[0]);
      CAccountRegistry r;
      // Each step has its own exit code, 2 to 5, which the parent prints if the child ends by
      // itself instead of being killed.
      if (!r.LoadRegistry()) ::_exit(2);
      std::vector<int> ids;
      for (unsigned char mac = 0; mac < kGateways; ++mac) {
        AccountRecord login = Login("alice", "db", mac);
        int index = -1;
        if (r.RegisterLogin(login, &index) != 0) ::_exit(3);
        ids.push_back(index);
      }
      // Has no end condition: the parent's kill stops it, possibly in the middle of a save.
      for (int n = next;; ++n) {
        const int g = n % kGateways;
        r.UpdateLogPosition(ids[static_cast<size_t>(g)], "F20240131", n, 0);
        if (r.SavePositions("alice") != 0) ::_exit(4);
        // Sent after the save has returned, so what the parent receives is a position that must
        // survive. Eight bytes are far below the size up to which a pipe write is atomic, so the
        // parent does not see half a message.
        const int message[2] = {g, n};
        if (::write(ack[1], message, sizeof message) != static_cast<ssize_t>(sizeof message)) ::_exit(5);
      }
    }
    ::close(ack[1]);
    int message[2];
    int seen = 0;
    // Gives 20, 27 and so on up to 55 saves. Even the first round gets past 8, so each gateway is
    // acknowledged at least once.
    const int killAfter = 20 + round * 7;
    // The parent has closed its own write end, so if the child ends early the read returns 0 and
    // the loop stops instead of waiting forever.
    while (seen < killAfter && ::read(ack[0], message, sizeof message) == static_cast<ssize_t>(sizeof message)) {
      acknowledged[message[0]] = message[1];
      next = message[1] + 1;
      ++seen;
    }
    // Waits from 0 to 685 microseconds, so the kill falls at a different point of the running save
    // in each round.
    std::this_thread::sleep_for(std::chrono::microseconds(137 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process failed: " << WEXITSTATUS(status);
    // Saves that returned before the kill were acknowledged even if the parent read them late.
    while (::read(ack[0], message, sizeof message) == static_cast<ssize_t>(sizeof message)) {
      acknowledged[message[0]] = message[1];
      next = message[1] + 1;
    }
    ::close(ack[0]);
    // If 57 was the last number acknowledged, 58 may already be in the file. The next round starts
    // at 66, clear of any such number.
    next += kGateways;  // a save in flight may have stored numbers past the last acknowledged

    CAccountRegistry restarted;
    ASSERT_TRUE(restarted.LoadRegistry());
    ASSERT_EQ(restarted.EntryCount(), kGateways);
    // The child registers its gateways in MAC order before its first save, so the gateway number
    // is also the index in the file and after the restart.
    for (const auto& [gateway, number] : acknowledged) {
      AccountRecord e;
      ASSERT_EQ(restarted.GetEntry(gateway, &e), 0);
      // A larger number is allowed because the kill may come after a save was stored but before
      // its message was sent. A smaller one means that an acknowledged save was lost.
      EXPECT_GE(e.slot(6).recordNumber(), number) << "gateway " << gateway;
    }
    std::vector<AccountRecord> onDisk = readPositions("alice");
    EXPECT_EQ(onDisk.size(), static_cast<size_t>(kGateways));
  }
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kGateways));
}

TEST_F(AccountRegistryTest, ConcurrentSavesOfManyGatewaysEachReachTheFile) {
  constexpr int kGateways = 320;
  constexpr int kThreads = 16;
  ASSERT_TRUE(registry.LoadRegistry());
  std::vector<int> ids;
  for (int g = 0; g < kGateways; ++g) {
    AccountRecord login = Login("alice", "db", static_cast<unsigned char>(g));
    // The last MAC byte wraps at 256, so gateways 0 and 256 would be the same. The higher part of
    // the number goes into byte 3, which is 0 for the first and 1 for the second.
    login.mac()[3] = static_cast<unsigned char>(g >> 8);
    ids.push_back(registerNew(login));
  }
  // Gets the whole rewrite done first, so the threads below start from a file that already holds
  // all 320 records.
  ASSERT_EQ(registry.SavePositions("alice"), 0);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Steps of 16 give thread 3 the gateways 3, 19, 35 and so on, 20 in all. No gateway is
      // shared, so its three steps happen in order while other threads save the same file.
      for (int g = t; g < kGateways; g += kThreads) {
        // A session's life: online, a batch, offline; each followed by a save.
        registry.SetOnline(ids[static_cast<size_t>(g)]);
        if (registry.SavePositions("alice") != 0) ++failures[static_cast<size_t>(t)];
        registry.UpdateLogPosition(ids[static_cast<size_t>(g)], "T20240131", 1000 + g, 0);
        if (registry.SavePositions("alice") != 0) ++failures[static_cast<size_t>(t)];
        registry.SetOffline(ids[static_cast<size_t>(g)]);
        if (registry.SavePositions("alice") != 0) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  std::vector<AccountRecord> saved = readPositions("alice");
  ASSERT_EQ(saved.size(), static_cast<size_t>(kGateways));
  std::vector<AccountRecord> all;
  for (int g = 0; g < kGateways; ++g) {
    // Each gateway has its own expected number, so a record written to the wrong place is noticed
    // as well as a lost one.
    EXPECT_EQ(saved[static_cast<size_t>(g)].slot(10).recordNumber(), 1000 + g) << g;
    // Offline was the last change of each gateway. A flag still set would mean that an older state
    // was written after a newer one.
    EXPECT_FALSE(saved[static_cast<size_t>(g)].online()) << g;
    all.push_back(entry(ids[static_cast<size_t>(g)]));
  }
  // After many small writes the file must equal a fresh whole rewrite of the registry's entries,
  // header and record order included.
  EXPECT_TRUE(home.readFile("config/syncpos/alice.dat") == WholeFileBytes(all));
}

}  // namespace
