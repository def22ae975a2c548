// errno access and strerror texts.
#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

namespace qx {

int LastSystemError() { return errno; }

void SetLastSystemError(int code) { errno = code; }

std::string SystemMessage(int code) {
  char buf[512];
  buf[0] = '\0';
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  if (!text) return std::string();
  std::string s = text;
  if (s.rfind("Unknown error", 0) == 0) return std::string();
  return s;
}

}  // namespace qx
