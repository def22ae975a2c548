// Attachment files. A start message names the file and where to resume; data messages
// append consecutive pieces until the announced size is reached.
//
// Invariants:
// - Nothing is written outside the account database's folder below the attachment root: a
//   relative name with a ".." part, an absolute or drive-letter name, a table name that is no
//   day table and a database name that is no plain name are refused (bad-file fallback), and
//   every folder and the file are opened one part at a time without following links.
// - A piece is checked whole before a byte of it is written, and the sync position moves
//   only after the write has reached the operating system. A piece that takes the file past
//   its announced size is written whole and completes the file: the gateway resends a
//   refused piece at every resume, so refusing it would stop that gateway for good.
// - The resume check compares the gateway's offset with the file it belongs to; a fallback
//   file holds other data, so it is never measured for a position.
#include "ingest/Attachment.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "foundation/ErrorText.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "ingest/TableNames.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/SafeFile.h"

namespace qx {
namespace {

// Places: the reasons given to CloseSession and the numbers in log records. There is no 4504:
// the length of a data message is checked by the framing (message 132 with 644).
constexpr int kPlaceOpenFailed = 4501;
constexpr int kPlaceResumeMismatch = 4502;
constexpr int kPlaceNoStart = 4503;
constexpr int kPlaceBadPackedLength = 4505;
constexpr int kPlaceDecompress = 4507;
constexpr int kPlaceWriteFailed = 4508;
constexpr int kPlacePositionState = 4509;

constexpr int32_t kFileComplete = -1;

// 附件无法写入指定位置,丢失该附件 (the attachment cannot be written where it belongs and is lost), GBK.
constexpr char kLostText[] =
    "\xB8\xBD\xBC\xFE\xCE\xDE\xB7\xA8\xD0\xB4\xC8\xEB\xD6\xB8\xB6\xA8\xCE\xBB\xD6\xC3,"
    "\xB6\xAA\xCA\xA7\xB8\xC3\xB8\xBD\xBC\xFE";

std::string ErrorText(int error) { return SystemErrorText(static_cast<uint32_t>(error)); }

const char* KindFolder(char letter) {
  switch (letter) {
    case 'I':
      return "ips";
    case 'M':
      return "mailproxy";
    case 'P':
    case 'U':
      return "actrace";
    default:
      return "";
  }
}

// A relative name that stays below its folder: no ".." part (either separator counts, as
// both did where the names come from), no leading separator, no drive letter.
bool IsSafeRelativeName(std::string_view name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The account database comes from the account file; it names one folder below the root.
bool IsPlainFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

void AddPart(std::string* folder, std::string_view part) {
  if (part.empty()) return;  // the kind folder of other letters: no part at all
  if (!folder->empty()) folder->push_back('/');
  folder->append(part);
}

// The fallback files hold whatever a gateway sent under a name that was refused or could not
// be written: readable by the service's user alone, as is their folder.
FILE* OpenFallback(const char* name, bool append) {
  const std::string dir = ProgramDirectory();
  if (!MakeDirectoriesBelow(dir, kFallbackFolder, FileAccess::kOwnerOnly)) return nullptr;
  return OpenFileBelow(dir, std::string(kFallbackFolder) + "/" + name, append, FileAccess::kOwnerOnly);
}

// The last byte is there: the file is closed and the transfer complete.
void CompleteFile(SessionSlot& slot) {
  std::fclose(slot.attachFile);
  slot.attachFile = nullptr;
  slot.attachState = AttachState::kComplete;
}

// The account's position of the transfer: (name, file number + 1, bytes written), or -1 for
// the bytes once the file is complete. False when the session must end (account changed).
bool MoveFilePosition(const SessionSlot& slot) {
  const bool complete = slot.attachState == AttachState::kComplete;
  const int state = g_AccountRegistry.UpdateLogPosition(
      static_cast<int>(slot.accountIndex), slot.attachName, static_cast<int32_t>(slot.fileNumber + 1),
      complete ? kFileComplete : static_cast<int32_t>(slot.fileOffset));
  return state != kChangeReplace && state != kChangeDeleted;
}

}  // namespace

std::string FallbackFolder() { return ProgramPath(kFallbackFolder) + "/"; }

AttachmentLocation LocateAttachment(const std::string& root, std::string_view database, std::string_view tableName,
                                    std::string_view relativeName, int encodeFlag) {
  AttachmentLocation loc;
  loc.root = root.empty() ? root : WithTrailingSlash(ToNativeSeparators(root));
  loc.valid = IsDayTableName(tableName) && IsPlainFolderName(database) && IsSafeRelativeName(relativeName);
  std::string_view first;
  std::string_view rest = relativeName;
  const size_t slash = relativeName.find('/');
  if (slash != std::string_view::npos && slash > 0) {
    first = relativeName.substr(0, slash);
    rest = relativeName.substr(slash + 1);
  }
  rest = rest.substr(0, rest.find_first_of("\"*:<>?\\|"));
  AddPart(&loc.folder, database);
  if (!tableName.empty()) {
    AddPart(&loc.folder, KindFolder(tableName[0]));
    AddPart(&loc.folder, tableName.substr(1));
  }
  AddPart(&loc.folder, first);
  loc.fileName = AttachPrefix(encodeFlag);
  loc.fileName.append(rest);
  return loc;
}

AttachmentLocation BuildAttachmentPath(const std::string& database, const unsigned char* start, int encodeFlag) {
  const std::string table = FixedText(start + kAttachTableOffset, kTableNameFieldBytes);
  const std::string name = FixedText(start + kAttachNameOffset, kAttachNameBytes);
  AttachmentLocation loc = LocateAttachment(g_AccountRegistry.FilePathFolder(), database, table, name, encodeFlag);
  if (!loc.valid || loc.root.empty()) return loc;
  // The root is the operator's; below it nothing is followed.
  if (CreateDirectories(loc.root) != 1 || !MakeDirectoriesBelow(loc.root, loc.folder))
    g_LogFile.Write(kLevelError, kTagQx, "create directory %s failed", (loc.root + loc.folder).c_str());
  return loc;
}

int CreateDirectories(const std::string& path) {
  std::string p = ToNativeSeparators(path);
  if (p.empty()) return 0;
  if (p.back() != '/') p.push_back('/');
  for (size_t at = p.find('/'); at != std::string::npos; at = p.find('/', at + 1)) {
    if (at == 0) continue;  // the file system's root
    const std::string folder = p.substr(0, at);
    if (!IsDirectory(folder) && !MakeDirectory(folder)) return 0;
  }
  return IsDirectory(p) ? 1 : 0;
}

HandlerResult OnAttachmentStart(CSessionContext& session, const SessionFrame& frame) {
  SessionSlot& slot = session.Slot();
  const unsigned char* message = frame.bytes;
  const uint32_t fileSize = DecodeFixed32(message + kAttachSizeOffset);
  const uint32_t fileOffset = DecodeFixed32(message + kAttachOffsetOffset);
  const uint32_t fileNumber = DecodeFixed32(message + kAttachNumberOffset);
  std::string attachName = FixedText(message + kAttachTableOffset, kTableNameFieldBytes);
  // A longer name cannot be a day table; it was refused as a file name, and the slot
  // keeps its first characters for the position.
  if (attachName.size() > kAttachNameMaxChars) attachName.resize(kAttachNameMaxChars);
  const std::string tag = slot.Tag();

  if (slot.attachFile != nullptr) {
    std::fclose(slot.attachFile);
    slot.attachFile = nullptr;
  }
  const AttachmentLocation loc = BuildAttachmentPath(slot.Database(), message, slot.encodeAttach);
  const std::string path = loc.Path();
  const bool append = fileOffset != 0;
  FILE* file = nullptr;
  int error = EINVAL;
  if (loc.valid) {
    file = OpenFileBelow(loc.root, loc.RelativePath(), append);
    if (file == nullptr) error = errno;
  }
  std::string openedPath = path;
  bool fallback = false;
  if (file == nullptr) {
    fallback = true;
    if (!loc.valid || error == EINVAL) {
      g_LogFile.Write(kLevelTrace, tag.c_str(), "bad file name: %s", path.c_str());
      openedPath = FallbackFolder() + kBadFileName;
      file = OpenFallback(kBadFileName, false);
      if (file == nullptr) {
        const int fallbackError = errno;
        g_LogFile.Write(kLevelError, tag.c_str(), "%s",
                        FormatMessageText(kMsgAttachFailed, ErrorText(fallbackError).c_str()).c_str());
        g_LogFile.Write(kLevelError, tag.c_str(), "%s", path.c_str());
        return EndSession(session, kPlaceOpenFailed);
      }
    } else {
      g_LogFile.Write(kLevelError, tag.c_str(), "%s",
                      FormatMessageText(kMsgAttachFailed, ErrorText(error).c_str()).c_str());
      g_LogFile.Write(kLevelError, tag.c_str(), "%s", path.c_str());
      g_LogFile.Write(kLevelError, tag.c_str(), "%s", kLostText);
      openedPath = FallbackFolder() + kLostFileName;
      file = OpenFallback(kLostFileName, append);
      if (file == nullptr) return EndSession(session, kPlaceOpenFailed);
    }
  }
  slot.attachFile = file;
  session.Worker().attachPath = openedPath;

  if (append && !fallback) {
    std::fseek(file, 0, SEEK_END);
    const long length = std::ftell(file);
    if (length != static_cast<long>(fileOffset)) {
      // The gateway resumes from what is really there at its next login.
      g_AccountRegistry.UpdateAttachPosition(static_cast<int>(slot.accountIndex), attachName,
                                             static_cast<int32_t>(fileNumber + 1), static_cast<int32_t>(length));
      return EndSession(session, kPlaceResumeMismatch);
    }
  }
  slot.fileSize = fileSize;
  slot.fileOffset = fileOffset;
  slot.fileNumber = fileNumber;
  slot.attachState = AttachState::kReceiving;
  slot.attachName = attachName;
  slot.attachEncoded = slot.encodeAttach;
  if (fileOffset >= fileSize) {
    // No piece will follow (an empty file, or one the gateway holds for stored whole): the file
    // is complete now, and a log batch may come next.
    CompleteFile(slot);
    if (!MoveFilePosition(slot)) return EndSession(session, kPlacePositionState);
  }
  slot.consumed += frame.length;
  slot.lastActivity = session.Now();
  return HandlerResult::kConsumed;
}

HandlerResult OnAttachmentData(CSessionContext& session, const SessionFrame& frame) {
  SessionSlot& slot = session.Slot();
  if (slot.attachState != AttachState::kReceiving || slot.attachFile == nullptr)
    return Refuse(session, kPlaceNoStart);
  const unsigned char* message = frame.bytes;
  const uint32_t compressed = DecodeFixed32(message + kPackedCompressedOffset);
  const uint32_t packedLength = DecodeFixed32(message + kPackedLengthOffset);
  if (packedLength < kAttachDataHeaderBytes || packedLength > frame.length)
    return Refuse(session, kPlaceBadPackedLength);

  unsigned char* piece = frame.Payload();
  size_t pieceBytes = packedLength - kAttachDataHeaderBytes;
  // A stream that cannot be decompressed is refused before a byte is written or the position moves.
  if (compressed != 0 &&
      !DecompressLzo1b(session.Buffers(), frame.Payload(), pieceBytes, kPlaceDecompress, &piece, &pieceBytes))
    return Refuse(session, kPlaceDecompress);
  // The file's name says whether it is scrambled: the flag of its start, not of this receive.
  if (slot.attachEncoded != 0) ScrambleAttachment(piece, pieceBytes);
  errno = 0;
  const size_t written = pieceBytes == 0 ? 0 : std::fwrite(piece, 1, pieceBytes, slot.attachFile);
  // Flushed at once: a full disk must be seen before the position moves past the piece.
  if (written < pieceBytes || std::fflush(slot.attachFile) != 0) {
    const int error = errno;
    g_LogFile.Write(kLevelError, slot.Tag().c_str(), "%s",
                    FormatMessageText(kMsgAttachFailed2, ErrorText(error).c_str()).c_str());
    return EndSession(session, kPlaceWriteFailed);
  }

  slot.fileOffset += static_cast<uint32_t>(pieceBytes);
  if (slot.fileOffset >= slot.fileSize) CompleteFile(slot);
  if (!MoveFilePosition(slot)) return EndSession(session, kPlacePositionState);
  slot.consumed += frame.length;
  slot.lastActivity = session.Now();
  return HandlerResult::kConsumed;
}

}  // namespace qx
