// qxgate: a gateway simulator for testing an installation. It speaks the gateway side of
// the sync protocol: handshake, login, log batches of generated records (for one gateway or
// for many at once), attachment files and configuration tables.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/Coding.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/Version.h"
#include "tools/qxgate/ConfigRecords.h"
#include "tools/qxgate/GateClient.h"
#include "tools/qxgate/RecordGenerator.h"

namespace {

using qxgate::CGateClient;

// Everything the command line can set, with defaults for what it leaves out. Parse fills it once.
// The commands either read it through a const reference or take a copy of their own, so the
// threads of CmdLoad can share it without a lock.
struct Options {
  std::string host = "127.0.0.1";
  // -1 means that no --port was given; Parse then replaces it with the configured port.
  int port = -1;
  std::string account;
  std::string password;
  // This default is used only by load, which does not insist on --mac. The other commands check
  // haveMac first, because a filled array cannot show whether the user chose it.
  unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  bool haveMac = false;
  uint32_t version = qx::kClientVersion3;
  qxgate::SendLogsOptions logs;
  // Needed beside logs.table for the commands that have no default table: they test this flag, not
  // the text.
  bool tableGiven = false;
  bool firstGiven = false;  // --first-seq: no resuming from the login positions
  // send-attach
  qxgate::SendAttachOptions attach;
  std::string attachFile;  // --file, also of send-config
  // send-config
  qxgate::SendConfigOptions config;
  // load
  int gateways = 0;
  // Accounts for load. When several sources are given, the prefix wins over this list, and the
  // list over the single account.
  std::vector<std::string> accounts;
  std::string accountPrefix;
  std::string createDatabase;
};

void Help() {
  std::fputs(
      "Usage: qxgate [--home DIR] [--host H] [--port P] --account NAME --password PW\n"
      "              --mac 00:11:22:33:44:55 [--protocol 0x3000] COMMAND [options]\n"
      "       qxgate --version | --help\n"
      "Options take their value as --opt VALUE or --opt=VALUE.\n"
      "Commands:\n"
      "  login                       log in and print the reply (positions, pairs)\n"
      "  send-logs --table T --count N [--dev-id D] [--first-seq S] [--compress] [--batch R]\n"
      "            [--seed K]\n"
      "                              send N generated records of table T in batches of R\n"
      "                              (default 500) with device id D (default 1); then log in\n"
      "                              again and print \"stored X of N\" from the positions\n"
      "  load --gateways G [--accounts A,B,...| --account-prefix P [--create-accounts DB]]\n"
      "       [--table T] [--count N] [--dev-id D] [--batch R] [--compress] [--seed K]\n"
      "                              G gateways at once, N records each: gateway i (from 0)\n"
      "                              has the MAC of --mac plus i and device id D + i; the\n"
      "                              same delivery check for each\n"
      "  send-attach --table T --name REL --file LOCALFILE [--number K] [--offset O]\n"
      "              [--piece BYTES] [--compress]\n"
      "                              send LOCALFILE as attachment K (default 1) of day table T\n"
      "                              under the relative name REL, in pieces of BYTES (default\n"
      "                              65536); --offset O resumes after the first O bytes\n"
      "  send-config --table NAME [--records N] [--seed K] [--split M] [--file F]\n"
      "              [--command C]\n"
      "                              send configuration table NAME (GroupName, UserName, crc_name,\n"
      "                              TimeInfo, GroupUser, private_crc, RightInfo, ServAppCRC,\n"
      "                              ChannelInfo, AcGroupInfo, keywordtable, ChannelName, AcConfig):\n"
      "                              N generated records (default 10, deterministic for seed K) or\n"
      "                              the raw records of file F, in M messages (default 1; only the\n"
      "                              first one starts the table anew). UserInfo and wkeywordtable\n"
      "                              have no message in the protocol: they go out only under the\n"
      "                              command C that you name (C also overrides any table's command)\n"
      "Log tables (T): a day table, one type letter and the date yyyymmdd (A U M C P O F S I W T Q,\n"
      "for example F20240131), or oprlog. Record numbers go on from the position of the table in\n"
      "the login reply (1 when the position names another table), so a second run stores new\n"
      "rows; --first-seq S sends from S instead. The position of oprlog is the date of its last\n"
      "record, not a number: oprlog always starts from 1, which replaces the day's records.\n"
      "\"stored X of N\" counts the records that the positions of a new login have passed. The\n"
      "server also moves past records it refuses for their data (it keeps them in errorsql.txt\n"
      "and says so in its daily log); those count as stored here.\n"
      "The transport key is read from config/qxsecure.ini of the program directory (--home).\n"
      "Exit status: 0 ok, 1 failure (also when fewer records were stored than sent), 2 usage error.\n",
      stdout);
}

// A usage error: one line on standard error and where the help is.
int Usage(const std::string& message) {
  std::fprintf(stderr, "qxgate: %s\nTry 'qxgate --help' for the commands and options.\n", message.c_str());
  // Returning the exit status lets callers write "return Usage(...)": Parse hands the 2 to main,
  // which passes it on as the status of the process.
  return 2;
}

// Base 0 lets strtoul choose by prefix: "0x10" gives 16, "10" gives 10, and "010" is octal and
// gives 8. Text left over after the digits, as in "10k", and values above 32 bits are refused.
// `out` is written only on success, so a failed option leaves the old value in place.
bool ParseNumber(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xffffffffUL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits at commas and drops empty parts: "A,,B," gives A and B, and an empty text gives an empty
// list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    // For the last part `comma` equals text.size(), so this moves `start` past the end and stops
    // the loop.
    start = comma + 1;
  }
  return out;
}

// Parses every option wherever it stands; the one bare word is the command. An option's value
// is the next argument or the text after '=' ("--count=10").
int Parse(int argc, char** argv, Options* o, std::string* command) {
  // The lambda `value` below also advances `i` when it takes the following argument, so that
  // argument is not read again as an option.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string attached;
    bool hasAttached = false;
    const size_t eq = a.find('=');
    // Only words that begin with "--" are split, and at the first '=': "--password=a=b" gives the
    // value "a=b". A bare word holding '=' stays whole.
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      attached = a.substr(eq + 1);
      a.resize(eq);
      hasAttached = true;
    }
    // Fetches the value of the current option. Using the attached text clears hasAttached, and the
    // check at the end of the loop relies on that to find options that were given a value they
    // never asked for.
    auto value = [&](std::string* v) {
      if (hasAttached) {
        *v = attached;
        hasAttached = false;
        return true;
      }
      // The next argument is taken whatever it looks like, so a value may itself begin with
      // dashes. It fails only when the command line has ended.
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    auto number = [&](uint32_t* v) {
      std::string t;
      return value(&t) && ParseNumber(t, v);
    };
    std::string text;
    uint32_t n = 0;
    if (a == "--help" || a == "-h") {
      // 3 is an internal result meaning "answered, nothing left to run"; main turns it into exit
      // status 0. It must stay different from the 2 of Usage.
      Help();
      return 3;
    }
    if (a == "--home") {
      if (!value(&text)) return Usage("--home needs a folder");
      qx::SetProgramDirectory(text);
    } else if (a == "--host") {
      if (!value(&o->host)) return Usage("--host needs an address");
    } else if (a == "--port") {
      if (!number(&n) || n == 0 || n > 65535) return Usage("--port needs a port number");
      o->port = static_cast<int>(n);
    } else if (a == "--account") {
      if (!value(&o->account)) return Usage("--account needs a name");
    } else if (a == "--password") {
      if (!value(&o->password)) return Usage("--password needs a text");
    } else if (a == "--mac") {
      if (!value(&text) || !qxgate::ParseMac(text, o->mac)) return Usage("--mac needs six bytes, 00:11:22:33:44:55");
      o->haveMac = true;
    } else if (a == "--version") {
      std::fputs(qx::VersionLine("qxgate").c_str(), stdout);
      return 3;
    } else if (a == "--protocol") {
      if (!number(&o->version)) return Usage("--protocol needs a number such as 0x3000");
    } else if (a == "--table") {
      // All commands share this one option. send-attach and send-config copy the name from the log
      // options into their own before they use it.
      if (!value(&o->logs.table)) return Usage("--table needs a name");
      o->tableGiven = true;
    } else if (a == "--count") {
      if (!number(&o->logs.count)) return Usage("--count needs a number");
    } else if (a == "--first-seq") {
      if (!number(&o->logs.firstSequence) || o->logs.firstSequence == 0)
        return Usage("--first-seq needs a number above 0");
      o->firstGiven = true;
    } else if (a == "--dev-id") {
      // 0 is the server's mark of a gateway whose device id is not known yet.
      if (!number(&o->logs.devId) || o->logs.devId == 0) return Usage("--dev-id needs a number above 0");
    } else if (a == "--command") {
      if (!number(&o->config.command) || o->config.command == 0)
        return Usage("--command needs a command number such as 0x3038");
    } else if (a == "--batch") {
      if (!number(&o->logs.batchRecords) || o->logs.batchRecords == 0) return Usage("--batch needs a number above 0");
    } else if (a == "--seed") {
      if (!number(&o->logs.seed)) return Usage("--seed needs a number");
    } else if (a == "--compress") {
      // One flag serves both kinds of sending, since the command may stand after it and is not
      // known yet.
      o->logs.compress = true;
      o->attach.compress = true;
    } else if (a == "--name") {
      if (!value(&o->attach.name)) return Usage("--name needs a relative name");
    } else if (a == "--file") {
      if (!value(&o->attachFile) || o->attachFile.empty()) return Usage("--file needs a path");
    } else if (a == "--number") {
      if (!number(&o->attach.number)) return Usage("--number needs a number");
    } else if (a == "--offset") {
      if (!number(&o->attach.offset)) return Usage("--offset needs a number");
    } else if (a == "--piece") {
      if (!number(&o->attach.pieceBytes) || o->attach.pieceBytes == 0 ||
          o->attach.pieceBytes > qxgate::kMaxAttachPieceBytes)
        return Usage("--piece needs a number from 1 to " + std::to_string(qxgate::kMaxAttachPieceBytes));
    } else if (a == "--records") {
      if (!number(&o->config.records)) return Usage("--records needs a number");
    } else if (a == "--split") {
      if (!number(&o->config.split) || o->config.split == 0) return Usage("--split needs a number above 0");
    } else if (a == "--gateways") {
      if (!number(&n) || n == 0 || n > 100000) return Usage("--gateways needs a number above 0");
      o->gateways = static_cast<int>(n);
    } else if (a == "--accounts") {
      if (!value(&text)) return Usage("--accounts needs a list");
      o->accounts = SplitList(text);
    } else if (a == "--account-prefix") {
      if (!value(&o->accountPrefix) || o->accountPrefix.empty()) return Usage("--account-prefix needs a text");
    } else if (a == "--create-accounts") {
      if (!value(&o->createDatabase) || o->createDatabase.empty()) return Usage("--create-accounts needs a database");
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option '" + a + "'");
    } else if (command->empty()) {
      *command = a;
    } else {
      return Usage("unexpected word '" + a + "'");
    }
    // Still set here means that the option did not use its "=VALUE", as in "--compress=1". By now
    // `a` has been cut to the bare option name, which is what the message should show.
    if (hasAttached) return Usage(a + " takes no value");
  }
  // Asked for only after the whole command line has been read, so that --home has taken effect
  // wherever it stood.
  if (o->port < 0) o->port = qx::SyncPort();
  return 0;
}

// Indexed by the slot number of the login reply, so the order must be that of the slots: oprlog
// comes before Q. A shorter list than the slot count would leave null pointers, which PrintReply
// would pass to printf.
const char* const kSlotTypes[qx::kAcctUsedSlotCount] = {"A", "U", "M", "C", "P", "O", "F",
                                                         "S", "I", "W", "T", "oprlog", "Q"};

// Prints a reply by walking its raw bytes. A refused reply gets only the first line, because
// positions and pairs are read from accepted ones alone. `version` is the one sent in the
// handshake and decides whether pairs are shown.
void PrintReply(const qxgate::LoginReply& reply, uint32_t version) {
  const unsigned char* r = reply.bytes.data();
  std::printf("reply: 0x%04x %s (%zu bytes)\n", reply.command, reply.Accepted() ? "accepted" : "refused",
              reply.bytes.size());
  if (!reply.Accepted()) return;
  // The short reply layout is recognised by its exact size, not by the version asked for. Any
  // other size is read with the offsets of the long layout.
  const bool v1 = reply.bytes.size() == qx::kReplyV1Bytes;
  const unsigned char* slots = r + (v1 ? qx::kReplyV1HeadBytes : qx::kReplySlotsOffset);
  // The short layout has its own slot count, derived from the size of its slot area. It has to
  // stay within the length of kSlotTypes, which the loop below indexes.
  const int slotCount = v1 ? static_cast<int>(qx::kReplyV1SlotBytes / qx::kPositionSlotBytes) : qx::kAcctUsedSlotCount;
  if (!v1)
    std::printf("md5_k: %s  md5_w: %s\n", qx::FixedText(r + qx::kReplyMd5kOffset, 8).c_str(),
                qx::FixedText(r + qx::kReplyMd5wOffset, 8).c_str());
  // The column widths here are repeated in the row format below; change both together.
  std::printf("positions:\n  %-4s  %-6s  %-24s  %7s  %7s  %11s  %11s\n", "SLOT", "TYPE", "TABLE", "PENDING", "VERSION",
              "RECORD", "OFFSET");
  for (int i = 0; i < slotCount; ++i) {
    qx::PositionSlot s;
    // Each slot is copied out of the reply so that PositionSlot's accessors can decode its fields.
    std::memcpy(s.bytes, slots + static_cast<size_t>(i) * qx::kPositionSlotBytes, qx::kPositionSlotBytes);
    std::printf("  %-4d  %-6s  %-24s  %7u  %7u  %11d  %11d\n", i, kSlotTypes[i], s.tableName().c_str(),
                static_cast<unsigned>(s.pending()), static_cast<unsigned>(s.version()), s.recordNumber(),
                s.fileOffset());
  }
  // The pairs are read only from the long layout and only when version 3 was spoken; otherwise
  // there is nothing more to print.
  if (v1 || version != qx::kClientVersion3) return;
  std::printf("pairs:\n");
  int shown = 0;
  for (int i = 0; i < qx::kReplyPairCount; ++i) {
    const unsigned char* p = r + qx::kReplyPairsOffset + static_cast<size_t>(i) * qx::kReplyPairBytes;
    const uint32_t code = qx::DecodeFixed32(p), value = qx::DecodeFixed32(p + 4);
    // A pair counts as empty only when both halves are zero; code 0 with value 5 is still printed.
    // The index shown is the place in the reply, so gaps in the numbering are normal.
    if (code == 0 && value == 0) continue;
    std::printf("  %2d  crc 0x%08x  value %u\n", i, code, value);
    ++shown;
  }
  if (shown == 0) std::printf("  (none)\n");
}

// Runs the three steps of opening a session in their fixed order: connect, version message, login.
// It returns true only for an accepted login. On false `error` holds the reason, and the session
// must not be used for sending. The MAC and account are parameters rather than taken from `o`,
// because load logs in with different ones per gateway.
bool Login(const Options& o, CGateClient* client, qxgate::LoginReply* reply, const unsigned char mac[6],
           const std::string& account, std::string* error) {
  if (!client->Connect(o.host, o.port)) {
    *error = "cannot connect to " + o.host + ":" + std::to_string(o.port);
    return false;
  }
  // Kept after the handshake because a refusal carries the server's banner, which goes into the
  // error text.
  unsigned char answer[qx::kHandshakeBytes];
  const int result = client->Handshake(o.version, answer);
  // Below zero means no answer came; any other nonzero result is an answer that refuses the
  // version.
  if (result < 0) {
    *error = "no answer to the version message";
    return false;
  }
  if (result != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", o.version);
    *error = std::string("the server refused version ") + hex + " (banner \"" +
             qx::FixedText(answer + qx::kVerBannerOffset, qx::kVerBannerBytes) + "\")";
    return false;
  }
  *reply = client->Login(account, o.password, mac, o.version);
  // `*reply` is already filled at this point, even when the function then fails. CmdLogin depends
  // on that to print a refused reply; command 0 marks that none arrived.
  if (reply->command == 0) {
    *error = "no login reply (the server closed the connection)";
    return false;
  }
  if (!reply->Accepted()) {
    *error = "login refused for account " + account;
    return false;
  }
  return true;
}

int CmdLogin(const Options& o) {
  CGateClient client;
  qxgate::LoginReply reply;
  std::string error;
  const bool ok = Login(o, &client, &reply, o.mac, o.account, &error);
  // Printed before the result is looked at, so a refused login still shows what the server
  // answered. Without any reply the command is 0 and only the error appears.
  if (reply.command != 0) PrintReply(reply, o.version);
  if (!ok) {
    std::fprintf(stderr, "qxgate: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// Five minutes for one wait for the server to close a session. A delivery check opens a second
// session and so can wait that long once more.
constexpr uint32_t kFinishTimeoutMs = 300000;

bool IsOprLog(const std::string& table) { return table == "oprlog"; }

// Where a gateway starts `table` after `reply`: --first-seq when given; else, for a day table,
// the record after the last one the positions show stored. "oprlog" has no such number (its
// position is a date), so it starts from 1, where the server replaces the day's records.
uint32_t FirstRecord(const Options& o, const qxgate::LoginReply& reply) {
  if (o.firstGiven || IsOprLog(o.logs.table)) return o.logs.firstSequence;
  return qxgate::ResumeSequence(reply, o.logs.table);
}

// What a second login tells of a delivery of `count` records of `table` from record `first`.
struct Delivery {
  bool checked = false;  // the second login answered
  // The position shows the whole run as stored; stays false when no usable position was found.
  bool complete = false;
  bool counted = true;  // false for "oprlog": the position is a date, not a count
  // Between 0 and `count`; stays 0 where the position gives no number to count with.
  uint64_t stored = 0;
  std::string detail;  // what the position says, for the report
};

// Judges the position that a later login reports. The cases are ordered: a slot naming another
// table says nothing about this run, so its number must not be compared, and the date of oprlog
// must not be taken for a record number. Each way out leaves a sentence in `detail` for the
// report.
Delivery ReadDelivery(const qxgate::LoginReply& after, const std::string& table, uint32_t first, uint32_t count) {
  Delivery d;
  d.checked = true;
  qx::PositionSlot s;
  if (!qxgate::ReplyPosition(after, table, &s)) {
    d.detail = "the login reply holds no position for " + table;
    return d;
  }
  const int32_t reported = s.recordNumber();
  if (s.tableName() != table) {
    d.detail = "the position names " + (s.tableName().empty() ? std::string("no table") : s.tableName()) +
               ", not " + table;
  } else if (IsOprLog(table)) {
    d.counted = false;
    // Every generated oprlog record carries the same date, so the position must equal 20240131 for
    // the run to count as complete.
    d.complete = reported == static_cast<int32_t>(qxgate::kOprLogRecordDate);
    d.detail = "the position of oprlog is the date " + std::to_string(reported) +
               " (the server keeps the date of the last operation record, not a count)";
  } else if (reported == -2) {
    d.detail = "the server skipped " + table + " as damaged (position -2)";
  } else {
    // The position is treated as the number of the next record. With first 101 and count 50,
    // `next` is 151: position 121 gives 20 stored and incomplete, 151 gives 50 and complete. The
    // sum is made in 64 bits because first + count can pass the 32-bit range.
    const int64_t next = static_cast<int64_t>(first) + count;
    // Clamped at both ends: a position before `first` counts as 0 rather than negative, and one
    // beyond the run counts no more than `count`.
    const int64_t stored = std::min<int64_t>(std::max<int64_t>(reported - static_cast<int64_t>(first), 0), count);
    d.stored = static_cast<uint64_t>(stored);
    d.complete = reported >= next;
    d.detail = "the position of " + table + " is record " + std::to_string(reported) + ", the run needed " +
               std::to_string(next);
  }
  return d;
}

// Logs in once more as the same gateway and compares its positions with what was sent. The
// server has stored everything of a session once it closed it (Finish).
Delivery CheckDelivery(const Options& o, const unsigned char mac[6], const std::string& account, uint32_t first,
                       uint32_t count, std::string* error) {
  // A new client, because positions arrive only with a login reply and the sending session has
  // ended.
  CGateClient client;
  qxgate::LoginReply after;
  if (!Login(o, &client, &after, mac, account, error)) {
    *error = "the delivery check could not log in again: " + *error;
    // An empty Delivery has `checked` false, which tells the caller to read `error` instead of
    // `detail`.
    return Delivery{};
  }
  // The result is not needed: the positions are already in `after`, and this session sent no
  // records.
  client.Finish(kFinishTimeoutMs);
  return ReadDelivery(after, o.logs.table, first, count);
}

int CmdSendLogs(const Options& o) {
  CGateClient client;
  qxgate::LoginReply reply;
  std::string error;
  if (!Login(o, &client, &reply, o.mac, o.account, &error)) {
    std::fprintf(stderr, "qxgate: %s\n", error.c_str());
    return 1;
  }
  qxgate::SendLogsOptions logs = o.logs;
  // The start depends on the login reply, so it can be set only now. It goes into a copy, and the
  // same number is later given to CheckDelivery, which must measure from where the sending really
  // began.
  logs.firstSequence = FirstRecord(o, reply);
  // With no records there is no last number to print. Otherwise the range includes both ends:
  // first 101 and count 50 print "101 to 150".
  if (o.logs.count > 0)
    std::printf("%s: records %u to %llu, device id %u%s\n", logs.table.c_str(), logs.firstSequence,
                static_cast<unsigned long long>(logs.firstSequence) + logs.count - 1, logs.devId,
                logs.firstSequence > 1 && !o.firstGiven ? " (going on from the login reply's position)" : "");
  // Atomic because the sender's counter is shared by many threads in CmdLoad; here there is only
  // one.
  std::atomic<uint64_t> sent{0};
  const uint64_t start = qx::MonotonicMs();
  if (!qxgate::SendGeneratedLogs(client, logs, &sent, &error)) {
    std::fprintf(stderr, "qxgate: %s\n", error.c_str());
    return 1;
  }
  // The server never answers during a session: it has stored everything once it closes.
  const bool ended = client.Finish(kFinishTimeoutMs);
  // Taken after Finish, so the time includes the server's storing and not just the sending.
  const double seconds = static_cast<double>(qx::MonotonicMs() - start) / 1000.0;
  std::printf("sent %llu records of %s in %.2f s\n", static_cast<unsigned long long>(sent.load()),
              logs.table.c_str(), seconds);
  if (!ended) {
    std::fprintf(stderr, "qxgate: the server did not end the session within %u s; it may still be storing\n",
                 kFinishTimeoutMs / 1000);
    return 1;
  }
  // Must come after Finish has succeeded. While the first session is open the server may still be
  // storing, and the positions would be behind.
  const Delivery d = CheckDelivery(o, o.mac, o.account, logs.firstSequence, logs.count, &error);
  if (!d.checked) {
    std::fprintf(stderr, "qxgate: %s\n", error.c_str());
    return 1;
  }
  // Printed before the completeness test, so a partial delivery shows its count as well as the
  // error.
  if (d.counted) std::printf("stored %llu of %u\n", static_cast<unsigned long long>(d.stored), logs.count);
  if (!d.complete) {
    std::fprintf(stderr, "qxgate: not everything was stored: %s\n", d.detail.c_str());
    return 1;
  }
  // Reached only when complete; for oprlog the date sentence takes the place of the count.
  if (!d.counted) std::printf("%s\n", d.detail.c_str());
  return 0;
}

// Takes the options by value, since it completes its own copy with the table name.
int CmdSendAttach(Options o) {
  if (!o.tableGiven || o.attach.name.empty() || o.attachFile.empty())
    return Usage("send-attach needs --table, --name and --file");
  o.attach.table = o.logs.table;
  std::string content;
  // The file is read before connecting, so an unreadable one ends the command without opening a
  // session.
  if (!qx::ReadWholeFile(o.attachFile, &content)) {
    std::fprintf(stderr, "qxgate: cannot read %s\n", o.attachFile.c_str());
    return 1;
  }
  CGateClient client;
  qxgate::LoginReply reply;
  std::string error;
  if (!Login(o, &client, &reply, o.mac, o.account, &error)) {
    std::fprintf(stderr, "qxgate: %s\n", error.c_str());
    return 1;
  }
  uint32_t pieces = 0;
  if (!qxgate::SendAttachment(client, o.attach, content, &pieces, &error)) {
    std::fprintf(stderr, "qxgate: %s\n", error.c_str());
    return 1;
  }
  // No second login follows here, as positions are compared for log records only. A timeout is
  // reported on standard error and leaves the exit status at 0.
  const bool ended = client.Finish(kFinishTimeoutMs);
  std::printf("sent %zu bytes of %s (file %u of %s) from offset %u in %u pieces\n",
              content.size() - o.attach.offset, o.attach.name.c_str(), o.attach.number, o.attach.table.c_str(),
              o.attach.offset, pieces);
  if (!ended)
    std::fprintf(stderr, "qxgate: the server did not end the session within %u s; it may still be writing\n",
                 kFinishTimeoutMs / 1000);
  return 0;
}

int CmdSendConfig(Options o) {
  // The table name is tested against the known layouts here, before any file is read or connection
  // made.
  if (!o.tableGiven || qxgate::FindConfigLayout(o.logs.table) == nullptr)
    return Usage("send-config needs --table with the name of a configuration table");
  o.config.table = o.logs.table;
  o.config.seed = o.logs.seed;  // --command is already in o.config
  // With --file the raw bytes replace the generated records; --file is the same option that
  // send-attach uses.
  if (!o.attachFile.empty()) {
    o.config.useFile = true;
    if (!qx::ReadWholeFile(o.attachFile, &o.config.fileBytes)) {
      std::fprintf(stderr, "qxgate: cannot read %s\n", o.attachFile.c_str());
      return 1;
    }
  }
  std::vector<std::vector<unsigned char>> messages;
  size_t records = 0;
  std::string error;
  // All messages are built before the login, so a failure while preparing them leaves the server's
  // table untouched.
  if (!qxgate::PrepareConfigMessages(o.config, qxgate::TransportCipher(), &messages, &records, &error)) {
    std::fprintf(stderr, "qxgate: %s\n", error.c_str());
    return 1;
  }
  CGateClient client;
  qxgate::LoginReply reply;
  if (!Login(o, &client, &reply, o.mac, o.account, &error)) {
    std::fprintf(stderr, "qxgate: %s\n", error.c_str());
    return 1;
  }
  // The order matters: the first message starts the table anew and the later ones add to it. If
  // the connection breaks between them, the server has received only the first part.
  for (const auto& m : messages)
    if (!client.Send(m.data(), m.size())) {
      std::fprintf(stderr, "qxgate: the server closed the connection while %s was sent\n", o.config.table.c_str());
      return 1;
    }
  // The server never answers during a session: it has stored everything once it closes.
  const bool ended = client.Finish(kFinishTimeoutMs);
  std::printf("sent %zu records of %s in %zu messages\n", records, o.config.table.c_str(), messages.size());
  if (!ended)
    std::fprintf(stderr, "qxgate: the server did not end the session within %u s; it may still be storing\n",
                 kFinishTimeoutMs / 1000);
  return 0;
}

// Adds the prefix's accounts that the account file lacks, all on one database.
bool CreateAccounts(const Options& o, std::string* error) {
  qx::QxAccountFile file;
  file.setPath(qx::ProgramPath("config\\syncaccount.dat"));
  // A missing file is fine and gives an empty list. One that exists but cannot be read stops here,
  // because the save below would replace it and lose its accounts.
  if (qx::FileExists(file.path()) && file.loadAllRecords() != 0) {
    *error = "cannot read " + file.path();
    return false;
  }
  bool added = false;
  // Names run from 1, so prefix "gw" and 3 gateways give gw1, gw2 and gw3. CmdLoad builds its
  // names the same way; the two must agree or the logins use accounts that were not created.
  for (int i = 0; i < o.gateways; ++i) {
    qx::AccountRecord r;
    r.setName(o.accountPrefix + std::to_string(i + 1));
    r.setPassword(o.password);
    r.setDatabase(o.createDatabase);
    bool exists = false;
    for (const qx::AccountRecord& e : file.records()) exists = exists || e.sameName(r);
    // An account already present is left as it is, with its own password and database, even if
    // they differ from the options.
    if (exists) continue;
    file.appendRecord(r);
    added = true;
  }
  // When nothing was missing, the file is not written again.
  if (!added) return true;
  qx::MakeDirectories(qx::DirectoryOf(file.path()));
  if (file.saveAllRecords() != 0) {
    *error = "cannot write " + file.path();
    return false;
  }
  return true;
}

int CmdLoad(const Options& o) {
  if (o.gateways <= 0) return Usage("load needs --gateways G");
  if (o.accounts.empty() && o.accountPrefix.empty() && o.account.empty())
    return Usage("load needs --accounts, --account-prefix or --account");
  // Checked here because main hands over to this command before its own account and password test.
  if (o.password.empty()) return Usage("--password is needed");
  std::string error;
  if (!o.createDatabase.empty()) {
    if (o.accountPrefix.empty()) return Usage("--create-accounts goes with --account-prefix");
    if (!CreateAccounts(o, &error)) {
      std::fprintf(stderr, "qxgate: %s\n", error.c_str());
      return 1;
    }
  }
  // The last gateway gets device id D + G - 1, which must fit in 32 bits. For D = 4294967290, 6
  // gateways just fit and 7 are refused; without this the addition in the threads would wrap to 0.
  // The test itself is done in 64 bits.
  if (static_cast<uint64_t>(o.logs.devId) + static_cast<uint64_t>(o.gateways) - 1 > 0xffffffffull)
    return Usage("--dev-id plus --gateways passes the largest device id");
  // One gateway's identity and result. Its thread alone writes the result fields, and the main
  // thread reads them only after joining, so they need no lock.
  struct Gateway {
    std::string account;
    unsigned char mac[6];
    bool loggedIn = false;
    bool resumed = false;
    bool ok = false;
    Delivery delivery;
    uint64_t sentAtMs = 0;  // when its last batch had been stored (the server closed)
    std::string error;
  };
  // Sized once and never resized while the threads run, as each holds a reference into it.
  std::vector<Gateway> gateways(static_cast<size_t>(o.gateways));
  // The last three MAC bytes as one 24-bit number, so that adding the gateway's index carries from
  // byte to byte.
  const uint32_t tail = (static_cast<uint32_t>(o.mac[3]) << 16) | (static_cast<uint32_t>(o.mac[4]) << 8) | o.mac[5];
  for (int i = 0; i < o.gateways; ++i) {
    Gateway& g = gateways[static_cast<size_t>(i)];
    if (!o.accountPrefix.empty())
      g.account = o.accountPrefix + std::to_string(i + 1);
    else if (!o.accounts.empty())
      g.account = o.accounts[static_cast<size_t>(i) % o.accounts.size()];
    else
      g.account = o.account;
    std::memcpy(g.mac, o.mac, 3);
    // For a MAC ending in 33:44:ff, gateway 1 gets 33:45:00. Past ff:ff:ff the number wraps to
    // zero and the first three bytes stay the same. The limit on --gateways is far below 2^24, so
    // no two gateways share a MAC.
    const uint32_t t = (tail + static_cast<uint32_t>(i)) & 0xffffffu;
    g.mac[3] = static_cast<unsigned char>(t >> 16);
    g.mac[4] = static_cast<unsigned char>(t >> 8);
    g.mac[5] = static_cast<unsigned char>(t);
  }
  std::atomic<uint64_t> sent{0};
  std::atomic<int> done{0};
  const uint64_t start = qx::MonotonicMs();
  std::vector<std::thread> threads;
  threads.reserve(gateways.size());
  for (size_t i = 0; i < gateways.size(); ++i) {
    // `i` is captured by value because the loop changes it while the thread starts. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      Gateway& g = gateways[i];
      CGateClient client;
      qxgate::LoginReply reply;
      if (Login(o, &client, &reply, g.mac, g.account, &g.error)) {
        g.loggedIn = true;
        // A private copy for each thread; device id and first record differ from gateway to
        // gateway.
        qxgate::SendLogsOptions logs = o.logs;
        logs.devId = o.logs.devId + static_cast<uint32_t>(i);  // each gateway its own device
        logs.firstSequence = FirstRecord(o, reply);
        g.resumed = logs.firstSequence > 1 && !o.firstGiven;
        g.ok = qxgate::SendGeneratedLogs(client, logs, &sent, &g.error);
        if (g.ok && !client.Finish(kFinishTimeoutMs)) {
          g.ok = false;
          g.error = "the server did not end the session in time";
        }
        // Taken before the delivery check, so the second login does not lower the reported rate. A
        // gateway that never logged in keeps 0.
        g.sentAtMs = qx::MonotonicMs();
        if (g.ok) {
          g.delivery = CheckDelivery(o, g.mac, g.account, logs.firstSequence, logs.count, &g.error);
          // From here on `ok` means delivered, not merely sent. If the check could not log in,
          // `error` already holds the reason; otherwise it comes from the position.
          g.ok = g.delivery.checked && g.delivery.complete;
          if (g.delivery.checked && !g.delivery.complete) g.error = g.delivery.detail;
        }
      }
      // Reached on failure too: the progress loop waits until this counter equals the number of
      // gateways.
      done.fetch_add(1);
    });
  }
  const uint64_t total = static_cast<uint64_t>(o.logs.count) * gateways.size();
  // The bar redraws one line with a carriage return, which would only clutter a file or pipe.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  while (done.load() < o.gateways) {
    if (terminal) {
      const uint64_t s = sent.load();
      const int width = 40;
      // The precision cuts the 40 '#' marks to `filled` and the width pads the rest: 1000 of 4000
      // records give 10 marks and 25%. A total of 0 is shown as full, which also avoids dividing
      // by it.
      const int filled = total == 0 ? width : static_cast<int>(s * width / total);
      std::printf("\r[%-*.*s] %3d%%  %llu records  %d/%d gateways done", width, filled,
                  "########################################", total == 0 ? 100 : static_cast<int>(s * 100 / total),
                  static_cast<unsigned long long>(s), done.load(), o.gateways);
      std::fflush(stdout);
    }
    qx::SleepMs(200);
  }
  // The counter rises just before a thread ends, so each must still be joined before its results
  // are read and its object destroyed.
  for (std::thread& t : threads) t.join();
  if (terminal) std::printf("\n");
  // Starts at `start`, so when no gateway logged in the time is 0 and the rate is printed as 0
  // instead of being divided.
  uint64_t endMs = start;
  int sessions = 0, errors = 0, resumed = 0;
  uint64_t stored = 0;
  bool counted = true;
  for (const Gateway& g : gateways) {
    sessions += g.loggedIn ? 1 : 0;
    resumed += g.resumed ? 1 : 0;
    // The run ends with the slowest gateway, so the rate is that of all gateways together.
    endMs = std::max(endMs, g.sentAtMs);
    stored += g.delivery.stored;
    counted = counted && g.delivery.counted;
    if (!g.ok) {
      ++errors;
      // Every failure is counted, but only the first ten are printed, to keep a large run
      // readable.
      if (errors <= 10) std::fprintf(stderr, "qxgate: %s: %s\n", g.account.c_str(), g.error.c_str());
    }
  }
  const double seconds = static_cast<double>(endMs - start) / 1000.0;
  std::printf("records sent: %llu\nrecords/s: %.0f\nsessions: %d of %d\n",
              static_cast<unsigned long long>(sent.load()), seconds > 0 ? static_cast<double>(sent.load()) / seconds : 0.0,
              sessions, o.gateways);
  if (resumed > 0) std::printf("going on from the login positions: %d of %d gateways\n", resumed, o.gateways);
  if (counted)
    std::printf("stored %llu of %llu\n", static_cast<unsigned long long>(stored),
                static_cast<unsigned long long>(total));
  else
    std::printf("stored: not counted (the position of oprlog is the date of its last record)\n");
  std::printf("errors: %d\n", errors);
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string command;
  int rc = Parse(argc, argv, &o, &command);
  if (rc == 3) return 0;  // --help, --version
  if (rc != 0) return rc;
  if (command.empty()) return Usage("no command given");
  // Comes before the checks below because load has other sources for its accounts and can work
  // with the default MAC.
  if (command == "load") return CmdLoad(o);
  // These checks come before the command name is tested, so a mistyped command without an account
  // is reported as a missing account first.
  if (o.account.empty() || o.password.empty()) return Usage("--account and --password are needed");
  if (!o.haveMac) return Usage("--mac is needed");
  if (command == "login") return CmdLogin(o);
  if (command == "send-logs") return CmdSendLogs(o);
  if (command == "send-attach") return CmdSendAttach(o);
  if (command == "send-config") return CmdSendConfig(o);
  return Usage("unknown command '" + command + "'");
}
