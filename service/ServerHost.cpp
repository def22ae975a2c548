// The factory of the sync server host.
#include "service/ServerHost.h"

#include <new>

#include "syncserver/SyncServer.h"

namespace qx {
namespace {

// The listener of the gateway port: its thread ends on its own once g_bRunning is cleared.
class CSyncServerHost final : public CServerHost {
 public:
  bool Start(const std::string& user, const std::string& password) override {
    server_.SetDbUser(user, password);
    return server_.Start() == 1;
  }
  bool HasFinished() override { return server_.Finished() == 1; }
  bool Listening() override { return server_.Ready(); }
  int LeftToEnd() override { return server_.WorkersLeftToEnd(); }

 private:
  CSyncServer server_;
};

std::function<int(std::unique_ptr<CServerHost>*)>& TestFactory() {
  static std::function<int(std::unique_ptr<CServerHost>*)> factory;
  return factory;
}

}  // namespace

int CreateServerHost(std::unique_ptr<CServerHost>* out) {
  out->reset();
  if (TestFactory()) return TestFactory()(out);
  out->reset(new (std::nothrow) CSyncServerHost());
  return *out ? kServerHostCreated : kServerHostNoMemory;
}

void SetServerHostFactoryForTest(std::function<int(std::unique_ptr<CServerHost>*)> factory) {
  TestFactory() = std::move(factory);
}

}  // namespace qx
