// What the benchmarks share: the result line that bench/run collects into its table, and the
// small helpers of the benchmarks that drive a sync server.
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

namespace qxbench {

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
