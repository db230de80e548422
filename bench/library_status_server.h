#ifndef QUELT_BENCH_LIBRARY_STATUS_SERVER_H
#define QUELT_BENCH_LIBRARY_STATUS_SERVER_H

// The IPC library's side of the local-socket benchmarks: a server session answering the agent-status message with a
// constant pair, served by `workers` threads, so a benchmark can tell the library's own cost from the agent's.

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/messages/qu_status_messages.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/session/qu_pool_server.h"
#include "ipc/session/qu_session.h"

class library_status_server_t {
 public:
  library_status_server_t(const std::string& path, int workers, uint32_t status, uint32_t detail)
      : status_([status, detail] { return boost::tuples::make_tuple(status, detail); }),
        session_(new quelt::ipc::QuServerSession(
            new quelt::ipc::QuPersistentServerPoolManager(quelt::ipc::QuIpcFactory::Instance()))) {
    session_->Register(&status_);
    if (!session_->Open("local:" + path, quelt::ipc::ConnSettings())) throw std::runtime_error("cannot listen");
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Serve(); });
    while (Ids().size() < static_cast<size_t>(workers)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~library_status_server_t() {
    for (pthread_t id : Ids()) session_->CancelThread(id);
    for (std::thread& thread : threads_) thread.join();
    session_->Close();
  }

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
        session_->Execute(nullptr, quelt::base::kDeadlineInfinite);
      } catch (const quelt::base::QuThreadCanceled&) {
        return;
      } catch (const std::exception&) {
      }
    }
  }

  quelt::velld::QuAgentStatusServer status_;
  std::unique_ptr<quelt::ipc::QuServerSession> session_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<pthread_t> ids_;  // guarded by mutex_
};

#endif  // QUELT_BENCH_LIBRARY_STATUS_SERVER_H
