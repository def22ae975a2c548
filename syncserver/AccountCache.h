// CAccountCache: the account file as the login sees it. The file is read again only when it
// has changed since the last read (its stamp), when a local tool has said so (control commands
// 2 and 3), or when a login finds no account in records that were not read for it; otherwise
// a login is a look-up in memory. Listener thread only.
#pragma once

#include <string>

#include "foundation/AccountFile.h"
#include "platform/FileSystem.h"

namespace qx {

class CAccountCache {
 public:
  void SetPath(const std::string& path) { file_.setPath(path); }
  const std::string& Path() const { return file_.path(); }

  /// The next look-up reads the file first.
  void Invalidate() { fresh_ = false; }

  /// The first account whose name and password equal the given 20-byte fields (each compared
  /// as a 20-byte text), copied to *record: 0. 1 when there is none. Otherwise the error of
  /// the read that failed (QxAccountFile::loadAllRecords), after which no record is kept.
  int Find(const unsigned char* name, const unsigned char* password, AccountRecord* record);

  /// Reads of the file so far (tests).
  int Reads() const { return reads_; }

 private:
  /// Reads the file when it may have changed; 0 or the read's error.
  int Refresh(bool force);
  const AccountRecord* Lookup(const unsigned char* name, const unsigned char* password) const;

  QxAccountFile file_;
  FileStamp stamp_;
  bool fresh_ = false;  // the records are those of the file with stamp_
  int reads_ = 0;
};

}  // namespace qx
