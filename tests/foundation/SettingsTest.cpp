// The settings table: every key with its file, section, type and default, and how each
// reads when its file, section, key or value is missing, and when it is set.
#include "foundation/Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <iterator>
#include <string>

#include "foundation/ValueCipher.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "tests/support/TestHome.h"

namespace {

using qx::SettingId;

const char* TypeName(qx::SettingType t) {
  switch (t) {
    case qx::SettingType::kInt: return "int";
    case qx::SettingType::kText: return "text";
    case qx::SettingType::kEnciphered: return "enciphered";
  }
  return "?";
}

struct Listed {
  const char* path;
  const char* section;
  const char* key;
  const char* type;
  const char* defaultValue;  // as documented
};

// Every setting the programs read. Keys and defaults are those of the files in the field:
// a change here is a change of the programs' interface.
const Listed kListing[] = {
    {"config\\dbconf.ini", "DB_CONFIG", "DbType", "int", "0"},
    {"config\\dbconf.ini", "DB_CONFIG", "SQLPort", "int", "0"},
    {"config\\dbconf.ini", "DB_CONFIG", "SQLServer", "text", ""},
    {"config\\dbconf.ini", "DB_CONFIG", "SQLUser", "text", ""},
    {"config\\dbconf.ini", "DB_CONFIG", "SQLPWD", "enciphered", ""},
    {"config\\dbconf.ini", "DB_CONFIG", "FilePath", "text", ""},
    {"config\\qxtools.ini", "QX_CONFIG", "EncodeAttach", "int", "0"},
    {"config\\qxtools.ini", "QX_CONFIG", "LogKeepDays", "int", "30"},
    {"config\\qxtools.ini", "QX_CONFIG", "MySqlStartCommand", "text", "<program directory>qx-mysql start"},
    {"config\\qxtools.ini", "QX_CONFIG", "MySqlStopCommand", "text", "<program directory>qx-mysql stop"},
    {"config\\qxtools.ini", "QX_CONFIG", "MySqlProcessName", "text", "mariadbd"},
    {"config\\qxtools.ini", "QX_CONFIG", "MySqlPidFile", "text", ""},
    {"config\\qxtools.ini", "QX_CONFIG", "ConverterThreads", "int", "8"},
    {"config\\qxsecure.ini", "SECURE", "AdminPassword", "text", "quendal"},
    {"config\\qxsecure.ini", "SECURE", "TransportKey", "text", "zolvimep"},
    {"config\\qxsecure.ini", "SECURE", "ValueKeyText", "text", "vqz"},
    {"config\\qxtools.ini", "QX_CONFIG", "BulkInsert", "int", "1"},
    {"config\\qxtools.ini", "QX_CONFIG", "DelMethod", "int", "0"},
    {"config\\qxtools.ini", "QX_CONFIG", "DelPercent", "int", "0"},
    {"config\\qxtools.ini", "QX_CONFIG", "LeastDays", "int", "0"},
    {"config\\qxtools.ini", "QX_CONFIG", "DelDay", "int", "0"},
    {"config\\qxtools.ini", "QX_CONFIG", "DelMid", "int", "0"},
    {"config\\qxtools.ini", "QX_CONFIG", "AutoDelMidDay", "int", "0"},
    {"config\\qxtools.ini", "QX_CONFIG", "AlarmValue", "int", "0"},
    {"config\\qxtools.ini", "QX_CONFIG", "AutoDelOneDay", "int", "0"},
};

TEST(Settings, TableListsEveryKeyWithFileSectionTypeAndDefault) {
  ASSERT_EQ(std::size(kListing), qx::kSettingCount);
  for (size_t i = 0; i < qx::kSettingCount; ++i) {
    const qx::SettingRow& row = qx::kSettings[i];
    const qx::SettingsFileRow& file = qx::SettingsFileOf(row.file);
    SCOPED_TRACE(row.key);
    EXPECT_STREQ(kListing[i].path, file.path);
    EXPECT_STREQ(kListing[i].section, file.section);
    EXPECT_STREQ(kListing[i].key, row.key);
    EXPECT_STREQ(kListing[i].type, TypeName(row.type));
    EXPECT_STREQ(kListing[i].defaultValue, row.defaultValue);
  }
  // The database password is the only setting stored enciphered.
  for (const qx::SettingRow& row : qx::kSettings)
    EXPECT_EQ(row.type == qx::SettingType::kEnciphered, row.id == SettingId::kSqlPassword) << row.key;

  const struct {
    qx::SettingsFile file;
    const char* path;
    const char* section;
  } files[] = {{qx::SettingsFile::kDatabase, "config/dbconf.ini", "DB_CONFIG"},
               {qx::SettingsFile::kTools, "config/qxtools.ini", "QX_CONFIG"},
               {qx::SettingsFile::kSecure, "config/qxsecure.ini", "SECURE"},
               {qx::SettingsFile::kAttachDates, "config/syncattachdate.ini", "ATTACH_DATE_CONFIG"}};
  qxtest::TestHome home;
  ASSERT_EQ(std::size(files), std::size(qx::kSettingsFiles));
  for (const auto& f : files) {
    EXPECT_EQ(home.path(f.path), qx::SettingsFilePath(f.file));
    EXPECT_STREQ(f.section, qx::SettingsFileOf(f.file).section);
  }
}

// The default of every setting as it reads; the commands name the script in the program
// directory, quoted for the shell.
std::string ExpectedDefault(const qxtest::TestHome& home, SettingId id) {
  const std::string script = qx::ShellQuote(home.dir() + "qx-mysql");
  if (id == SettingId::kMySqlStartCommand) return script + " start";
  if (id == SettingId::kMySqlStopCommand) return script + " stop";
  return qx::SettingOf(id).defaultValue;
}

TEST(Settings, EachReadsItsDefaultWhenAbsentAndItsValueWhenSet) {
  qxtest::TestHome home;
  for (const qx::SettingRow& row : qx::kSettings) {
    SCOPED_TRACE(row.key);
    const qx::SettingsFileRow& file = qx::SettingsFileOf(row.file);
    const std::string section = std::string("[") + file.section + "]\n";
    const std::string expected = ExpectedDefault(home, row.id);
    const std::string absent[] = {
        "",                                                     // empty file
        "[OTHER]\n" + std::string(row.key) + "=12\n",          // the key in another section only
        section,                                                // the section without the key
        section + row.key + "=\n",                              // the key with an empty value
    };
    qx::RemoveFile(home.path(file.path));
    EXPECT_EQ(expected, qx::CSettingsReader(row.file).Text(row.id)) << "no file";
    EXPECT_EQ(expected, qx::SettingDefault(row.id));
    for (const std::string& text : absent) {
      home.writeFile(file.path, text);
      EXPECT_EQ(expected, qx::CSettingsReader(row.file).Text(row.id)) << text;
    }

    // Set, and read again after every change: nothing is cached.
    const bool isInt = row.type == qx::SettingType::kInt;
    for (const char* plain : {"17", "42"}) {
      const std::string value = isInt ? plain : std::string("v ") + plain;
      const std::string written = row.type == qx::SettingType::kEnciphered
                                      ? qx::CValueCipher().EncryptText("vqz", "  " + value + " ")
                                      : value;
      home.writeFile(file.path, section + row.key + " = " + written + "\n");
      const qx::CSettingsReader reader(row.file);
      EXPECT_TRUE(reader.Loaded());
      EXPECT_EQ(value, reader.Text(row.id));
      EXPECT_EQ(isInt ? std::stoi(value) : 0, reader.Int(row.id));
    }
    qx::RemoveFile(home.path(file.path));
  }
}

TEST(Settings, TypedReadsAndTheIntegerMinimum) {
  qxtest::TestHome home;
  const struct {
    const char* text;  // the tools settings file, or null for none
    int logKeepDays;
    int encodeAttach;
  } cases[] = {
      {nullptr, 30, 0},
      {"[QX_CONFIG]\nLogKeepDays=1\nEncodeAttach=-1\n", 1, -1},
      {"[QX_CONFIG]\nLogKeepDays=0\nEncodeAttach=0\n", 30, 0},   // below the minimum of 1
      {"[QX_CONFIG]\nLogKeepDays=-5\nEncodeAttach=x\n", 30, 0},  // not a number reads as 0
      {"[QX_CONFIG]\nLogKeepDays=12days\nEncodeAttach=3 \n", 12, 3},
  };
  for (const auto& c : cases) {
    qx::RemoveFile(home.path("config/qxtools.ini"));
    if (c.text) home.writeFile("config/qxtools.ini", c.text);
    SCOPED_TRACE(c.text ? c.text : "no file");
    EXPECT_EQ(c.logKeepDays, qx::ReadSetting<SettingId::kLogKeepDays>());
    EXPECT_EQ(c.encodeAttach, qx::ReadSetting<SettingId::kEncodeAttach>());
  }
  // A reader of one file asked for a setting of another reads that other file.
  home.writeFile("config/dbconf.ini", "[DB_CONFIG]\nFilePath = /srv/attach/\n");
  EXPECT_EQ("/srv/attach/", qx::CSettingsReader(qx::SettingsFile::kTools).Get<SettingId::kFilePath>());
}

// Under the service manager, with the unit of the home's database server installed, the MySQL
// commands go to that unit; stopping it is a signal, since an explicit stop of the unit would
// also stop the service that requires it. Anywhere else they drive the home's script.
TEST(Settings, TheMySqlCommandsGoToTheServersUnitUnderTheServiceManager) {
  qxtest::TestHome home;
  home.writeFile("units/.keep", "");
  ::setenv("QX_SYSTEMD_UNIT_DIR", home.path("units").c_str(), 1);
  ::setenv("QX_SYSTEMCTL", "/bin/systemctl", 1);
  const std::string script = qx::ShellQuote(home.dir() + "qx-mysql");
  struct Case {
    const char* what;
    bool manager;  // NOTIFY_SOCKET set
    bool unit;     // quorvex-mysql.service in the unit folder
    std::string start, stop;
  } cases[] = {
      {"outside the manager", false, true, script + " start", script + " stop"},
      {"under the manager without the unit", true, false, script + " start", script + " stop"},
      {"under the manager with the unit", true, true, "/bin/systemctl start quorvex-mysql.service",
       "/bin/systemctl kill --signal=SIGTERM quorvex-mysql.service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.manager)
      ::setenv("NOTIFY_SOCKET", home.path("notify").c_str(), 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
    if (c.unit)
      home.writeFile("units/quorvex-mysql.service", "[Unit]\n");
    else
      qx::RemoveFile(home.path("units/quorvex-mysql.service"));
    const qx::CSettingsReader tools(qx::SettingsFile::kTools);
    EXPECT_EQ(tools.Get<SettingId::kMySqlStartCommand>(), c.start);
    EXPECT_EQ(tools.Get<SettingId::kMySqlStopCommand>(), c.stop);
  }
  // A command the operator set wins everywhere.
  home.writeFile("config/qxtools.ini", "[QX_CONFIG]\nMySqlStartCommand = systemctl start mariadb\n");
  EXPECT_EQ(qx::CSettingsReader(qx::SettingsFile::kTools).Get<SettingId::kMySqlStartCommand>(), "systemctl start mariadb");
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("QX_SYSTEMD_UNIT_DIR");
  ::unsetenv("QX_SYSTEMCTL");
}

}  // namespace
