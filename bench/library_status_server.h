#ifndef QUELT_BENCH_LIBRARY_STATUS_SERVER_H
#define QUELT_BENCH_LIBRARY_STATUS_SERVER_H

// The IPC library's side of the local-socket benchmarks: a server session answering the agent-status message with a
// constant pair, served by `workers` threads, so a benchmark can tell the library's own cost from the agent's.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "ipc/messages/qu_status_messages.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/session/qu_pool_server.h"
#include "ipc/session/qu_session.h"
#include "tests/support/session_workers.h"

class library_status_server_t {
 public:
  library_status_server_t(const std::string& path, int workers, uint32_t status, uint32_t detail)
      : status_([status, detail] { return boost::tuples::make_tuple(status, detail); }),
        session_(new quelt::ipc::QuServerSession(
            new quelt::ipc::QuPersistentServerPoolManager(quelt::ipc::QuIpcFactory::Instance()))) {
    session_->Register(&status_);
    if (!session_->Open("local:" + path, quelt::ipc::ConnSettings())) throw std::runtime_error("cannot listen");
    workers_.reset(new test_support_n::session_workers_t(*session_, workers));
  }
  ~library_status_server_t() {
    workers_.reset();
    session_->Close();
  }

 private:
  quelt::velld::QuAgentStatusServer status_;
  std::unique_ptr<quelt::ipc::QuServerSession> session_;
  std::unique_ptr<test_support_n::session_workers_t> workers_;
};

#endif  // QUELT_BENCH_LIBRARY_STATUS_SERVER_H
