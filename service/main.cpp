// The entry point of `quorvex`: the switches decide what the process does.
#include <cstdio>
#include <cstdlib>

#include "service/MainService.h"

int main(int argc, char** argv) {
  int code = 0;
  {
    qx::CMainService service;
    code = service.ParseCommandLine(argc, argv);
    if (service.MustEndAtOnce()) {
      // A controller thread was given up at shutdown: it may still use what the
      // destructors would tear down, so the process ends here.
      std::fflush(nullptr);
      std::_Exit(code);
    }
  }
  return code;
}
