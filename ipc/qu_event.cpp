#include "ipc/qu_event.h"

#include <atomic>
#include <chrono>
#include <sstream>

#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"

namespace quelt {
namespace base {

const QuEventValue kEventNone(0, 0);
const QuEventValue kEventDestroyed(1, 0);
const boost::any kEventEmptyArg;

namespace {

std::string Hex(int code) {
  std::ostringstream text;
  text << std::hex << code;
  return text.str();
}

uint64_t ThreadSerial() {
  static std::atomic<uint64_t> next(1);
  thread_local const uint64_t serial = next++;
  return serial;
}

// Callers check IsDebug before they build the text.
void Debug(const std::string& text) { ipc::GetLog().Write(LogClass::kDebug, text); }

}  // namespace

QuMultiEvent::QuMultiEvent(const char* name) : QuMultiEvent(std::string(name)) {}

QuMultiEvent::QuMultiEvent(const std::string& name) : name_(name), waiters_(0), filtered_waiters_(0) {
  if (ipc::GetLog().IsDebug()) Debug("the '" + name_ + "' event has been created");
}

QuMultiEvent::~QuMultiEvent() {
  std::unique_lock<std::mutex> lock(mutex_);
  const int waiters = waiters_;
  boost::shared_ptr<boost::barrier> stop;
  if (waiters > 0) {
    stop.reset(new boost::barrier(waiters + 1));
    stop_ = stop;
    set_value_ = kEventDestroyed;
    condition_.notify_all();
  }
  lock.unlock();
  if (stop) {
    if (ipc::GetLog().IsDebug()) {
      Debug("the '" + name_ + "' event was deleting (waiters=" + std::to_string(waiters) + ")...");
    }
    stop->wait();
  }
  if (ipc::GetLog().IsDebug()) Debug("the '" + name_ + "' event has been deleted");
}

void QuMultiEvent::Set(const QuEventValue& value) {
  bool wake_all = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_value_ = value;
    wake_all = WakesAllForSetValue();
  }
  // Woken after the unlock: a waiter woken under the lock would at once block on it again.
  WakeForSetValue(wake_all);
  if (ipc::GetLog().IsDebug()) Debug("the '" + name_ + "' event has been set with value = 0x" + Hex(value.code));
}

bool QuMultiEvent::WakesAllForSetValue() const {
  // Only one waiter takes the value, so one is woken when every waiter accepts every code: waking them all would
  // send every idle pool thread through the mutex for each ready connection. A waiter whose filter could refuse the
  // code would swallow a single wake-up while one that accepts it sleeps on, so then all are woken.
  return filtered_waiters_ != 0;
}

void QuMultiEvent::WakeForSetValue(bool all) {
  if (all) {
    condition_.notify_all();
  } else {
    condition_.notify_one();
  }
}

void QuMultiEvent::Broadcast(const QuEventValue& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    broadcast_value_ = value;
    received_.clear();
    condition_.notify_all();
  }
  if (ipc::GetLog().IsDebug()) {
    Debug("the '" + name_ + "' event has been broadcasted with value = 0x" + Hex(value.code));
  }
}

QuEventValue QuMultiEvent::Wait(const QuDeadline& deadline) { return WaitFor(nullptr, deadline); }

QuEventValue QuMultiEvent::Wait(const std::set<int>& codes, const QuDeadline& deadline) {
  return WaitFor(&codes, deadline);
}

bool QuMultiEvent::Accepts(const std::set<int>* codes, int code) const {
  return code != 0 && (codes == nullptr || codes->count(code) != 0);
}

QuEventValue QuMultiEvent::WaitFor(const std::set<int>* codes, const QuDeadline& deadline) {
  const QuTime start;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_) return kEventDestroyed;
  bool timed_out = false;
  for (bool first = true;; first = false) {
    if (stop_) {
      boost::shared_ptr<boost::barrier> stop = stop_;
      lock.unlock();
      stop->wait();
      return kEventDestroyed;
    }
    // Each way out writes its line once the mutex is let go, a line built under it: the object must outlive the
    // call, yet a waiter already counted out of waiters_ is not one that the destructor waits for.
    std::string line;
    if (timed_out) {
      // This waiter may have had the single wake-up of a value it now leaves: pass the wake-up on.
      if (set_value_.code != 0) WakeForSetValue(WakesAllForSetValue());
      const QuTimedOut error("the '" + name_ + "' event", deadline);
      if (ipc::GetLog().IsDebug()) {
        line = "the '" + name_ + "' event has been timed out (wait for = " + (deadline - start).ToString() + ")";
      }
      lock.unlock();
      if (!line.empty()) Debug(line);
      throw error;
    }
    const bool broadcast = Accepts(codes, broadcast_value_.code) && received_.count(ThreadSerial()) == 0;
    if (broadcast) {
      received_.insert(ThreadSerial());
      // The same for a waiter that leaves a set value behind while it takes the broadcast.
      if (set_value_.code != 0) WakeForSetValue(WakesAllForSetValue());
      const QuEventValue value = broadcast_value_;
      if (ipc::GetLog().IsDebug()) {
        line = "the broadcast'" + name_ + "' event has been received with value=0x" + Hex(value.code);
      }
      lock.unlock();
      if (!line.empty()) Debug(line);
      return value;
    }
    if (Accepts(codes, set_value_.code)) {
      const QuEventValue value = set_value_;
      set_value_.code = 0;
      if (ipc::GetLog().IsDebug()) line = "the '" + name_ + "' event has been received with value=0x" + Hex(value.code);
      lock.unlock();
      if (!line.empty()) Debug(line);
      return value;
    }
    // A waiter that refuses the set value and comes now may have come between Set's choice to wake one waiter, made
    // while it was not yet counted, and the wake-up, which it could then take from the waiter that accepts the value:
    // the waiters already there are woken for it. Only on its first look: a waiter woken again stays counted from its
    // wait to its next look, so Set has seen it, and two that refuse the value must not wake each other for ever.
    if (first && set_value_.code != 0 && waiters_ > 0) WakeForSetValue(true);
    timed_out = WaitOnCondition(lock, deadline, codes != nullptr);
  }
}

bool QuMultiEvent::WaitOnCondition(std::unique_lock<std::mutex>& lock, const QuDeadline& deadline,
                                   bool filtered) {
  ++waiters_;
  if (filtered) ++filtered_waiters_;
  const auto leave = [this, filtered] {
    --waiters_;
    if (filtered) --filtered_waiters_;
  };
  bool reached = false;
  try {
    if (deadline.IsUndefined()) {
      condition_.wait(lock);
    } else {
      const QuTime::raw_t& raw = deadline.RawValue();
      const std::chrono::system_clock::time_point until =
          std::chrono::system_clock::time_point(std::chrono::seconds(raw.first)) +
          std::chrono::microseconds((raw.second + 500) / 1000);
      reached = condition_.wait_until(lock, until) == std::cv_status::timeout;
    }
  } catch (...) {
    leave();
    throw;
  }
  leave();
  return reached;
}

}  // namespace base
}  // namespace quelt
