// Named events between processes: "Global\QuorvexStopEvent" and "Global\QXWatchDogStopEvent".
//
// An event is a datagram socket bound to an abstract unix address derived from its name.
// The kernel removes the address when the last descriptor of the creating process
// closes, so the event exists exactly while its creator lives (descriptors are never
// inherited by children). Binding the same name again fails, which is how a second
// creation is detected. A signal is a datagram; the creator accepts it only from root
// or from its own user, as the kernel reports the sender's credentials.
//
// QX_TEST_EVENT_SCOPE, when set, is put into the address so that test runs do not meet
// each other or a live instance.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qx {

class CNamedEvent {
 public:
  enum CreateResult { kCreated = 0, kExisted = 1, kFailed = 2 };

  CNamedEvent() = default;
  ~CNamedEvent();  // closes: the event vanishes

  CNamedEvent(const CNamedEvent&) = delete;
  CNamedEvent& operator=(const CNamedEvent&) = delete;

  /// Creates the event, not signalled (manual reset). kExisted when another live object
  /// of that name exists (in any process), kFailed when the socket cannot be made.
  CreateResult Create(const std::string& name);

  /// Waits up to `timeoutMs` (0: just looks) for the event to be signalled.
  /// 1 signalled, 0 time-out, -1 the wait failed (or the event was never created).
  /// The event stays signalled until Reset. Call from the thread that owns the object.
  int Wait(uint32_t timeoutMs);

  /// Clears the signalled state.
  void Reset() { signalled_ = false; }

  /// Closes the event; the name becomes free for a new Create.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }

  /// How many signals were refused because their sender was neither root nor our user.
  int RefusedSignals() const { return refused_; }

  /// True while a live event of that name exists. Any thread, any process.
  static bool Exists(const std::string& name);

  /// Signals the event of that name. False when no such event exists or the signal
  /// cannot be sent. Safe from any thread.
  static bool Signal(const std::string& name);

 private:
  int fd_ = -1;
  uid_t owner_ = 0;
  bool signalled_ = false;
  int refused_ = 0;
};

}  // namespace qx
