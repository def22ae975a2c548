// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and final
// inversion 0xFFFFFFFF), the checksum of the name codes in the login reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qx {

class CCrc32 {
 public:
  /// Builds the 256-entry table.
  CCrc32();

  /// The checksum of bytes[0, length); 0 for no bytes. Reads only the table.
  uint32_t Compute(const unsigned char* bytes, size_t length) const;
  /// The checksum of a byte text (GBK names).
  uint32_t Compute(std::string_view text) const;

 private:
  uint32_t m_Table[256];
};

}  // namespace qx
