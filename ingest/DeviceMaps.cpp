// The process-wide maps of ingestion and conversion. One mutex guards all three maps and the
// wake target; the semaphores are released and the target called outside it, so a release
// never waits for a map user.
#include "ingest/DeviceMaps.h"

namespace qx {

CDeviceMaps g_DeviceMaps;

uint32_t CDeviceMaps::DeviceId(const std::string& deviceKey) const {
  // A reader locks too: another thread's insert may rebalance the tree during the search. The
  // lookup uses find, so asking for an unknown key adds no entry.
  CMutexLock lock(mutex_);
  auto it = deviceIds_.find(deviceKey);
  return it == deviceIds_.end() ? 0 : it->second;
}

void CDeviceMaps::SetDeviceId(const std::string& deviceKey, uint32_t deviceId) {
  CMutexLock lock(mutex_);
  deviceIds_[deviceKey] = deviceId;
}

uint32_t CDeviceMaps::SetDeviceIdIfUnknown(const std::string& deviceKey, uint32_t deviceId) {
  CMutexLock lock(mutex_);
  // A new key starts at 0 here, so it takes the same path as a key stored as 0. Test and store
  // share one lock, so racing callers agree: if 7 is stored first, a caller bringing 9 gets 7
  // back.
  uint32_t& id = deviceIds_[deviceKey];
  if (id == 0) id = deviceId;
  return id;
}

int CDeviceMaps::Slice(char kind, const std::string& deviceKey) const {
  CMutexLock lock(mutex_);
  auto kindIt = slices_.find(kind);
  if (kindIt == slices_.end()) return -1;
  auto it = kindIt->second.find(deviceKey);
  return it == kindIt->second.end() ? -1 : it->second;
}

void CDeviceMaps::SetSlice(char kind, const std::string& deviceKey, int slice) {
  CMutexLock lock(mutex_);
  slices_[kind][deviceKey] = slice;
}

void CDeviceMaps::ResetSlices(const std::string& deviceKey) {
  CMutexLock lock(mutex_);
  // The entries are overwritten rather than erased; Slice answers -1 either way.
  for (char kind : {'A', 'F', 'T', 'U'}) slices_[kind][deviceKey] = -1;
}

std::shared_ptr<CBinarySemaphore> CDeviceMaps::CreateSemaphore(const std::string& deviceKey) {
  CMutexLock lock(mutex_);
  auto& sem = semaphores_[deviceKey];
  if (!sem) sem = std::make_shared<CBinarySemaphore>(0);
  return sem;
}

std::shared_ptr<CBinarySemaphore> CDeviceMaps::Semaphore(const std::string& deviceKey) const {
  CMutexLock lock(mutex_);
  auto it = semaphores_.find(deviceKey);
  return it == semaphores_.end() ? nullptr : it->second;
}

void CDeviceMaps::ReleaseSemaphore(const std::string& deviceKey) const {
  // These copies keep the semaphore and the target alive once the lock is gone, even if Clear or
  // SetWakeTarget runs meanwhile.
  std::shared_ptr<CBinarySemaphore> sem;
  std::shared_ptr<const WakeTarget> target;
  {
    CMutexLock lock(mutex_);
    auto it = semaphores_.find(deviceKey);
    if (it == semaphores_.end()) return;
    sem = it->second;
    target = wakeTarget_;
  }
  // The release comes before the call, so whoever the target wakes finds the semaphore already
  // raised.
  sem->Release();
  if (target) (*target)(deviceKey);
}

void CDeviceMaps::SetWakeTarget(WakeTarget target) {
  // An empty target becomes null, which ReleaseSemaphore tests; calling an empty std::function
  // would throw.
  auto held = target ? std::make_shared<const WakeTarget>(std::move(target)) : nullptr;
  CMutexLock lock(mutex_);
  wakeTarget_ = std::move(held);
}

void CDeviceMaps::Clear() {
  // The wake target stays set. A thread still holding an old semaphore is no longer reached by
  // ReleaseSemaphore, since CreateSemaphore then makes a new one.
  CMutexLock lock(mutex_);
  deviceIds_.clear();
  slices_.clear();
  semaphores_.clear();
}

}  // namespace qx
