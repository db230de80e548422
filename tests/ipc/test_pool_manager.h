/*
 * Keeps a pool's state in plain containers behind one mutex, with one condition variable for its
 * waiting calls. A connection enters the ready list through Add, leaves it through GetReady, and
 * either returns through ReleaseConnection or ends in the closed list through CloseConnection.
 * Stopping the maintainer and waking the pool raise a generation number, and a waiting call
 * compares it with the number it saw on entry. The test reads copies of the records while the
 * session's threads go on.
 */
#pragma once

// A small pool manager for session tests: it hands out the connections the test adds, one user at a time, and
// records what the session gives back or closes. Waits end by the deadline (QuTimedOut), by a state change
// (QuNeedRecall) or by a cancellation of the waiting thread (QuThreadCanceled).

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ipc/qu_exception.h"
#include "ipc/session/qu_pool_manager.h"

class test_pool_t : public quelt::ipc::QuIfSessionPoolManager {
 public:
  typedef quelt::ipc::QuConnection connection_t;

  bool fail_stop = false;  // StopMaintainer answers false; set before the session uses the pool

  void Add(const connection_t& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(connection);
    // Wakes the whole set of waiters, because they wait for different things: a single wake-up
    // could go to a thread in WaitForChange, which a new connection does not release.
    changed_.notify_all();
  }
  std::vector<connection_t> released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }
  std::vector<connection_t> closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  // Lets a test find out that a call is really blocked. The count is raised under the mutex, so a
  // reader that sees it knows the waiter has already noted its generation and cannot miss a later
  // change.
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // Connections added before the open stay ready, as only the addresses, the settings and the stop
  // mark are touched.
  bool Open(const std::vector<std::string>& addresses, const quelt::ipc::ConnSettings& settings, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Open");
    addresses_ = addresses;
    settings_ = settings;
    stopped_ = false;
    return true;
  }
  bool Reopen(const std::vector<std::string>& addresses, const quelt::ipc::ConnSettings& settings, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Reopen");
    addresses_ = addresses;
    settings_ = settings;
    return true;
  }
  bool Close() override { return Record("Close"); }
  bool Suspend() override { return Record("Suspend"); }
  bool Resume() override { return Record("Resume"); }
  bool RunMaintainer() override { return Record("RunMaintainer"); }
  bool StopMaintainer() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("StopMaintainer");
    stopped_ = true;
    // Waiting threads are released even when the answer is going to be false.
    ++generation_;
    changed_.notify_all();
    return !fail_stop;
  }
  void Wakeup() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Wakeup");
    // Only waits already under way are ended. A waiter that saw 3 leaves when the number becomes
    // 4, while one that starts afterwards notes 4 and waits for the next change.
    ++generation_;
    changed_.notify_all();
  }
  bool CancelThread(pthread_t thread) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry stays until the thread's own GetReady removes it, so a cancellation that arrives
    // before the wait still takes effect.
    cancelled_.insert(thread);
    changed_.notify_all();
    return true;
  }
  // True means that the generation changed, false that the deadline passed first. A new connection
  // wakes the thread, but the predicate sends it back to waiting.
  bool WaitForChange(const quelt::base::QuDeadline& deadline) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const int seen = generation_;
    return Wait(lock, deadline, [&] { return generation_ != seen; });
  }
  connection_t GetReady(const quelt::base::QuDeadline& deadline) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const int seen = generation_;
    const pthread_t self = pthread_self();
    if (!Wait(lock, deadline, [&] { return !ready_.empty() || generation_ != seen || cancelled_.count(self) != 0; })) {
      throw quelt::base::QuTimedOut("the 'test pool' event", deadline);
    }
    // The order sets the priority when several events coincide: cancellation first, then a state
    // change, then a connection, which stays in the list if either of the others wins. Erasing the
    // entry makes one cancellation end one call.
    if (cancelled_.erase(self) != 0) throw quelt::base::QuThreadCanceled("test pool");
    if (generation_ != seen) throw quelt::base::QuNeedRecall();
    // The list cannot be empty here, since the wait succeeded and its other two reasons have been
    // ruled out.
    const connection_t connection = ready_.front();
    ready_.erase(ready_.begin());
    return connection;
  }
  void ReleaseConnection(const connection_t& connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.push_back(connection);
    // Goes to the back, so connections that were ready earlier are handed out first.
    ready_.push_back(connection);
  }
  void CloseConnection(const connection_t& connection) override {
    // Closed before the mutex is taken, so other pool calls are not held up by it.
    connection->Close();
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.push_back(connection);
  }
  std::string AddressesToString() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& address : addresses_) text += (text.empty() ? "" : ", ") + address;
    return text;
  }
  void CorrectConnectionsNum(int) override {}
  quelt::ipc::ConnSettings GetConnSettings() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
  }
  bool WriteStatistics(const std::string&) override { return true; }

 private:
  bool Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return true;
  }
  // The caller must hold the lock; the condition variable gives it up while sleeping and takes it
  // again before testing the predicate. An undefined deadline waits without limit. Otherwise the
  // result is the predicate's last value, so a condition that already holds succeeds even with no
  // time left.
  template <typename predicate_t>
  bool Wait(std::unique_lock<std::mutex>& lock, const quelt::base::QuDeadline& deadline, predicate_t ready) {
    ++waiting_;
    bool result = true;
    if (deadline.IsUndefined()) {
      changed_.wait(lock, ready);
    } else {
      const int millis = deadline.TimeLeft().AsUnit(quelt::base::QuTimeout::kMilliseconds);
      result = changed_.wait_for(lock, std::chrono::milliseconds(millis), ready);
    }
    --waiting_;
    return result;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<connection_t> ready_;     // guarded by mutex_
  std::vector<connection_t> released_;  // guarded by mutex_
  std::vector<connection_t> closed_;    // guarded by mutex_
  std::vector<std::string> calls_;      // guarded by mutex_
  std::vector<std::string> addresses_;  // guarded by mutex_
  std::set<pthread_t> cancelled_;       // guarded by mutex_
  int generation_ = 0;                  // guarded by mutex_
  int waiting_ = 0;                     // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_
  quelt::ipc::ConnSettings settings_;   // guarded by mutex_
};
