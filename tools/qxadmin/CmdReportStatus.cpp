// qxadmin report-status: the replication state of a reporting server (scripts/report-server),
// one line per node's connection: its IO and SQL threads, how far behind its node it is and
// its last error. The reporting server may be on another machine, so this command speaks to
// the given host and port with the client library itself rather than through CDbConnection,
// which reaches only the local server.
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/IniFile.h"
#include "foundation/SecureSettings.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {
namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 3306;
constexpr unsigned kConnectTimeoutSeconds = 10;

struct Options {
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  std::string user = "root";
  std::string passwordFile;  // empty: AdminPassword of config/qxsecure.ini
  bool json = false;
};

struct Connection {
  std::string name;
  std::string master;  // host:port
  std::string io;      // Yes, No, Connecting, Preparing
  std::string sql;     // Yes, No
  std::string behind;  // seconds, or "" when the server does not know (NULL)
  std::string lastIoError;
  std::string lastSqlError;
  std::string gtidPosition;

  bool Running() const { return io == "Yes" && sql == "Yes"; }
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "qxadmin: %s\n", message.c_str());
  return 1;
}

// The password in a file: the AdminPassword of a [SECURE] section when the file has one
// (config/qxsecure.ini of a home), else its first line.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the password file " + path;
    return false;
  }
  qx::CIniFile ini;
  ini.SetPath(path);
  if (ini.Load()) {
    std::string v = ini.GetString("SECURE", "AdminPassword");
    if (!v.empty()) {
      *password = v;
      return true;
    }
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    *error = "the password file " + path + " is empty";
    return false;
  }
  *password = line;
  return true;
}

int ParseOptions(const Args& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--json") {
      o->json = true;
    } else if (a == "--host") {
      if (!value(&o->host) || o->host.empty()) return UsageError("--host needs a host");
    } else if (a == "--user") {
      if (!value(&o->user) || o->user.empty()) return UsageError("--user needs a user name");
    } else if (a == "--password-file") {
      if (!value(&o->passwordFile) || o->passwordFile.empty()) return UsageError("--password-file needs a file");
    } else if (a == "--port") {
      if (!value(&v)) return UsageError("--port needs a number");
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || p < 1 || p > 65535) return UsageError("bad port: " + v);
      o->port = static_cast<int>(p);
    } else {
      return UsageError("report-status: unknown argument '" + a + "'");
    }
  }
  return 0;
}

std::string Field(MYSQL_ROW row, MYSQL_FIELD* fields, unsigned count, const char* name, bool* isNull = nullptr) {
  for (unsigned i = 0; i < count; ++i) {
    if (std::string(fields[i].name) != name) continue;
    if (isNull) *isNull = row[i] == nullptr;
    return row[i] ? row[i] : "";
  }
  if (isNull) *isNull = true;
  return "";
}

bool ReadConnections(MYSQL* db, std::vector<Connection>* out, std::string* error) {
  if (mysql_query(db, "SHOW ALL SLAVES STATUS") != 0) {
    *error = std::string("SHOW ALL SLAVES STATUS failed: ") + mysql_error(db);
    return false;
  }
  MYSQL_RES* res = mysql_store_result(db);
  if (!res) {
    *error = std::string("no result: ") + mysql_error(db);
    return false;
  }
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    Connection c;
    c.name = Field(row, fields, n, "Connection_name");
    c.master = Field(row, fields, n, "Master_Host") + ":" + Field(row, fields, n, "Master_Port");
    c.io = Field(row, fields, n, "Slave_IO_Running");
    c.sql = Field(row, fields, n, "Slave_SQL_Running");
    bool null = false;
    c.behind = Field(row, fields, n, "Seconds_Behind_Master", &null);
    if (null) c.behind.clear();
    c.lastIoError = Field(row, fields, n, "Last_IO_Error");
    c.lastSqlError = Field(row, fields, n, "Last_SQL_Error");
    c.gtidPosition = Field(row, fields, n, "Gtid_IO_Pos");
    out->push_back(c);
  }
  mysql_free_result(res);
  return true;
}

void PrintJson(const std::vector<Connection>& cs, bool allRunning) {
  std::printf("{\"running\": %s, \"connections\": [", allRunning ? "true" : "false");
  for (size_t i = 0; i < cs.size(); ++i) {
    const Connection& c = cs[i];
    std::printf("%s\n  {\"name\": %s, \"master\": %s, \"io\": %s, \"sql\": %s, \"seconds_behind\": %s, "
                "\"last_io_error\": %s, \"last_sql_error\": %s, \"gtid_io_pos\": %s}",
                i ? "," : "", JsonText(c.name).c_str(), JsonText(c.master).c_str(), JsonText(c.io).c_str(),
                JsonText(c.sql).c_str(), c.behind.empty() ? "null" : c.behind.c_str(),
                JsonText(c.lastIoError).c_str(), JsonText(c.lastSqlError).c_str(),
                JsonText(c.gtidPosition).c_str());
  }
  std::printf("%s]}\n", cs.empty() ? "" : "\n");
}

void PrintTable(const std::vector<Connection>& cs) {
  std::printf("%-20s %-22s %-10s %-4s %-8s %s\n", "connection", "node", "io", "sql", "behind", "last error");
  for (const Connection& c : cs) {
    std::string err = !c.lastIoError.empty() ? c.lastIoError : c.lastSqlError;
    std::printf("%-20s %-22s %-10s %-4s %-8s %s\n", c.name.c_str(), c.master.c_str(), c.io.c_str(), c.sql.c_str(),
                c.behind.empty() ? "-" : c.behind.c_str(), err.empty() ? "-" : err.c_str());
  }
}

}  // namespace

int CmdReportStatus(const Args& args) {
  Options o;
  if (int rc = ParseOptions(args, &o)) return rc;
  std::string password;
  std::string error;
  if (o.passwordFile.empty()) {
    const qx::SecureSettings secure = qx::LoadSecureSettings();
    if (secure.unreadable) return Fail("cannot read " + qx::SecureSettingsPath() + " (or give --password-file)");
    password = secure.adminPassword;
  } else if (!ReadPasswordFile(o.passwordFile, &password, &error)) {
    return Fail(error);
  }

  MYSQL* db = mysql_init(nullptr);
  if (!db) return Fail("mysql_init() error");
  mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
  if (!mysql_real_connect(db, o.host.c_str(), o.user.c_str(), password.c_str(), nullptr,
                          static_cast<unsigned>(o.port), nullptr, 0)) {
    std::string why = mysql_error(db);
    mysql_close(db);
    return Fail("cannot connect to the reporting server at " + o.host + ":" + std::to_string(o.port) + ": " + why);
  }
  std::vector<Connection> cs;
  const bool read = ReadConnections(db, &cs, &error);
  mysql_close(db);
  if (!read) return Fail(error);

  bool allRunning = !cs.empty();
  for (const Connection& c : cs) allRunning = allRunning && c.Running();
  if (o.json) {
    PrintJson(cs, allRunning);
  } else if (cs.empty()) {
    std::printf("no replication connections on %s:%d\n", o.host.c_str(), o.port);
  } else {
    PrintTable(cs);
  }
  return allRunning ? 0 : 1;
}

}  // namespace qxadmin
