// The entry point of `quorvex`: the switches decide what the process does.
#include <cstdio>
#include <cstdlib>

#include <cstring>

#include "foundation/LogFile.h"
#include "platform/Version.h"
#include "service/MainService.h"

namespace {

const char kHelp[] =
    "Usage: quorvex [SWITCH]\n"
    "The Quorvex log store: gateways log in on TCP port 810 and their records go into the\n"
    "database server of the product root (127.0.0.1:811).\n\n"
    "Without a switch it runs as the service under systemd (quorvex.service).\n"
    "  -i [-l USER]  install the units quorvex.service and quorvex-mysql.service (run as USER,\n"
    "                who is given the writable folders of the product root); exit 1 done, 0 failed\n"
    "  -u            stop and remove the units; exit 1 done, 0 failed\n"
    "  -s            start the installed service; exit 1 running, 0 not\n"
    "  -e            ask the running instance to stop; exit 101\n"
    "  -d            run in this terminal until Ctrl+C; exit 1\n"
    "  -f, -a        run detached from the terminal; exit 1\n"
    "  -w            the watchdog (started by the service outside systemd); exit 119\n"
    "  --version     print the version\n"
    "  --help        show this text\n\n"
    "As the service it exits 0 after a stop that was asked for, 1 after a failure (systemd\n"
    "starts it again) and 150 when the disk is full and nothing is left to delete.\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs(qx::VersionLine("quorvex").c_str(), stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  int code = 0;
  {
    qx::CMainService service;
    code = service.ParseCommandLine(argc, argv);
    if (service.MustEndAtOnce()) {
      // A controller thread was given up at shutdown: it may still use what the
      // destructors would tear down, so the process ends here.
      qx::g_LogFile.MirrorTo(nullptr);  // what is queued for the journal goes out first
      std::fflush(nullptr);
      std::_Exit(code);
    }
  }
  qx::g_LogFile.MirrorTo(nullptr);
  return code;
}
