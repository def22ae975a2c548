// fuzz_make_seeds [FOLDER]: writes the seed corpus of the fuzz targets (default
// tests/fuzz/corpus of the source tree) from the code's own writers and generators.
#include <lzo/lzo1b.h>
#include <lzo/lzoconf.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/Coding.h"
#include "foundation/LogFile.h"
#include "foundation/ValueCipher.h"
#include "ingest/TableNames.h"
#include "platform/FileSystem.h"
#include "syncserver/ConfigSync.h"
#include "foundation/Wire.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tools/qxgate/ConfigRecords.h"
#include "tools/qxgate/GateClient.h"
#include "tools/qxgate/RecordGenerator.h"

namespace {

// The corpus folder, without a slash at its end. main sets it before any seed function runs.
std::string g_root;

// Replaces a seed of the same name, so the program can be run again over an existing corpus. A
// write that fails is reported on stderr and the other seeds are still made.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = g_root + "/" + target;
  qx::MakeDirectories(dir);
  if (!qx::WriteWholeFile(dir + "/" + name, bytes)) std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
}

// An account file header with all other bytes zero, for the older formats that AccountSeeds puts
// together by hand. The string is built with its size because the header contains zeros.
std::string Header(uint32_t magic, int32_t count, uint32_t version) {
  unsigned char h[qx::kAccountHeaderBytes] = {};
  qx::EncodeFixed32(h + qx::kAccountHeaderMagicOffset, magic);
  qx::EncodeFixed32(h + qx::kAccountHeaderCountOffset, static_cast<uint32_t>(count));
  qx::EncodeFixed32(h + qx::kAccountHeaderVersionOffset, version);
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

void XmlSeeds() {
  std::string aclog;
  qx::ReadWholeFile(std::string(QX_SOURCE_DIR) + "/xml/aclog.xml", &aclog);
  Put("xmldoc", "aclog.xml", aclog);
  Put("xmldoc", "nodes.xml",
      "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<!DOCTYPE root [<!ENTITY e \"x\">]>\n<root a='1' b=\"&lt;&#65;&#x4e2d;\">"
      "<!-- c --><table><A>x &amp; y<![CDATA[<raw>]]></A><U/><?pi x?></table>\xD6\xD0<\xD6\xD0 n=\"\xCE\xC4\"/></root>\n");
  // Goes wrong in several ways at once: a closing tag that does not match, an attribute without
  // its closing quote and a CDATA section without an end.
  Put("xmldoc", "broken.xml", "<root><table><A>text</B><U attr=\"open></table><![CDATA[ x");
}

void IniSeeds() {
  // Mixes line ends, comments, a section and an entry without a name, a line without '=' and a
  // last line without a line end. The key ends in the two-byte character D5 5D, whose second byte
  // is also ']'.
  Put("inifile", "dbconf.ini",
      "// write by Monday, January 01, 2024\n[DB_CONFIG]\nFilePath = /data/files\nDBType = 3\n\n"
      "[mysql]\r\nport=811\r\nuser =  root \r\n\r\n; comment\n[\xD6\xD0\xCE\xC4]\nkey\xD5\x5D=v\n[]\n=x\nraw line\n[last]");
  qx::CValueCipher cipher;
  // Enciphered by the real writer, so the target's GetEncrypted gets text of the true form. It is
  // the section's first entry because the target looks up no other.
  Put("inifile", "secure.ini", "[secure]\nvalue = " + cipher.EncryptText("vqz", "secret text") + "\nempty =\n");
}

// QxAccountFile writes current.dat straight into the corpus, without Put, so the folder has to be
// made here first.
void AccountSeeds() {
  const std::string dir = g_root + "/accountfile";
  qx::MakeDirectories(dir);
  qx::QxAccountFile file;
  file.setPath(dir + "/current.dat");
  for (int i = 0; i < 2; ++i) {
    qx::AccountRecord r = qx::RecordWithName(i == 0 ? "gate" : "\xD6\xD0\xCE\xC4");
    r.setPassword("pw");
    r.setDatabase("db_gate");
    // The last byte is 1 in the first record and 2 in the second, so that the two MACs differ.
    r.mac()[0] = 0x00, r.mac()[5] = static_cast<unsigned char>(i + 1);
    r.setOptions(3);
    r.setConfigVersion(7);
    qx::PositionSlot s;
    s.setTableName("U20240131");
    s.setRecordNumber(100);
    s.setFileOffset(2048);
    r.setSlot(1, s);
    file.appendRecord(r);
  }
  file.saveAllRecords();
  // The regression test takes every file in this folder as an input, so the siblings of the save
  // must not stay behind.
  for (const char* ext : {".tem", ".bak0", ".bak1"}) qx::RemoveFile(file.siblingPath(ext));

  std::string old1 = Header(qx::kAccountFileMagicFormat1, 1, 0x1000) + std::string(qx::kFormat1RecordBytes, '\0');
  // Each replacement is as long as what it replaces, 4 and 9 bytes. A different length would shift
  // the rest of the record and change the file's size.
  old1.replace(qx::kAccountHeaderBytes, 4, "old1");
  old1.replace(qx::kAccountHeaderBytes + 128, 9, "A20230101");
  Put("accountfile", "format1.dat", old1);
  std::string old2 = Header(qx::kAccountFileMagicFormat2, 1, 0x2000) + std::string(qx::kFormat2RecordBytes, '\0');
  old2.replace(qx::kAccountHeaderBytes, 4, "old2");
  old2.replace(qx::kAccountHeaderBytes + 152, 9, "U20230215");
  Put("accountfile", "format2.dat", old2);
  std::string cut;
  qx::ReadWholeFile(dir + "/current.dat", &cut);
  // Keeps the header, the whole first record and 100 bytes of the second, so the file ends in the
  // middle of a record.
  Put("accountfile", "cut.dat", cut.substr(0, qx::kAccountHeaderBytes + qx::kAccountRecordBytes + 100));
}

void CipherSeeds() {
  qx::CValueCipher cipher;
  const std::string value = cipher.EncryptText("vqz", "password1");
  // The leading 3 is the length of "vqz", which follows it; the second seed has 0 there and no
  // such text. The zero is made with a count because the literal "\0" would give an empty string.
  Put("valuecipher", "vqz.txt", std::string(1, '\3') + "vqz" + value);
  Put("valuecipher", "nokey.txt", std::string(1, '\0') + cipher.EncryptText("", "\xD6\xD0\xCE\xC4 text"));
}

void RecordSeeds() {
  std::vector<std::string> tables;
  // The day tables come in the order of their letters and oprlog last. The position k becomes the
  // first byte of each seed, so a new order changes the seeds.
  for (const char* l = qx::kDayTableLetters; *l; ++l) tables.push_back(std::string(1, *l) + "20240131");
  tables.push_back(qx::kOprLogTable);
  for (size_t k = 0; k < tables.size(); ++k) {
    std::string payload;
    // Each call appends to the payload, which ends up with the records 1 to 3 one after the other.
    for (uint32_t seq = 1; seq <= 3; ++seq) qxgate::GenerateRecord(tables[k], seq, 36000, payload);
    Put("record", tables[k] + ".bin", std::string(1, static_cast<char>(k)) + payload);
    Put("recordinsert", tables[k] + ".bin", std::string(1, static_cast<char>(k)) + std::string(1, '\1') + payload);
  }
  // The table name from the payload, as a batch header carries it.
  std::string named(qx::kTableNameFieldBytes, '\0');
  // The 9 letters overwrite 9 zeros, so the name field keeps its full width and the record
  // appended next starts right after it.
  named.replace(0, 9, "C20240131");
  qxgate::GenerateRecord("C20240131", 1, 0, named);
  Put("recordinsert", "named.bin", std::string(1, '\7') + std::string(1, '\2') + named);
}

// A log batch message: mode byte, 48-byte header, records (packed with LZO1B when asked).
std::string Batch(const std::string& table, uint32_t firstSequence, uint32_t count, bool pack) {
  std::string records;
  for (uint32_t k = 0; k < count; ++k) qxgate::GenerateRecord(table, firstSequence + k, 36000, records);
  std::string payload = records;
  if (pack) {
    std::vector<unsigned char> work(LZO1B_MEM_COMPRESS);
    // Packing can make short or irregular data longer, so the buffer has room to spare: 1600 bytes
    // of records get 1600 + 100 + 128 = 1828.
    std::vector<unsigned char> out(records.size() + records.size() / 16 + 128);
    lzo_uint n = out.size();
    lzo1b_1_compress(reinterpret_cast<const unsigned char*>(records.data()), records.size(), out.data(), &n, work.data());
    // lzo1b_1_compress leaves the packed size in n; the rest of the buffer is not part of the
    // message.
    payload.assign(reinterpret_cast<char*>(out.data()), n);
  }
  unsigned char h[48] = {};
  // Counts the header and the payload as sent, so for a packed batch it is the packed size.
  const uint32_t length = static_cast<uint32_t>(48 + payload.size());
  qx::EncodeFixed32(h + 0, 0x4040);
  qx::EncodeFixed32(h + 4, length);
  qx::EncodeFixed32(h + 8, pack ? 1 : 0);
  qx::EncodeFixed32(h + 12, pack ? length : 0);
  qx::EncodeFixed32(h + 16, firstSequence);
  qx::EncodeFixed32(h + 20, count);
  qx::SetFixedText(h + 24, 24, table);
  // The mode byte is read by FuzzLogBatch: 3 keeps both the length and the compressed flag,
  // without which a packed payload would be taken as plain. With 0 the target rewrites both to the
  // values they already have. Bit 2 stays clear because the payload is not enciphered.
  return std::string(1, pack ? '\3' : '\0') + std::string(reinterpret_cast<char*>(h), sizeof h) + payload;
}

void BatchSeeds() {
  // The LZO library must be initialised before its first use, here the packed batch.
  lzo_init();
  // The first batch starts at sequence 1 and the others later, such as 5 to 8 for the A table, so
  // both a first and a following batch are in the corpus.
  Put("logbatch", "U-first.bin", Batch("U20240131", 1, 3, false));
  Put("logbatch", "A-next.bin", Batch("A20240131", 5, 4, false));
  Put("logbatch", "M-packed.bin", Batch("M20240131", 2, 3, true));
  Put("logbatch", "oprlog.bin", Batch("oprlog", 2, 2, false));
}

// Handshake messages as the gateway writes them, one after the other.
std::string Version(uint32_t version, uint32_t result) {
  unsigned char m[qx::kHandshakeBytes];
  qxgate::BuildVersionMessage(version, result, m);
  return std::string(reinterpret_cast<char*>(m), sizeof m);
}

std::string Login(const std::string& name, const std::string& password, unsigned char lastMacByte) {
  // The bytes cover a leading zero, letters and both ends of the range. With a last byte of 1 the
  // MAC text that the target expects is 001b2ca0ff01.
  const unsigned char mac[6] = {0x00, 0x1b, 0x2c, 0xa0, 0xff, lastMacByte};
  unsigned char m[qx::kHandshakeBytes];
  qxgate::BuildLoginMessage(name, password, mac, m);
  return std::string(reinterpret_cast<char*>(m), sizeof m);
}

void HandshakeSeeds() {
  const auto& accounts = qxfuzz::kHandshakeAccounts;
  // A complete opening takes two messages: the version with a result of 0, then the same version
  // again with the accepted result as its confirmation. Only then does the slot take a login.
  const std::string v3 = Version(qx::kClientVersion3, 0) + Version(qx::kClientVersion3, qx::kVersionAccepted);
  const std::string v1 = Version(qx::kClientVersion1, 0) + Version(qx::kClientVersion1, qx::kVersionAccepted);
  // The indexes follow the order of kHandshakeAccounts, from which the target also writes its
  // account file, so these logins match it without a second list.
  Put("handshake", "v3-login.bin", v3 + Login(accounts[0].name, accounts[0].password, 1));
  Put("handshake", "v1-full-fields.bin", v1 + Login(accounts[2].name, accounts[2].password, 2));
  // A wrong password, then the second password of the same name, on one connection.
  Put("handshake", "retry.bin",
      v3 + Login(accounts[0].name, "wrong", 3) + Login(accounts[1].name, accounts[1].password, 3));
  Put("handshake", "gbk-empty-password.bin", v3 + Login(accounts[3].name, accounts[3].password, 4));
  // An unknown version is answered, then its confirmation closes; a new connection logs in.
  Put("handshake", "refused-version.bin",
      Version(0x2000, 0) + Version(0x2000, qx::kVersionRefused) + v1 +
          Login(accounts[0].name, accounts[0].password, 5));
  // A login instead of the confirmation closes; so does a version message in the login phase.
  Put("handshake", "wrong-command.bin",
      Version(qx::kClientVersion3, 0) + Login(accounts[0].name, accounts[0].password, 6) + v3 +
          Version(qx::kClientVersion3, 0));
}

// Configuration-table messages as the server sees them: built by the gateway's writer with
// its generated records, then deciphered as the dispatcher does.
std::string ConfigMessage(size_t layoutIndex, uint8_t flags, uint32_t first, uint32_t records, uint32_t seed) {
  const qxgate::ConfigLayout& layout = qxgate::ConfigLayouts()[layoutIndex];
  std::string bytes;
  for (uint32_t i = 0; i < records; ++i) {
    // The values depend on the layout, the record number and the seed alone, which are all passed
    // in, so different records of one message get different numbers.
    const std::vector<unsigned char> r =
        qxgate::EncodeConfigRecord(layout, qxgate::GenerateConfigValues(layout, i, seed));
    bytes.append(reinterpret_cast<const char*>(r.data()), r.size());
  }
  static const unsigned char kKey[8] = {'c', 'o', 'n', 'f', 'i', 'g', 'k', '1'};
  qx::CSessionCipher cipher;
  cipher.SetKey(kKey);
  std::vector<unsigned char> m = qxgate::BuildConfigMessage(
      layout.command, first, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), cipher);
  // Undoes the enciphering of BuildConfigMessage with the same key. It starts after the header,
  // which is sent plain.
  cipher.DecryptBlocks(m.data() + qx::kConfigHeaderBytes, m.size() - qx::kConfigHeaderBytes);
  // Index and flags share one byte. With the flags 0x30 the index has to stay below 16, or the two
  // would run into each other.
  return std::string(1, static_cast<char>(layoutIndex | flags)) + std::string(m.begin(), m.end());
}

// One seed for each layout, named after its table, then two special ones. The continuation seed
// picks its layout by the fixed index 4, so the order of ConfigLayouts matters to it.
void ConfigSeeds() {
  const std::vector<qxgate::ConfigLayout>& layouts = qxgate::ConfigLayouts();
  for (size_t k = 0; k < layouts.size(); ++k)
    Put("configrecords", std::string(layouts[k].table) + ".bin", ConfigMessage(k, 0x30, 1, 3, 7));
  // A continuation message, with the header's own length and data end left to the fuzzer.
  Put("configrecords", "TimeInfo-next.bin", ConfigMessage(4, 0, 0, 2, 9));
  // A result text of one byte more than a variable text may have: refused.
  const qxgate::ConfigLayout* acConfig = qxgate::FindConfigLayout("AcConfig");
  qxgate::ConfigValues values = qxgate::GenerateConfigValues(*acConfig, 0, 1);
  // 65536 bytes, one more than the largest length that 16 bits can hold. Each variable text of the
  // layout gets it; the other fields keep their generated values.
  for (size_t i = 0; i < acConfig->fields.size(); ++i)
    if (acConfig->fields[i].kind == qxgate::ConfigFieldKind::kVarText) values[i].text.assign(65536, '\x5c');
  const std::vector<unsigned char> r = qxgate::EncodeConfigRecord(*acConfig, values);
  // This message is put together by hand and never enciphered, so there is nothing to decipher.
  // Header bytes that are not set below stay zero.
  std::vector<unsigned char> m(qx::kConfigHeaderBytes);
  m.insert(m.end(), r.begin(), r.end());
  qx::EncodeFixed32(m.data() + qx::kSessionCommandOffset, acConfig->command);
  qx::EncodeFixed32(m.data() + qx::kSessionLengthOffset, static_cast<uint32_t>(m.size()));
  qx::EncodeFixed32(m.data() + qx::kConfigFirstOffset, qx::kConfigFirstMessage);
  // The data ends where the message ends, so the header agrees with the size and the long text is
  // what is left to refuse.
  qx::EncodeFixed32(m.data() + qx::kConfigDataEndOffset, static_cast<uint32_t>(m.size()));
  // Finds the position that goes into the first byte. The loop has no bound of its own and depends
  // on the command being in the list.
  size_t index = 0;
  while (layouts[index].command != acConfig->command) ++index;
  Put("configrecords", "AcConfig-too-long.bin",
      std::string(1, static_cast<char>(index | 0x30)) + std::string(m.begin(), m.end()));
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the seed functions because AccountSeeds already saves a file and causes those log
  // lines.
  qx::g_LogFile.RedirectToStream(stderr, 0);  // the missing backups of a first save are expected
  // An argument replaces the default folder. From here on the order of the calls is free, as each
  // function writes to folders of its own.
  g_root = argc > 1 ? argv[1] : std::string(QX_SOURCE_DIR) + "/tests/fuzz/corpus";
  XmlSeeds();
  IniSeeds();
  AccountSeeds();
  CipherSeeds();
  RecordSeeds();
  BatchSeeds();
  HandshakeSeeds();
  ConfigSeeds();
  std::printf("seeds written to %s\n", g_root.c_str());
  return 0;
}
