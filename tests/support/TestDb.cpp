// Access to the suite's MariaDB server.
#include "tests/support/TestDb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/Environment.h"

namespace qxtest {

bool TestDbAvailable() {
  return !qx::GetEnv("QX_TEST_MYSQL_PORT").empty() && std::getenv("QX_TEST_MYSQL_PASSWORD") != nullptr;
}

std::string TestDbPassword() { return qx::GetEnv("QX_TEST_MYSQL_PASSWORD"); }

std::string UniqueDatabaseName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

}  // namespace qxtest
