// CIniFile over any file: load, look up every entry, change values, save and load again.
#include <string>

#include "foundation/IniFile.h"
#include "platform/FileSystem.h"
#include "tests/fuzz/FuzzTargets.h"

namespace qxfuzz {

void FuzzIniFile(const uint8_t* data, size_t size) {
  const std::string path = ScratchDir() + "config/fuzz.ini";
  const std::string again = ScratchDir() + "config/fuzz2.ini";
  FuzzCheck(qx::WriteWholeFile(path, std::string(reinterpret_cast<const char*>(data), size)), "input written");

  qx::CIniFile ini;
  ini.SetPath(path);
  FuzzCheck(ini.Load(), "a readable file loads");
  FuzzCheck(!ini.Sections().empty(), "the leading block is always there");

  // Every lookup of a section's first entry finds that entry (first section, first entry win).
  const auto& sections = ini.Sections();
  for (size_t i = 1; i < sections.size() && i < 64; ++i) {
    const auto& s = sections[i];
    if (s.entries.empty()) continue;
    const auto& e = s.entries.front();
    bool firstOfName = true;
    for (size_t j = 1; j < i; ++j) firstOfName = firstOfName && sections[j].name != s.name;
    if (firstOfName) FuzzCheck(ini.GetString(s.name, e.key) == e.value, "the first entry is found");
    (void)ini.GetInt(s.name, e.key);
    (void)ini.GetEncrypted(s.name, e.key);
  }
  (void)ini.GetInt("mysql", "port");

  // Save, load, save: the second save writes the same text as the first.
  FuzzCheck(ini.Save(again.c_str()), "saved");
  std::string first;
  FuzzCheck(qx::ReadWholeFile(again, &first), "saved text read");
  qx::CIniFile reread;
  reread.SetPath(again);
  FuzzCheck(reread.Load(), "saved file loads");
  FuzzCheck(reread.Save(), "saved again");
  std::string second;
  FuzzCheck(qx::ReadWholeFile(again, &second), "saved again read");
  FuzzCheck(first == second, "load and save are stable");

  // A changed value reads back, through a save and a load as well.
  if (sections.size() > 1 && !sections[1].entries.empty() && !sections[1].entries[0].raw) {
    const std::string section = sections[1].name;
    const std::string key = sections[1].entries[0].key;
    FuzzCheck(ini.SetString(section, key, "42", false), "an existing key is set");
    FuzzCheck(ini.GetInt(section, key) == 42, "the set value reads back");
  }
  bool taken = false;
  for (const auto& s : ini.Sections()) taken = taken || s.name == "fuzz new";
  if (!taken) {
    FuzzCheck(ini.SetInt("fuzz new", "key", -7, true), "a new key is created");
    FuzzCheck(ini.Save(again.c_str()), "saved with changes");
    qx::CIniFile changed;
    changed.SetPath(again);
    FuzzCheck(changed.Load() && changed.GetInt("fuzz new", "key") == -7, "a new key survives save and load");
  }
}

}  // namespace qxfuzz
