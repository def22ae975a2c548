// qxadmin dump show FILE: prints a crash dump written by the service's crash handler.
#include <errno.h>
#include <string.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Coding.h"
#include "platform/Clock.h"
#include "platform/CrashDump.h"
#include "platform/CrashHandler.h"
#include "platform/FileSystem.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {
namespace {

// The data pointer points into the string given to Parse and owns nothing, so that string must
// stay alive and unchanged for as long as sections are used.
struct Section {
  uint32_t type;
  const unsigned char* data;
  size_t size;
};

struct Dump {
  uint32_t machine = 0;
  std::vector<Section> sections;
  // Returns the first section of the type, so later duplicates are checked by Parse but not
  // reached from here. The pointer refers into the vector and would dangle if sections were added
  // afterwards.
  const Section* Find(uint32_t type) const {
    for (const Section& s : sections)
      if (s.type == type) return &s;
    return nullptr;
  }
};

// Checks the header and cuts the file into sections; an error text when it cannot.
std::string Parse(const std::string& file, Dump* dump) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
  const size_t size = file.size();
  // The size test comes first so that the comparison cannot read past the end of a short file.
  if (size < qx::kDumpHeaderBytes || std::memcmp(p, qx::kDumpMagic, qx::kDumpMagicBytes) != 0)
    return "not a crash dump";
  uint32_t version = qx::DecodeFixed32(p + qx::kDumpVersionOffset);
  if (version != qx::kDumpVersion) return "unsupported dump format version " + std::to_string(version);
  dump->machine = qx::DecodeFixed32(p + qx::kDumpMachineOffset);
  size_t at = qx::kDumpHeaderBytes;
  // A file that ends right after its header passes with no sections at all.
  while (at < size) {
    if (size - at < qx::kDumpSectionHeaderBytes)
      return "damaged: section header cut at offset " + std::to_string(at);
    Section s;
    s.type = qx::DecodeFixed32(p + at);
    s.size = qx::DecodeFixed32(p + at + 4);
    at += qx::kDumpSectionHeaderBytes;
    // Comparing with the bytes left, rather than adding the size to the position, cannot overflow.
    // With 100 bytes in the file and the position at 92, a claimed size of 20 exceeds the 8 left
    // and is refused. The reported offset is that of the section's data, behind its header.
    if (s.size > size - at)
      return "damaged: section " + std::to_string(s.type) + " at offset " + std::to_string(at) + " claims " +
             std::to_string(s.size) + " bytes, " + std::to_string(size - at) + " left";
    s.data = p + at;
    at += s.size;
    dump->sections.push_back(s);
  }
  // Sections whose size follows from their content.
  for (const Section& s : dump->sections) {
    bool ok = true;
    switch (s.type) {
      case qx::kDumpSectionSignal:
        ok = s.size >= qx::kDumpSignalBytes;
        break;
      case qx::kDumpSectionRegisters:
      case qx::kDumpSectionFrames:
        // A 4-byte count is followed by that many 8-byte values, so a count of 3 needs exactly 28
        // bytes. The first test keeps the count from being decoded out of a shorter section.
        ok = s.size >= 4 && s.size - 4 == static_cast<size_t>(qx::DecodeFixed32(s.data)) * 8;
        break;
      case qx::kDumpSectionStack:
        ok = s.size >= qx::kDumpStackAddressBytes;
        break;
      // Types not listed, unknown ones included, are accepted at whatever size they have.
      default:
        break;
    }
    if (!ok) return "damaged: section " + std::to_string(s.type) + " has a wrong size (" + std::to_string(s.size) + ")";
  }
  return "";
}

// A missing section and an empty one both give an empty string, which callers treat as nothing to
// show.
std::string Text(const Section* s) { return s ? std::string(reinterpret_cast<const char*>(s->data), s->size) : ""; }

// "path+0xoffset" of an address from the dump's memory maps (file offset, for addr2line).
std::string Locate(const std::string& maps, uint64_t address) {
  size_t at = 0;
  while (at < maps.size()) {
    size_t eol = maps.find('\n', at);
    if (eol == std::string::npos) eol = maps.size();
    std::string line = maps.substr(at, eol - at);
    at = eol + 1;
    unsigned long long lo = 0, hi = 0, offset = 0;
    int pathAt = 0;
    char perms[8];
    // The %n is not counted in the result, so 4 means both bounds, the permissions and the offset
    // were read. It stores where the path starts and leaves pathAt at 0 if scanning stops earlier.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &lo, &hi, perms, &offset, &pathAt) < 4) continue;
    // The upper bound is exclusive. A mapping without a path puts pathAt at the end of the line
    // and is passed over.
    if (address < lo || address >= hi || pathAt <= 0 || static_cast<size_t>(pathAt) >= line.size()) continue;
    char buf[32];
    // For a mapping that starts at 0x1000 with file offset 0x2000, address 0x1234 gives 0x234 +
    // 0x2000, printed as +0x2234.
    std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(address - lo + offset));
    return line.substr(static_cast<size_t>(pathAt)) + buf;
  }
  return "";
}

void PrintSignal(const Section& s) {
  const unsigned char* d = s.data;
  int signo = static_cast<int>(qx::DecodeFixed32(d + qx::kDumpSignalNumberOffset));
  int code = qx::DecodeSigned32(d + qx::kDumpSignalCodeOffset);
  // Gives null for a number it does not know, hence the "?" below.
  const char* abbrev = sigabbrev_np(signo);
  std::printf("Exception: %s (signal %d SIG%s, code %d)\n",
              qx::FixedText(d + qx::kDumpSignalNameOffset, qx::kDumpSignalNameBytes).c_str(), signo,
              abbrev ? abbrev : "?", code);
  std::printf("Fault address: 0x%016" PRIx64 "\n", qx::DecodeFixed64(d + qx::kDumpSignalFaultOffset));
  std::printf("Stack pointer: 0x%016" PRIx64 "\n", qx::DecodeFixed64(d + qx::kDumpSignalStackPointerOffset));
  std::printf("Process: %u, thread %u\n", qx::DecodeFixed32(d + qx::kDumpSignalPidOffset),
              qx::DecodeFixed32(d + qx::kDumpSignalTidOffset));
  qx::LocalDateTime t = qx::ToLocal(static_cast<int64_t>(qx::DecodeFixed64(d + qx::kDumpSignalTimeOffset)));
  std::printf("Time: %04d-%02d-%02d %02d:%02d:%02d (local time of this machine)\n", t.year, t.month, t.day, t.hour,
              t.minute, t.second);
}

void PrintRegisters(const Section& s, uint32_t machine) {
  uint32_t count = qx::DecodeFixed32(s.data);
  std::printf("Registers:\n");
  for (uint32_t i = 0; i < count; ++i) {
    // The name table fits one machine type only; for other machines, or indexes beyond the table,
    // the register is shown as reg0, reg1 and so on.
    std::string name = machine == qx::kDumpMachineX8664 && i < qx::kDumpX8664RegisterCount
                           ? qx::kDumpX8664RegisterNames[i]
                           : "reg" + std::to_string(i);
    std::printf("  %-7s 0x%016" PRIx64 "%s", name.c_str(), qx::DecodeFixed64(s.data + 4 + 8 * i),
                i % 3 == 2 || i + 1 == count ? "\n" : "");
  }
}

void PrintStack(const Section& s) {
  uint64_t from = qx::DecodeFixed64(s.data);
  const unsigned char* bytes = s.data + qx::kDumpStackAddressBytes;
  size_t n = s.size - qx::kDumpStackAddressBytes;
  std::printf("Stack: %zu bytes from 0x%016" PRIx64 "\n", n, from);
  for (size_t i = 0; i < n; i += 16) {
    std::printf("  0x%016" PRIx64 ":", from + i);
    for (size_t k = i; k < i + 16; ++k) {
      // Blanks fill a short last row to keep the text column aligned: with 20 bytes, the second
      // row has 4 values and 12 blanks.
      if (k < n) std::printf(" %02x", bytes[k]);
      else std::printf("   ");
    }
    std::printf("  ");
    for (size_t k = i; k < i + 16 && k < n; ++k) std::putchar(bytes[k] >= 0x20 && bytes[k] < 0x7f ? bytes[k] : '.');
    std::putchar('\n');
  }
}

}  // namespace

int CmdDump(const Args& args) {
  if (args.size() != 2 || args[0] != "show") return UsageError("usage: dump show FILE");
  const std::string& path = args[1];
  // Declared before the dump and left untouched after parsing, because the sections point into it.
  std::string file;
  if (!qx::ReadWholeFile(path, &file)) {
    std::fprintf(stderr, "qxadmin: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  Dump dump;
  std::string error = Parse(file, &dump);
  if (!error.empty()) {
    std::fprintf(stderr, "qxadmin: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }

  // The report has a fixed order, whatever the order of sections in the file, and leaves out those
  // that are absent.
  std::printf("Dump: %s\n", path.c_str());
  if (const Section* s = dump.Find(qx::kDumpSectionSignal)) PrintSignal(*s);
  if (const Section* s = dump.Find(qx::kDumpSectionExecutable)) std::printf("Executable: %s\n", Text(s).c_str());
  if (const Section* s = dump.Find(qx::kDumpSectionRegisters)) PrintRegisters(*s, dump.machine);

  const std::string maps = Text(dump.Find(qx::kDumpSectionMaps));
  std::vector<std::string> texts;
  {
    std::string all = Text(dump.Find(qx::kDumpSectionFrameTexts));
    size_t at = 0;
    // Line i belongs to frame i, so empty lines are kept as entries; dropping them would shift
    // every later text to the wrong frame.
    while (at < all.size()) {
      size_t eol = all.find('\n', at);
      if (eol == std::string::npos) eol = all.size();
      texts.push_back(all.substr(at, eol - at));
      at = eol + 1;
    }
  }
  if (const Section* s = dump.Find(qx::kDumpSectionFrames)) {
    uint32_t count = qx::DecodeFixed32(s->data);
    std::vector<uintptr_t> frames;
    bool unresolved = false;
    for (uint32_t i = 0; i < count; ++i) {
      frames.push_back(static_cast<uintptr_t>(qx::DecodeFixed64(s->data + 4 + 8 * i)));
      // Two spaces between "at" and "in" mark a text whose function name is empty. One such frame,
      // or one without a text, is enough to have the whole list looked up again.
      unresolved |= i >= texts.size() || texts[i].find(" at  in ") != std::string::npos;
    }
    // Frames the crashed process could not name are looked up in the module files here,
    // which helps as long as they are the same builds.
    std::vector<std::string> later;
    if (unresolved && !maps.empty()) later = qx::DescribeFramesWithMaps(maps, frames);
    std::printf("Backtrace: %u frames\n", count);
    for (uint32_t i = 0; i < count; ++i) {
      if (i < texts.size()) std::printf(" #%u %s\n", i, texts[i].c_str());
      else std::printf(" #%u 0x08%016" PRIx64 "\n", i, static_cast<uint64_t>(frames[i]));
      std::string where = Locate(maps, frames[i]);
      if (!where.empty()) std::printf("      %s\n", where.c_str());
      // The new text is printed only if it names a function and differs from the recorded one; the
      // index test also covers the case where no lookup was made.
      if (i < later.size() && (i >= texts.size() || later[i] != texts[i]) &&
          later[i].find(" at  in ") == std::string::npos)
        std::printf("      looked up now: %s\n", later[i].c_str());
    }
  }
  if (!maps.empty()) std::printf("Memory maps:\n%s%s", maps.c_str(), maps.back() == '\n' ? "" : "\n");
  if (const Section* s = dump.Find(qx::kDumpSectionStack)) PrintStack(*s);
  return 0;
}

}  // namespace qxadmin
