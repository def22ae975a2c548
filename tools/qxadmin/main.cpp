// qxadmin: the operator's command-line tool for a Quorvex installation.
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/LogFile.h"
#include "platform/Paths.h"
#include "platform/ProcessInfo.h"
#include "platform/Version.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {

// Returns the exit status for a usage error, so a caller can print and leave in one return
// statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "qxadmin: %s\nTry 'qxadmin --help'.\n", message.c_str());
  return 2;
}

std::string JsonText(const std::string& utf8) {
  std::string out = "\"";
  // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and fall into the c < 0x20 branch.
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          // The escape takes six characters and a terminating zero, which fits the 8 bytes.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// One row of the command table. main compares `name` exactly, passes `run` the arguments after the
// name, and returns its result as the exit status of the process.
struct Command {
  const char* name;
  int (*run)(const Args&);
  const char* usage;
};

// Both the dispatch in main and the help text come from this table, so a new command needs one row
// here. PrintHelp indents only the first line of a usage text by two spaces; the further lines
// have to bring their own indentation. The search stops at the first equal name, so names must be
// unique.
const Command kCommands[] = {
    {"password", CmdPassword,
     "password encipher TEXT      print TEXT as an enciphered SQLPWD value\n"
     "  password decipher VALUE     print the plain text of an enciphered value"},
    {"log", CmdLog,
     "log show [FILE] [--level N | --min-level N] [--since T] [--follow]\n"
     "                              print a daily log file (default: today's), oldest record first;\n"
     "                              --min-level N: level N and the more important ones (4 trace <\n"
     "                              1 information < 2 warning < 3 error); --since YYYY-MM-DD HH:MM[:SS],\n"
     "                              HH:MM[:SS] or 10m, 2h, 1d back; --follow: then print new records"},
    {"account", CmdAccount,
     "account add NAME PASSWORD DATABASE [--no-db]\n"
     "                              add an account and create its database\n"
     "  account list                list the accounts (name, database)\n"
     "  account remove NAME         remove an account (its database stays) and tell the service\n"
     "  account changed NAME        tell the service that an account was changed\n"
     "  account deleted NAME        tell the service that an account was deleted"},
    {"secrets", CmdSecrets,
     "secrets rotate              give the database administrator (root) a new random password,\n"
     "                              written to config/qxsecure.ini and config/dbconf.ini"},
    {"positions", CmdPositions, "positions NAME              print the sync positions of an account"},
    {"status", CmdStatus,
     "status [--json]             whether the service, its database server, the companion and the\n"
     "                              watchdog run, and what the service counted since its start;\n"
     "                              exit status 0 when the service runs, 3 when it does not"},
    {"check", CmdCheck,
     "check                       the settings files and their modes, the database with the stored\n"
     "                              password, the ports, the open-file limit, the home's ownership:\n"
     "                              one line each, exit status 1 when one fails"},
    {"sessions", CmdSessions, "sessions                    list the gateways the running service knows"},
    {"dump", CmdDump, "dump show FILE              print a crash dump: signal, registers, backtrace, maps, stack"},
    {"attach", CmdAttach,
     "attach show FILE [--hex]    print a stored attachment file in clear (raw bytes, or a hex dump);\n"
     "                              an e_ name is unscrambled, an n_ name printed as it is;\n"
     "                              --scrambled or --plain for a name that tells neither"},
    {"report-status", CmdReportStatus,
     "report-status [--host H] [--port P] [--user U] [--password-file F] [--json]\n"
     "                              the replication connections of a reporting server (default\n"
     "                              127.0.0.1:3306 as root, the password AdminPassword of\n"
     "                              config/qxsecure.ini): IO and SQL state, seconds behind, last\n"
     "                              error; exit 1 when one is not running or there is none"},
};

// The text before the table is itself the printf format, so a percent sign added to it would have
// to be doubled. The usage texts are passed through %s and may contain one.
void PrintHelp() {
  std::printf(
      "Usage: qxadmin [--home DIR] COMMAND ...\n"
      "Administration of a Quorvex installation.\n\n"
      "Options:\n"
      "  --home DIR    the program directory (default: the folder of qxadmin)\n"
      "  --help        show this text\n"
      "  --version     print the version\n\n"
      "Commands:\n");
  for (const Command& c : kCommands) std::printf("  %s\n", c.usage);
  std::printf("\nExit status: 0 ok, 1 failure, 2 usage error (status: 3 when the service does not run).\n");
}

}  // namespace
}  // namespace qxadmin

// Options of the tool itself come before the command, and what follows the command belongs to it.
// For example, "--home /srv/qx status --json" sets the directory, picks the command "status" and
// hands it the single argument "--json".
int main(int argc, char** argv) {
  using namespace qxadmin;
  // The tool's own diagnostics go to standard error; it never writes into the service's day file.
  qx::g_LogFile.RedirectToStream(stderr, qx::kLevelError);
  // Declared outside the loop because it afterwards marks where the command name stands.
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      PrintHelp();
      return 0;
    }
    if (a == "--version") {
      std::fputs(qx::VersionLine("qxadmin").c_str(), stdout);
      return 0;
    }
    if (a == "--home") {
      // Without this check, "--home" as the last word would read past the arguments.
      if (i + 1 >= argc) return UsageError("--home needs a folder");
      // The increment consumes the folder, so the loop does not take it for the command name. The
      // directory is set before the command runs, and a later --home replaces an earlier one.
      qx::SetProgramDirectory(qx::AbsolutePath(argv[++i]));
      continue;
    }
    // rfind with position 0 tests only for a prefix. The prefix is 7 characters long, so
    // "--home=/srv/qx" yields "/srv/qx".
    if (a.rfind("--home=", 0) == 0) {
      qx::SetProgramDirectory(qx::AbsolutePath(a.substr(7)));
      continue;
    }
    // The first word that is no known option ends the loop. A mistyped option such as "--hom"
    // therefore ends up as the command name and is reported as an unknown command.
    break;
  }
  if (i >= argc) return UsageError("no command given");
  std::string name = argv[i++];
  // Empty when the command was the last word, since i then equals argc.
  Args rest(argv + i, argv + argc);
  for (const Command& c : kCommands)
    if (name == c.name) return c.run(rest);
  return UsageError("unknown command '" + name + "'");
}
