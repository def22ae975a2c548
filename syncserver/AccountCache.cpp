// The login's account look-up over the records of the account file kept in memory.
#include "syncserver/AccountCache.h"

#include <cstring>

namespace qx {

namespace {

// Both texts compared as 20-byte fields: equal up to the first zero byte or over all 20.
bool SameField(const unsigned char* a, const unsigned char* b, size_t width) {
  return std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), width) == 0;
}

}  // namespace

int CAccountCache::Refresh(bool force) {
  FileStamp now;
  const bool known = ReadFileStamp(file_.path(), &now);
  // A file whose last change had not settled when it was read may have changed again within
  // the same timestamp: it is read again until a read finds it settled.
  if (!force && fresh_ && known && now == stamp_ && stamp_.settled) return 0;
  fresh_ = false;
  file_.clearRecords();
  ++reads_;
  const int loaded = file_.loadAllRecords();
  if (loaded != 0) {
    file_.clearRecords();
    return loaded;
  }
  // The stamp before the read: a change during the read makes the next look-up read again.
  stamp_ = now;
  fresh_ = known;
  return 0;
}

const AccountRecord* CAccountCache::Lookup(const unsigned char* name, const unsigned char* password) const {
  for (const AccountRecord& r : file_.records())
    if (SameField(r.bytes + kAcctNameOffset, name, kAcctNameBytes) &&
        SameField(r.bytes + kAcctPasswordOffset, password, kAcctPasswordBytes))
      return &r;
  return nullptr;
}

int CAccountCache::Find(const unsigned char* name, const unsigned char* password, AccountRecord* record) {
  const int readsBefore = reads_;
  int rc = Refresh(false);
  if (rc != 0) return rc;
  const AccountRecord* found = Lookup(name, password);
  if (found == nullptr && reads_ == readsBefore) {
    // Records read for an earlier login: an account added or a password changed since then
    // within one timestamp tick is found by reading once more.
    rc = Refresh(true);
    if (rc != 0) return rc;
    found = Lookup(name, password);
  }
  if (found == nullptr) return 1;
  *record = *found;
  return 0;
}

}  // namespace qx
