#pragma once

// A multi-event passes small values between threads. A set value is taken by exactly one waiter (the last Set
// wins); a broadcast value is received once by every thread that waits for it, also by threads that start waiting
// after the broadcast, until the next Broadcast. Destroying the event releases every waiter with kEventDestroyed.
// Any number of threads may call Set, Broadcast and Wait; the object must outlive every call that has started.

#include <boost/any.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/barrier.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "ipc/qu_time.h"

namespace quelt {
namespace base {

struct QuEventValue {
  QuEventValue() : code(0), argument(0) {}
  QuEventValue(int value_code, const boost::any& value_argument) : code(value_code), argument(value_argument) {}
  int code;  // 0 means no value, 1 means the event was destroyed
  boost::any argument;
};

extern const QuEventValue kEventNone;
extern const QuEventValue kEventDestroyed;
extern const boost::any kEventEmptyArg;

class QuMultiEvent : private boost::noncopyable {
 public:
  explicit QuMultiEvent(const char* name);
  explicit QuMultiEvent(const std::string& name);
  ~QuMultiEvent();

  // Replaces the set value (an unconsumed earlier one is lost); one waiter that accepts its code takes it. Code 0
  // stores nothing.
  void Set(const QuEventValue& value);
  // Replaces the broadcast value and wakes every waiter; every thread receives it once.
  void Broadcast(const QuEventValue& value);
  // Waits for a value of any code, or only of the accepted codes. A broadcast is preferred to a set value. Throws
  // QuTimedOut ("the '<name>' event: timed out (deadline=...)") when the deadline passes with no value.
  QuEventValue Wait(const QuDeadline& deadline);
  QuEventValue Wait(const std::set<int>& codes, const QuDeadline& deadline);

 private:
  QuEventValue WaitFor(const std::set<int>* codes, const QuDeadline& deadline);
  bool Accepts(const std::set<int>* codes, int code) const;
  // Blocks in the condition until woken or the deadline; true when the deadline was reached. mutex_ is held.
  bool WaitOnCondition(std::unique_lock<std::mutex>& lock, const QuDeadline& deadline, bool filtered);
  // Whether a set value wakes every waiter rather than one. mutex_ is held.
  bool WakesAllForSetValue() const;
  // Wakes waiters for the set value, all of them or one; with mutex_ held or not.
  void WakeForSetValue(bool all);

  const std::string name_;
  // A plain mutex and condition: the pool's serving threads meet here on every hand-over, and a condition for any
  // lock would put a second, internal mutex of its own in their way.
  std::mutex mutex_;
  std::condition_variable condition_;
  QuEventValue set_value_;        // guarded by mutex_
  QuEventValue broadcast_value_;  // guarded by mutex_
  // Threads are told apart by a serial number of their own, never reused: an ended thread's id can come back for a
  // new thread, which would then miss a broadcast it never received.
  std::set<uint64_t> received_;             // guarded by mutex_
  int waiters_;                             // guarded by mutex_
  int filtered_waiters_;                    // guarded by mutex_; the waiters that accept only some codes
  boost::shared_ptr<boost::barrier> stop_;  // guarded by mutex_; each waiter keeps its own copy while it waits
};

}  // namespace base
}  // namespace quelt
