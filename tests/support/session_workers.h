#pragma once

// Threads serving an IPC server session the way the agent's local server does: each runs Execute until it is
// cancelled. Made once the session is open; gone (every thread cancelled and joined) before it is closed.

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/qu_exception.h"
#include "ipc/session/qu_session.h"

namespace test_support_n {

class session_workers_t {
 public:
  session_workers_t(quelt::ipc::QuServerSession& session, int count) : session_(session) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Serve(); });
    while (Ids().size() < static_cast<size_t>(count)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~session_workers_t() {
    for (pthread_t id : Ids()) session_.CancelThread(id);
    for (std::thread& thread : threads_) thread.join();
  }
  session_workers_t(const session_workers_t&) = delete;
  session_workers_t& operator=(const session_workers_t&) = delete;

 private:
  std::vector<pthread_t> Ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  void Serve() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ids_.push_back(pthread_self());
    }
    for (;;) {
      try {
        session_.Execute(nullptr, quelt::base::kDeadlineInfinite);
      } catch (const quelt::base::QuThreadCanceled&) {
        return;
      } catch (const std::exception&) {
      }
    }
  }

  quelt::ipc::QuServerSession& session_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<pthread_t> ids_;  // guarded by mutex_
};

}  // namespace test_support_n
