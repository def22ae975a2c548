// The factory of the sync server host.
#include "service/ServerHost.h"

namespace qx {
namespace {

std::function<int(std::unique_ptr<CServerHost>*)>& TestFactory() {
  static std::function<int(std::unique_ptr<CServerHost>*)> factory;
  return factory;
}

}  // namespace

int CreateServerHost(std::unique_ptr<CServerHost>* out) {
  out->reset();
  if (TestFactory()) return TestFactory()(out);
  // The sync server joins here: construct its adapter with new (std::nothrow), return
  // kServerHostNoMemory when that fails, else kServerHostCreated.
  return kServerHostNone;
}

void SetServerHostFactoryForTest(std::function<int(std::unique_ptr<CServerHost>*)> factory) {
  TestFactory() = std::move(factory);
}

}  // namespace qx
