// Entry points of the fuzz targets. Each takes one input of any bytes and must return
// normally for every input; a broken invariant aborts (FuzzCheck), so that both libFuzzer
// and the corpus regression test see it as a crash.
//
// Shared by the libFuzzer programs (one entry each, FuzzMain.cpp) and the regression test,
// which runs the corpus and seeded mutations through the same functions. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {
class CDbConnection;
}

namespace qxfuzz {

void FuzzXmlDoc(const uint8_t* data, size_t size);
void FuzzIniFile(const uint8_t* data, size_t size);
void FuzzAccountFile(const uint8_t* data, size_t size);
void FuzzValueCipher(const uint8_t* data, size_t size);
void FuzzRecord(const uint8_t* data, size_t size);
void FuzzRecordInsert(const uint8_t* data, size_t size);
void FuzzLogBatch(const uint8_t* data, size_t size);
void FuzzHandshake(const uint8_t* data, size_t size);
void FuzzConfigRecords(const uint8_t* data, size_t size);

/// The accounts of the handshake target's config/syncaccount.dat, in file order, which its
/// seeds log in with: a name given twice with two passwords (the first match counts), a name
/// and a password that fill their 20 bytes without a zero, a GBK name with an empty password.
struct HandshakeAccount {
  const char* name;
  const char* password;
  const char* database;
};
inline constexpr HandshakeAccount kHandshakeAccounts[] = {
    {"gate", "pw", "db_gate"},
    {"gate", "second", "db_gate_second"},
    {"abcdefghijklmnopqrst", "01234567890123456789", "db_of_a_name_of_thirty_two_bytes"},
    {"\xD6\xD0\xCE\xC4", "", "db_gbk"},
};

/// Aborts with `what` on stderr when `condition` is false.
void FuzzCheck(bool condition, const char* what);

/// A scratch program directory (with config/, log/ and xml/), made once per process and
/// set as the program directory; removed at exit. Ends with '/'.
const std::string& ScratchDir();

/// A database connection that can never connect (its port refuses), so that Escape takes
/// the local GBK rules. Made once per process.
qx::CDbConnection& OfflineConnection();

/// True when `sql` is "head" followed by rows whose only bytes outside string literals are
/// digits, '-', ',', '(', ')', blanks and the word NULL, with every literal closed, read
/// the way the server reads GBK text (a double-byte character is never split, a backslash
/// escapes the next byte, '' is a quote).
bool RowsAreSafe(std::string_view sql, std::string_view head);

}  // namespace qxfuzz
