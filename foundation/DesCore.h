// The DES engine behind CValueDes and CSessionCipher: FIPS 46 structure with two knobs,
// the bit numbering of keys and blocks and the S-box row selection. Internal to foundation/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx::des {

// Which bit of a byte is bit 1, 9, 17, ... of a key or block.
enum class Numbering {
  kMsbFirst,  // FIPS 46: bit 1 is the most significant bit of byte 0
  kLsbFirst,  // bit 1 is the least significant bit of byte 0
};

// How the two outer bits of a 6-bit group pick an S-box row.
enum class Rows {
  kStandard,  // box b, row r
  kShifted,   // the row one further down the list of all 32 rows; past the end come
              // the entries 17 to 32 of PC-2, each cut to its lowest four bits
};

// One key schedule: two words per round, rounds in the order they are applied.
using Schedule = std::array<uint32_t, 32>;

namespace tables {

// FIPS 46 tables, 1-based bit numbers as published.
inline constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                   12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                   22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
inline constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
inline constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                     10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                     63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                     14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
inline constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                     26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                     51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
inline constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// The eight S-boxes as one list of 32 rows of 16 values (box 1 rows 0..3, box 2 rows 0..3, ...).
inline constexpr uint8_t kSRows[32][16] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
    {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
    {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
    {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
    {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
    {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
    {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
    {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
    {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
    {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
    {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
    {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
    {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
    {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
    {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
    {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
    {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
    {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
    {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
    {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
    {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
    {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
    {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
    {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
    {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

}  // namespace tables

// Working representation of a 32-bit half inside the rounds: bit k (1..32) of the half
// sits at this position of the word. It is the plain layout of the numbering (bit 1 at
// position 31, or at position 0) rotated left by one, so that the eight 6-bit groups of
// the expansion E lie at positions 4m .. 4m+5 (mod 32), m = 0..7: even slots are read at
// shifts 0, 8, 16, 24 of the word, odd slots at the same shifts of the word rotated right
// by 4.
constexpr int WorkPosition(Numbering n, int k) {
  int plain = n == Numbering::kMsbFirst ? 32 - k : k - 1;
  return (plain + 1) & 31;
}

// For slot m and index bit p (weight 2^p of the 6-bit value read there): the E position
// (0..47) whose half-bit is found there. All six lie in one group of E.
struct SlotMap {
  int ePosition[8][6];
  int group[8];
};

constexpr SlotMap MakeSlotMap(Numbering n) {
  SlotMap map{};
  for (int m = 0; m < 8; ++m) {
    map.group[m] = -1;
    for (int j = 0; j < 8 && map.group[m] < 0; ++j) {
      bool all = true;
      int found[6] = {};
      for (int p = 0; p < 6; ++p) {
        int pos = (4 * m + p) & 31;
        found[p] = -1;
        for (int i = 0; i < 6; ++i) {
          if (WorkPosition(n, tables::kE[6 * j + i]) == pos) found[p] = 6 * j + i;
        }
        if (found[p] < 0) all = false;
      }
      if (all) {
        map.group[m] = j;
        for (int p = 0; p < 6; ++p) map.ePosition[m][p] = found[p];
      }
    }
  }
  return map;
}

// Every slot reads one whole group of E, and each group is read by one slot.
constexpr bool SlotsCoverExpansion(Numbering n) {
  SlotMap map = MakeSlotMap(n);
  int seen = 0;
  for (int m = 0; m < 8; ++m) {
    if (map.group[m] < 0) return false;
    seen |= 1 << map.group[m];
  }
  return seen == 0xFF;
}
static_assert(SlotsCoverExpansion(Numbering::kMsbFirst) && SlotsCoverExpansion(Numbering::kLsbFirst));

// The S-box value of group j (0..7) for its 6-bit input s (bit 1 of the group is the
// most significant bit of s).
constexpr int SBox(Rows rows, int j, int s) {
  int row = ((s >> 4) & 2) | (s & 1);
  int column = (s >> 1) & 15;
  int listRow = 4 * j + row + (rows == Rows::kShifted ? 1 : 0);
  if (listRow == 32) return tables::kPc2[16 + column] & 15;
  return tables::kSRows[listRow][column];
}

// Combined S-box and permutation P per slot: for the 6-bit value read at slot m (key
// already mixed in), the round function's contribution in the working representation.
// Each table has 256 entries, the 64 values repeated four times, so that a whole byte of
// the word can serve as index: the two bits above a slot are never masked off.
using SpTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SpTables MakeSpTables(Numbering n, Rows rows) {
  SpTables sp{};
  SlotMap map = MakeSlotMap(n);
  for (int m = 0; m < 8; ++m) {
    int j = map.group[m];
    for (int v = 0; v < 64; ++v) {
      int s = 0;
      for (int p = 0; p < 6; ++p) {
        if ((v >> p) & 1) s |= 1 << (5 - (map.ePosition[m][p] - 6 * j));
      }
      int value = SBox(rows, j, s);
      uint32_t word = 0;
      for (int i = 0; i < 32; ++i) {
        int from = tables::kP[i] - 1;  // 0-based bit of the S-box outputs
        if (from / 4 != j) continue;
        if ((value >> (3 - from % 4)) & 1) word |= uint32_t{1} << WorkPosition(n, i + 1);
      }
      for (int high = 0; high < 4; ++high) sp[m][v + 64 * high] = word;
    }
  }
  return sp;
}

// Enciphering schedule of a key (8 bytes; parity bits ignored).
constexpr Schedule MakeSchedule(Numbering n, const unsigned char key[8]) {
  SlotMap map = MakeSlotMap(n);
  uint8_t cd[56] = {};
  for (int i = 0; i < 56; ++i) {
    int k = tables::kPc1[i] - 1;
    int shift = n == Numbering::kMsbFirst ? 7 - k % 8 : k % 8;
    cd[i] = static_cast<uint8_t>((key[k / 8] >> shift) & 1);
  }
  Schedule schedule{};
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < tables::kShifts[round]; ++s) {
      uint8_t c0 = cd[0];
      uint8_t d0 = cd[28];
      for (int i = 0; i < 27; ++i) {
        cd[i] = cd[i + 1];
        cd[28 + i] = cd[29 + i];
      }
      cd[27] = c0;
      cd[55] = d0;
    }
    uint32_t words[2] = {0, 0};
    for (int m = 0; m < 8; ++m) {
      for (int p = 0; p < 6; ++p) {
        int e = map.ePosition[m][p];  // the round key bit that meets this E bit
        if (cd[tables::kPc2[e] - 1]) words[m & 1] |= uint32_t{1} << (8 * (m / 2) + p);
      }
    }
    schedule[2 * round] = words[0];
    schedule[2 * round + 1] = words[1];
  }
  return schedule;
}

// The schedule that undoes `enc`: the same round keys in reverse order.
constexpr Schedule ReverseSchedule(const Schedule& enc) {
  Schedule dec{};
  for (int round = 0; round < 16; ++round) {
    dec[2 * round] = enc[2 * (15 - round)];
    dec[2 * round + 1] = enc[2 * (15 - round) + 1];
  }
  return dec;
}

constexpr uint32_t RotateLeft(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
constexpr uint32_t RotateRight(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

// Exchanges the bits of a selected by mask << shift with the bits of b selected by mask.
inline void SwapMove(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
  uint32_t t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}

// The initial permutation on the block as a 64-bit word hi:lo whose most significant bit
// is bit 1 (the reverse layout works as well: the permutation is symmetric under
// reversing all 64 bits). Leaves the two halves of the result in hi and lo.
inline void InitialPermutation(uint32_t& hi, uint32_t& lo) {
  SwapMove(hi, lo, 4, 0x0f0f0f0fu);
  SwapMove(hi, lo, 16, 0x0000ffffu);
  SwapMove(lo, hi, 2, 0x33333333u);
  SwapMove(lo, hi, 8, 0x00ff00ffu);
  SwapMove(hi, lo, 1, 0x55555555u);
}

inline void FinalPermutation(uint32_t& hi, uint32_t& lo) {
  SwapMove(hi, lo, 1, 0x55555555u);
  SwapMove(lo, hi, 8, 0x00ff00ffu);
  SwapMove(lo, hi, 2, 0x33333333u);
  SwapMove(hi, lo, 16, 0x0000ffffu);
  SwapMove(hi, lo, 4, 0x0f0f0f0fu);
}

inline uint32_t LoadBig32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint32_t LoadLittle32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void StoreBig32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline void StoreLittle32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t RoundFunction(const SpTables& sp, uint32_t r, const uint32_t* k) {
  uint32_t w = r ^ k[0];
  uint32_t f = sp[0][w & 255] ^ sp[2][(w >> 8) & 255] ^ sp[4][(w >> 16) & 255] ^ sp[6][w >> 24];
  w = RotateRight(r, 4) ^ k[1];
  f ^= sp[1][w & 255] ^ sp[3][(w >> 8) & 255] ^ sp[5][(w >> 16) & 255] ^ sp[7][w >> 24];
  return f;
}

// `Count` consecutive 8-byte blocks through the cipher in the given numbering under the
// 32 schedule words `ks`; `in` and `out` may alias. The blocks are independent; running
// several side by side lets their table loads overlap.
template <Numbering N, int Count>
inline void Blocks(const SpTables& sp, const uint32_t* ks, const unsigned char* in, unsigned char* out) {
  uint32_t a[Count];
  uint32_t b[Count];
#pragma GCC unroll 8
  for (int i = 0; i < Count; ++i) {
    const unsigned char* p = in + 8 * i;
    uint32_t hi;
    uint32_t lo;
    if constexpr (N == Numbering::kMsbFirst) {
      hi = LoadBig32(p);
      lo = LoadBig32(p + 4);
    } else {
      // Bit k at position k-1 of the little-endian 64-bit word: the reverse layout.
      hi = LoadLittle32(p + 4);
      lo = LoadLittle32(p);
    }
    InitialPermutation(hi, lo);
    // hi:lo is L0:R0 in the plain layout of the numbering (for the reverse layout R0:L0).
    a[i] = RotateLeft(N == Numbering::kMsbFirst ? hi : lo, 1);
    b[i] = RotateLeft(N == Numbering::kMsbFirst ? lo : hi, 1);
  }
  // Sixteen rounds; the halves are not exchanged, so afterwards a holds L16 and b R16.
  const uint32_t* k = ks;
#pragma GCC unroll 8
  for (int round = 0; round < 16; round += 2, k += 4) {
#pragma GCC unroll 8
    for (int i = 0; i < Count; ++i) a[i] ^= RoundFunction(sp, b[i], k);
#pragma GCC unroll 8
    for (int i = 0; i < Count; ++i) b[i] ^= RoundFunction(sp, a[i], k + 2);
  }
#pragma GCC unroll 8
  for (int i = 0; i < Count; ++i) {
    uint32_t l = RotateRight(a[i], 1);
    uint32_t r = RotateRight(b[i], 1);
    // The block before the final permutation is R16:L16.
    uint32_t hi = N == Numbering::kMsbFirst ? r : l;
    uint32_t lo = N == Numbering::kMsbFirst ? l : r;
    FinalPermutation(hi, lo);
    unsigned char* p = out + 8 * i;
    if constexpr (N == Numbering::kMsbFirst) {
      StoreBig32(p, hi);
      StoreBig32(p + 4, lo);
    } else {
      StoreLittle32(p + 4, hi);
      StoreLittle32(p, lo);
    }
  }
}

template <Numbering N>
inline void Block(const SpTables& sp, const uint32_t* ks, const unsigned char* in, unsigned char* out) {
  Blocks<N, 1>(sp, ks, in, out);
}

inline constexpr SpTables kStandardSp = MakeSpTables(Numbering::kMsbFirst, Rows::kStandard);
inline constexpr SpTables kSessionSp = MakeSpTables(Numbering::kLsbFirst, Rows::kShifted);

}  // namespace qx::des
