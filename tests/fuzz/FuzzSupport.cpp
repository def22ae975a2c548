// Scratch home, offline database connection and the row checker of the fuzz targets.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "foundation/DbConnection.h"
#include "foundation/LogFile.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "tests/fuzz/FuzzTargets.h"

namespace qxfuzz {

void FuzzCheck(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

namespace {

std::string MakeScratch() {
  char pattern[] = "/tmp/qxfuzz.XXXXXX";
  const char* made = mkdtemp(pattern);
  FuzzCheck(made != nullptr, "scratch folder");
  std::string dir = std::string(made) + "/";
  for (const char* sub : {"config", "config/syncpos", "log", "xml"}) qx::MakeDirectories(dir + sub);
  qx::SetProgramDirectory(dir);
  // Records of the code under test are dropped: the log ring is not what is fuzzed here.
  static FILE* sink = std::fopen("/dev/null", "w");
  qx::g_LogFile.RedirectToStream(sink, 0);
  return dir;
}

std::string g_scratch;

void RemoveScratch() {
  if (!g_scratch.empty()) std::system(("rm -rf '" + g_scratch + "'").c_str());
}

}  // namespace

const std::string& ScratchDir() {
  if (g_scratch.empty()) {
    g_scratch = MakeScratch();
    std::atexit(RemoveScratch);
  }
  return g_scratch;
}

qx::CDbConnection& OfflineConnection() {
  static qx::CDbConnection* db = [] {
    // Port 1 on loopback: nothing listens there, the refusal is immediate.
    setenv("QX_TEST_MYSQL_PORT", "1", 1);
    auto* c = new qx::CDbConnection;
    c->Init(qx::kDbTypeMySql, "qxfuzz", "qxfuzz", "");
    return c;
  }();
  return *db;
}

namespace {

bool IsGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool IsGbkTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

}  // namespace

bool RowsAreSafe(std::string_view sql, std::string_view head) {
  if (!sql.starts_with(head)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(sql.data());
  const size_t n = sql.size();
  size_t i = head.size();
  while (i < n) {
    const unsigned char c = p[i];
    if (c == '\'') {
      // A literal: ends at a quote that is neither escaped, doubled nor a trail byte.
      ++i;
      bool closed = false;
      while (i < n) {
        if (i + 1 < n && IsGbkLead(p[i]) && IsGbkTrail(p[i + 1])) {
          i += 2;
        } else if (p[i] == '\\') {
          if (i + 1 >= n) return false;
          i += 2;
        } else if (p[i] == '\'') {
          if (i + 1 < n && p[i + 1] == '\'') {
            i += 2;
          } else {
            ++i;
            closed = true;
            break;
          }
        } else {
          ++i;
        }
      }
      if (!closed) return false;
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '-' || c == ',' || c == '(' || c == ')' || c == ' ') {
      ++i;
      continue;
    }
    if (sql.substr(i, 4) == "NULL") {
      i += 4;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace qxfuzz
