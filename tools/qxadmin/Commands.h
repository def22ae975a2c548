// Subcommands of qxadmin. Each returns the process exit code: 0 ok, 1 failure, 2 usage.
// `args` holds the words after the subcommand name; global options are already consumed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx {
class CDbConnection;
}

namespace qxadmin {

using Args = std::vector<std::string>;

int CmdPassword(const Args& args);  // password encipher TEXT | password decipher VALUE
int CmdLog(const Args& args);       // log show [FILE] [--level N | --min-level N] [--since T] [--follow]
int CmdAccount(const Args& args);   // account add NAME PASSWORD DATABASE [--no-db] | list | remove NAME |
                                    //   changed NAME | deleted NAME
int CmdPositions(const Args& args); // positions NAME
int CmdDump(const Args& args);      // dump show FILE
int CmdAttach(const Args& args);    // attach show FILE [--hex] [--scrambled | --plain]
int CmdSessions(const Args& args);  // sessions
int CmdSecrets(const Args& args);   // secrets rotate
int CmdStatus(const Args& args);    // status [--json]: 0 the service runs, 3 it does not
int CmdCheck(const Args& args);     // check: 0 every check passed, 1 one failed
int CmdReportStatus(const Args& args);  // report-status [--host H] [--port P] [--user U]
                                        //   [--password-file F] [--json]

/// Tells the running service that an account (GBK name) was changed (command 2) or deleted
/// (command 3) through its local control channel. 0 sent, 1 with `*error` set.
int NotifyAccountChange(const std::string& gbkName, uint32_t command, std::string* error);

/// Connects `db` as root: the SQLPWD password of the settings file first, then the
/// administrative password. False with `error` when neither is taken; `passwordUsed`
/// gets the one that was.
bool ConnectAsRoot(qx::CDbConnection* db, std::string* error, std::string* passwordUsed = nullptr);

/// Prints a usage error to standard error and returns 2.
int UsageError(const std::string& message);

/// A JSON string literal of UTF-8 text: quotes, backslashes and control characters escaped.
std::string JsonText(const std::string& utf8);

}  // namespace qxadmin
