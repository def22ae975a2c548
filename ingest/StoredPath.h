// The path that U, P and M records store for their attachment file, relative to the account
// database's folder below the attachment root. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

// Longest stored path: "mailproxy/" + date + "/" + prefix + a relative name of up to 255 bytes.
constexpr size_t kStoredPathMaxBytes = 320;

/// Builds the stored path from a record's relative file name ("/" separates parts), its day
/// table name and the encode-attachments flag (prefix "e_" when set, else "n_" before the file
/// name):
///   M:    "mailproxy/" + date + "/" + prefix + file name
///   U, P: "actrace/" + date + "/" + last folder + "/" + prefix + file name
/// The empty text when the relative name or the table name is empty, the relative name holds
/// no "/" (U, P: fewer than two), or the type is any other.
std::string BuildStoredPath(std::string_view relativeName, std::string_view tableName, int encodeFlag);

/// The same into `out` (at least kStoredPathMaxBytes bytes; longer results are cut); returns
/// the length. Allocates nothing.
size_t BuildStoredPath(std::string_view relativeName, std::string_view tableName, int encodeFlag, char* out,
                       size_t capacity);

}  // namespace qx
