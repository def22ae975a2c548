// How a stored attachment file says whether it is scrambled, and the scrambling itself: what the
// service that writes the files and the tools that read them back share. Header only, pure,
// any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qx {

// The name of every stored attachment file begins with one of these: "e_" when its bytes are
// scrambled (EncodeAttach was set when its transfer started), "n_" when they are as received.
inline constexpr std::string_view kScrambledPrefix = "e_";
inline constexpr std::string_view kPlainPrefix = "n_";

// Every byte of a scrambled file is the received byte exclusive-or this value. The same for all
// files and all accounts: whatever reads the stored files back must use it too.
constexpr unsigned char kAttachScrambleByte = 0xA5;

/// The name prefix of a file started with the encode-attachments flag `encodeFlag`.
constexpr std::string_view AttachPrefix(int encodeFlag) { return encodeFlag != 0 ? kScrambledPrefix : kPlainPrefix; }

/// Scrambles `n` bytes in place; the same call turns scrambled bytes back into the received ones.
inline void ScrambleAttachment(unsigned char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[i] ^= kAttachScrambleByte;
}

enum class AttachNaming : unsigned char { kScrambled, kPlain, kUnknown };

/// What the name of a stored file (its last path part; a path is cut at its last '/') says
/// about its bytes. kUnknown for a name without either prefix, such as the fallback files.
constexpr AttachNaming NamingOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.substr(0, kScrambledPrefix.size()) == kScrambledPrefix) return AttachNaming::kScrambled;
  if (name.substr(0, kPlainPrefix.size()) == kPlainPrefix) return AttachNaming::kPlain;
  return AttachNaming::kUnknown;
}

}  // namespace qx
