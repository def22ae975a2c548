// The gateway protocol, written down once: the handshake and login on the sync port, the
// session messages and the configuration records they carry, and the local control
// datagrams, as named sizes and offsets under a one-line byte map each. The server, the
// ingestion handlers, qxgate and qxadmin all read their layouts from here.
// Every word is little-endian 32-bit (foundation/Coding.h); fixed-width texts are zero-padded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/AccountFile.h"

namespace qx {

// The longest variable text a record carries, in log batches and configuration records alike
// (its escaped copy must fit the 131,072-byte escape buffer of the session).
constexpr uint32_t kMaxVariableTextBytes = 65535;

// ---- Handshake: fixed 64-byte messages before the session ---------------------------------
constexpr size_t kHandshakeBytes = 64;

constexpr uint32_t kCmdVersion = 0x1010;
constexpr uint32_t kCmdLogin = 0x1011;
constexpr uint32_t kCmdLoginRefused = 0x1012;
constexpr uint32_t kCmdLoginAccepted = 0x2020;

constexpr uint32_t kClientVersion1 = 0x1000;
constexpr uint32_t kClientVersion3 = 0x3000;

// Version message (sent twice by the gateway, answered once):
//   command (4) | client version (4) | result (4) | banner (33) | echoed (19)
constexpr size_t kVerCommandOffset = 0;
constexpr size_t kVerVersionOffset = 4;
constexpr size_t kVerResultOffset = 8;
constexpr size_t kVerBannerOffset = 12;
constexpr size_t kVerBannerBytes = 33;
static_assert(kVerBannerOffset + kVerBannerBytes + 19 == kHandshakeBytes, "version message is 64 bytes");
inline constexpr char kServerBanner[] = "R7200-GW Data sync server 1.2.00";
static_assert(sizeof(kServerBanner) == kVerBannerBytes, "banner and its zero byte fill the field");
constexpr uint32_t kVersionAccepted = 0;
constexpr uint32_t kVersionRefused = 1;

// Login message: the name and password fields are those of the account record.
//   command (4) | account name (20) | password (20) | MAC (6) | MAC extra (2) | unread (12)
constexpr size_t kLoginCommandOffset = 0;
constexpr size_t kLoginNameOffset = 4;
constexpr size_t kLoginPasswordOffset = kLoginNameOffset + kAcctNameBytes;       // 24
constexpr size_t kLoginMacOffset = kLoginPasswordOffset + kAcctPasswordBytes;    // 44
constexpr size_t kLoginMacBlockBytes = 8;  // MAC and the two bytes stored with it
static_assert(kLoginPasswordOffset == 24 && kLoginMacOffset == 44, "login fields");
static_assert(kLoginMacOffset + kLoginMacBlockBytes + 12 == kHandshakeBytes, "login message is 64 bytes");
static_assert(kLoginMacBlockBytes == kAcctMacBytes + 2, "MAC block of the account record");

// Login reply block (1,446 bytes, the reply block of the account record):
//   command (4) | entry (14) | md5_k (8) | md5_w (8) | entry (4) | 32 position slots (1,152) |
//   32 pairs of CRC-32 of a name and its value (256)
constexpr size_t kReplyBytes = kAcctReplyBytes;
constexpr size_t kReplyCommandOffset = 0;
constexpr size_t kReplyMd5kOffset = kAcctMd5kOffset - kAcctReplyOffset;          // 18
constexpr size_t kReplyMd5wOffset = kAcctMd5wOffset - kAcctReplyOffset;          // 26
constexpr size_t kReplyZeroByteOffset = 34;                                      // zero after a login
constexpr size_t kReplySlotsOffset = kAcctSlotsOffset - kAcctReplyOffset;        // 38
constexpr size_t kReplyPairsOffset = kAcctNameCodesOffset - kAcctReplyOffset;    // 1190
constexpr size_t kReplyDigestBytes = 8;
constexpr int kReplyPairCount = 32;
constexpr size_t kReplyPairBytes = 8;
static_assert(kReplyMd5kOffset == 18 && kReplyMd5wOffset == 26, "digest fields");
static_assert(kReplySlotsOffset == 38 && kReplyPairsOffset == 1190, "slots and pairs");
static_assert(kReplyPairsOffset + kReplyPairCount * kReplyPairBytes == kReplyBytes, "reply block is 1,446 bytes");
// The reply of a version-1 gateway: reply bytes 0-11, then the first 192 bytes of the slots.
constexpr size_t kReplyV1HeadBytes = 12;
constexpr size_t kReplyV1SlotBytes = 192;
constexpr size_t kReplyV1Bytes = kReplyV1HeadBytes + kReplyV1SlotBytes;
static_assert(kReplyV1Bytes == 204, "version-1 reply is 204 bytes");

// ---- Session messages ----------------------------------------------------------------------
// Common header: command (4) | length (4, the whole message, header included)
constexpr size_t kSessionCommandOffset = 0;
constexpr size_t kSessionLengthOffset = 4;
constexpr size_t kSessionHeaderBytes = 8;
constexpr uint32_t kMaxSessionMessageBytes = 1048576;  // a message must fit the receive buffer

// Commands. Those of the configuration tables carry a configuration message; 0x3042 lies in
// their range but is none of them.
constexpr uint32_t kCmdRegistryLookup = 0x2042;  // no handler: consumed by its length
constexpr uint32_t kCmdUserName = 0x3030;
constexpr uint32_t kCmdGroupName = 0x3031;
constexpr uint32_t kCmdCrcName = 0x3032;
constexpr uint32_t kCmdServAppCrc = 0x3033;
constexpr uint32_t kCmdAcGroupInfo = 0x3034;
constexpr uint32_t kCmdTimeInfo = 0x3035;
constexpr uint32_t kCmdGroupUser = 0x3036;
constexpr uint32_t kCmdRightInfo = 0x3037;
constexpr uint32_t kCmdConfigNoHandler = 0x3038;  // no handler: consumed by its length
constexpr uint32_t kCmdPrivateCrc = 0x3039;
constexpr uint32_t kCmdAcConfig = 0x3040;
constexpr uint32_t kCmdKeywordTable = 0x3041;
constexpr uint32_t kCmdConfigAbsent = 0x3042;     // inside the range, but a protocol error
constexpr uint32_t kCmdChannelInfo = 0x3043;
constexpr uint32_t kCmdChannelName = 0x3044;
constexpr uint32_t kCmdLogBatch = 0x4040;
constexpr uint32_t kCmdAttachStart = 0x4041;
constexpr uint32_t kCmdAttachData = 0x4042;

// Every enciphered message is DES-ECB ciphertext from the end of its header up to `length`,
// in whole 8-byte blocks; the last (length - header) mod 8 bytes stay plain.

// Configuration message:
//   command (4) | length (4) | first (4) | data end (4) | records (enciphered, up to length)
// `first` is 1 in the first message of a table's sync; the records lie in [16, data end)
// (none when data end is 16 or less).
constexpr size_t kConfigFirstOffset = 8;
constexpr size_t kConfigDataEndOffset = 12;
constexpr size_t kConfigHeaderBytes = 16;
constexpr size_t kConfigRecordsOffset = kConfigHeaderBytes;
constexpr uint32_t kConfigFirstMessage = 1;

// The head that log batches and attachment data share:
//   command (4) | length (4) | compressed (4, nonzero: an LZO1B stream) |
//   packed length (4, the header plus the stream as sent; what follows is not read)
constexpr size_t kPackedCompressedOffset = 8;
constexpr size_t kPackedLengthOffset = 12;
constexpr size_t kPackedHeadBytes = 16;

// The table name field of log batches and attachment start messages.
constexpr size_t kTableNameFieldBytes = 24;

// Log batch:
//   packed head (16) | first sequence (4) | record count (4) | table name (24) |
//   payload (length - 48, enciphered; compressed: the first packed length - 48 bytes)
constexpr size_t kLogBatchFirstSequenceOffset = 16;
constexpr size_t kLogBatchCountOffset = 20;
constexpr size_t kLogBatchTableOffset = 24;
constexpr size_t kLogBatchHeaderBytes = 48;
static_assert(kLogBatchFirstSequenceOffset == kPackedHeadBytes, "the batch fields follow the packed head");
static_assert(kLogBatchTableOffset + kTableNameFieldBytes == kLogBatchHeaderBytes, "log batch header is 48 bytes");

// Attachment start, always 168 bytes, not enciphered; its second word is no length:
//   command (4) | file size (4) | file offset (4) | file number (4) | table name (24) |
//   relative name (128, "/" separates parts)
constexpr size_t kAttachSizeOffset = 4;
constexpr size_t kAttachOffsetOffset = 8;
constexpr size_t kAttachNumberOffset = 12;
constexpr size_t kAttachTableOffset = 16;
constexpr size_t kAttachNameOffset = 40;
constexpr size_t kAttachNameBytes = 128;
constexpr size_t kAttachStartBytes = 168;
static_assert(kAttachTableOffset + kTableNameFieldBytes == kAttachNameOffset, "table name field");
static_assert(kAttachNameOffset + kAttachNameBytes == kAttachStartBytes, "attachment start is 168 bytes");

// Attachment data:
//   packed head (16) | piece (length - 16, enciphered; the first packed length - 16 bytes)
constexpr size_t kAttachDataHeaderBytes = kPackedHeadBytes;

// ---- Configuration records -----------------------------------------------------------------
// Records follow each other from offset 16 of a configuration message. A record is a fixed
// part, and for some tables a variable text after it whose byte count is a word of the fixed
// part. Each layout lists its fields in record order; they tile the fixed part.
enum class ConfigFieldKind : unsigned char {
  kNumber,      // unsigned 32-bit
  kText,        // fixed width, zero-terminated inside it; its last byte counts as zero
  kLengthWord,  // the byte count of the variable text
  kVarText,     // the variable text, right after the fixed part
  kUnread,      // bytes nobody reads
};

struct ConfigRecordField {
  const char* column = nullptr;  // the field's name, the column it is stored in ("" when none)
  ConfigFieldKind kind = ConfigFieldKind::kUnread;
  uint32_t offset = 0;           // kVarText: the size of the fixed part
  uint32_t width = 0;            // kVarText: 0, its length word says
};

constexpr int kNoLengthWord = -1;
constexpr size_t kMaxConfigRecordFields = 18;  // the eighteen numbers of AcGroupInfo

struct ConfigRecordLayout {
  uint32_t command = 0;
  const char* table = nullptr;
  uint32_t fixedBytes = 0;        // the record size, or the fixed part before the variable text
  int lengthOffset = kNoLengthWord;
  ConfigRecordField fields[kMaxConfigRecordFields] = {};

  constexpr size_t FieldCount() const {
    size_t n = 0;
    while (n < kMaxConfigRecordFields && fields[n].column != nullptr) ++n;
    return n;
  }
};

namespace wire_field {
constexpr ConfigRecordField Number(const char* column, uint32_t offset) {
  return {column, ConfigFieldKind::kNumber, offset, 4};
}
constexpr ConfigRecordField Text(const char* column, uint32_t offset, uint32_t width) {
  return {column, ConfigFieldKind::kText, offset, width};
}
constexpr ConfigRecordField Length(uint32_t offset) { return {"", ConfigFieldKind::kLengthWord, offset, 4}; }
constexpr ConfigRecordField VarText(const char* column, uint32_t fixedBytes) {
  return {column, ConfigFieldKind::kVarText, fixedBytes, 0};
}
constexpr ConfigRecordField Unread(uint32_t offset, uint32_t width) {
  return {"", ConfigFieldKind::kUnread, offset, width};
}
}  // namespace wire_field

// The thirteen tables (sizes in bytes, n the variable text's length):
//   GroupName, ChannelName  12 + n   unread (4) | crc (4) | n (4) | name (n)
//   UserName                200      unread (4) | crc (4) | name (96) | show name (96)
//   crc_name                104      account id (4) | name (96) | crc (4)
//   TimeInfo                604 + n  account id (4) | time name (96) | description (500) | n (4) | context (n)
//   GroupUser, private_crc  12       three numbers
//   RightInfo               12       unread (12)
//   ServAppCRC              16       four numbers
//   ChannelInfo             40       ten numbers
//   AcGroupInfo             72       eighteen numbers
//   keywordtable            150      auto id (4) | crc (4) | text (128) | type (10) | unread (4)
//   AcConfig                100 + n  name (96) | n (4) | result (n)
inline constexpr ConfigRecordLayout kConfigRecordLayouts[] = {
    {kCmdGroupName, "GroupName", 12, 8,
     {wire_field::Unread(0, 4), wire_field::Number("group_crc", 4), wire_field::Length(8),
      wire_field::VarText("group_name", 12)}},
    {kCmdChannelName, "ChannelName", 12, 8,
     {wire_field::Unread(0, 4), wire_field::Number("channel_crc", 4), wire_field::Length(8),
      wire_field::VarText("channel_name", 12)}},
    {kCmdUserName, "UserName", 200, kNoLengthWord,
     {wire_field::Unread(0, 4), wire_field::Number("crc", 4), wire_field::Text("name", 8, 96),
      wire_field::Text("show_name", 104, 96)}},
    {kCmdCrcName, "crc_name", 104, kNoLengthWord,
     {wire_field::Number("account_id", 0), wire_field::Text("name", 4, 96), wire_field::Number("crc", 100)}},
    {kCmdTimeInfo, "TimeInfo", 604, 600,
     {wire_field::Number("account_id", 0), wire_field::Text("time_name", 4, 96), wire_field::Text("depict", 100, 500),
      wire_field::Length(600), wire_field::VarText("context", 604)}},
    {kCmdGroupUser, "GroupUser", 12, kNoLengthWord,
     {wire_field::Number("account_id", 0), wire_field::Number("group_crc", 4), wire_field::Number("user_crc", 8)}},
    {kCmdPrivateCrc, "private_crc", 12, kNoLengthWord,
     {wire_field::Number("account_id", 0), wire_field::Number("crc", 4), wire_field::Number("type", 8)}},
    {kCmdRightInfo, "RightInfo", 12, kNoLengthWord, {wire_field::Unread(0, 12)}},
    {kCmdServAppCrc, "ServAppCRC", 16, kNoLengthWord,
     {wire_field::Number("account_id", 0), wire_field::Number("serv_crc", 4), wire_field::Number("app_crc", 8),
      wire_field::Number("isURL", 12)}},
    {kCmdChannelInfo, "ChannelInfo", 40, kNoLengthWord,
     {wire_field::Number("account_id", 0), wire_field::Number("channel_crc", 4),
      wire_field::Number("channel_crc_1", 8), wire_field::Number("channel_crc_2", 12),
      wire_field::Number("channel_crc_3", 16), wire_field::Number("channel_crc_4", 20),
      wire_field::Number("channel_crc_5", 24), wire_field::Number("channel_crc_6", 28),
      wire_field::Number("channel_crc_7", 32), wire_field::Number("channel_crc_8", 36)}},
    {kCmdAcGroupInfo, "AcGroupInfo", 72, kNoLengthWord,
     {wire_field::Number("account_id", 0), wire_field::Number("group_crc", 4),
      wire_field::Number("group_crc_1", 8), wire_field::Number("group_crc_2", 12),
      wire_field::Number("group_crc_3", 16), wire_field::Number("group_crc_4", 20),
      wire_field::Number("group_crc_5", 24), wire_field::Number("group_crc_6", 28),
      wire_field::Number("group_crc_7", 32), wire_field::Number("group_crc_8", 36),
      wire_field::Number("group_crc_9", 40), wire_field::Number("group_crc_10", 44),
      wire_field::Number("group_crc_11", 48), wire_field::Number("group_crc_12", 52),
      wire_field::Number("group_crc_13", 56), wire_field::Number("group_crc_14", 60),
      wire_field::Number("group_crc_15", 64), wire_field::Number("group_crc_16", 68)}},
    {kCmdKeywordTable, "keywordtable", 150, kNoLengthWord,
     {wire_field::Number("auto_id", 0), wire_field::Number("keyword_crc", 4), wire_field::Text("keyword_str", 8, 128),
      wire_field::Text("keyword_type", 136, 10), wire_field::Unread(146, 4)}},
    {kCmdAcConfig, "AcConfig", 100, 96,
     {wire_field::Text("name", 0, 96), wire_field::Length(96), wire_field::VarText("result", 100)}},
};
constexpr size_t kConfigTableCount = sizeof kConfigRecordLayouts / sizeof kConfigRecordLayouts[0];
static_assert(kConfigTableCount == 13, "thirteen configuration tables");

/// The layout of configuration table `command`, or null for a command of no table.
constexpr const ConfigRecordLayout* FindConfigRecordLayout(uint32_t command) {
  for (const ConfigRecordLayout& l : kConfigRecordLayouts)
    if (l.command == command) return &l;
  return nullptr;
}

/// True when the fields tile the fixed part in order, the length word (when there is one)
/// lies inside it, and exactly a layout with a length word ends in a variable text.
constexpr bool TilesItsRecord(const ConfigRecordLayout& l) {
  uint32_t at = 0;
  bool lengthWord = false;
  bool varText = false;
  for (size_t i = 0; i < l.FieldCount(); ++i) {
    const ConfigRecordField& f = l.fields[i];
    if (f.kind == ConfigFieldKind::kVarText) {
      if (i + 1 != l.FieldCount() || f.offset != l.fixedBytes) return false;
      varText = true;
      continue;
    }
    if (f.offset != at || f.width == 0) return false;
    if (f.kind == ConfigFieldKind::kNumber && f.width != 4) return false;
    if (f.kind == ConfigFieldKind::kLengthWord) {
      if (static_cast<int>(f.offset) != l.lengthOffset || f.width != 4) return false;
      lengthWord = true;
    }
    at += f.width;
  }
  return at == l.fixedBytes && lengthWord == (l.lengthOffset != kNoLengthWord) && varText == lengthWord;
}

constexpr bool AllTileTheirRecords() {
  for (const ConfigRecordLayout& l : kConfigRecordLayouts)
    if (!TilesItsRecord(l)) return false;
  return true;
}
static_assert(AllTileTheirRecords(), "every configuration layout tiles its record");
static_assert(FindConfigRecordLayout(kCmdUserName)->fixedBytes == 200 &&
                  FindConfigRecordLayout(kCmdCrcName)->fixedBytes == 104 &&
                  FindConfigRecordLayout(kCmdTimeInfo)->fixedBytes == 604 &&
                  FindConfigRecordLayout(kCmdAcGroupInfo)->fixedBytes == 72 &&
                  FindConfigRecordLayout(kCmdKeywordTable)->fixedBytes == 150 &&
                  FindConfigRecordLayout(kCmdAcConfig)->fixedBytes == 100,
              "record sizes");
static_assert(FindConfigRecordLayout(kCmdConfigAbsent) == nullptr &&
                  FindConfigRecordLayout(kCmdConfigNoHandler) == nullptr,
              "0x3038 and 0x3042 carry no table");

// ---- Control datagrams (UDP, loopback) -----------------------------------------------------
//   magic (4) | cookie (4, copied into replies) | command (4) | length (4) | payload
inline constexpr char kControlHost[] = "127.0.0.1";
constexpr uint32_t kControlMagic = 0x26581999;
constexpr size_t kControlMagicOffset = 0;
constexpr size_t kControlCookieOffset = 4;
constexpr size_t kControlCommandOffset = 8;
constexpr size_t kControlLengthOffset = 12;
constexpr size_t kControlHeaderBytes = 16;
constexpr size_t kControlEchoBytes = 12;  // what a reply copies from its request
constexpr size_t kControlMaxBytes = 4096;
constexpr uint32_t kControlAccountChanged = 2;
constexpr uint32_t kControlAccountDeleted = 3;
constexpr uint32_t kControlListSessions = 4;
constexpr size_t kControlNameBytes = kAcctNameBytes;  // payload of commands 2 and 3: an account name
// A reply to command 4: the header, then one account record.
constexpr size_t kControlEntryReplyBytes = kControlHeaderBytes + kAccountRecordBytes;
static_assert(kControlEntryReplyBytes == 1646, "an entry reply is 1,646 bytes");

}  // namespace qx
