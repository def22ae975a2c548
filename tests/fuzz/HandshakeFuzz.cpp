// The handshake of one connection over any bytes: the input is a series of 64-byte messages
// that one slot takes in turn, each through the check of the slot's phase (version message,
// version confirmation, login), as the listener hands them over. A slot that would be closed,
// or whose login is accepted, starts again as a new connection. Each message lies in a block
// of its own 64 bytes, so that a read past them is a sanitizer report. The login reads a small
// account file written by QxAccountFile (kHandshakeAccounts).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/Coding.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "foundation/Wire.h"
#include "syncserver/SyncServer.h"
#include "tests/fuzz/FuzzTargets.h"

namespace qxfuzz {
namespace {

// At most 64 messages of an input are run; bytes after them are ignored, which bounds the time of
// one input.
constexpr size_t kMaxMessages = 64;
constexpr unsigned char kUntouched = 0xA5;  // fills a record that a refused login must not write

// What the checks are measured against: the records as they were set, and the file's bytes as they
// were saved.
struct AccountFixture {
  std::string path;
  std::string bytes;                      // the file as written: no check may change it
  std::vector<qx::AccountRecord> records;  // in file order
};

// Built on the first call and kept until the process ends. ScratchDir must have run before,
// because ProgramPath resolves against the program directory that it sets.
const AccountFixture& Accounts() {
  static const AccountFixture* fixture = [] {
    auto* f = new AccountFixture;
    f->path = qx::ProgramPath("config\\syncaccount.dat");
    qx::QxAccountFile file;
    file.setPath(f->path);
    for (const HandshakeAccount& a : kHandshakeAccounts) {
      qx::AccountRecord r = qx::RecordWithName(a.name);
      r.setPassword(a.password);
      r.setDatabase(a.database);
      r.setOptions(5);
      // A pattern of 1, 8, 15 and so on instead of zeros, so that the comparison of whole records
      // in Login notices reply bytes that were lost or moved.
      for (size_t i = 0; i < qx::kAcctReplyBytes; ++i)
        r.bytes[qx::kAcctReplyOffset + i] = static_cast<unsigned char>(i * 7 + 1);
      file.appendRecord(r);
      // Kept in the order of the file, since the index in this vector is compared with the account
      // index of the connection.
      f->records.push_back(r);
    }
    FuzzCheck(file.saveAllRecords() == 0, "account file written");
    // Removes the siblings that a save may leave, so that the fixture is the main file alone.
    for (const char* ext : {".tem", ".bak0", ".bak1"}) qx::RemoveFile(file.siblingPath(ext));
    FuzzCheck(qx::ReadWholeFile(f->path, &f->bytes), "account file read back");
    return f;
  }();
  return *fixture;
}

// Names each compared field by hand: one that is not listed can change without a check noticing,
// so a new field of the slot belongs here too.
bool SameState(const qx::HandshakeSlot& a, const qx::HandshakeSlot& b) {
  return a.socket == b.socket && a.received == b.received && a.phase == b.phase &&
         a.clientVersion == b.clientVersion && a.versionAccepted == b.versionAccepted && a.peer == b.peer &&
         a.peerIpv4 == b.peerIpv4;
}

qx::HandshakeSlot NewConnection() {
  qx::HandshakeSlot s;
  s.socket = 9;  // never used as a socket: the checks touch none
  s.peer = "127.0.0.1";
  s.peerIpv4 = 0x0100007F;
  return s;
}

// Returns true when the slot goes on in its new phase, false when it would be closed.
bool Version(qx::HandshakeSlot& s, unsigned char* m, const unsigned char* in) {
  // ReadVersion works on the slot and the message in place, so the earlier state is copied here,
  // while `in` still holds the message as it arrived.
  const qx::HandshakeSlot before = s;
  const qx::HandshakeStep step = qx::ReadVersion(s, m);
  if (qx::DecodeFixed32(in + qx::kVerCommandOffset) != qx::kCmdVersion) {
    FuzzCheck(step == qx::HandshakeStep::kClose, "a wrong command closes");
    FuzzCheck(SameState(s, before) && std::memcmp(m, in, qx::kHandshakeBytes) == 0,
              "a refused message changes nothing");
    return false;
  }
  FuzzCheck(step == qx::HandshakeStep::kReply, "a version message is answered");
  const uint32_t version = qx::DecodeFixed32(in + qx::kVerVersionOffset);
  const bool known = version == qx::kClientVersion1 || version == qx::kClientVersion3;
  // An unknown version moves the phase on as well; the refusal is only kept in versionAccepted,
  // and it is Confirm that then closes the slot.
  FuzzCheck(s.phase == qx::kPhaseVersionConfirm && s.versionAccepted == known, "verdict and phase");
  FuzzCheck(s.clientVersion == (known ? version : before.clientVersion), "an unknown version is not stored");
  FuzzCheck(qx::DecodeFixed32(m + qx::kVerResultOffset) == (known ? qx::kVersionAccepted : qx::kVersionRefused),
            "the result word");
  FuzzCheck(std::memcmp(m + qx::kVerBannerOffset, qx::kServerBanner, qx::kVerBannerBytes) == 0, "the banner");
  // Compares the two stretches around the reply: all bytes before the result word and all bytes
  // after the banner.
  FuzzCheck(std::memcmp(m, in, qx::kVerResultOffset) == 0 &&
                std::memcmp(m + qx::kVerBannerOffset + qx::kVerBannerBytes,
                            in + qx::kVerBannerOffset + qx::kVerBannerBytes,
                            qx::kHandshakeBytes - qx::kVerBannerOffset - qx::kVerBannerBytes) == 0,
            "bytes the server does not write go back as they came");
  return true;
}

bool Confirm(qx::HandshakeSlot& s, const unsigned char* m) {
  const qx::HandshakeSlot before = s;
  const qx::HandshakeStep step = qx::ReadVersionConfirm(s, m);
  // The message's own word is not enough: a client that claims acceptance after a refusal is
  // closed, because the slot remembers the verdict.
  const bool accepted = qx::DecodeFixed32(m + qx::kVerCommandOffset) == qx::kCmdVersion &&
                        qx::DecodeFixed32(m + qx::kVerResultOffset) == qx::kVersionAccepted && before.versionAccepted;
  if (!accepted) {
    FuzzCheck(step == qx::HandshakeStep::kClose, "a refused confirmation closes");
    FuzzCheck(SameState(s, before), "a refused message changes nothing");
    return false;
  }
  FuzzCheck(step == qx::HandshakeStep::kWait, "a confirmation sends nothing");
  // Building the expected slot from the old one and changing the phase alone makes any other
  // change of a compared field fail.
  qx::HandshakeSlot expected = before;
  expected.phase = qx::kPhaseLogin;
  FuzzCheck(SameState(s, expected), "only the phase moves on");
  return true;
}

// The first account that a login with these 20-byte name and password fields names, or -1.
int ExpectedAccount(const unsigned char* name, const unsigned char* password) {
  // A plain search that stands beside the real lookup as its model. "gate" with "pw" gives 0;
  // "gate" with "second" passes over entry 0, whose password differs, and gives 1.
  const std::vector<qx::AccountRecord>& records = Accounts().records;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].name() == qx::FixedText(name, qx::kAcctNameBytes) &&
        records[i].password() == qx::FixedText(password, qx::kAcctPasswordBytes))
      return static_cast<int>(i);
  return -1;
}

// Reads text[n], so the buffer needs n + 1 bytes. A zero before that is no digit and fails, so the
// text must be exactly n long.
bool IsLowerHex(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return text[n] == '\0';
}

// Returns true when the slot stays in the login phase, false when it is closed or handed over.
bool Login(qx::HandshakeSlot& s, const unsigned char* m, qx::CAccountCache& accounts) {
  const AccountFixture& fixture = Accounts();
  const qx::HandshakeSlot before = s;
  qx::AccountRecord record;
  // Filled beforehand so that a refused login that writes to the record shows as a byte other than
  // 0xA5.
  std::memset(record.bytes, kUntouched, sizeof record.bytes);
  const qx::LoginVerdict verdict = qx::CheckLogin(s, m, accounts, &record);
  std::string now;
  // Read back after each login, accepted or not, and compared with the bytes the fixture saved.
  FuzzCheck(qx::ReadWholeFile(fixture.path, &now) && now == fixture.bytes, "the account file is never changed");
  FuzzCheck(SameState(s, before), "the login check leaves the slot's state alone");

  const bool command = qx::DecodeFixed32(m + qx::kLoginCommandOffset) == qx::kCmdLogin;
  // A wrong command skips the search, so that -1 covers both failures; `command` then tells which
  // verdict is due.
  const int expected = command ? ExpectedAccount(m + qx::kLoginNameOffset, m + qx::kLoginPasswordOffset) : -1;
  if (expected < 0) {
    FuzzCheck(verdict == (command ? qx::LoginVerdict::kRefused : qx::LoginVerdict::kWrongCommand),
              "the verdict of a login that names no account");
    bool untouched = true;
    for (unsigned char b : record.bytes) untouched = untouched && b == kUntouched;
    FuzzCheck(untouched, "a refused login writes no record");
    // A refused name or password leaves the slot open for another try on the same connection,
    // whereas a wrong command closes it.
    return verdict == qx::LoginVerdict::kRefused;
  }
  FuzzCheck(verdict == qx::LoginVerdict::kAccepted, "a login of a known account and password is accepted");
  // The expected record is the stored one with only the MAC block taken from the message, so
  // comparing all bytes also catches a stray write elsewhere.
  qx::AccountRecord want = fixture.records[static_cast<size_t>(expected)];
  std::memcpy(want.bytes + qx::kAcctMacOffset, m + qx::kLoginMacOffset, qx::kLoginMacBlockBytes);
  FuzzCheck(std::memcmp(record.bytes, want.bytes, sizeof want.bytes) == 0,
            "the first matching account, with the message's MAC block and nothing else");
  FuzzCheck(record.name().size() <= qx::kAcctNameBytes && record.password().size() <= qx::kAcctPasswordBytes &&
                record.database().size() <= qx::kAcctDatabaseBytes,
            "texts bounded by their fields");

  qx::ConnectionRecord connection;
  // Goes on with the record that CheckLogin filled, as an accepted login does, and checks what
  // reaches the connection.
  qx::FillConnection(record, s.socket, expected, &connection);
  FuzzCheck(connection.socket == s.socket && connection.accountIndex == static_cast<uint32_t>(expected) &&
                connection.accountOptions == record.options(),
            "socket, entry and options");
  FuzzCheck(std::memcmp(connection.accountName, record.bytes + qx::kAcctNameOffset, qx::kAcctNameBytes) == 0 &&
                std::memcmp(connection.accountDatabase, record.bytes + qx::kAcctDatabaseOffset,
                            qx::kAcctDatabaseBytes) == 0,
            "name and database fields of the record");
  static const char kHex[] = "0123456789abcdef";
  // Twelve digits and a zero. The high half of each byte comes first: 0x1b becomes '1' at 2 * i
  // and 'b' at 2 * i + 1.
  char mac[13];
  for (size_t i = 0; i < 6; ++i) {
    mac[2 * i] = kHex[m[qx::kLoginMacOffset + i] >> 4];
    mac[2 * i + 1] = kHex[m[qx::kLoginMacOffset + i] & 15];
  }
  mac[12] = '\0';
  // IsLowerHex comes first because it proves the closing zero that strcmp depends on.
  FuzzCheck(IsLowerHex(connection.macText, 12) && std::strcmp(connection.macText, mac) == 0,
            "the MAC text is the message's six MAC bytes in 12 lower-case digits");
  // An accepted login is handed over, so the caller starts a new connection, just as after a
  // close.
  return false;
}

}  // namespace

void FuzzHandshake(const uint8_t* data, size_t size) {
  // The order counts: the scratch folder first, then the account file in it, then the cache that
  // is pointed at that file.
  ScratchDir();
  Accounts();
  // A new cache for each input keeps one input from affecting the next; the connections within one
  // input share it.
  qx::CAccountCache accounts;
  accounts.SetPath(qx::ProgramPath("config\\syncaccount.dat"));
  qx::HandshakeSlot s = NewConnection();
  // Only whole messages are taken: with 130 bytes two are run and the last 2 bytes are dropped.
  for (size_t k = 0; k < kMaxMessages && (k + 1) * qx::kHandshakeBytes <= size; ++k) {
    const uint8_t* in = data + k * qx::kHandshakeBytes;
    std::unique_ptr<unsigned char[]> m(new unsigned char[qx::kHandshakeBytes]);
    std::memcpy(m.get(), in, qx::kHandshakeBytes);
    bool goesOn = false;
    // The phase before the call picks the check; each check may move it on for the next message.
    switch (s.phase) {
      case qx::kPhaseVersion: goesOn = Version(s, m.get(), in); break;
      case qx::kPhaseVersionConfirm: goesOn = Confirm(s, m.get()); break;
      case qx::kPhaseLogin: goesOn = Login(s, m.get(), accounts); break;
      default: FuzzCheck(false, "a phase of the handshake");
    }
    // Looked at before the slot is replaced, so it also covers a login that has just been accepted
    // or closed.
    if (s.phase == qx::kPhaseLogin)
      FuzzCheck(s.versionAccepted && (s.clientVersion == qx::kClientVersion1 || s.clientVersion == qx::kClientVersion3),
                "the login phase only after a known version");
    // The next message of the input is then read as the version message of a new connection.
    if (!goesOn) s = NewConnection();
  }
}

}  // namespace qxfuzz
