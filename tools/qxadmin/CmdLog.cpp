// qxadmin log show FILE [--level N]: prints a daily log file as text, one record a line,
// "hh:mm:ss<TAB>level<TAB>tag<TAB>message", oldest record first, converted from GBK to
// the terminal's encoding. --level N keeps only the records of level N (1-4).
//
// Ring order. The file has no header and its records carry only the time of day, so the
// order is worked out from how the service writes: every record goes at the write
// position, and writing comes back to offset 0 either when the position reaches 4 MiB
// (the wrap) or when the service restarts on a day whose file is already 4 MiB long.
// Hence:
//   - A file shorter than 4 MiB has never come back to offset 0: file order is time order.
//   - A 4 MiB file is a sequence of runs in which the time never decreases; each place
//     where the time decreases is a point where writing came back to offset 0 and then
//     stopped (the current write position, or an earlier one before a restart). Each run
//     is older than the run before it in the file. The records are printed run by run
//     from the last run to the first, each run in file order. With one wrap that starts
//     at the first record whose time is earlier than its predecessor's.
// Records written within the same second on both sides of such a point cannot be told
// apart and stay in file order; a clock set back (or the autumn hour of summer time)
// looks like such a point too.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Coding.h"
#include "foundation/LogFile.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {
namespace {

constexpr char kLogUsage[] = "usage: qxadmin log show FILE [--level N]";

struct LogLine {
  int secondOfDay = 0;
  char level = '0';
  std::string time;  // "hh:mm:ss"
  std::string tag;   // GBK
  std::string text;  // GBK
};

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int TwoDigits(const unsigned char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Decodes one 256-byte record; false when it lacks the structure the service writes.
bool DecodeRecord(const unsigned char* rec, LogLine* out) {
  if (rec[253] != 0 || rec[254] != '\r' || rec[255] != '\n') return false;
  if (!IsDigit(rec[qx::kLogLevelOffset])) return false;
  const unsigned char* t = rec + qx::kLogTimeOffset;  // "hh:mm:ss\0"
  if (!IsDigit(t[0]) || !IsDigit(t[1]) || t[2] != ':' || !IsDigit(t[3]) || !IsDigit(t[4]) || t[5] != ':' ||
      !IsDigit(t[6]) || !IsDigit(t[7]) || t[8] != 0)
    return false;
  int hour = TwoDigits(t), minute = TwoDigits(t + 3), second = TwoDigits(t + 6);
  if (hour > 23 || minute > 59 || second > 59) return false;
  out->secondOfDay = hour * 3600 + minute * 60 + second;
  out->level = static_cast<char>(rec[qx::kLogLevelOffset]);
  out->time.assign(reinterpret_cast<const char*>(t), 8);
  out->tag = qx::FixedText(rec + qx::kLogTagOffset, qx::kLogTagBytes);
  out->text = qx::FixedText(rec + qx::kLogTextOffset, qx::kLogTextBytes);
  return true;
}

// Control characters (an SQL text with line breaks, say) would break the one-line-a-record
// form. GBK trail bytes are never below 0x40, so this cannot split a character.
void AppendOneLine(std::string* out, const std::string& s) {
  for (char c : s) out->push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
}

// Record indexes in time order (see the file comment).
std::vector<size_t> RingOrder(const std::vector<LogLine>& lines, bool full) {
  std::vector<size_t> order;
  order.reserve(lines.size());
  if (!full) {
    for (size_t i = 0; i < lines.size(); ++i) order.push_back(i);
    return order;
  }
  std::vector<size_t> runStarts{0};
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].secondOfDay < lines[i - 1].secondOfDay) runStarts.push_back(i);
  size_t end = lines.size();
  for (size_t r = runStarts.size(); r-- > 0;) {
    for (size_t i = runStarts[r]; i < end; ++i) order.push_back(i);
    end = runStarts[r];
  }
  return order;
}

int NotALog(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "qxadmin: %s is not a daily log file: %s\n", path.c_str(), why.c_str());
  return 1;
}

int ShowLog(const std::string& path, char levelFilter) {
  int64_t size = qx::FileSize(path);
  if (size < 0 || qx::IsDirectory(path)) {
    std::fprintf(stderr, "qxadmin: cannot open %s\n", path.c_str());
    return 1;
  }
  if (size > static_cast<int64_t>(qx::kLogFileBytes))
    return NotALog(path, "it is larger than 4 MiB (" + std::to_string(size) + " bytes)");
  // A write that failed part-way (disk full, crash) leaves a cut record at the end; the
  // service overwrites it with its next record. The whole records before it are shown.
  const int64_t cutBytes = size % static_cast<int64_t>(qx::kLogRecordBytes);
  if (size > 0 && size == cutBytes) return NotALog(path, "it holds no whole 256-byte record");
  std::string data;
  if (!qx::ReadWholeFile(path, &data)) {
    std::fprintf(stderr, "qxadmin: cannot read %s\n", path.c_str());
    return 1;
  }
  if (data.size() != static_cast<size_t>(size)) return NotALog(path, "its size changed while it was read");
  if (cutBytes != 0) {
    std::fprintf(stderr, "qxadmin: %s ends in a record cut short (%lld bytes), which is left out\n", path.c_str(),
                 static_cast<long long>(cutBytes));
    data.resize(data.size() - static_cast<size_t>(cutBytes));
  }

  const size_t count = data.size() / qx::kLogRecordBytes;
  std::vector<LogLine> lines(count);
  const unsigned char* base = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t i = 0; i < count; ++i) {
    if (!DecodeRecord(base + i * qx::kLogRecordBytes, &lines[i]))
      return NotALog(path, "record " + std::to_string(i) + " at offset " + std::to_string(i * qx::kLogRecordBytes) +
                               " lacks the time, level or CR LF of a log record");
  }

  std::string gbk;
  gbk.reserve(data.size() / 2);
  for (size_t i : RingOrder(lines, data.size() == qx::kLogFileBytes)) {
    const LogLine& l = lines[i];
    if (levelFilter != 0 && l.level != levelFilter) continue;
    gbk += l.time;
    gbk += '\t';
    gbk += l.level;
    gbk += '\t';
    AppendOneLine(&gbk, l.tag);
    gbk += '\t';
    AppendOneLine(&gbk, l.text);
    gbk += '\n';
  }
  std::string out = qx::GbkToTerminal(gbk);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "qxadmin: cannot write the output\n");
    return 1;
  }
  return 0;
}

}  // namespace

int CmdLog(const Args& args) {
  if (args.empty() || args[0] != "show") return UsageError(kLogUsage);
  std::string path;
  char levelFilter = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == "--level") {
      if (i + 1 >= args.size()) return UsageError("--level needs a number from 1 to 4");
      value = args[++i];
    } else if (a.rfind("--level=", 0) == 0) {
      value = a.substr(8);
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("unknown option '" + a + "'; " + kLogUsage);
    } else {
      if (!path.empty()) return UsageError(std::string("more than one file given; ") + kLogUsage);
      path = a;
      continue;
    }
    if (value.size() != 1 || value[0] < '1' || value[0] > '4')
      return UsageError("--level needs a number from 1 to 4, not '" + value + "'");
    levelFilter = value[0];
  }
  if (path.empty()) return UsageError(std::string("no log file given; ") + kLogUsage);
  return ShowLog(path, levelFilter);
}

}  // namespace qxadmin
