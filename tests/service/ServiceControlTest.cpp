// The systemd unit and the status messages, against the recording stand-in systemctl.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/FileSystem.h"
#include "platform/ServiceControl.h"
#include "tests/service/ServiceTestSupport.h"

namespace {

// Fills in the settings the tests share and leaves the others at their defaults. `dir` must end in
// a slash, since the program name is appended as it is: "/opt/q/" gives "/opt/q/quorvex". An empty
// `user` stands for a unit without a User= line.
qx::UnitSettings Unit(const std::string& dir, const std::string& user) {
  qx::UnitSettings u;
  u.unitName = "quorvex.service";
  u.description = "Kestrom Quorvex";
  u.execPath = dir + "quorvex";
  u.workDir = dir;
  u.user = user;
  u.syslogIdentifier = "quorvex";
  return u;
}

TEST(UnitText, CarriesWhatTheServiceNeeds) {
  // The space and the percent sign are there on purpose. systemd reads % as the start of a
  // specifier, so it has to be doubled in both paths, and it splits ExecStart= at spaces, so that
  // path also needs quotes.
  std::string t = qx::BuildUnitText(Unit("/opt/q 100%/", "qxsvc"));
  for (const char* line : {"Description=Kestrom Quorvex\n", "Type=notify\n", "User=qxsvc\n",
                           "AmbientCapabilities=CAP_NET_BIND_SERVICE\n", "SyslogIdentifier=quorvex\n",
                           "ExecStart=\"/opt/q 100%%/quorvex\"\n", "WorkingDirectory=/opt/q 100%%/\n",
                           "Restart=on-failure\n", "KillMode=process\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  EXPECT_EQ(qx::BuildUnitText(Unit("/opt/q/", "")).find("User="), std::string::npos);
}

TEST(UnitText, ConfinesTheServiceToItsHomeAndItsDatabaseServer) {
  struct Case {
    const char* home;
    bool protectHome;  // ProtectHome= would hide a home below /home, /root or /run/user
  } cases[] = {{"/opt/quorvex", true}, {"/home/ops/qx", false}, {"/root/qx", false}, {"/homestead/qx", true}};
  // "/homestead/qx" begins with the letters of "/home" but does not lie below it, so the check has
  // to compare whole path components and not just a prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    // The program directory lies one level below the home: "/opt/quorvex" gives
    // "/opt/quorvex/quorvex/", while ReadWritePaths= must name the home itself.
    qx::UnitSettings u = Unit(std::string(c.home) + "/quorvex/", "quorvex");
    u.homeDir = c.home;
    u.documentation = "file:///opt/quorvex/quorvex/README.md";
    u.requiredUnit = "quorvex-mysql.service";
    u.disallowedRestartStatus = 150;
    const std::string t = qx::BuildUnitText(u);
    // Requires= and After= are both expected because systemd does not derive order from a
    // requirement: with Requires= alone the two units would be started at the same time.
    for (const std::string& line : std::vector<std::string>{
             "Documentation=file:///opt/quorvex/quorvex/README.md\n", "Requires=quorvex-mysql.service\n",
          "After=quorvex-mysql.service\n", "LimitNOFILE=65536\n", "NoNewPrivileges=yes\n", "PrivateTmp=yes\n",
          "ProtectSystem=full\n", "ReadWritePaths=\"" + std::string(c.home) + "\"\n",
          "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "RestartPreventExitStatus=150\n", "WatchdogSec=600\n"})
      EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    // Compares presence with the expected flag, so the line must be there for homes elsewhere and
    // absent for those it would hide.
    EXPECT_EQ(t.find("ProtectHome=yes\n") != std::string::npos, c.protectHome) << t;
  }
  // Without a database server unit and a disk-alarm status the unit names neither.
  const std::string plain = qx::BuildUnitText(Unit("/opt/q/", ""));
  EXPECT_EQ(plain.find("Requires="), std::string::npos);
  EXPECT_EQ(plain.find("RestartPreventExitStatus="), std::string::npos);
}

TEST(UnitText, TheDatabaseServerRunsInTheForegroundWithTheHomesSettingsOnly) {
  qx::ServerUnitSettings u;
  u.unitName = "quorvex-mysql.service";
  u.description = "Kestrom Quorvex database server";
  u.serverPath = "/usr/sbin/mariadbd";
  u.settingsFile = "/opt/quorvex/MYSQL/MySQL Server 5.0/my.ini";
  u.user = "quorvex";
  u.homeDir = "/opt/quorvex";
  u.syslogIdentifier = "quorvex-mysql";
  u.tempDir = "/opt/quorvex/MYSQL/MySQL Server 5.0/tmp";
  const std::string t = qx::BuildServerUnitText(u);
  // The paths contain spaces, so each argument has to stand in quotes to reach the program whole.
  // With -p, mkdir also succeeds when the directory is left from an earlier start, and
  // --defaults-file makes the server read that one settings file in place of its usual ones.
  for (const char* line : {"Type=notify\n", "ExecStartPre=/bin/mkdir -p -m 0700 \"/opt/quorvex/MYSQL/MySQL Server 5.0/tmp\"\n",
                           "ExecStart=\"/usr/sbin/mariadbd\" \"--defaults-file=/opt/quorvex/MYSQL/MySQL Server 5.0/my.ini\"\n",
                           "User=quorvex\n", "Restart=on-failure\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
                           "LimitNOFILE=65536\n", "ReadWritePaths=\"/opt/quorvex\"\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  // A line break in a value would begin a directive of its own, here a command to run before the
  // server. The builder answers with an empty text instead of a shortened or escaped one.
  u.user = "evil\nExecStartPre=/bin/sh";
  EXPECT_EQ(qx::BuildServerUnitText(u), "");
}

TEST(UnitText, RefusesWhatWouldChangeTheUnit) {
  // The users fail for a line break, a space and a leading dash; the last case has a valid user
  // and fails for the directory, whose line break would open a second [Service] section.
  struct Case {
    const char* dir;
    const char* user;
  } cases[] = {
      {"/opt/q/", "evil\nExecStartPre=/bin/sh"},
      {"/opt/q/", "a b"},
      {"/opt/q/", "-root"},
      {"/opt/q\n[Service]/", "qxsvc"},
  };
  for (const Case& c : cases) EXPECT_EQ(qx::BuildUnitText(Unit(c.dir, c.user)), "") << c.user;
}

// Takes one unit through install, start and removal, and checks the systemctl calls as well as the
// results, since the order of the calls matters too.
TEST(UnitControl, InstallRemoveAndStates) {
  qxtest::ServiceHome sh({});
  std::string err;
  qx::UnitSettings u = Unit(sh.home().dir(), "");
  EXPECT_FALSE(qx::UnitFileExists("quorvex.service"));
  EXPECT_EQ(qx::InstallUnit(u, &err), qx::UnitResult::kDone) << err;
  EXPECT_TRUE(qx::UnitFileExists("quorvex.service"));
  EXPECT_EQ(qx::FileMode(sh.path("units/quorvex.service")), 0644);
  EXPECT_EQ(qx::InstallUnit(u, &err), qx::UnitResult::kExisted);
  // Still the two calls of the first install: the second one found the unit and left systemctl
  // alone. The reload comes before enable, so that systemd knows the new file by then.
  EXPECT_EQ(sh.SystemctlCalls(), (std::vector<std::string>{"daemon-reload", "enable quorvex.service"}));

  EXPECT_EQ(qx::UnitActiveState("quorvex.service"), "inactive");
  EXPECT_TRUE(qx::StartUnit("quorvex.service"));
  EXPECT_EQ(qx::UnitActiveState("quorvex.service"), "active");

  EXPECT_EQ(qx::RemoveUnit("quorvex.service", &err), qx::UnitResult::kDone) << err;
  EXPECT_FALSE(qx::UnitFileExists("quorvex.service"));
  EXPECT_EQ(qx::RemoveUnit("quorvex.service", &err), qx::UnitResult::kMissing);
  std::vector<std::string> calls = sh.SystemctlCalls();
  // Two calls from the install, a state query, the start, another state query, and three from the
  // removal make eight. The queries are recorded too, at indexes 2 and 4, and the second removal
  // adds nothing because the unit is already missing.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[3], "start quorvex.service");
  EXPECT_EQ(calls[5], "stop quorvex.service");
  EXPECT_EQ(calls[6], "disable quorvex.service");
  // The reload comes last, once the unit is stopped and disabled, so that systemd forgets it.
  EXPECT_EQ(calls[7], "daemon-reload");
}

TEST(UnitControl, FailedEnableLeavesNoUnitBehind) {
  qxtest::ServiceHome sh({});
  // Only enable fails, and by then the unit file has been written and the reload done, so
  // InstallUnit has to take the file back itself.
  sh.FailVerb("enable");
  std::string err;
  EXPECT_EQ(qx::InstallUnit(Unit(sh.home().dir(), ""), &err), qx::UnitResult::kFailed);
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(qx::UnitFileExists("quorvex.service"));
}

TEST(Notify, MessagesReachTheManagerSocket) {
  qxtest::TestHome home;
  std::string path = home.path("notify");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` starts zeroed and the copy leaves out the last byte, so the path stays terminated
  // whatever its length.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Both answers depend on NOTIFY_SOCKET, which is not set yet; the socket being bound already
  // makes no difference.
  EXPECT_FALSE(qx::StartedByServiceManager());
  EXPECT_FALSE(qx::NotifyServiceManager("READY=1"));
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(qx::StartedByServiceManager());
  EXPECT_TRUE(qx::NotifyServiceManager("READY=1\nSTATUS=running"));
  ::unsetenv("NOTIFY_SOCKET");
  char buf[256] = {};
  // A local datagram is queued once the send has returned, so there is nothing to wait for.
  // MSG_DONTWAIT turns a lost message into a failed comparison instead of a test that hangs.
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1\nSTATUS=running");
  ::close(fd);
}

}  // namespace
