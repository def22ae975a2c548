// The error-text holder and system error texts.
#include "foundation/ErrorText.h"

#include <cstdarg>
#include <cstdio>

#include "platform/SystemError.h"

namespace qx {

namespace {
constexpr size_t kErrorTextBufferBytes = 1024;  // at most 1,023 characters of text
}  // namespace

std::string SystemErrorText(uint32_t code) {
  // Read errno before anything else can change it.
  int number = code == 0 ? LastSystemError() : static_cast<int>(code);
  std::string message = SystemMessage(number);
  if (message.empty()) return "Error FormatMessage!";
  char buf[kErrorTextBufferBytes];
  std::snprintf(buf, sizeof buf, "errCode %d - %s", number, message.c_str());
  return buf;
}

std::string ErrnoWithText(int code) {
  std::string text = std::to_string(code);
  const std::string message = SystemMessage(code);  // strerror_r
  if (!message.empty()) text += " (" + message + ")";
  return text;
}

CErrorText::~CErrorText() = default;

void CErrorText::SetError(const char* format, ...) {
  char buf[kErrorTextBufferBytes];
  buf[0] = '\0';
  if (format) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
  }
  lastError_ = buf;
}

void CErrorText::SetErrorFromSystem() { lastError_ = SystemErrorText(0); }

}  // namespace qx
