// The attachment day folders of the account databases, and the checks every name from a
// register, a size table or a table listing passes before it reaches a path or a statement.
//
// A folder is <attachment root><database>/<kind>/<yyyymmdd>. Removal and measurement never
// follow symbolic links and never leave the attachment root (platform/TreeWalk).
#pragma once

#include <cstdint>
#include <string>

namespace qx {

/// A letter followed by exactly eight decimal digits ("I20240109").
bool IsDatedName(const std::string& name);

/// A name that may stand in a statement without quoting: 1 to 64 characters of letters,
/// digits, '_' and '$'.
bool IsPlainTableName(const std::string& name);

/// A day-table name as the oldest-day search counts it: nine characters, the last eight
/// decimal digits (the first is not examined, beyond being a plain character).
bool IsDayTableName(const std::string& name);

/// A database name that is usable as one folder name: not empty, at most 64 bytes, no '/',
/// no NUL, not "." or "..".
bool IsFolderSafeDatabaseName(const std::string& database);

/// The folder kind of a register letter: 'I' "ips", 'M' "mailproxy", 'O' "actrace"; null
/// for any other letter (such rows carry no attachments).
const char* AttachmentKindOfRegisterLetter(char letter);

/// The register letter under which a day table's attachments are kept: I and M as they
/// are, P and U under O; 0 for letters without attachments.
char RegisterLetterOfDayTable(char letter);

/// The folder of a register name below the attachment root: "<database>/<kind>/<date>";
/// empty when the name is not a dated name with a kind or the database name is not safe.
std::string AttachmentRelativeDir(const std::string& database, const std::string& registerName);

/// Removes the attachment folder of `registerName` in `database` below `root`, with
/// everything in it. True only when the folder itself was removed; a name that fails the
/// checks removes nothing. Any thread.
bool DeleteAttachmentDirectory(const std::string& root, const std::string& database,
                               const std::string& registerName);

/// The bytes of the files below the attachment folder of `registerName`. With `unit` 0 each
/// file counts its length; otherwise (length / unit + 1) * unit, so that every file counts
/// at least one unit and an exact multiple one unit more. 0 for a name that fails the
/// checks or a folder that cannot be opened. Any thread.
uint64_t GetDirSize(const std::string& root, const std::string& database, const std::string& registerName,
                    uint32_t unit);

}  // namespace qx
