// Table-driven CRC-32, one byte per step.
#include "foundation/Crc32.h"

namespace qx {

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

// Reverses the order of the lowest `bits` bits of v.
uint32_t Reflect(uint32_t v, int bits) {
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i) {
    r = (r << 1) | (v & 1u);
    v >>= 1;
  }
  return r;
}

}  // namespace

CCrc32::CCrc32() {
  // The entry of byte i: the reflected byte as the top of a 32-bit register, eight steps
  // of the polynomial, reflected back. This is the usual table of 0xEDB88320.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = Reflect(i, 8) << 24;
    for (int step = 0; step < 8; ++step) c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
    m_Table[i] = Reflect(c, 32);
  }
}

uint32_t CCrc32::Compute(const unsigned char* bytes, size_t length) const {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ m_Table[(crc ^ bytes[i]) & 0xFFu];
  return crc ^ 0xFFFFFFFFu;
}

uint32_t CCrc32::Compute(std::string_view text) const {
  return Compute(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace qx
