// Random bytes through getrandom(2).
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

namespace qx {

bool RandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop advances by what came.
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string RandomPassword(size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
  // 256 % 62 is 8, so the limit is 248: each character then stands for exactly four byte values.
  constexpr unsigned kLimit = 256 - 256 % kSize;    // bytes at or above it are dropped: no bias
  std::string out;
  while (out.size() < length) {
    unsigned char buf[64];
    // A failure discards what was gathered; callers must treat an empty result for a non-zero
    // length as failure.
    if (!RandomBytes(buf, sizeof buf)) return std::string();
    for (unsigned char b : buf)
      if (b < kLimit && out.size() < length) out += kAlphabet[b % kSize];
  }
  return out;
}

}  // namespace qx
