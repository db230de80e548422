#pragma once

// The local server's one IPC session: a server session of the IPC library with a gate in front of the requests'
// handlers and of the pool's connection reports, so that the agent can hold every request while it reloads (pause),
// let them run again (resume) and turn every later one away at shutdown (stop_gate).
//
// A request passes the gate once it has been read whole, when its handler begins (handler_pass_t), and leaves it
// when the handler returns; reading the request and writing its answer wait on the peer, and no pause waits for
// them. A pause therefore waits only for the agent's own work: a peer that holds its request half sent, or does not
// read its answer, holds no reload. A request read whole while the gate is paused waits for the resume.
//
// Connection reports that arrive while the gate is paused are held, in arrival order, and fired by resume before any
// held request runs; the pool thread that reports never waits. The thread that re-opens the session on a reload
// closes connections itself while the gate is paused, and a pool thread waiting at the gate could hold the pool's
// lists that the re-open needs: a waiting report would freeze the reload. The arrival order also keeps the report of
// a closed connection before the report of a new one that reuses its descriptor.
//
// Threads: _Execute and handler passes on the server's worker threads; NotifyOpen and NotifyClose on the pool's
// threads and on the thread that opens or closes the session; Pause, Resume and stop_gate on one agent thread;
// drop_pause on any thread. The signals fire outside the gate mutex.

#include <deque>

#include <boost/signals2/signal.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ipc/session/qu_session.h"

class server_session_t : public quelt::ipc::QuServerSession, public quelt::ipc::QuIfConnectionHandler {
 public:
  // Makes the process-wide IPC factory when it does not exist yet and a listening pool over it, and installs the
  // session as the pool's connection handler. The gate starts running.
  server_session_t();
  ~server_session_t() override;

  // Held by a request's handler while it runs, from the moment its request has been read whole: waits while the
  // gate is paused, passes at once when it runs or has stopped (a request read whole is carried out).
  class handler_pass_t {
   public:
    explicit handler_pass_t(server_session_t& session);
    ~handler_pass_t();
    handler_pass_t(const handler_pass_t&) = delete;
    handler_pass_t& operator=(const handler_pass_t&) = delete;

   private:
    server_session_t& session_;
  };

  // Running to paused; returns once no handler and no report is past the gate and logs "[Server] Server session
  // paused", true. A pause dropped meanwhile (drop_pause) returns at once, false, and the gate stays paused until
  // Resume. Any other state: nothing, true.
  bool Pause() override;
  // Makes a Pause under way, or the next one before Resume, return at once: the stop that comes during a reload
  // waits for no handler through the pause. The handlers at work go on.
  void drop_pause();
  // Logs "[Server] Server session resumed"; from paused, fires the held reports in order and lets requests pass.
  // Always true.
  bool Resume() override;
  // Any state to stopped: held reports are dropped, waiters leave, every later request and report is refused, and
  // the requests already past the gate wait for their peers no more (QuPersistentServerPoolManager::CutPeerWaits):
  // a peer that holds its request half sent, or does not read its answer, holds no thread of the stop. What the
  // handlers do themselves goes on, and an answer the socket takes is still written.
  void stop_gate();

  // Unlike the library's server session, an empty registry is no error: the workers wait for requests, and each
  // request meets the unknown-id error, which closes its connection. Otherwise a worker would spin on the error.
  void process(quelt::ipc::QuProtocol* protocol) override;
  // The library's serving of one request; false, without reading a byte, once the gate is stopped.
  bool _Execute(quelt::ipc::QuProtocol* protocol, const quelt::ipc::QuConnection& connection,
                const quelt::base::QuDeadline& deadline) override;
  // QuParameterError for an absent connection or one without a descriptor. A listening connection is no daemon's
  // and is not reported. NotifyOpen is false (the pool then rejects the connection) once the gate is stopped.
  bool NotifyOpen(const quelt::ipc::QuConnection& connection) override;
  void NotifyClose(const quelt::ipc::QuConnection& connection) override;

  // Fired with the connection id (its descriptor) of every accepted connection, and of every one closed.
  boost::signals2::signal<void(int)> opened;
  boost::signals2::signal<void(int)> closed;

 private:
  enum gate_state_t { running = 0, paused = 1, stopped = 2 };
  struct report_t {
    bool open;
    int id;
  };

  void handler_enter();
  void gate_leave();
  // Fires at once, holds for resume, or refuses (false) after the gate stop.
  bool report(const char* where, const quelt::ipc::QuConnection& connection, bool open);
  void fire(const report_t& report);
  void fire_held(boost::unique_lock<boost::mutex>& lock);

  boost::mutex gate_mutex_;
  boost::condition_variable gate_condition_;  // with gate_mutex_: the state or the in-flight count changed
  gate_state_t state_ = running;              // guarded by gate_mutex_
  unsigned in_flight_ = 0;                    // guarded by gate_mutex_; handlers and reports past the gate
  bool pause_dropped_ = false;                // guarded by gate_mutex_; from drop_pause to Resume
  std::deque<report_t> held_;                 // guarded by gate_mutex_; reports that came while paused
};
