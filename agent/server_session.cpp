#include "agent/server_session.h"

#include <exception>

#include "agent/log_mgr.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_log.h"
#include "ipc/session/qu_pool_server.h"

namespace {

const int log_error = 1;
const int log_debug2 = 11;

quelt::ipc::QuIfSessionPoolManager* make_listening_pool() {
  return new quelt::ipc::QuPersistentServerPoolManager(quelt::ipc::QuIpcFactory::Instance());
}

}  // namespace

server_session_t::server_session_t() : quelt::ipc::QuServerSession(make_listening_pool()) {
  GetPoolManager()->SetConnectionHandler(this);
}

// The gate is stopped before the session is shut down, so that no waiter at the gate outlives the gate's members.
server_session_t::~server_session_t() {
  stop_gate();
  Shutdown();
}

server_session_t::handler_pass_t::handler_pass_t(server_session_t& session) : session_(session) {
  session_.handler_enter();
}

server_session_t::handler_pass_t::~handler_pass_t() { session_.gate_leave(); }

void server_session_t::handler_enter() {
  boost::unique_lock<boost::mutex> lock(gate_mutex_);
  while (state_ == paused) gate_condition_.wait(lock);
  ++in_flight_;
}

void server_session_t::gate_leave() {
  boost::lock_guard<boost::mutex> lock(gate_mutex_);
  --in_flight_;
  if (state_ == paused) gate_condition_.notify_all();
}

// The line is written with the gate let go: a stop's drop_pause takes the gate, and a log write may be held (a stuck
// disk).
bool server_session_t::Pause() {
  {
    boost::unique_lock<boost::mutex> lock(gate_mutex_);
    if (state_ != running) return true;
    state_ = paused;
    while (in_flight_ != 0 && !pause_dropped_) gate_condition_.wait(lock);
    if (pause_dropped_) return false;
  }
  agent_log(log_debug2, "[Server] Server session paused");
  return true;
}

void server_session_t::drop_pause() {
  boost::lock_guard<boost::mutex> lock(gate_mutex_);
  pause_dropped_ = true;
  gate_condition_.notify_all();
}

bool server_session_t::Resume() {
  agent_log(log_debug2, "[Server] Server session resumed");
  boost::unique_lock<boost::mutex> lock(gate_mutex_);
  pause_dropped_ = false;
  if (state_ != paused) return true;
  fire_held(lock);
  if (state_ == paused) state_ = running;
  gate_condition_.notify_all();
  return true;
}

// Reports that come while the held ones fire join the end of the queue, so the order of arrival stays.
void server_session_t::fire_held(boost::unique_lock<boost::mutex>& lock) {
  while (state_ == paused && !held_.empty()) {
    const report_t next = held_.front();
    held_.pop_front();
    lock.unlock();
    try {
      fire(next);
    } catch (const std::exception& e) {
      agent_log(log_error, "[Server] Exception in connection report: %s", quelt::ipc::Printable(e.what()).c_str());
    }
    lock.lock();
  }
}

// A request taken after the cut meets the stopped gate before it reads a byte; one taken before the cut is reading or
// at work, and the cut ends its waits for its peer.
void server_session_t::stop_gate() {
  {
    boost::lock_guard<boost::mutex> lock(gate_mutex_);
    state_ = stopped;
    held_.clear();
    gate_condition_.notify_all();
  }
  if (auto* pool = dynamic_cast<quelt::ipc::QuPersistentServerPoolManager*>(GetPoolManager())) pool->CutPeerWaits();
}

void server_session_t::process(quelt::ipc::QuProtocol* protocol) {
  if (protocol != nullptr) quelt::ipc::QuServerSession::process(protocol);
}

bool server_session_t::_Execute(quelt::ipc::QuProtocol* protocol, const quelt::ipc::QuConnection& connection,
                                const quelt::base::QuDeadline& deadline) {
  {
    boost::lock_guard<boost::mutex> lock(gate_mutex_);
    if (state_ == stopped) return false;
  }
  return quelt::ipc::QuServerSession::_Execute(protocol, quelt::ipc::QuConnection(connection), deadline);
}

bool server_session_t::NotifyOpen(const quelt::ipc::QuConnection& connection) {
  return report("server_session_t::NotifyOpen", connection, true);
}

void server_session_t::NotifyClose(const quelt::ipc::QuConnection& connection) {
  report("server_session_t::NotifyClose", connection, false);
}

// A connection is checked by its descriptor, not by its connected flag: a read that met the peer's end clears the
// flag, and such a connection must still be reported closed, or the keeper would hold its id when the descriptor
// comes back with the next connection.
bool server_session_t::report(const char* where, const quelt::ipc::QuConnection& connection, bool open) {
  if (!connection || connection->GetHandle() < 0) throw quelt::base::QuParameterError(where, "an ipc connection");
  if (connection->IsListening()) return true;
  const report_t this_report{open, connection->GetHandle()};
  {
    boost::lock_guard<boost::mutex> lock(gate_mutex_);
    if (state_ == stopped) return false;
    if (state_ == paused) {
      held_.push_back(this_report);
      return true;
    }
    ++in_flight_;
  }
  try {
    fire(this_report);
  } catch (...) {
    gate_leave();
    throw;
  }
  gate_leave();
  return true;
}

void server_session_t::fire(const report_t& report) {
  if (report.open) {
    opened(report.id);
  } else {
    closed(report.id);
  }
}
