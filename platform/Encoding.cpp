// GBK and UTF-8 conversions over iconv.
#include "platform/Encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Environment.h"

namespace qx {
namespace {

std::string Convert(const char* to, const char* from, const std::string& in) {
  iconv_t cd = ::iconv_open(to, from);
  // With no converter available the input comes back unchanged, and the caller gets no sign of it.
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out;
  out.reserve(in.size() * 2);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[4096];
  // iconv itself advances src and srcLeft, so after a full buffer (E2BIG) the next pass resumes
  // where this one stopped.
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t r = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // Invalid or incomplete sequence: replace one byte and go on.
      out.push_back('?');
      // iconv leaves src at the offending byte; stepping over it keeps the loop from stalling, so
      // UTF-8 "A\xFFB" becomes "A?B".
      ++src;
      --srcLeft;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

bool TerminalIsGbk() {
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // The first non-empty variable decides alone: LC_ALL=C gives false even when LANG names GBK.
    if (v && *v) return strcasestr(v, "gbk") || strcasestr(v, "gb18030") || strcasestr(v, "gb2312");
  }
  return false;
}

}  // namespace

std::string GbkToUtf8(const std::string& gbk) { return Convert("UTF-8", "GBK", gbk); }

std::string Utf8ToGbk(const std::string& utf8) { return Convert("GBK", "UTF-8", utf8); }

std::string GbkToTerminal(const std::string& gbk) {
  if (TerminalIsGbk()) return gbk;
  return GbkToUtf8(gbk);
}

bool TerminalToGbk(const std::string& text, std::string* gbk) {
  if (TerminalIsGbk()) {
    *gbk = text;
    return true;
  }
  *gbk = Utf8ToGbk(text);
  // The round trip exposes loss: a character GBK lacks does not come back as itself, giving false,
  // though *gbk is already overwritten.
  return GbkToUtf8(*gbk) == text;
}

}  // namespace qx
