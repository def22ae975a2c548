// Attachment files: the handlers of the start (0x4041) and data (0x4042) messages, the file
// location below the attachment root, and the folder creation they use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Wire.h"
#include "ingest/AttachmentScramble.h"
#include "ingest/HandlerSupport.h"
#include "ingest/SessionContext.h"

namespace qx {

// How the dispatcher frames the two messages (layouts in foundation/Wire.h): a start message is
// always 168 bytes and plain; a data message is deciphered before its handler sees it.
inline constexpr FrameRule kAttachStartFraming{Framing::kFixed, kAttachStartBytes};
inline constexpr FrameRule kAttachDataFraming{Framing::kDeciphered, kAttachDataHeaderBytes};

// The slot keeps at most this much of the table name of a start message.
constexpr size_t kAttachNameMaxChars = 11;

// The fallback files, in the folder "temp" below the program directory (mode 0700, the files
// 0600): data of a refused file name, and data that could not be written where it belongs
// (that attachment is lost).
inline constexpr char kFallbackFolder[] = "temp";
inline constexpr char kBadFileName[] = "qxsync_bad.file";
inline constexpr char kLostFileName[] = "temp.eml";

/// Where the file of a start message goes: root, account database, kind folder ("ips",
/// "mailproxy", "actrace" or none), date, first part of the relative name (when it has one),
/// then prefix ("e_" or "n_") + the rest, cut at the first of " * : < > ? \ |.
struct AttachmentLocation {
  std::string root;      // the attachment root, trailing '/'
  std::string folder;    // below the root, '/'-separated
  std::string fileName;  // prefix + rest
  bool valid = false;    // false: the name was refused (".." part, absolute name, bad table or database)

  std::string RelativePath() const { return folder + "/" + fileName; }
  std::string Path() const { return root + RelativePath(); }
};

/// The location alone, no folders made. `root` is the attachment root (a '/' is added when
/// missing). Pure, any thread.
AttachmentLocation LocateAttachment(const std::string& root, std::string_view database, std::string_view tableName,
                                    std::string_view relativeName, int encodeFlag);

/// The location of the start message at `start` (kAttachStartBytes) below the registry's attachment
/// root, with its folders created when the name is valid; a folder that cannot be made is
/// logged ("create directory %s failed", tag "qx") and the open that follows fails.
AttachmentLocation BuildAttachmentPath(const std::string& database, const unsigned char* start, int encodeFlag);

/// Creates every folder of `path` ('/' or '\' separate them; a path that ends in neither is
/// taken whole as a folder). 1 when all of them exist afterwards, else 0.
int CreateDirectories(const std::string& path);

/// The folder of the fallback files, with a trailing '/'.
std::string FallbackFolder();

/// Handler of 0x4041, framed by kAttachStartFraming: closes a file still open, opens the new one
/// (or a fallback), checks a resumed file's length and sets the slot's transfer state. A start
/// whose offset is at or beyond its size (an empty file) completes the file at once.
/// kConsumed or kSessionEnded. Session worker thread.
HandlerResult OnAttachmentStart(CSessionContext& session, const SessionFrame& frame);

/// Handler of 0x4042, framed by kAttachDataFraming: decompresses, scrambles and appends the
/// piece, and moves the account's sync position. kConsumed; kRefused (no file being received,
/// a packed length outside the message, an LZO1B stream that cannot be decompressed); or
/// kSessionEnded (write failed, account changed). Session worker thread.
HandlerResult OnAttachmentData(CSessionContext& session, const SessionFrame& frame);

}  // namespace qx
