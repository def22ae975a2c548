// sd_journal_send behind one call, and the mirror's delivery thread.
#include "platform/Journal.h"

#include <systemd/sd-journal.h>

#include <utility>

#include "platform/Encoding.h"
#include "platform/Environment.h"

namespace qx {

int JournalPriorityOfLevel(int level) {
  switch (level) {
    case 1: return 6;  // LOG_INFO
    case 2: return 4;  // LOG_WARNING
    case 3: return 3;  // LOG_ERR
    default: return -1;
  }
}

int SendToJournal(const JournalEntry& entry) {
  // Every value goes through "%s": a percent sign in a message is never a format.
  return ::sd_journal_send("MESSAGE=%s", entry.message.c_str(), "PRIORITY=%d", entry.priority,
                           "SYSLOG_IDENTIFIER=%s", entry.identifier.c_str(), "QX_TAG=%s", entry.tag.c_str(),
                           nullptr);
}

// Shared by the mirror and its thread, so that a thread left behind by the destructor
// still has everything it uses.
struct CJournalMirror::State {
  struct Pending {
    int priority = 0;
    std::string tag;   // GBK
    std::string text;  // GBK
  };

  State(std::string id, JournalSink s, size_t cap) : identifier(std::move(id)), sink(std::move(s)), capacity(cap) {}

  const std::string identifier;
  const JournalSink sink;
  const size_t capacity;
  CMutex mutex;
  CCondVar wake;     // the thread: work, or stop
  CCondVar drained;  // Flush and the destructor: nothing queued or in delivery; the thread ended
  std::deque<Pending> queue GUARDED_BY(mutex);
  bool delivering GUARDED_BY(mutex) = false;
  bool stop GUARDED_BY(mutex) = false;
  bool ended GUARDED_BY(mutex) = false;
  uint64_t dropped GUARDED_BY(mutex) = 0;
  uint64_t droppedUnreported GUARDED_BY(mutex) = 0;

  bool IdleLocked() const REQUIRES(mutex) { return queue.empty() && !delivering && droppedUnreported == 0; }
};

CJournalMirror::CJournalMirror(std::string identifier, JournalSink sink, size_t capacity) {
  if (!sink) sink = [](const JournalEntry& e) { SendToJournal(e); };
  state_ = std::make_shared<State>(std::move(identifier), std::move(sink), capacity == 0 ? 1 : capacity);
  std::shared_ptr<State> state = state_;
  thread_ = std::thread([state] { Main(state); });
}

CJournalMirror::~CJournalMirror() {
  Flush(kStopFlushMs);
  State& s = *state_;
  bool ended = false;
  {
    CMutexLock lock(s.mutex);
    s.stop = true;
    s.wake.SignalAll();
    // The record in delivery may take a moment more; a sink that hangs is left behind.
    const auto deadline = CCondVar::DeadlineAfterMs(kStopFlushMs);
    while (!s.ended && s.drained.WaitUntil(s.mutex, deadline)) {
    }
    ended = s.ended;
  }
  if (ended) thread_.join();
  else thread_.detach();
}

void CJournalMirror::Submit(int level, const char* tag, const char* text) {
  const int priority = JournalPriorityOfLevel(level);
  if (priority < 0) return;
  State& s = *state_;
  {
    CMutexLock lock(s.mutex);
    if (s.queue.size() >= s.capacity) {
      ++s.dropped;
      ++s.droppedUnreported;
      return;
    }
    s.queue.push_back(State::Pending{priority, tag ? tag : "", text ? text : ""});
  }
  s.wake.Signal();
}

bool CJournalMirror::Flush(uint32_t timeoutMs) {
  State& s = *state_;
  const auto deadline = CCondVar::DeadlineAfterMs(timeoutMs);
  CMutexLock lock(s.mutex);
  while (!s.IdleLocked() && !s.ended) {
    if (!s.drained.WaitUntil(s.mutex, deadline)) break;
  }
  return s.IdleLocked();
}

uint64_t CJournalMirror::Dropped() const {
  CMutexLock lock(state_->mutex);
  return state_->dropped;
}

void CJournalMirror::Main(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    State::Pending next;
    uint64_t lost = 0;
    {
      CMutexLock lock(s.mutex);
      s.delivering = false;
      while (!s.stop && s.queue.empty() && s.droppedUnreported == 0) {
        s.drained.SignalAll();
        s.wake.Wait(s.mutex);
      }
      if (s.stop) {
        s.ended = true;
        s.drained.SignalAll();
        return;
      }
      // The notice of dropped records follows the records queued before the drops.
      if (s.queue.empty()) {
        lost = s.droppedUnreported;
        s.droppedUnreported = 0;
      } else {
        next = std::move(s.queue.front());
        s.queue.pop_front();
      }
      s.delivering = true;
    }
    JournalEntry e;
    e.identifier = s.identifier;
    if (lost != 0) {
      e.priority = 4;
      e.message = std::to_string(lost) +
                  " records of the daily log were not copied to the journal, which took them more slowly "
                  "than they were written; the daily log holds them";
    } else {
      e.priority = next.priority;
      e.tag = GbkToUtf8(next.tag);
      e.message = GbkToUtf8(next.text);
    }
    s.sink(e);
  }
}

std::unique_ptr<CJournalMirror> JournalMirrorFromEnvironment(const std::string& identifier) {
  if (EnvValue(EnvVar::kJournal) == "0") return nullptr;
  return std::make_unique<CJournalMirror>(identifier);
}

}  // namespace qx
