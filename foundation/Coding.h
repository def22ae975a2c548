// Little-endian fields of the wire messages and binary files, built from shifts.
// Never cast a buffer pointer to a struct of integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qx {

inline void EncodeFixed16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void EncodeFixed32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline void EncodeFixed64(unsigned char* p, uint64_t v) {
  EncodeFixed32(p, static_cast<uint32_t>(v));
  EncodeFixed32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint16_t DecodeFixed16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t DecodeFixed32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t DecodeFixed64(const unsigned char* p) {
  return static_cast<uint64_t>(DecodeFixed32(p)) | (static_cast<uint64_t>(DecodeFixed32(p + 4)) << 32);
}
inline int32_t DecodeSigned32(const unsigned char* p) { return static_cast<int32_t>(DecodeFixed32(p)); }

/// A zero-padded fixed-width text field as text: it ends at the first zero byte or at
/// the field's width, whichever comes first. Never reads past `width`.
inline std::string FixedText(const unsigned char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}
inline std::string FixedText(const char* p, size_t width) {
  return FixedText(reinterpret_cast<const unsigned char*>(p), width);
}

/// Stores text into a zero-padded fixed-width field, cut to `width` bytes.
inline void SetFixedText(unsigned char* p, size_t width, const std::string& text) {
  std::memset(p, 0, width);
  std::memcpy(p, text.data(), text.size() < width ? text.size() : width);
}

}  // namespace qx
