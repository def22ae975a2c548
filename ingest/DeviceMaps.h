// The process-wide maps keyed by DeviceKey that tie ingestion to the statistics converters:
// AccountDeviceMap (device id of the aggregation table names), SliceMap (the slice that
// ingestion is filling, per kind letter A, F, T, U; -1 none) and ConverterSemaphoreMap
// (the wake-up semaphore of each device's converter). Every operation is safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/BinarySemaphore.h"
#include "platform/Mutex.h"

namespace qx {

class CDeviceMaps {
 public:
  // AccountDeviceMap: 0 = not yet known.
  uint32_t DeviceId(const std::string& deviceKey) const EXCLUDES(mutex_);
  void SetDeviceId(const std::string& deviceKey, uint32_t deviceId) EXCLUDES(mutex_);
  /// Stores `deviceId` only when no nonzero id is known yet; returns the id in force.
  uint32_t SetDeviceIdIfUnknown(const std::string& deviceKey, uint32_t deviceId) EXCLUDES(mutex_);

  // SliceMap: `kind` is 'A', 'F', 'T' or 'U'; -1 = none (also for a key never set).
  int Slice(char kind, const std::string& deviceKey) const EXCLUDES(mutex_);
  void SetSlice(char kind, const std::string& deviceKey, int slice) EXCLUDES(mutex_);
  /// Sets the four kinds of a key to -1 (login, session ended by the gateway).
  void ResetSlices(const std::string& deviceKey) EXCLUDES(mutex_);

  // ConverterSemaphoreMap.
  /// Creates the key's semaphore (count 0, maximum 1) unless it exists; returns it.
  std::shared_ptr<CBinarySemaphore> CreateSemaphore(const std::string& deviceKey) EXCLUDES(mutex_);
  /// The key's semaphore, or null.
  std::shared_ptr<CBinarySemaphore> Semaphore(const std::string& deviceKey) const EXCLUDES(mutex_);
  /// Releases the key's semaphore once and tells the wake target; nothing when there is no
  /// semaphore.
  void ReleaseSemaphore(const std::string& deviceKey) const EXCLUDES(mutex_);

  /// Who learns of every release: the converter pool, which serves the released devices.
  /// Called on the releasing thread, without the maps' lock; it must not wait. An empty
  /// target removes it. A release that is under way when the target is replaced may still
  /// call the old one, which therefore must stay callable (it holds what it needs).
  using WakeTarget = std::function<void(const std::string& deviceKey)>;
  void SetWakeTarget(WakeTarget target) EXCLUDES(mutex_);

  /// Empties all maps (the listener's cleanup, after every worker and converter has ended).
  void Clear() EXCLUDES(mutex_);

 private:
  mutable CMutex mutex_;
  std::map<std::string, uint32_t> deviceIds_ GUARDED_BY(mutex_);
  std::map<char, std::map<std::string, int>> slices_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<CBinarySemaphore>> semaphores_ GUARDED_BY(mutex_);
  std::shared_ptr<const WakeTarget> wakeTarget_ GUARDED_BY(mutex_);
};

/// The process's maps.
extern CDeviceMaps g_DeviceMaps;

}  // namespace qx
