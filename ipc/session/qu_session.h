#pragma once

// Sessions: a client session sends the requests of client protocol objects and reads the responses; a server
// session serves requests with registered server protocols. A session owns its pool manager and points at one
// state prototype; every operation works on a fresh clone of it, so no session lock is held while a call waits for
// a connection or talks on it. Any number of threads may call Execute at once. Register and Deregister run while no
// thread serves (the registry has no lock); SetTimeout may run while threads serve, and counts from the next
// exchange on.

#include <pthread.h>

#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/qu_exception.h"
#include "ipc/qu_time.h"
#include "ipc/session/qu_conn_settings.h"
#include "ipc/session/qu_pool_manager.h"
#include "ipc/session/qu_protocol.h"
#include "ipc/session/qu_session_state.h"

namespace quelt {
namespace ipc {

namespace Connection {

// A session answers these with its own Pause and Resume.
class BlockingConnection {
 public:
  virtual ~BlockingConnection();
  virtual bool BlockConnection() = 0;
  virtual bool UnblockConnection() = 0;
};

}  // namespace Connection

class QuIfSession {
 public:
  virtual ~QuIfSession();
  virtual bool Open(const std::string& spec, const ConnSettings& settings) = 0;
  virtual bool Open(const std::vector<std::string>& specs, const ConnSettings& settings,
                    std::vector<std::string>* resolved) = 0;
  virtual bool Pause() = 0;
  virtual bool Resume() = 0;
  virtual bool Close() = 0;
  virtual bool Execute(QuProtocol* protocol, const base::QuDeadline& deadline) = 0;
  virtual bool WriteStatistics(const std::string& path) = 0;
  virtual void ReleaseConnection(const QuConnection& connection) = 0;
  virtual bool _Execute(QuProtocol* protocol, const QuConnection& connection, const base::QuDeadline& deadline) = 0;
  virtual void process(QuProtocol* protocol) = 0;
  virtual base::QuTimeout ExecuteTimeout() = 0;
  virtual const base::QuTimeout& AcquireTimeout() = 0;
  [[noreturn]] virtual void OnAcquireTimeout(const base::QuTimedOut& error) = 0;
};

class QuIfClientSession : public virtual QuIfSession {};

class QuIfServerSession : public virtual QuIfSession {
 public:
  virtual bool Register(QuServerProtocol* protocol) = 0;
  virtual bool Deregister(QuServerProtocol* protocol) = 0;
  // Ends the pool wait of one serving thread, named by its native id; its Execute raises QuThreadCanceled.
  virtual bool CancelThread(pthread_t thread) = 0;
};

class IfCorrectConnections {
 public:
  virtual ~IfCorrectConnections();
  virtual void CorrectConnectionsNum(int count) = 0;
};

class QuSession : public virtual QuIfSession, public Connection::BlockingConnection, private boost::noncopyable {
 public:
  // Takes ownership of the pool manager; QuParameterError for null. destroy_wait is how long the destructor waits
  // for requests in flight between two WARN lines.
  explicit QuSession(QuIfSessionPoolManager* pool,
                     const base::QuTimeout& destroy_wait = base::QuTimeout(5, base::QuTimeout::kSeconds));
  // Moves to the terminal state and waits for every request still inside Execute.
  ~QuSession() override;

  bool BlockConnection() override { return Pause(); }
  bool UnblockConnection() override { return Resume(); }
  bool Open(const std::string& spec, const ConnSettings& settings) override;
  // Specs are address specs or "pid:<path>" pid files; QuParameterError for a spec that is neither.
  bool Open(const std::vector<std::string>& specs, const ConnSettings& settings,
            std::vector<std::string>* resolved) override;
  // Closes through the state, refuses new requests and waits for those in flight.
  bool Close() override;
  bool Pause() override;
  bool Resume() override;
  // One exchange under the deadline. A connection goes back to the pool only after a successful exchange; after a
  // false result or any exception it is closed.
  bool Execute(QuProtocol* protocol, const base::QuDeadline& deadline) override;
  virtual bool Execute(QuProtocol* protocol, int seconds);
  bool WriteStatistics(const std::string& path) override;
  virtual QuSessionState* CloneState();
  virtual void SetState(QuSessionState* prototype);
  void ReleaseConnection(const QuConnection& connection) override;

  // The user of the peer whose request made the calling thread's last Execute throw, as the kernel gave it
  // (QuIPC::PeerUid, none when unknown), so that the caller can limit its own line about the failure by that user;
  // empty when the last Execute did not throw for a served connection (no connection was taken, or it was a client
  // connection).
  static std::optional<QuPeerUid> FailedRequestPeer();

  // For the states: the pool manager (null once the terminal state retired it) and its retirement. A retired pool
  // manager is deleted once no request is inside Execute any more.
  QuIfSessionPoolManager* GetPoolManager() const { return m_pool; }
  void DeletePoolManager();

 protected:
  // Destroys through the state and waits for requests in flight; the most derived session calls it first in its
  // destructor, so that no request runs on members already gone. Runs once.
  void Shutdown();
  std::string Addresses() const;
  void CloseQuietly(const QuConnection& connection);

 private:
  QuConnection Acquire(const base::QuDeadline& deadline);
  bool Exchange(QuProtocol* protocol, const QuConnection& connection, const base::QuDeadline& deadline);

  std::atomic<QuIfSessionPoolManager*> m_pool;             // owned; null once retired
  std::unique_ptr<QuIfSessionPoolManager> m_retired_pool;  // touched only by the destroying thread
  QuSessionState* m_state;                                 // a prototype, never owned; guarded by m_state_mutex
  boost::mutex m_state_mutex;
  RefCounter m_requests;
  const base::QuTimeout m_destroy_wait;
  bool m_shut_down;
};

class QuClientSession : public virtual QuIfClientSession, public QuSession, public IfCorrectConnections {
 public:
  explicit QuClientSession(QuIfSessionPoolManager* pool,
                           const base::QuTimeout& destroy_wait = base::QuTimeout(5, base::QuTimeout::kSeconds));
  ~QuClientSession() override;

  void CorrectConnectionsNum(int count) override;
  bool _Execute(QuProtocol* protocol, const QuConnection& connection, const base::QuDeadline& deadline) override;
  void process(QuProtocol* protocol) override;
  base::QuTimeout ExecuteTimeout() override;
  [[noreturn]] void OnAcquireTimeout(const base::QuTimedOut& error) override;
  const base::QuTimeout& AcquireTimeout() override { return m_acquire_timeout; }

 private:
  bool Passes(QuClientProtocol& protocol, QuPDU& request, QuPDU& response, const QuConnection& connection);

  const base::QuTimeout m_acquire_timeout;
};

class QuServerSession : public virtual QuIfServerSession, public QuSession {
 public:
  explicit QuServerSession(QuIfSessionPoolManager* pool,
                           const base::QuTimeout& destroy_wait = base::QuTimeout(5, base::QuTimeout::kSeconds));
  ~QuServerSession() override;

  bool Register(QuServerProtocol* protocol) override;
  bool Deregister(QuServerProtocol* protocol) override;
  // The user of the peer whose request the calling thread serves now (QuIPC::PeerUid, none when unknown), so that a
  // handler can limit a line about the request by that user; empty outside a request.
  static std::optional<QuPeerUid> ServedPeer();
  bool CancelThread(pthread_t thread) override;
  // Bounds every exchange, counted from the first byte of its request when the pool marked it (else from its
  // start); infinite (the caller's deadline) by default.
  virtual void SetTimeout(const base::QuTimeout& timeout);
  // With a null protocol the session reads the id and picks the registered protocol.
  bool _Execute(QuProtocol* protocol, const QuConnection& connection, const base::QuDeadline& deadline) override;
  void process(QuProtocol* protocol) override;
  base::QuTimeout ExecuteTimeout() override;
  [[noreturn]] void OnAcquireTimeout(const base::QuTimedOut& error) override;
  const base::QuTimeout& AcquireTimeout() override { return base::kTimeoutInfinite; }

 private:
  QuServerProtocol& Choose(QuProtocol* protocol, uint32_t id, const QuIPC& connection);
  bool Passes(QuServerProtocol& protocol, QuPDU& request, QuPDU& response, const QuConnection& connection);
  // One request on the connection, whose Send and Receive _Execute has bounded by the deadline.
  bool Serve(QuProtocol* protocol, const QuConnection& connection, const base::QuDeadline& deadline);

  std::map<uint32_t, QuServerProtocol*> m_protocols;  // not owned
  boost::mutex m_timeout_mutex;
  base::QuTimeout m_timeout;  // guarded by m_timeout_mutex
};

}  // namespace ipc
}  // namespace quelt
