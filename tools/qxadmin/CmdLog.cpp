// qxadmin log show [FILE] [--level N | --min-level N] [--since T] [--follow]: prints a
// daily log file as text, one record a line,
// "yyyy-mm-dd hh:mm:ss<TAB>level<TAB>tag<TAB>message", oldest record first, converted from
// GBK to the terminal's encoding. Without FILE: today's file in log/ of the program
// directory. --level N keeps the records of level N (1-4); --min-level N those of level N
// and every more important level, in the order 4 trace, 1 information, 2 warning, 3 error.
// --since keeps the records from a time on. --follow then prints the records written
// after it started, and goes on to the next day's file when the service starts one.
//
// The date of a line is the date of its file's name (YYYYMMDD.log); a file named
// otherwise takes the date of its last change.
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
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/Coding.h"
#include "foundation/LogFile.h"
#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/RawFile.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {
namespace {

constexpr char kLogUsage[] = "usage: qxadmin log show [FILE] [--level N | --min-level N] [--since T] [--follow]";
constexpr char kSinceForms[] = "YYYY-MM-DD HH:MM[:SS], HH:MM[:SS] (today) or a span back from now such as 90s, 10m, 2h, 1d";
constexpr uint32_t kFollowPollMs = 200;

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

// Importance of a level: trace below information below warning below error.
int Rank(char level) {
  switch (level) {
    case '1': return 1;
    case '2': return 2;
    case '3': return 3;
    default: return 0;
  }
}

struct Filter {
  char level = 0;      // only this level
  char minLevel = 0;   // this level and the more important ones
  int64_t since = std::numeric_limits<int64_t>::min();  // epoch seconds
};

// One daily log file as far as it was read: its bytes (whole records) and the offset of
// the record after the newest one.
struct LogView {
  std::string path;
  qx::LocalDateTime date;  // of the file's records
  std::string dateText;    // "yyyy-mm-dd "
  std::string bytes;
  uint32_t cursor = 0;
};

bool Keep(const LogView& v, const LogLine& l, const Filter& f) {
  if (f.level != 0 && l.level != f.level) return false;
  if (f.minLevel != 0 && Rank(l.level) < Rank(f.minLevel)) return false;
  if (f.since != std::numeric_limits<int64_t>::min()) {
    qx::LocalDateTime t = v.date;
    t.hour = l.secondOfDay / 3600;
    t.minute = l.secondOfDay / 60 % 60;
    t.second = l.secondOfDay % 60;
    if (qx::FromLocal(t) < f.since) return false;
  }
  return true;
}

void AppendLine(const LogView& v, const LogLine& l, std::string* gbk) {
  *gbk += v.dateText;
  *gbk += l.time;
  *gbk += '\t';
  *gbk += l.level;
  *gbk += '\t';
  AppendOneLine(gbk, l.tag);
  *gbk += '\t';
  AppendOneLine(gbk, l.text);
  *gbk += '\n';
}

bool Print(const std::string& gbk) {
  if (gbk.empty()) return true;
  std::string out = qx::GbkToTerminal(gbk);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "qxadmin: cannot write the output\n");
    return false;
  }
  return true;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The date of a file named YYYYMMDD.log; false for any other name.
bool DateOfDailyName(const std::string& name, qx::LocalDateTime* date) {
  if (name.size() != 12 || name.compare(8, 4, ".log") != 0) return false;
  for (int i = 0; i < 8; ++i)
    if (!IsDigit(static_cast<unsigned char>(name[i]))) return false;
  qx::LocalDateTime d;
  d.year = std::atoi(name.substr(0, 4).c_str());
  d.month = std::atoi(name.substr(4, 2).c_str());
  d.day = std::atoi(name.substr(6, 2).c_str());
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return false;
  *date = d;
  return true;
}

std::string DailyName(const qx::LocalDateTime& d) {
  char name[24];
  std::snprintf(name, sizeof name, "%04d%02d%02d.log", d.year, d.month, d.day);
  return name;
}

void SetDate(LogView* v) {
  qx::LocalDateTime d;
  if (!DateOfDailyName(BaseName(v->path), &d)) {
    int64_t changed = qx::FileModifiedTime(v->path);
    d = qx::ToLocal(changed > 0 ? changed : qx::NowSeconds());
  }
  v->date = d;
  v->date.hour = v->date.minute = v->date.second = 0;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d ", d.year, d.month, d.day);
  v->dateText = text;
}

int NotALog(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "qxadmin: %s is not a daily log file: %s\n", path.c_str(), why.c_str());
  return 1;
}

// Reads the whole file into `v`, prints its records in time order and sets the cursor
// behind the newest. 0, or 1 after an error message.
int ShowLog(LogView* v, const Filter& filter) {
  const std::string& path = v->path;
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
  std::string& data = v->bytes;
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
  SetDate(v);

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
  const std::vector<size_t> order = RingOrder(lines, data.size() == qx::kLogFileBytes);
  for (size_t i : order)
    if (Keep(*v, lines[i], filter)) AppendLine(*v, lines[i], &gbk);
  // New records go behind the newest one: at the end of a file that is not full yet, in
  // a full one over the oldest.
  constexpr size_t kRingRecords = qx::kLogFileBytes / qx::kLogRecordBytes;
  v->cursor = count < kRingRecords ? static_cast<uint32_t>(data.size())
                                   : static_cast<uint32_t>((order.back() + 1) % kRingRecords * qx::kLogRecordBytes);
  return Print(gbk) ? 0 : 1;
}

// Prints the records written into the file since the last look: those from the cursor on
// that differ from what was read before. A record half written is taken at the next look.
// True when there was one.
bool ShowNewRecords(LogView* v, const Filter& filter, bool* failed) {
  int fd = qx::OpenFileForReading(v->path);
  if (fd < 0) return false;
  const int64_t size = qx::DescriptorSize(fd);
  const uint32_t whole = static_cast<uint32_t>(
      std::min<int64_t>(size < 0 ? 0 : size - size % static_cast<int64_t>(qx::kLogRecordBytes), qx::kLogFileBytes));
  if (whole < v->cursor || whole < v->bytes.size()) {
    // Deleted and started again: all of it is new.
    v->bytes.clear();
    v->cursor = 0;
  }
  std::string gbk;
  bool any = false;
  bool triedStart = false;
  unsigned char rec[qx::kLogRecordBytes];
  for (size_t n = 0; n < qx::kLogFileBytes / qx::kLogRecordBytes; ++n) {
    if (v->cursor >= whole) break;
    if (!qx::ReadAt(fd, rec, sizeof rec, v->cursor)) break;
    const bool known = v->cursor + qx::kLogRecordBytes <= v->bytes.size() &&
                       std::memcmp(v->bytes.data() + v->cursor, rec, sizeof rec) == 0;
    LogLine line;
    if (known || !DecodeRecord(rec, &line)) {
      // A service started again on a full file writes from offset 0 on.
      if (!any && !triedStart && whole == qx::kLogFileBytes && v->cursor != 0 && v->bytes.size() >= sizeof rec) {
        triedStart = true;
        unsigned char first[qx::kLogRecordBytes];
        LogLine firstLine;
        if (qx::ReadAt(fd, first, sizeof first, 0) &&
            std::memcmp(v->bytes.data(), first, sizeof first) != 0 && DecodeRecord(first, &firstLine)) {
          v->cursor = 0;
          continue;
        }
      }
      break;
    }
    if (v->bytes.size() < v->cursor + qx::kLogRecordBytes) v->bytes.resize(v->cursor + qx::kLogRecordBytes);
    std::memcpy(&v->bytes[v->cursor], rec, sizeof rec);
    if (Keep(*v, line, filter)) AppendLine(*v, line, &gbk);
    any = true;
    v->cursor += static_cast<uint32_t>(qx::kLogRecordBytes);
    if (v->cursor >= qx::kLogFileBytes) v->cursor = 0;
  }
  qx::CloseDescriptor(fd);
  if (!Print(gbk)) *failed = true;
  return any;
}

// The daily file of the first day after the view's that exists in the log folder, or "".
std::string NextDayFile(const LogView& v) {
  std::vector<qx::DirEntry> listing;
  const std::string folder = qx::ProgramPath("log/");
  if (!qx::ListDirectory(folder, &listing)) return std::string();
  const std::string current = DailyName(v.date);
  std::string best;
  for (const qx::DirEntry& e : listing) {
    qx::LocalDateTime d;
    if (e.isDirectory || !DateOfDailyName(e.name, &d) || e.name <= current) continue;
    if (best.empty() || e.name < best) best = e.name;
  }
  return best.empty() ? std::string() : folder + best;
}

// --follow: prints what is written from now on until the process is ended. With
// `nextDays` it moves on to the next day's file once the service has started one.
int Follow(LogView* v, const Filter& filter, bool nextDays) {
  bool failed = false;
  for (;;) {
    qx::SleepMs(kFollowPollMs);
    const bool any = ShowNewRecords(v, filter, &failed);
    if (failed) return 1;
    if (any || !nextDays) continue;
    const std::string next = NextDayFile(*v);
    if (next.empty()) continue;
    ShowNewRecords(v, filter, &failed);  // what came in while the next file was looked for
    v->path = next;
    v->bytes.clear();
    v->cursor = 0;
    SetDate(v);
  }
}

bool ParseNumber(const std::string& s, size_t from, size_t length, int* out) {
  if (from + length > s.size()) return false;
  int v = 0;
  for (size_t i = from; i < from + length; ++i) {
    if (!IsDigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "HH:MM" or "HH:MM:SS" at `from` to the end of `s`.
bool ParseClock(const std::string& s, size_t from, qx::LocalDateTime* t) {
  const size_t n = s.size() - from;
  if (n != 5 && n != 8) return false;
  if (!ParseNumber(s, from, 2, &t->hour) || s[from + 2] != ':' || !ParseNumber(s, from + 3, 2, &t->minute))
    return false;
  t->second = 0;
  if (n == 8 && (s[from + 5] != ':' || !ParseNumber(s, from + 6, 2, &t->second))) return false;
  return t->hour <= 23 && t->minute <= 59 && t->second <= 59;
}

// --since values: see kSinceForms. Epoch seconds, or false.
bool ParseSince(const std::string& s, int64_t* out) {
  if (s.size() >= 2 && std::strchr("smhd", s.back()) != nullptr) {
    int64_t n = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (!IsDigit(static_cast<unsigned char>(s[i])) || n > 100000000) return false;
      n = n * 10 + (s[i] - '0');
    }
    const int64_t unit = s.back() == 's' ? 1 : s.back() == 'm' ? 60 : s.back() == 'h' ? 3600 : 86400;
    *out = qx::NowSeconds() - n * unit;
    return true;
  }
  qx::LocalDateTime t = qx::LocalNow();
  if (s.size() > 10 && s[4] == '-' && s[7] == '-' && (s[10] == ' ' || s[10] == 'T')) {
    if (!ParseNumber(s, 0, 4, &t.year) || !ParseNumber(s, 5, 2, &t.month) || !ParseNumber(s, 8, 2, &t.day))
      return false;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return false;
    if (!ParseClock(s, 11, &t)) return false;
  } else if (!ParseClock(s, 0, &t)) {
    return false;
  }
  const qx::LocalDateTime asked = t;
  *out = qx::FromLocal(t);
  // A day the month does not have (2024-02-30) comes back as another date.
  const qx::LocalDateTime back = qx::ToLocal(*out);
  return *out != -1 && back.day == asked.day && back.month == asked.month;
}

bool IsDateWord(const std::string& s) {
  return s.size() == 10 && s[4] == '-' && s[7] == '-';
}

bool LevelValue(const std::string& option, const std::string& value, char* out, std::string* error) {
  if (value.size() != 1 || value[0] < '1' || value[0] > '4') {
    *error = option + " needs a number from 1 to 4, not '" + value + "'";
    return false;
  }
  *out = value[0];
  return true;
}

}  // namespace

int CmdLog(const Args& args) {
  if (args.empty() || args[0] != "show") return UsageError(kLogUsage);
  std::string path;
  Filter filter;
  bool follow = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--follow" || a == "-f") {
      follow = true;
      continue;
    }
    std::string option = a, value;
    const size_t eq = a.find('=');
    const bool joined = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (joined) {
      option = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (option != "--level" && option != "--min-level" && option != "--since") {
      if (a.size() > 1 && a[0] == '-') return UsageError("unknown option '" + a + "'; " + kLogUsage);
      if (!path.empty()) return UsageError(std::string("more than one file given; ") + kLogUsage);
      path = a;
      continue;
    }
    if (!joined) {
      if (i + 1 >= args.size()) {
        return UsageError(option == "--since" ? std::string("--since needs a time: ") + kSinceForms
                                              : option + " needs a number from 1 to 4");
      }
      value = args[++i];
      // "--since 2024-03-05 10:00" as two words.
      if (option == "--since" && IsDateWord(value) && i + 1 < args.size() && args[i + 1].find(':') != std::string::npos)
        value += " " + args[++i];
    }
    std::string error;
    if (option == "--since") {
      if (!ParseSince(value, &filter.since))
        return UsageError("--since needs a time: " + std::string(kSinceForms) + "; not '" + value + "'");
    } else if (!LevelValue(option, value, option == "--level" ? &filter.level : &filter.minLevel, &error)) {
      return UsageError(error);
    }
  }
  if (filter.level != 0 && filter.minLevel != 0) return UsageError("give --level or --min-level, not both");

  LogView view;
  const bool today = path.empty();
  view.path = today ? qx::ProgramPath("log/" + DailyName(qx::LocalNow())) : path;
  if (today && follow && !qx::FileExists(view.path)) {
    // Nothing written today yet: the first record creates the file.
    SetDate(&view);
  } else {
    if (today && !qx::FileExists(view.path)) {
      std::fprintf(stderr, "qxadmin: cannot open %s: the service has written nothing today\n", view.path.c_str());
      return 1;
    }
    const int rc = ShowLog(&view, filter);
    if (rc != 0 || !follow) return rc;
  }
  return Follow(&view, filter, today);
}

}  // namespace qxadmin
