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
