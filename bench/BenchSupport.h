// What the benchmarks share: the database server of the run, a program directory of their own,
// the source tree, the result line that bench/run collects into its table, and the small helpers
// of the benchmarks that drive a sync server. Nothing of the test suite is linked, so the
// benchmarks build with the tests switched off.
//
// Result line, one per measured figure, printed beside the human output:
//   BENCH name=<id> figure=<number> unit=<unit> reference=<number|-> ratio=<number|-> goal=<goal|-> status=<ok|FAILED>
// No field holds a space. The reference is in the figure's unit. A goal is "ratio" or "figure",
// an operator (>=, >, <=, <) and a number: "ratio>=1.00", "figure<10".
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "devsupport/PrivateDb.h"

namespace qx {
class CDbConnection;
}

namespace qxbench {


/// True when the run's database server is named: QX_TEST_MYSQL_PORT (its port) and
/// QX_TEST_MYSQL_PASSWORD (root's password on TCP), as scripts/bench exports them.
bool BenchDbAvailable();
/// Root's password on that server.
std::string BenchDbPassword();
/// Inits `db` as root with that password ("" connects without a default database).
void InitRootConnection(qx::CDbConnection& db, const std::string& database = std::string());

/// A path below the source tree, e.g. "xml/aclog.xml".
std::string SourcePath(const std::string& relative);

/// Removes a folder tree (rm -rf semantics, no links followed).
void RemoveTree(const std::string& path);

/// A scratch program directory: /tmp/qxbench.XXXXXX/ is made and set as the program
/// directory; when the object goes, the folder goes with everything in it and the program
/// directory before it is set again. Exits the process when no folder can be made.
class CBenchHome {
 public:
  CBenchHome();
  ~CBenchHome();

  CBenchHome(const CBenchHome&) = delete;
  CBenchHome& operator=(const CBenchHome&) = delete;

  /// The folder, with a trailing '/'.
  const std::string& dir() const { return dir_; }
  /// A path below the folder; '\' in `relative` becomes '/'.
  std::string path(const std::string& relative) const;
  /// Writes a file below the folder, creating its parent folders.
  void writeFile(const std::string& relative, const std::string& content) const;

 private:
  std::string previous_;
  std::string dir_;
};

/// A database of its own for one run ("<prefix>_<pid>"): created when constructed (check
/// ok()), dropped with everything in it when destroyed.
class CBenchDatabase : public qxdev::CPrivateDatabase {
 public:
  explicit CBenchDatabase(const std::string& prefix);
};

/// One result line. `digits`: decimals of the figure, and of the reference unless `referenceDigits`
/// is given.
inline void PrintResult(const std::string& name, double figure, const char* unit, std::optional<double> reference,
                        std::optional<double> ratio, const char* goal, bool ok, int digits = 1,
                        int referenceDigits = -1) {
  char ref[64] = "-";
  char rat[64] = "-";
  if (reference) std::snprintf(ref, sizeof ref, "%.*f", referenceDigits < 0 ? digits : referenceDigits, *reference);
  if (ratio) std::snprintf(rat, sizeof rat, "%.3f", *ratio);
  std::printf("BENCH name=%s figure=%.*f unit=%s reference=%s ratio=%s goal=%s status=%s\n", name.c_str(), digits,
              figure, unit, ref, rat, goal && *goal ? goal : "-", ok ? "ok" : "FAILED");
  std::fflush(stdout);
}

/// A positive number from the environment, or `fallback` when the variable is unset or empty.
inline uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

/// The record number the registry holds for `table` of the gateway (account, MAC), or -100
/// when the gateway has no entry. A gateway whose last record n is stored shows n + 1.
inline int32_t RegistryPosition(const std::string& account, const unsigned char mac[6], const std::string& table) {
  const int slot = qx::CAccountRegistry::SlotForTable(table, true);
  for (int i = 0; i < qx::g_AccountRegistry.EntryCount(); ++i) {
    qx::AccountRecord r;
    if (qx::g_AccountRegistry.GetEntry(i, &r) != 0 || r.name() != account) continue;
    if (std::memcmp(r.mac(), mac, 6) != 0) continue;
    return r.slot(slot).recordNumber();
  }
  return -100;
}

}  // namespace qxbench
