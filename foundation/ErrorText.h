// The error-text holder: a base class that keeps the last error text of a long-lived
// object and can build it from the last system error.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

/// "errCode %d - %s" with the code and the system's text for it, cut to 1,023
/// characters; "Error FormatMessage!" when the system has no text for the code.
/// Code 0 stands for the calling thread's last system error (errno). Any thread.
std::string SystemErrorText(uint32_t code);

/// An error number followed by the system's text for it, for the records that name an
/// errno: "2 (No such file or directory)"; the number alone when the system has no text.
/// Pass the number saved right after the failing call. Any thread.
std::string ErrnoWithText(int code);

class CErrorText {
 public:
  CErrorText() = default;
  // Virtual slots in this order: destructor, SetError, SetErrorFromSystem.
  virtual ~CErrorText();

  /// Formats into a buffer of 1,024 characters (at most 1,023 kept) and stores the
  /// result as the last error text.
  virtual void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// Stores SystemErrorText(0): the text of the calling thread's last system error.
  virtual void SetErrorFromSystem();

  /// The last error text; empty until one was set.
  const std::string& LastError() const { return lastError_; }

 protected:
  std::string lastError_;
};

}  // namespace qx
