// qxadmin account / positions: maintains the account list config/syncaccount.dat (with the
// account databases the service expects to find) and shows the sync position files.
#include <cstdio>
#include <string>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/Wire.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {
namespace {

// Taken relative to the program directory through qx::ProgramPath. CmdCheck.cpp spells the same
// path out for its own check, so a move of the list has to be made in both places.
const char* const kAccountFile = "config\\syncaccount.dat";

// Arguments arrive in the terminal's encoding; stored text is GBK.
bool FromTerminal(const std::string& text, std::string* gbk) { return qx::TerminalToGbk(text, gbk); }

// The way back from FromTerminal: names stay GBK while they are compared, stored or sent to the
// service, and pass through here only when they are printed.
std::string Show(const std::string& gbk) { return qx::GbkToTerminal(gbk); }

// Prints the message as it stands, so callers convert stored names with Show first. The returned 1
// is the exit status, which lets a caller end with `return Fail(...)`.
int Fail(const std::string& message) {
  std::fprintf(stderr, "qxadmin: %s\n", message.c_str());
  return 1;
}

// A database name the service can put into statements and folder names as it is.
bool IsPlainIdentifier(const std::string& s) {
  // CreateAccountDatabase joins the name into its SQL without escaping, once between single quotes
  // and otherwise between backticks. Letting through nothing but ASCII letters, digits and '_'
  // keeps a quote or backtick from ending the name early: "acc_1" passes, "1acc" and "acc-1" do
  // not.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Working byte by byte is sound for GBK text: the second byte of a two-byte character starts at
// 0x40 and is never 0x7f, so half a character cannot be mistaken for a control byte.
bool HasControlBytes(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Loads the account list. A list that does not exist at all (no file, no temporary file,
// no backup) is an empty list; one that exists but cannot be read is an error, so that a
// damaged list is never overwritten by a new one.
bool LoadAccounts(qx::QxAccountFile* file, std::string* error) {
  file->setPath(qx::ProgramPath(kAccountFile));
  // One surviving sibling is enough to count as an existing list. If only the .bak0 file is left,
  // loadAllRecords still runs and its result decides, instead of the list being taken for empty.
  bool any = false;
  for (const std::string& p : {file->path(), file->siblingPath(".tem"), file->siblingPath(".bak0"),
                               file->siblingPath(".bak1")})
    any = any || qx::FileExists(p);
  if (!any) return true;
  int rc = file->loadAllRecords();
  if (rc != 0) {
    *error = "cannot read " + file->path() + " (error " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

int SaveAccounts(qx::QxAccountFile* file) {
  // On a new home config/ may not exist yet, and LoadAccounts lets that case through as an empty
  // list, so the folder is made before the first save.
  qx::MakeDirectories(qx::DirectoryOf(file->path()));
  int rc = file->saveAllRecords();
  if (rc != 0) return Fail("cannot write " + file->path() + " (error " + std::to_string(rc) + ")");
  return 0;
}

}  // namespace

// Tries the password of the settings file first and the administrative one second, and stops at
// the first that connects. After a failure *error holds the text of the last attempt. passwordUsed
// may be null; otherwise it receives the password that worked. Defined outside the unnamed
// namespace so that other commands can link to it.
bool ConnectAsRoot(qx::CDbConnection* db, std::string* error, std::string* passwordUsed) {
  qx::CDbSettings settings;
  settings.SetConfigPath(qx::CDbSettings::DefaultPath());
  std::string passwords[2];
  int n = 0;
  // Only an unreadable file is skipped. Settings that lack the attachment root still supply their
  // password, because the root plays no part in connecting. With an unreadable file n ends at 1
  // and the administrative password is the sole candidate.
  if (settings.Load() != qx::kDbSettingsUnreadable) passwords[n++] = settings.Password();
  passwords[n++] = qx::AdminDbPassword();
  for (int i = 0; i < n; ++i) {
    db->Init(qx::kDbTypeMySql, qx::kDbUser, passwords[i], "");
    if (db->Connect()) {
      if (passwordUsed) *passwordUsed = passwords[i];
      return true;
    }
    *error = db->LastErrorText();
  }
  return false;
}

namespace {

// Creates the account database and the two registers the service fills but never creates.
int CreateAccountDatabase(const std::string& database, bool* existed) {
  // Expects a name that has passed IsPlainIdentifier. Returns 0 or the status from Fail, after
  // which some of the statements may already have taken effect.
  qx::CDbConnection db;
  std::string error;
  if (!ConnectAsRoot(&db, &error)) return Fail("cannot connect to the database server: " + error);
  qx::DbRows rows;
  // Asked before the CREATE statements run; afterwards the database would be found in either case
  // and *existed could not tell a new one from an old one.
  if (!db.Query("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + database + "'",
                rows))
    return Fail("cannot list databases: " + db.LastErrorText());
  *existed = !rows.empty();
  // The order matters, since the tables need their database. IF NOT EXISTS makes a repeated run
  // harmless: after a failure at the second table, the next run passes over what is there and goes
  // on. Tables that exist keep their columns and rows.
  const std::string statements[] = {
      "CREATE DATABASE IF NOT EXISTS `" + database + "` CHARACTER SET gbk",
      "CREATE TABLE IF NOT EXISTS `" + database +
          "`.`AttachInfo` (`table_name` varchar(64) NOT NULL, `file_size` bigint NOT NULL DEFAULT 0, "
          "`file_del` int NOT NULL DEFAULT 0, PRIMARY KEY (`table_name`)) DEFAULT CHARSET=gbk",
      "CREATE TABLE IF NOT EXISTS `" + database +
          "`.`TableInfo` (`name` varchar(64) NOT NULL, `size` bigint NOT NULL DEFAULT 0, "
          "PRIMARY KEY (`name`)) DEFAULT CHARSET=gbk",
  };
  for (const std::string& sql : statements)
    if (!db.Execute(sql)) return Fail("cannot prepare database " + database + ": " + db.LastErrorText());
  return 0;
}

// Checks every argument before touching anything, then goes from the duplicate test to the
// database and last to the account file.
int Add(const Args& args) {
  bool noDb = false;
  Args words;
  for (const std::string& a : args) {
    if (a == "--no-db")
      noDb = true;
    else
      words.push_back(a);
  }
  // Options were taken out above, so --no-db may stand before, between or after the three words
  // without shifting them.
  if (words.size() != 3) return UsageError("account add needs NAME PASSWORD DATABASE");
  std::string name, password;
  const std::string& database = words[2];
  if (!FromTerminal(words[0], &name) || !FromTerminal(words[1], &password))
    return UsageError("the name and the password must be text that GBK can hold");
  if (!qx::CAccountRegistry::IsSafeAccountName(name) || HasControlBytes(name))
    return UsageError("the account name must not be empty nor hold '/', '..' or control characters");
  // Lengths are measured after the conversion, in GBK bytes and not in characters: ten Chinese
  // characters take two bytes each and fill the 20 bytes.
  if (name.size() > qx::kAcctNameBytes) return UsageError("the account name is longer than 20 bytes");
  if (password.empty() || HasControlBytes(password))
    return UsageError("the password must not be empty nor hold control characters");
  if (password.size() > qx::kAcctPasswordBytes) return UsageError("the password is longer than 20 bytes");
  if (!IsPlainIdentifier(database))
    return UsageError("the database name must be letters, digits and '_', not starting with a digit");
  if (database.size() > qx::kAcctDatabaseBytes) return UsageError("the database name is longer than 32 bytes");

  qx::QxAccountFile file;
  std::string error;
  if (!LoadAccounts(&file, &error)) return Fail(error);
  qx::AccountRecord record;
  record.setName(name);
  record.setPassword(password);
  record.setDatabase(database);
  // Tested before the database step, so a refused duplicate leaves no new database behind.
  for (const qx::AccountRecord& r : file.records())
    if (r.sameName(record)) return Fail("account " + Show(name) + " exists already");

  bool existed = false;
  // The database comes before the record, so the list does not name a database whose creation
  // failed. If the save fails instead, the database stays, and a second `account add` finds it and
  // carries on.
  if (!noDb) {
    int rc = CreateAccountDatabase(database, &existed);
    if (rc != 0) return rc;
  }
  file.appendRecord(record);
  if (int rc = SaveAccounts(&file); rc != 0) return rc;
  if (noDb)
    std::printf("account %s added; database %s not touched (--no-db)\n", Show(name).c_str(), database.c_str());
  else
    std::printf("account %s added; database %s %s with tables AttachInfo and TableInfo\n", Show(name).c_str(),
                database.c_str(), existed ? "already existed, checked" : "created");
  return 0;
}

int List(const Args& args) {
  if (!args.empty()) return UsageError("account list takes no arguments");
  qx::QxAccountFile file;
  std::string error;
  if (!LoadAccounts(&file, &error)) return Fail(error);
  // A list file that does not exist also ends here, as LoadAccounts reports it as empty, and the
  // command succeeds.
  if (file.records().empty()) {
    std::printf("no accounts\n");
    return 0;
  }
  std::printf("%-20s  %s\n", "NAME", "DATABASE");
  for (const qx::AccountRecord& r : file.records())
    std::printf("%-20s  %s\n", Show(r.name()).c_str(), Show(r.database()).c_str());
  return 0;
}

// Rewrites the list without the named account, then tells the service. The account's database is
// not dropped; its name is printed so that the operator can deal with it.
int Remove(const Args& args) {
  if (args.size() != 1) return UsageError("account remove needs NAME");
  std::string name;
  if (!FromTerminal(args[0], &name)) return UsageError("the name must be text that GBK can hold");
  // Such a name could not have been added, so the list need not be loaded. args[0] is printed
  // without Show because it is still in the terminal's encoding.
  if (name.size() > qx::kAcctNameBytes) return Fail("no account " + args[0]);
  qx::QxAccountFile file;
  std::string error;
  if (!LoadAccounts(&file, &error)) return Fail(error);
  const qx::AccountRecord key = qx::RecordWithName(name);
  // The remaining records are copied to a second list with the same path, and saving that one
  // replaces the stored list. Until then the file on disk is unchanged.
  qx::QxAccountFile kept;
  kept.setPath(file.path());
  std::string databases;
  for (const qx::AccountRecord& r : file.records()) {
    if (r.sameName(key))
      databases += (databases.empty() ? "" : ", ") + Show(r.database());
    else
      kept.appendRecord(r);
  }
  // Equal counts mean that no record matched, so the command fails without rewriting the file.
  // Should several records match, all are dropped and their databases are listed as "a, b".
  if (kept.recordCount() == file.recordCount()) return Fail("no account " + Show(name));
  if (int rc = SaveAccounts(&kept); rc != 0) return rc;
  std::printf("account %s removed; database %s left in place\n", Show(name).c_str(), databases.c_str());
  // A running service drops the account's sync state when its session ends.
  std::string notifyError;
  // The removal is already saved at this point, so a service that cannot be reached leads to a
  // warning and not to a failed command.
  if (NotifyAccountChange(name, qx::kControlAccountDeleted, &notifyError) != 0)
    std::fprintf(stderr, "qxadmin: the service was not told: %s\n", notifyError.c_str());
  return 0;
}

// account changed NAME / account deleted NAME: only the running service is told.
int Notify(const Args& args, uint32_t command, const char* action) {
  // `action` serves both the usage error and the final message, so it has to be a word that fits
  // "account ... needs NAME" as well as "was ...". The account list is not consulted.
  if (args.size() != 1) return UsageError(std::string("account ") + action + " needs NAME");
  std::string name;
  if (!FromTerminal(args[0], &name)) return UsageError("the name must be text that GBK can hold");
  if (name.empty() || name.size() > qx::kAcctNameBytes)
    return UsageError("'" + args[0] + "' cannot be an account name");
  std::string error;
  if (NotifyAccountChange(name, command, &error) != 0) return Fail(error);
  std::printf("the service was told that account %s was %s\n", Show(name).c_str(), action);
  return 0;
}

// The type of each used slot, for the listing.
const char* const kSlotTypes[qx::kAcctUsedSlotCount] = {"A", "U", "M", "C", "P", "O", "F",
                                                         "S", "I", "W", "T", "oprlog", "Q"};

// A slot counts as unused only if all its bytes are zero; one nonzero byte is enough to have it
// listed.
bool SlotIsEmpty(const qx::PositionSlot& s) {
  for (unsigned char b : s.bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace

int CmdAccount(const Args& args) {
  if (args.empty()) return UsageError("account needs 'add', 'list', 'remove', 'changed' or 'deleted'");
  // The action word is cut off, so each handler sees its own arguments alone. The empty case has
  // returned above, which keeps begin() + 1 within range.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "add") return Add(rest);
  if (args[0] == "list") return List(rest);
  if (args[0] == "remove") return Remove(rest);
  if (args[0] == "changed") return Notify(rest, qx::kControlAccountChanged, "changed");
  if (args[0] == "deleted") return Notify(rest, qx::kControlAccountDeleted, "deleted");
  return UsageError("unknown account action '" + args[0] + "'");
}

int CmdPositions(const Args& args) {
  if (args.size() != 1) return UsageError("positions needs NAME");
  std::string name;
  if (!FromTerminal(args[0], &name)) return UsageError("the name must be text that GBK can hold");
  // The name becomes part of a file path below, so it must pass the same safety test that `account
  // add` applies.
  if (!qx::CAccountRegistry::IsSafeAccountName(name) || name.size() > qx::kAcctNameBytes)
    return UsageError("'" + args[0] + "' cannot be an account name");
  qx::QxAccountFile file;
  file.setPath(qx::CAccountRegistry::PositionFilePath(name));
  if (!qx::FileExists(file.path())) return Fail("no sync position file " + file.path());
  if (int rc = file.inspectRecords(); rc != 0)
    return Fail("cannot read " + file.path() + " (error " + std::to_string(rc) + ")");
  std::printf("%-17s  %-4s  %-6s  %-24s  %7s  %7s  %11s  %11s\n", "MAC", "SLOT", "TYPE", "TABLE", "PENDING",
              "VERSION", "RECORD", "OFFSET");
  for (const qx::AccountRecord& r : file.records()) {
    const std::string mac = r.macText();
    // Tracks whether this record printed a row, so that a MAC whose slots are all empty still
    // appears once, as "(no positions)".
    bool any = false;
    // Goes through all slots, beyond those that have a type. The index test in the printf keeps
    // kSlotTypes from being read past its end; a filled slot without a type shows "-".
    for (int i = 0; i < qx::kAcctSlotCount; ++i) {
      qx::PositionSlot s = r.slot(i);
      if (SlotIsEmpty(s)) continue;
      any = true;
      std::printf("%-17s  %-4d  %-6s  %-24s  %7u  %7u  %11d  %11d\n", mac.c_str(), i,
                  i < qx::kAcctUsedSlotCount ? kSlotTypes[i] : "-", Show(s.tableName()).c_str(),
                  static_cast<unsigned>(s.pending()), static_cast<unsigned>(s.version()), s.recordNumber(),
                  s.fileOffset());
    }
    if (!any) std::printf("%-17s  (no positions)\n", mac.c_str());
  }
  return 0;
}

}  // namespace qxadmin
