// The systemd journal: one entry per call, and a mirror that copies records to it from a
// thread of its own, so that the writer never waits for the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Mutex.h"

namespace qx {

/// One journal entry. Texts are UTF-8.
struct JournalEntry {
  int priority = 6;        // syslog priority: 3 err, 4 warning, 6 info
  std::string identifier;  // SYSLOG_IDENTIFIER
  std::string tag;         // QX_TAG: the tag of the daily log record
  std::string message;     // MESSAGE
};

/// The syslog priority of a daily log level: 3 -> 3 (err), 2 -> 4 (warning), 1 -> 6 (info);
/// -1 for the levels that are not copied (trace and anything else).
int JournalPriorityOfLevel(int level);

/// Sends one entry with sd_journal_send: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and QX_TAG.
/// 0, or a negative errno (-ENOENT where no journal runs). Any thread.
int SendToJournal(const JournalEntry& entry);

/// The socket the journal takes entries on.
constexpr char kJournalSocketPath[] = "/run/systemd/journal/socket";

/// Where the mirror delivers; SendToJournal unless a test puts its own.
using JournalSink = std::function<void(const JournalEntry&)>;

/// Copies records to the journal in the order they were submitted. Submit only queues (it
/// never waits for the sink); a full queue drops the record and counts it, and the count
/// is delivered as an entry of its own once the queue has room again.
class CJournalMirror {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  /// Starts the delivery thread. `identifier` goes into every entry; an empty sink means
  /// SendToJournal.
  explicit CJournalMirror(std::string identifier, JournalSink sink = {}, size_t capacity = kDefaultCapacity);
  /// Delivers what is queued for at most kStopFlushMs and stops the thread. A sink that
  /// hangs (a journal that takes nothing) does not hold the caller: the thread is left to
  /// end on its own with the state it shares.
  ~CJournalMirror();

  CJournalMirror(const CJournalMirror&) = delete;
  CJournalMirror& operator=(const CJournalMirror&) = delete;

  /// Queues a record of the daily log: `level` 1 to 3 (others are ignored), tag and text
  /// in GBK (converted on the delivery thread). Any thread; never blocks on the sink.
  void Submit(int level, const char* tag, const char* text);

  /// Waits until everything submitted so far was delivered: false after `timeoutMs`.
  bool Flush(uint32_t timeoutMs);

  /// Records dropped because the queue was full, since the start.
  uint64_t Dropped() const;

  static constexpr uint32_t kStopFlushMs = 2000;

 private:
  struct State;
  static void Main(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// The service's mirror: one for `identifier`, or none when QX_JOURNAL is "0".
std::unique_ptr<CJournalMirror> JournalMirrorFromEnvironment(const std::string& identifier);

}  // namespace qx
