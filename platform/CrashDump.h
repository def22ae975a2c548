// Layout of the crash dump file (Quorvex_YYYYMMDDhhmmss.dmp) that the crash handler
// writes and `qxadmin dump show` reads. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// File header (16 bytes): magic "QXDUMP\0\0" (8) | format version (4) | ELF machine (4).
constexpr size_t kDumpMagicBytes = 8;
constexpr char kDumpMagic[kDumpMagicBytes] = {'Q', 'X', 'D', 'U', 'M', 'P', 0, 0};
constexpr size_t kDumpVersionOffset = 8;
constexpr size_t kDumpMachineOffset = 12;
constexpr size_t kDumpHeaderBytes = 16;
constexpr uint32_t kDumpVersion = 1;
constexpr uint32_t kDumpMachineX8664 = 62;  // EM_X86_64

// Then sections until the end of the file, each: type (4) | payload length (4) | payload.
constexpr size_t kDumpSectionHeaderBytes = 8;

enum DumpSection : uint32_t {
  // Signal (80 bytes): signal (4) | si_code (4) | si_errno (4) | pid (4) | tid (4) |
  //   zero (4) | fault address (8) | stack pointer (8) | epoch seconds (8) |
  //   exception name, zero-padded (32)
  kDumpSectionSignal = 1,
  // Registers: count (4) | count x 8 bytes, in the order of the machine's ucontext
  //   general registers (x86-64: r8..r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip,
  //   eflags, csgsfs, err, trapno, oldmask, cr2).
  kDumpSectionRegisters = 2,
  // Frames: count (4) | count x 8 bytes. Frame 0 is the faulting instruction, the others
  //   are return addresses.
  kDumpSectionFrames = 3,
  // Frame texts: one line per frame, '\n'-terminated, as written to the daily log.
  kDumpSectionFrameTexts = 4,
  // Memory maps: the text of /proc/self/maps at the time of the crash.
  kDumpSectionMaps = 5,
  // Stack: start address (8) | the bytes of the crashing thread's stack from there up.
  kDumpSectionStack = 6,
  // Executable: the path of the program that crashed (text).
  kDumpSectionExecutable = 7,
};

constexpr size_t kDumpSignalNumberOffset = 0;
constexpr size_t kDumpSignalCodeOffset = 4;
constexpr size_t kDumpSignalErrnoOffset = 8;
constexpr size_t kDumpSignalPidOffset = 12;
constexpr size_t kDumpSignalTidOffset = 16;
constexpr size_t kDumpSignalFaultOffset = 24;
constexpr size_t kDumpSignalStackPointerOffset = 32;
constexpr size_t kDumpSignalTimeOffset = 40;
constexpr size_t kDumpSignalNameOffset = 48;
constexpr size_t kDumpSignalNameBytes = 32;
constexpr size_t kDumpSignalBytes = 80;
static_assert(kDumpSignalNameOffset + kDumpSignalNameBytes == kDumpSignalBytes, "signal section is 80 bytes");

constexpr size_t kDumpStackAddressBytes = 8;

/// Names of the x86-64 general registers in the order of the registers section.
constexpr const char* kDumpX8664RegisterNames[] = {
    "r8",  "r9",  "r10", "r11", "r12", "r13",    "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "eflags", "csgsfs", "err", "trapno", "oldmask", "cr2"};
constexpr size_t kDumpX8664RegisterCount = sizeof(kDumpX8664RegisterNames) / sizeof(kDumpX8664RegisterNames[0]);
static_assert(kDumpX8664RegisterCount == 23, "x86-64 ucontext has 23 general registers");

}  // namespace qx
