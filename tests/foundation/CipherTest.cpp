// Standard DES against published known answers and OpenSSL, the session cipher against a
// bit-by-bit reference of its definition, CRC-32 against zlib.
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/Crc32.h"
#include "foundation/DesCore.h"
#include "foundation/SessionCipher.h"
#include "foundation/ValueDes.h"

namespace {

using Block = std::array<unsigned char, 8>;

// Takes two characters per byte, so hex must hold at least 16 of them: "85E8..." gives b[0] = 0x85
// and b[1] = 0xE8. Anything past the sixteenth is ignored, and std::stoul throws if a pair does
// not start with a hex digit.
Block FromHex(const char* hex) {
  Block b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  return b;
}

// High nibble first and in upper case, because the tests compare the result as text with constants
// written that way.
std::string ToHex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
std::string ToHex(const Block& b) { return ToHex(b.data(), b.size()); }

// Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and 0x13 becomes 0xC8. Applying it twice gives
// the byte back.
unsigned char ReverseBits(unsigned char v) {
  unsigned char r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<unsigned char>(r | (((v >> i) & 1) << (7 - i)));
  return r;
}
Block ReverseEachByte(const Block& b) {
  Block r{};
  for (int i = 0; i < 8; ++i) r[i] = ReverseBits(b[i]);
  return r;
}

// ---------------------------------------------------------------------------------------
// A slow textbook DES, one value per bit, written straight from the published tables. The
// two options are the session cipher's differences: how bit k of a byte string is found,
// and the S-box row one further down the list of 32 rows (row 33: PC-2 entries 17..32,
// lowest four bits).

constexpr int kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// With both options left false, RefDes computes standard DES; the ValueDes tests pass {} for that.
struct RefOptions {
  bool lsbFirst = false;
  bool shiftedRows = false;
};

// k counts from 1 to 64, as in the DES tables. For k = 10 the byte is 1 and the place within it 1,
// which is mask 0x40 in standard numbering and 0x02 with lsbFirst.
int GetBit(const Block& b, int k, bool lsbFirst) {
  int byte = (k - 1) / 8;
  int within = (k - 1) % 8;
  return (b[byte] >> (lsbFirst ? within : 7 - within)) & 1;
}
// Sets ones but never clears a bit, so the block has to start out zeroed.
void SetBit(Block& b, int k, bool lsbFirst, int v) {
  int byte = (k - 1) / 8;
  int within = (k - 1) % 8;
  if (v) b[byte] = static_cast<unsigned char>(b[byte] | (1 << (lsbFirst ? within : 7 - within)));
}

int RefSBox(int box, int row, int column, bool shifted) {
  namespace t = qx::des::tables;
  // Box 0..7 and row 0..3 give 0..31. Shifted, row 3 of a box reads the first row of the next box
  // (box 0: 0 + 3 + 1 = 4), and row 3 of box 7 reaches 32, one past the S-box list, which the next
  // line catches.
  int listRow = 4 * box + row + (shifted ? 1 : 0);
  if (listRow == 32) return t::kPc2[16 + column] % 16;
  return t::kSRows[listRow][column];
}

// Encryption and decryption are the same sixteen rounds; decryption differs just in taking the
// round keys in reverse order.
Block RefDes(const Block& key, const Block& in, bool encrypt, RefOptions o) {
  namespace t = qx::des::tables;
  // Round keys, one value per bit.
  int cd[56];
  // PC-1 leaves out bits 8, 16, ..., 64 of the key. In standard numbering these are the lowest bit
  // of each byte; with lsbFirst they are the highest.
  for (int i = 0; i < 56; ++i) cd[i] = GetBit(key, t::kPc1[i], o.lsbFirst);
  int roundKeys[16][48];
  for (int r = 0; r < 16; ++r) {
    // C (cd[0..27]) and D (cd[28..55]) each rotate left by one place per pass. The rotation
    // carries on from the previous round, so the round keys have to be built in ascending order.
    for (int s = 0; s < t::kShifts[r]; ++s) {
      int c0 = cd[0], d0 = cd[28];
      for (int i = 0; i < 27; ++i) {
        // Ascending i reads each value before it is overwritten; the first value of each half is
        // gone after the first step, hence c0 and d0.
        cd[i] = cd[i + 1];
        cd[28 + i] = cd[29 + i];
      }
      cd[27] = c0;
      cd[55] = d0;
    }
    // Table entries count from 1 and the arrays from 0, hence the - 1 here and in the lookups of
    // kE and kP below.
    for (int i = 0; i < 48; ++i) roundKeys[r][i] = cd[t::kPc2[i] - 1];
  }
  int lr[64];
  for (int i = 0; i < 64; ++i) lr[i] = GetBit(in, kIp[i], o.lsbFirst);
  int* l = lr;
  int* r = lr + 32;
  for (int round = 0; round < 16; ++round) {
    const int* k = roundKeys[encrypt ? round : 15 - round];
    int x[48];
    for (int i = 0; i < 48; ++i) x[i] = r[t::kE[i] - 1] ^ k[i];
    int s[32];
    for (int box = 0; box < 8; ++box) {
      const int* g = x + 6 * box;
      // The outer two of the six bits choose the row, the inner four the column: 011011 gives row
      // 0 * 2 + 1 = 1 and column 1101 = 13.
      int value = RefSBox(box, g[0] * 2 + g[5], g[1] * 8 + g[2] * 4 + g[3] * 2 + g[4], o.shiftedRows);
      // The four output bits are stored most significant first, which is the order the P table
      // counts them in.
      for (int i = 0; i < 4; ++i) s[4 * box + i] = (value >> (3 - i)) & 1;
    }
    int next[32];
    // Needs the old left half, so the new right half is built aside before either half is
    // overwritten.
    for (int i = 0; i < 32; ++i) next[i] = l[i] ^ s[t::kP[i] - 1];
    // The left half must take the old right half before the next line replaces it.
    std::memcpy(l, r, sizeof next);
    std::memcpy(r, next, sizeof next);
  }
  // The halves are put together in swapped order, undoing the swap of the last round. Without
  // that, running the rounds with reversed keys would not decrypt.
  int pre[64];  // R16 L16
  std::memcpy(pre, r, 32 * sizeof(int));
  std::memcpy(pre + 32, l, 32 * sizeof(int));
  Block out{};
  // lr[i] was read from bit kIp[i], so writing pre[i] to that same bit number undoes the
  // permutation: pre[0] lands on bit 58.
  for (int i = 0; i < 64; ++i) SetBit(out, kIp[i], o.lsbFirst, pre[i]);  // the inverse of IP
  return out;
}

// ---------------------------------------------------------------------------------------

Block ValueDesEncrypt(const Block& key, const Block& in) {
  Block out{};
  qx::CValueDes des;
  des.EncryptBlock(key.data(), in.data(), out.data());
  return out;
}
Block ValueDesDecrypt(const Block& key, const Block& in) {
  Block out{};
  qx::CValueDes des;
  des.DecryptBlock(key.data(), in.data(), out.data());
  return out;
}

// EncryptBlocks works in place, so it gets a copy and the caller's block stays available for
// comparison.
Block SessionEncrypt(const Block& key, const Block& in) {
  qx::CSessionCipher c;
  c.SetKey(key.data());
  Block b = in;
  c.EncryptBlocks(b.data(), b.size());
  return b;
}
Block SessionDecrypt(const Block& key, const Block& in) {
  qx::CSessionCipher c;
  c.SetKey(key.data());
  Block b = in;
  c.DecryptBlocks(b.data(), b.size());
  return b;
}

// OpenSSL's DES-ECB (legacy provider) as an independent standard implementation.
Block OpenSslDes(const Block& key, const Block& in, bool encrypt) {
  // Loaded once, on the first call, and kept for the rest of the process. DES-ECB comes from the
  // legacy provider.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one, so
  // that has to be loaded by name as well.
  static OSSL_PROVIDER* builtin = OSSL_PROVIDER_load(nullptr, "default");
  Block out{};
  if (legacy == nullptr || builtin == nullptr) {
    ADD_FAILURE() << "OpenSSL providers not available";
    return out;
  }
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The chain stops at the first failure, so a null cipher or context is never used. Padding is
  // switched off because with it a decryption would hold back its last block, and n would be 0
  // instead of 8.
  bool ok = cipher && ctx && EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out.data(), &n, in.data(), 8) == 1 &&
            n == 8;
  // Both calls accept null, so a failed fetch or allocation needs no branch of its own.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) ADD_FAILURE() << "OpenSSL DES-ECB failed";
  return out;
}

// Keeps the low eight bits of each draw. The generator is passed by reference so that successive
// blocks differ, while the fixed seeds in the tests make each run use the same data.
Block RandomBlock(std::mt19937& rng) {
  Block b{};
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

const Block kTransportKey = {'z', 'o', 'l', 'v', 'i', 'm', 'e', 'p'};

// ---------------------------------------------------------------------------------------
// Standard DES

struct KnownAnswer {
  // The three fields are 16 upper-case hex digits each; lower case would fail the text comparison
  // although the bytes agree.
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 46 worked example, the classic "Now is t" block, and NBS SP 500-20 entries
// (variable plaintext, variable key, permutation and S-box tests).
const KnownAnswer kKnownAnswers[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},  // parity bits ignored
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
};

TEST(ValueDes, KnownAnswersBothDirections) {
  for (const auto& v : kKnownAnswers) {
    SCOPED_TRACE(std::string(v.key) + " " + v.plain);
    Block key = FromHex(v.key), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
    EXPECT_EQ(ToHex(ValueDesEncrypt(key, plain)), v.cipher);
    // Starts from the published cipher text, not from the result above, so a fault in encryption
    // cannot hide one in decryption.
    EXPECT_EQ(ToHex(ValueDesDecrypt(key, cipher)), v.plain);
    EXPECT_EQ(ToHex(RefDes(key, plain, true, {})), v.cipher) << "reference";
  }
}

TEST(ValueDes, ParityBitsAreIgnored) {
  Block key = FromHex("133457799BBCDFF1");
  Block flipped = key;
  // Changes the lowest bit of each key byte, 0x13 to 0x12 for instance, and leaves the 56 bits
  // that DES uses alone.
  for (auto& c : flipped) c ^= 1;
  Block plain = FromHex("0123456789ABCDEF");
  EXPECT_EQ(ValueDesEncrypt(flipped, plain), ValueDesEncrypt(key, plain));
}

TEST(ValueDes, InPlaceBlock) {
  Block key = FromHex("133457799BBCDFF1");
  Block b = FromHex("0123456789ABCDEF");
  qx::CValueDes des;
  // Input and output are the same memory, so the block must be read completely before the result
  // is written over it.
  des.EncryptBlock(key.data(), b.data(), b.data());
  EXPECT_EQ(ToHex(b), "85E813540F0AB405");
  des.DecryptBlock(key.data(), b.data(), b.data());
  EXPECT_EQ(ToHex(b), "0123456789ABCDEF");
}

// Random keys and blocks: ours, OpenSSL and the slow reference agree. This also pins the
// reference, which the session cipher tests below rely on.
TEST(ValueDes, AgreesWithOpenSslAndReference) {
  std::mt19937 rng(4711);
  for (int i = 0; i < 300; ++i) {
    Block key = RandomBlock(rng), plain = RandomBlock(rng);
    Block c = ValueDesEncrypt(key, plain);
    ASSERT_EQ(ToHex(c), ToHex(OpenSslDes(key, plain, true))) << ToHex(key) << " " << ToHex(plain);
    ASSERT_EQ(ToHex(c), ToHex(RefDes(key, plain, true, {})));
    ASSERT_EQ(ToHex(ValueDesDecrypt(key, c)), ToHex(plain));
    // Any eight bytes are a valid cipher block, so the random plain text also serves as input for
    // comparing decryption directly with OpenSSL.
    ASSERT_EQ(ToHex(ValueDesDecrypt(key, plain)), ToHex(OpenSslDes(key, plain, false)));
  }
}

// ---------------------------------------------------------------------------------------
// Session cipher

// The definition taken literally (bit k of byte (k-1) div 8 has weight 2^((k-1) mod 8),
// tables applied to those numbers), the stated equivalent (reverse the bits of each byte
// around standard-numbering DES with the shifted rows) and the fast cipher all agree.
TEST(SessionCipher, MatchesDefinitionAndBitReversalForm) {
  std::mt19937 rng(815);
  // With a key of all zeros or all ones the sixteen round keys are equal, so their order has no
  // effect, and neither has the bit numbering of the key. The random keys added below are what
  // exposes mistakes in those two.
  std::vector<Block> keys = {kTransportKey, FromHex("0000000000000000"), FromHex("FFFFFFFFFFFFFFFF")};
  for (int i = 0; i < 60; ++i) keys.push_back(RandomBlock(rng));
  for (const Block& key : keys) {
    for (int i = 0; i < 5; ++i) {
      Block plain = RandomBlock(rng);
      Block literal = RefDes(key, plain, true, {.lsbFirst = true, .shiftedRows = true});
      // Bit k of a byte string counted from the low end is bit k of the reversed bytes counted
      // from the high end. Key and input are therefore reversed going in, and the result is
      // reversed coming out.
      Block reversed = ReverseEachByte(
          RefDes(ReverseEachByte(key), ReverseEachByte(plain), true, {.lsbFirst = false, .shiftedRows = true}));
      ASSERT_EQ(ToHex(literal), ToHex(reversed));
      ASSERT_EQ(ToHex(SessionEncrypt(key, plain)), ToHex(literal)) << ToHex(key) << " " << ToHex(plain);
      ASSERT_EQ(ToHex(SessionDecrypt(key, plain)),
                ToHex(RefDes(key, plain, false, {.lsbFirst = true, .shiftedRows = true})));
    }
  }
}

// Both differences matter: neither alone gives the session cipher.
TEST(SessionCipher, DiffersFromEachSingleChange) {
  Block plain = FromHex("0123456789ABCDEF");
  Block ours = SessionEncrypt(kTransportKey, plain);
  // The three comparisons cover bit order alone, shifted rows alone, and neither of them.
  EXPECT_NE(ours, RefDes(kTransportKey, plain, true, {.lsbFirst = true, .shiftedRows = false}));
  EXPECT_NE(ours, RefDes(kTransportKey, plain, true, {.lsbFirst = false, .shiftedRows = true}));
  EXPECT_NE(ours, ValueDesEncrypt(kTransportKey, plain));
}

TEST(SessionCipher, RoundTripOverManyBlocks) {
  std::mt19937 rng(99);
  // 1000 whole blocks and a tail of 3 bytes. The calls below still return 1 for such a length.
  std::vector<unsigned char> plain(8 * 1000 + 3);
  for (auto& c : plain) c = static_cast<unsigned char>(rng());
  for (const Block& key : {kTransportKey, RandomBlock(rng)}) {
    qx::CSessionCipher c;
    c.SetKey(key.data());
    std::vector<unsigned char> buf = plain;
    EXPECT_EQ(c.EncryptBlocks(buf.data(), buf.size()), 1);
    EXPECT_NE(buf, plain);
    EXPECT_EQ(c.DecryptBlocks(buf.data(), buf.size()), 1);
    EXPECT_EQ(buf, plain);
  }
}

TEST(SessionCipher, StandardDesBlockDoesNotDecipher) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    Block plain = RandomBlock(rng);
    Block standard = ValueDesEncrypt(kTransportKey, plain);
    EXPECT_NE(SessionDecrypt(kTransportKey, standard), plain);
  }
}

TEST(SessionCipher, SetKeyReplacesTheKey) {
  Block plain = FromHex("0011223344556677");
  Block other = FromHex("0123456789ABCDEF");
  qx::CSessionCipher c;
  c.SetKey(other.data());
  // Nothing of the first key may survive this call; the result is compared with that of a fresh
  // object that has seen just the second key.
  c.SetKey(kTransportKey.data());
  Block b = plain;
  c.EncryptBlocks(b.data(), b.size());
  EXPECT_EQ(b, SessionEncrypt(kTransportKey, plain));
}

// Only whole blocks are deciphered; the tail stays as it was. Longer lengths also take
// the path that runs several blocks side by side.
TEST(SessionCipher, PartialBlocksStayUnchanged) {
  std::mt19937 rng(3);
  std::vector<unsigned char> data(80);
  for (auto& c : data) c = static_cast<unsigned char>(rng());
  qx::CSessionCipher c;
  c.SetKey(kTransportKey.data());
  // Each block deciphered on its own, as the reference for the whole-block prefix.
  std::vector<unsigned char> blockwise = data;
  // Calls of 8 bytes each decipher one block at a time. The comparison below works because a
  // block's result depends on the key and that block, not on its neighbours.
  for (size_t i = 0; i + 8 <= blockwise.size(); i += 8) c.DecryptBlocks(blockwise.data() + i, 8);

  // Covers nothing at all, less than one block, exact multiples, and multiples with a tail: 39 is
  // four blocks and 7 bytes, 77 is nine blocks and 5 bytes.
  const size_t kLengths[] = {0, 1, 7, 8, 13, 16, 23, 32, 39, 40, 77, 80};
  for (size_t length : kLengths) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> buf = data;
    EXPECT_EQ(c.DecryptBlocks(buf.data(), length), 1);
    size_t whole = length / 8 * 8;
    // Runs over the full 80 bytes rather than just length. For length 13, whole is 8, so bytes 8
    // to 12 (the tail) and 13 to 79 (beyond the length) must all still hold the original data.
    for (size_t i = 0; i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], i < whole ? blockwise[i] : data[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(c.DecryptBlocks(nullptr, 0), 1);
}

// ---------------------------------------------------------------------------------------
// CRC-32

uint32_t ZlibCrc(const std::vector<unsigned char>& v) {
  // 0 is zlib's starting value for a new checksum. The cast to uInt loses nothing, as the longest
  // input here is 65537 bytes.
  return static_cast<uint32_t>(crc32(0L, v.data(), static_cast<uInt>(v.size())));
}

TEST(Crc32, CheckValueAndEmpty) {
  qx::CCrc32 crc;
  // The CRC of no bytes is 0, because the initial and the final inversion cancel out. A null
  // pointer has to be accepted together with length 0.
  EXPECT_EQ(crc.Compute(nullptr, 0), 0u);
  EXPECT_EQ(crc.Compute(std::string_view()), 0u);
  // The usual check value for this CRC, taken over the nine digits without the terminating null.
  EXPECT_EQ(crc.Compute("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc.Compute("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(Crc32, EqualsZlibOnVariedInputs) {
  qx::CCrc32 crc;
  // Bytes of 0x80 and above would reveal a table index computed from a signed char, and the runs
  // of zeros a checksum that fails to count leading zero bytes.
  std::vector<std::vector<unsigned char>> inputs = {
      {0x00}, {0xFF}, {0x80}, {0x01, 0x00}, std::vector<unsigned char>(64, 0x00), std::vector<unsigned char>(300, 0xFF),
      {0xD6, 0xD0, 0xCE, 0xC4, 0xC3, 0xFB},  // a GBK name
  };
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  inputs.push_back(all);
  std::mt19937 rng(12345);
  // Mostly lengths that are not multiples of 4 or 8, so leftover bytes after any wider steps are
  // covered too; 65537 is one more than 16 bits can count to as a length of 65536.
  for (size_t length : {2u, 3u, 7u, 31u, 96u, 1000u, 65537u}) {
    std::vector<unsigned char> v(length);
    for (auto& c : v) c = static_cast<unsigned char>(rng());
    inputs.push_back(v);
  }
  for (const auto& v : inputs) {
    SCOPED_TRACE(v.size());
    EXPECT_EQ(crc.Compute(v.data(), v.size()), ZlibCrc(v));
  }
}

}  // namespace
