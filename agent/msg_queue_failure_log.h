#pragma once

// What the message queue logs about writes of its items that fail. On a full disk every write fails, and daemons
// that send again what was refused would otherwise have each refusal logged, the log taking back every byte freed.
// On a disk that stays nearly full, writes fail and succeed by turns (a kept report is answered, the queue's files
// shrink, the next reports fit again), and a line for each turn would do the same.
//
// So the lines about failing writes come at most once an interval: the first failure is logged with its cause, and
// later ones are counted, with the reports refused meanwhile, until a failure an interval after the last line logs
// the counts. Once a write succeeds after failures, one line says so with the number of reports refused since the
// last such line; these lines too come at most once an interval: one due earlier waits (recovery_due) and is
// logged by flush unless a failure came first, whose refusals then count towards the next one.
//
// Lines, all with the tag "[Msg queue]": "Failed to store message queues to cache: %s" and "Still failing to store
// message queues to cache (%llu more failures, %llu reports refused since the last line): %s" at ERROR;
// "Message queues are stored to cache again; %llu reports were refused meanwhile" at WARNING.
//
// Not thread-safe: the message queue calls it under its mutex.

#include <chrono>
#include <cstdint>
#include <string>

class msg_queue_failure_log_t {
 public:
  typedef std::chrono::steady_clock clock_t;

  explicit msg_queue_failure_log_t(clock_t::duration interval) : interval_(interval) {}

  // Reports whose records could not be stored and whose senders are told so. Called before the failure that
  // refused them.
  void refused(uint64_t reports);
  void failed(const std::string& cause, clock_t::time_point now);
  // A write succeeded. True when the line saying so must wait: flush it at recovery_due().
  bool stored(clock_t::time_point now);
  // Logs the line that waited, unless a write failed since. True when it must wait still.
  bool flush(clock_t::time_point now);
  clock_t::time_point recovery_due() const { return last_recovery_line_ + interval_; }

 private:
  bool due(bool ever, clock_t::time_point last, clock_t::time_point now) const {
    return !ever || now - last >= interval_;
  }

  const clock_t::duration interval_;
  bool failing_ = false;               // the last write failed
  bool failed_since_recovery_ = false;  // failures not yet followed by a line saying writes work again
  bool failure_logged_ = false;
  bool recovery_logged_ = false;
  clock_t::time_point last_failure_line_;
  clock_t::time_point last_recovery_line_;
  uint64_t failures_since_line_ = 0;
  uint64_t refused_since_line_ = 0;
  uint64_t refused_since_recovery_ = 0;
};
