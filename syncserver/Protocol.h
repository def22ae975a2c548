// The gateway protocol on the sync port and the local control datagrams: every message
// layout as named offsets, shared by the server, qxgate and the tests. All words are
// little-endian 32-bit (foundation/Coding.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/AccountFile.h"

namespace qx {

// ---- Handshake: fixed 64-byte messages -------------------------------------------------
constexpr size_t kHandshakeBytes = 64;
constexpr int kHandshakeSlotCount = 60;

// Handshake phases of a slot.
constexpr uint32_t kPhaseVersion = 0x1949;         // waiting for the version message
constexpr uint32_t kPhaseVersionConfirm = 0x1959;  // waiting for the version confirmation
constexpr uint32_t kPhaseLogin = 0x1969;           // waiting for the login message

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

// Login message:
//   command (4) | account name (20) | password (20) | MAC (6) | MAC extra (2) | unread (12)
constexpr size_t kLoginCommandOffset = 0;
constexpr size_t kLoginNameOffset = 4;
constexpr size_t kLoginPasswordOffset = 24;
constexpr size_t kLoginMacOffset = 44;
constexpr size_t kLoginMacBlockBytes = 8;  // MAC and the two bytes stored with it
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

// ---- Session messages ------------------------------------------------------------------
// Common header: command (4) | length (4, the whole message, header included).
constexpr size_t kSessionCommandOffset = 0;
constexpr size_t kSessionLengthOffset = 4;
constexpr size_t kSessionHeaderBytes = 8;
constexpr uint32_t kSessionPeekBytes = 12;  // less than this: wait without looking further
constexpr uint32_t kMaxSessionMessageBytes = 1048576;

constexpr uint32_t kCmdRegistryLookup = 0x2042;  // no handler: consumed by its length
constexpr uint32_t kCmdConfigFirst = 0x3030;
constexpr uint32_t kCmdConfigNoHandler = 0x3038;  // no handler: consumed by its length
constexpr uint32_t kCmdConfigLast = 0x3044;
constexpr uint32_t kCmdConfigAbsent = 0x3042;     // inside the range, but a protocol error
constexpr uint32_t kCmdLogBatch = 0x4040;
constexpr uint32_t kCmdAttachStart = 0x4041;
constexpr uint32_t kCmdAttachData = 0x4042;

// Configuration table: header | first (4) | data end (4) | records (enciphered).
constexpr size_t kConfigHeaderBytes = 16;
// Log batch: header | compressed (4) | packed length (4) | first sequence (4) |
//   record count (4) | table name (24) | payload (enciphered).
constexpr size_t kBatchHeaderBytes = 48;
constexpr size_t kBatchCompressedOffset = 8;
constexpr size_t kBatchPackedOffset = 12;
constexpr size_t kBatchFirstSeqOffset = 16;
constexpr size_t kBatchCountOffset = 20;
constexpr size_t kBatchTableOffset = 24;
constexpr size_t kBatchTableBytes = 24;
static_assert(kBatchTableOffset + kBatchTableBytes == kBatchHeaderBytes, "log batch header is 48 bytes");
// Attachment start: always 168 bytes, not enciphered; its second word is the file size.
//   command (4) | file size (4) | file offset (4) | file number (4) | table (24) | name (128)
constexpr size_t kAttachStartBytes = 168;
static_assert(16 + 24 + 128 == kAttachStartBytes, "attachment start is 168 bytes");
// Attachment data: header | compressed (4) | packed length (4) | piece (enciphered).
constexpr size_t kAttachDataHeaderBytes = 16;

// ---- Control datagrams (UDP, loopback) ---------------------------------------------------
//   magic (4) | cookie (4, copied into replies) | command (4) | length (4) | payload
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
constexpr size_t kControlNameBytes = 20;  // payload of commands 2 and 3
constexpr size_t kControlEntryReplyBytes = kControlHeaderBytes + kAccountRecordBytes;
static_assert(kControlEntryReplyBytes == 1646, "an entry reply is 1,646 bytes");

}  // namespace qx
