// Stored attachment paths of U, P and M records.
#include "ingest/StoredPath.h"

#include <cstring>

#include "ingest/AttachmentScramble.h"

namespace qx {

namespace {

// Bounded appender into a caller's buffer: never writes past `capacity`.
struct Out {
  char* p;
  size_t capacity;
  size_t n = 0;
  void Add(std::string_view s) {
    const size_t room = capacity - n;
    const size_t k = s.size() < room ? s.size() : room;
    // Text beyond the remaining room is cut, so `n` never passes `capacity` and the subtraction
    // above cannot wrap.
    std::memcpy(p + n, s.data(), k);
    n += k;
  }
};

}  // namespace

size_t BuildStoredPath(std::string_view relativeName, std::string_view tableName, int encodeFlag, char* out,
                       size_t capacity) {
  if (relativeName.empty() || tableName.empty() || capacity == 0) return 0;
  const size_t last = relativeName.rfind('/');
  if (last == std::string_view::npos) return 0;
  const std::string_view prefix = AttachPrefix(encodeFlag);
  // Drops the type letter: "U20240131" gives "20240131".
  const std::string_view date = tableName.substr(1);
  const std::string_view fileName = relativeName.substr(last + 1);
  Out o{out, capacity};
  switch (tableName[0]) {
    case 'M':
      o.Add("mailproxy/");
      o.Add(date);
      o.Add("/");
      break;
    case 'U':
    case 'P': {
      // With the only slash at index 0, `last - 1` would wrap to npos and the search would find
      // that same slash again as the previous one.
      if (last == 0) return 0;
      const size_t previous = relativeName.rfind('/', last - 1);
      if (previous == std::string_view::npos) return 0;
      o.Add("actrace/");
      o.Add(date);
      // For "a/b/c.dat", `previous` is 1 and `last` is 3, so the three characters "/b/" are
      // copied, both slashes included.
      o.Add(relativeName.substr(previous, last + 1 - previous));  // "/folder/"
      break;
    }
    default:
      return 0;
  }
  o.Add(prefix);
  o.Add(fileName);
  return o.n;
}

std::string BuildStoredPath(std::string_view relativeName, std::string_view tableName, int encodeFlag) {
  char buffer[kStoredPathMaxBytes];
  // A rejected name gives length 0, so nothing of the uninitialised buffer is read.
  const size_t n = BuildStoredPath(relativeName, tableName, encodeFlag, buffer, sizeof(buffer));
  return std::string(buffer, n);
}

}  // namespace qx
