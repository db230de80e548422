/*
 * Runs one exchange per Execute call over a connection taken from a pool, for client and server
 * sessions alike. Execute counts the call in, has process check the protocol object, acquires a
 * connection through a clone of the current state and gives it to Exchange, whose virtual _Execute
 * does the talking. Success hands the connection back through the state; a false result or an
 * exception closes it. The request count is what shutdown waits on before it deletes the pool
 * manager. Thread-local values carry the served peer's user to handlers and to the caller of a
 * failed Execute.
 */
#include "ipc/session/qu_session.h"

#include <memory>
#include <optional>

#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_log.h"
#include "ipc/qu_peer_log_limit.h"
#include "ipc/session/qu_pid_file.h"
#include "kern/log_guard.h"

namespace quelt {
namespace ipc {

namespace {

// Writes for its caller: the line's budget is the caller's place.
void Log(int level, const std::string& text, log_guard_n::site_t place = log_guard_n::here()) {
  GetLog().Write(level, text, place);
}

// The kinds of failure line that the peer of a served connection causes; each is limited by the peer's user.
const QuPeerLineKind kUnsupportedIdLine{"server: unsupported protocol ID"};
const QuPeerLineKind kWrongIdLine{"server: wrong protocol ID"};
const QuPeerLineKind kProtocolErrorLine{"server: an protocol error"};
const QuPeerLineKind kRequestErrorLine{"error for address(es)"};

// The peer of the request whose failure the calling thread's last Execute threw, when it was a served peer's.
thread_local std::optional<QuPeerUid> failed_request_peer;
// An empty value means that this thread serves no request, which differs from a set value whose
// user is unknown.
thread_local std::optional<QuPeerUid> served_peer;

// The served peer's user for the handlers the request reaches on this thread.
class serving_peer_t {
 public:
  explicit serving_peer_t(const QuPeerUid& uid) { served_peer = uid; }
  ~serving_peer_t() { served_peer.reset(); }
  // A copy would reset served_peer at its own end, while the request is still being served.
  serving_peer_t(const serving_peer_t&) = delete;
  serving_peer_t& operator=(const serving_peer_t&) = delete;
};

// Writes a failure line about the connection at the level. On a served connection the line is the peer's to cause,
// so it is limited by the peer's user; the text is built only when it is written.
template <typename text_t>
void LogFailure(int level, const QuPeerLineKind& kind, const QuIPC& connection, const text_t& text) {
  if (connection.IsServer()) {
    LogPeerLine(level, kind, connection.PeerUid(), text);
  } else if (GetLog().IsEnabled(level)) {
    const log_guard_n::line_site_t site(&kind, 0);
    GetLog().Write(level, text());
  }
}

// Leaves the counter once, however the call ends.
class leave_guard_t {
 public:
  // Takes no count itself: Execute enters the counter just before it creates the guard.
  explicit leave_guard_t(RefCounter& counter) : counter_(counter) {}
  ~leave_guard_t() { counter_.Leave(); }

 private:
  RefCounter& counter_;
};

// Most significant byte first, whatever the host's byte order: id 0x01020304 goes out as 01 02 03
// 04. ReceiveId is the exact reverse.
void SendId(QuIPC& connection, uint32_t id, const base::QuDeadline& deadline) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                                  static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  connection.Send(boost::asio::const_buffer(bytes, sizeof(bytes)), deadline.TimeLeft());
}

uint32_t ReceiveId(QuIPC& connection, const base::QuDeadline& deadline) {
  unsigned char bytes[4];
  connection.Receive(boost::asio::mutable_buffer(bytes, sizeof(bytes)), deadline.TimeLeft());
  // Each byte is widened to uint32_t before its shift; as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// The session's time-out replaces the caller's deadline. A connection the server pool marked with its request's
// first byte counts the time-out from that byte: the time the request waited for a serving thread is part of it.
// A thread the pool lent to the request also ends it when the peer has spent the connection's lend (QuIPC::Lend).
base::QuDeadline ExchangeDeadline(const QuIPC& connection, const base::QuTimeout& timeout,
                                  const base::QuDeadline& caller) {
  base::QuDeadline deadline = caller;
  if (!timeout.IsInfinite()) {
    deadline = base::QuDeadline(timeout);
    if (!connection.RequestStart().IsUndefined()) {
      // Only the time part of the deadline is replaced. With a time-out of 10 seconds and a first
      // byte that came 3 seconds ago, 7 seconds are left for the exchange.
      static_cast<base::QuTime&>(deadline) = connection.RequestStart() + timeout;
    }
  }
  return deadline;
}

std::string PeerText(const QuIPC& connection) {
  // Without a known user the pid is left out too; otherwise the text ends like "(uid 1000, pid
  // 4242)".
  if (!connection.PeerUid()) return connection.Description();
  return connection.Description() + " (uid " + std::to_string(*connection.PeerUid()) + ", pid " +
         std::to_string(connection.PeerPid()) + ")";
}

// Bounds the connection's Send and Receive by the exchange deadline while it lives.
class exchange_deadline_t {
 public:
  exchange_deadline_t(QuIPC& connection, const base::QuDeadline& deadline) : connection_(connection) {
    connection_.SetExchangeDeadline(deadline);
  }
  ~exchange_deadline_t() { connection_.SetExchangeDeadline(base::QuTime(-1, -1)); }
  exchange_deadline_t(const exchange_deadline_t&) = delete;
  exchange_deadline_t& operator=(const exchange_deadline_t&) = delete;

 private:
  QuIPC& connection_;
};

}  // namespace

Connection::BlockingConnection::~BlockingConnection() = default;
QuIfSession::~QuIfSession() = default;
IfCorrectConnections::~IfCorrectConnections() = default;

// A null pool is refused by an exception from the constructor, so ~QuSession never runs for such
// an object and the other methods may take a null m_pool to mean a retired pool.
QuSession::QuSession(QuIfSessionPoolManager* pool, const base::QuTimeout& destroy_wait)
    : m_pool(pool), m_state(States->initial), m_destroy_wait(destroy_wait), m_shut_down(false) {
  if (pool == nullptr) {
    if (GetLog().IsError()) Log(LogClass::kError, "Session::ctor - a null pointer to a pool manager");
    throw base::QuParameterError("Session::ctor", "PoolManager");
  }
}

QuSession::~QuSession() {
  // Returns at once when a derived destructor has already called it. The two lines below cover a
  // Destroy that threw before the pool was retired: the pool is then retired and deleted here,
  // after the requests have drained.
  Shutdown();
  DeletePoolManager();
  m_retired_pool.reset();
}

void QuSession::Shutdown() {
  if (m_shut_down) return;
  // Set before the work, so a second call does nothing even when Destroy has thrown.
  m_shut_down = true;
  // This runs inside destructors, where an escaping exception would end the process; the failure
  // is logged and the wait below still takes place.
  try {
    std::unique_ptr<QuSessionState> state(CloneState());
    state->Destroy(*this);
  } catch (const std::exception& error) {
    if (GetLog().IsError()) Log(LogClass::kError, std::string("Session::~Session - ") + error.what());
  }
  // A request still inside Execute uses this object: it is never freed under one.
  while (!m_requests.TimedDrain(base::QuDeadline(m_destroy_wait))) {
    if (GetLog().IsWarn()) {
      Log(LogClass::kWarn,
          "Session::~Session - waiting for " + std::to_string(m_requests.Count()) + " request(s) in flight");
    }
  }
  // Only now is no request left that could hold a raw pointer to the pool manager.
  m_retired_pool.reset();
}

void QuSession::DeletePoolManager() {
  // The atomic exchange gives the pointer to one caller only; a second call gets null and does
  // nothing. The object is parked rather than deleted, because running requests may still use the
  // pointer they loaded earlier.
  QuIfSessionPoolManager* pool = m_pool.exchange(nullptr);
  if (pool != nullptr) m_retired_pool.reset(pool);
}

std::string QuSession::Addresses() const {
  // Loaded once into a local: a second read of m_pool could give null if the pool is retired in
  // between.
  QuIfSessionPoolManager* pool = m_pool;
  return pool != nullptr ? pool->AddressesToString() : std::string();
}

// The caller owns the clone. The lock covers only the cloning, so SetState cannot change the
// prototype pointer halfway.
QuSessionState* QuSession::CloneState() {
  boost::lock_guard<boost::mutex> lock(m_state_mutex);
  return m_state->Clone();
}

void QuSession::SetState(QuSessionState* prototype) {
  boost::lock_guard<boost::mutex> lock(m_state_mutex);
  // Clones handed out earlier finish with the behaviour of the old state; the old prototype is not
  // deleted, since the session does not own it.
  m_state = prototype;
}

bool QuSession::Open(const std::string& spec, const ConnSettings& settings) {
  return Open(std::vector<std::string>(1, spec), settings, nullptr);
}

bool QuSession::Open(const std::vector<std::string>& specs, const ConnSettings& settings,
                     std::vector<std::string>* resolved) {
  std::vector<std::string> addresses;
  // All specs are resolved before the request counter or the state is touched, so one bad spec
  // throws and leaves the session as it was.
  for (const std::string& spec : specs) {
    if (ParsePidFile(addresses, spec)) continue;
    const boost::shared_ptr<QuIpcAddress> address = QuIpcFactory::Instance()->CreateAddress(spec);
    if (!address) {
      if (GetLog().IsError()) Log(LogClass::kError, "can`t create incorrect address: " + spec);
      throw base::QuParameterError("Session::Open", "address", spec);
    }
    // The state gets the spec as the address object gives it back, not the caller's text.
    addresses.push_back(address->GetSpec());
  }
  // Only the refusal ends: requests still in flight from before stay counted, so the next Close waits for them.
  m_requests.ClearCancel();
  std::unique_ptr<QuSessionState> state(CloneState());
  state->Open(*this, addresses, settings);
  // Reached only when the state's Open did not throw, so after a failure the caller's vector is
  // unchanged.
  if (resolved != nullptr) *resolved = addresses;
  return true;
}

bool QuSession::Close() {
  std::unique_ptr<QuSessionState> state(CloneState());
  state->Close(*this);
  // Waits for every counted request, so a call from inside a protocol's own method would wait for
  // itself and never return.
  m_requests.Drain();
  return true;
}

bool QuSession::Pause() {
  std::unique_ptr<QuSessionState> state(CloneState());
  state->Pause(*this);
  return true;
}

bool QuSession::Resume() {
  std::unique_ptr<QuSessionState> state(CloneState());
  state->Resume(*this);
  return true;
}

bool QuSession::WriteStatistics(const std::string& path) {
  QuIfSessionPoolManager* pool = m_pool;
  // A retired pool gives false, not an exception.
  return pool != nullptr && pool->WriteStatistics(path);
}

void QuSession::ReleaseConnection(const QuConnection& connection) {
  leave_guard_t leave(m_requests);
  std::unique_ptr<QuSessionState> state(CloneState());
  state->ReleaseConnection(*this, connection);
}

bool QuSession::Execute(QuProtocol* protocol, int seconds) {
  // The seconds count from this call, so waiting for a connection uses up part of what is left for
  // the exchange, unless the session's execute time-out takes over there.
  return Execute(protocol, base::QuDeadline(base::QuTimeout(seconds, base::QuTimeout::kSeconds)));
}

bool QuSession::Execute(QuProtocol* protocol, const base::QuDeadline& deadline) {
  // Cleared before anything can throw, so a refusal by process or a failed Acquire does not report
  // the peer of an earlier request.
  failed_request_peer.reset();
  m_requests.Enter();
  leave_guard_t leave(m_requests);
  // Checked before a connection is taken, so an unsuitable protocol object costs the pool nothing.
  process(protocol);
  // A deadline that has passed stays passed: the call times out instead of waiting without limit.
  base::QuDeadline acquire = deadline;
  if (!AcquireTimeout().IsInfinite()) {
    const base::QuDeadline own(AcquireTimeout());
    // The earlier limit wins, but only for the wait: with a caller's 30 seconds and an acquire
    // time-out of 5, the wait ends after 5, while Exchange below still gets the caller's full
    // deadline.
    if (own < acquire) acquire = own;
  }
  const QuConnection connection = Acquire(acquire);
  return Exchange(protocol, connection, deadline);
}

QuConnection QuSession::Acquire(const base::QuDeadline& deadline) {
  // Only QuNeedRecall leads to another round. Each round clones the state again and so sees the
  // new one, and the deadline is a fixed point in time, so retries do not lengthen the wait.
  for (;;) {
    std::unique_ptr<QuSessionState> state(CloneState());
    try {
      return state->AquireConnection(*this, deadline);
    } catch (const base::QuNeedRecall&) {
      if (GetLog().IsDebug()) Log(LogClass::kDebug, "Session::Execute - a state has been changed, call again");
    } catch (const base::QuTimedOut& error) {
      // Never returns. What it throws leaves Acquire directly and does not enter the handlers
      // below, so an expired wait is not logged here as an error.
      OnAcquireTimeout(error);
    } catch (const base::QuThreadCanceled& error) {
      if (GetLog().IsDebug()) Log(LogClass::kDebug, std::string("Session::Execute - ") + error.what());
      throw;
    } catch (const std::exception& error) {
      if (GetLog().IsError()) {
        Log(LogClass::kError, "error for address(es) [" + Addresses() + "]: " + error.what());
      }
      throw;
    }
  }
}

void QuSession::CloseQuietly(const QuConnection& connection) {
  QuIfSessionPoolManager* pool = m_pool;
  if (pool != nullptr) {
    pool->CloseConnection(connection);
  } else {
    // With the pool retired there is no manager to close it through, so the connection is closed
    // directly.
    connection->Close();
  }
}

bool QuSession::Exchange(QuProtocol* protocol, const QuConnection& connection, const base::QuDeadline& deadline) {
  // Even reading the time-out is inside the try: from here on the connection is in hand, and every
  // way out must either release or close it.
  try {
    const base::QuTimeout timeout = ExecuteTimeout();
    if (GetLog().IsDebug()) Log(LogClass::kDebug, "Session::Execute - execute timeout is " + timeout.ToString());
    const base::QuDeadline exchange = ExchangeDeadline(*connection, timeout, deadline);
    const bool result = _Execute(protocol, connection, exchange);
    if (result) {
      std::unique_ptr<QuSessionState> state(CloneState());
      // Goes to the state and not through the session's ReleaseConnection, which would also leave
      // the request counter that Execute's guard leaves. If this throws, the handlers below close
      // the connection.
      state->ReleaseConnection(*this, connection);
    } else {
      CloseQuietly(connection);
    }
    return result;
  } catch (const base::QuSessionDestroyed& error) {
    if (GetLog().IsWarn()) Log(LogClass::kWarn, std::string("Session::Execute (session destroyed)- ") + error.what());
    connection->Close();  // the pool is gone; a half-done exchange must not leave the socket usable
    throw;
  } catch (const base::QuThreadCanceled& error) {
    if (GetLog().IsDebug()) Log(LogClass::kDebug, std::string("Session::Execute - ") + error.what());
    CloseQuietly(connection);  // half-read: never back to the pool
    throw;
  } catch (const std::exception& error) {
    // Of the three handlers only this one records the peer; cancellation and a destroyed session
    // leave the value empty.
    if (connection->IsServer()) failed_request_peer = connection->PeerUid();
    LogFailure(LogClass::kError, kRequestErrorLine, *connection,
               [&] { return "error for address(es) [" + Addresses() + "]: " + error.what(); });
    CloseQuietly(connection);
    throw;
  }
}

std::optional<QuPeerUid> QuSession::FailedRequestPeer() { return failed_request_peer; }

QuClientSession::QuClientSession(QuIfSessionPoolManager* pool, const base::QuTimeout& destroy_wait)
    : QuSession(pool, destroy_wait) {}

// Must run here and not only in ~QuSession: by then the overrides of process and _Execute are
// gone, and a request still running would call into a partly destroyed object.
QuClientSession::~QuClientSession() { Shutdown(); }

void QuClientSession::CorrectConnectionsNum(int count) {
  QuIfSessionPoolManager* pool = GetPoolManager();
  if (pool != nullptr) pool->CorrectConnectionsNum(count);
}

void QuClientSession::process(QuProtocol* protocol) {
  if (protocol == nullptr) {
    if (GetLog().IsError()) Log(LogClass::kError, "C-Session::process - a null pointer to a protocol");
    throw base::QuParameterError("ClientSession::process", "theProto");
  }
  // Checked here so that the reference cast in _Execute cannot throw.
  if (dynamic_cast<QuClientProtocol*>(protocol) == nullptr) {
    throw base::QuParameterError("ClientSession::process", "theProto", "not a client protocol");
  }
}

// Infinite makes ExchangeDeadline keep the deadline given to Execute.
base::QuTimeout QuClientSession::ExecuteTimeout() { return base::kTimeoutInfinite; }

void QuClientSession::OnAcquireTimeout(const base::QuTimedOut& error) { throw base::QuTimedOut(error); }

bool QuClientSession::Passes(QuClientProtocol& protocol, QuPDU& request, QuPDU& response,
                             const QuConnection& connection) {
  for (;;) {
    // The same two units serve every pass, so fields left from the previous pass must go first.
    request.Clear();
    response.Clear();
    // The order matters: BuildRequest only appends, Flush sends, and only then can a response be
    // read. The first false stops the rest, and Exchange closes the connection because its stream
    // may be in the middle of a message.
    if (!protocol.BuildRequest(request) || !request.Flush() || !protocol.ParseResponse(response)) {
      if (GetLog().IsError()) Log(LogClass::kError, "protocol error over " + connection->Description());
      return false;
    }
    if (protocol.IsComplete()) return true;
  }
}

bool QuClientSession::_Execute(QuProtocol* protocol, const QuConnection& connection, const base::QuDeadline& deadline) {
  QuClientProtocol& client = dynamic_cast<QuClientProtocol&>(*protocol);
  // Sent once per Execute, ahead of the first pass; later passes on the same connection carry no
  // id.
  if (client.GetId() != 0) SendId(*connection, client.GetId(), deadline);
  if (GetLog().IsDebug()) Log(LogClass::kDebug, "QuClientSession::_Execute: deadline: " + deadline.ToString());
  std::unique_ptr<QuPDU> request(client.CreateUnit());
  std::unique_ptr<QuPDU> response(client.CreateUnit());
  for (QuPDU* unit : {request.get(), response.get()}) {
    unit->SetConnection(connection);
    // Both units share one fixed deadline, so a protocol with several passes does not get fresh
    // time for each.
    unit->SetDeadline(deadline);
  }
  const bool result = Passes(client, *request, *response, connection);
  // Read after the talk, since the pool may have been retired meanwhile. The object itself stays
  // alive while this request is counted.
  QuIfSessionPoolManager* pool = GetPoolManager();
  connection->RefreshIdleDeadline(pool != nullptr ? static_cast<int>(pool->GetConnSettings().idle_timeout) : 0);
  return result;
}

QuServerSession::QuServerSession(QuIfSessionPoolManager* pool, const base::QuTimeout& destroy_wait)
    : QuSession(pool, destroy_wait) {}

// Drains the requests while m_protocols and m_timeout still exist, as serving threads read both.
QuServerSession::~QuServerSession() { Shutdown(); }

bool QuServerSession::Register(QuServerProtocol* protocol) {
  if (protocol == nullptr) {
    if (GetLog().IsWarn()) Log(LogClass::kWarn, "S-Session::Register - a null pointer to a protocol");
    throw base::QuParameterError("ServerSession::Register", "theProto", "null");
  }
  const uint32_t id = protocol->GetId();
  // The first registration of an id wins and is not replaced.
  if (m_protocols.count(id) != 0) {
    if (GetLog().IsWarn()) {
      Log(LogClass::kWarn,
          "S-Session::Register - a protocol (id=" + std::to_string(id) + ") already has been registred");
    }
    return false;
  }
  // Stores the bare pointer under the id read now, so the object must outlive its registration,
  // and its GetId must still give the same number for Deregister to find it.
  m_protocols[id] = protocol;
  return true;
}

bool QuServerSession::Deregister(QuServerProtocol* protocol) {
  if (protocol == nullptr) {
    if (GetLog().IsWarn()) Log(LogClass::kWarn, "S-Session::Deregister - a null pointer to a protocol");
    throw base::QuParameterError("ServerSession::Deregister", "theProto", "null");
  }
  const uint32_t id = protocol->GetId();
  if (m_protocols.erase(id) == 0) {
    if (GetLog().IsWarn()) {
      Log(LogClass::kWarn, "S-Session::Deregister - a protocol (id=" + std::to_string(id) + ") has not been registred");
    }
    return false;
  }
  return true;
}

bool QuServerSession::CancelThread(pthread_t thread) {
  std::unique_ptr<QuSessionState> state(CloneState());
  return state->CancelThread(*this, thread);
}

void QuServerSession::process(QuProtocol* protocol) {
  if (protocol != nullptr && dynamic_cast<QuServerProtocol*>(protocol) == nullptr) {
    throw base::QuParameterError("ServerSession::process", "theProto", "not a server protocol");
  }
  // A null protocol means choosing by the received id, which needs at least one registered
  // protocol. A protocol passed explicitly need not be registered.
  if (protocol == nullptr && m_protocols.empty()) {
    if (GetLog().IsError()) Log(LogClass::kError, "server: supported protocols were not been defined");
    throw base::QuException("server: supported protocols were not been defined");
  }
}

void QuServerSession::SetTimeout(const base::QuTimeout& timeout) {
  boost::lock_guard<boost::mutex> lock(m_timeout_mutex);
  m_timeout = timeout;
}

base::QuTimeout QuServerSession::ExecuteTimeout() {
  boost::lock_guard<boost::mutex> lock(m_timeout_mutex);
  // Returns a copy made under the lock, so a SetTimeout during an exchange does not change the
  // deadline already computed for it.
  return m_timeout;
}

// The caller sees the same exception for an expired wait as for CancelThread, while the client
// session passes the time-out on.
void QuServerSession::OnAcquireTimeout(const base::QuTimedOut&) { throw base::QuThreadCanceled(); }

QuServerProtocol& QuServerSession::Choose(QuProtocol* protocol, uint32_t id, const QuIPC& connection) {
  if (protocol != nullptr) {
    const uint32_t supported = protocol->GetId();
    // With a fixed protocol the received id must match it: 9 received for a protocol with id 7
    // ends the exchange. A fixed protocol with id 0 matches the 0 that Serve supplies without
    // reading.
    if (supported != id) {
      LogFailure(LogClass::kError, kWrongIdLine, connection, [&] {
        return "server: wrong protocol ID (received=" + std::to_string(id) + ", supported=" + std::to_string(supported) +
               ")";
      });
      throw base::QuException("server: wrong protocol ID (rcv=" + std::to_string(id) +
                              ", sup=" + std::to_string(supported) + ")");
    }
    return dynamic_cast<QuServerProtocol&>(*protocol);
  }
  const auto found = m_protocols.find(id);
  if (found == m_protocols.end()) {
    LogFailure(LogClass::kError, kUnsupportedIdLine, connection,
               [&] { return "server: unsupported protocol ID ->" + std::to_string(id); });
    // Thrown whether or not LogFailure wrote its line, which may be held back by the peer's limit.
    throw base::QuException("server: unsupported protocol ID -> " + std::to_string(id));
  }
  // Not null, since Register refuses null pointers.
  return *found->second;
}

bool QuServerSession::Passes(QuServerProtocol& protocol, QuPDU& request, QuPDU& response,
                             const QuConnection& connection) {
  for (;;) {
    request.Clear();
    response.Clear();
    // On a false result the response is not flushed, and Exchange closes the connection.
    if (!protocol.BuildResponse(request, response) || !response.Flush()) {
      LogFailure(LogClass::kError, kProtocolErrorLine, *connection,
                 [&] { return "server: an protocol error over " + connection->Description(); });
      return false;
    }
    if (protocol.IsComplete()) return true;
  }
}

bool QuServerSession::_Execute(QuProtocol* protocol, const QuConnection& connection, const base::QuDeadline& deadline) {
  if (GetLog().IsDebug()) Log(LogClass::kDebug, "QuServerSession::_Execute: deadline: " + deadline.ToString());
  // Declared outside the try, so it ends with this function, before Exchange can return the
  // connection to the pool; the next request there does not inherit this bound.
  const exchange_deadline_t bounded(*connection, deadline);
  try {
    return Serve(protocol, connection, deadline);
  } catch (const base::QuTimedOut&) {
    // The one line the caller logs for it (and for a cut wait) then names the peer, which the socket operation's
    // error does not, and a lent thread's cut says that the peer kept the thread waiting.
    if (connection->LendSpent()) {
      throw base::QuTimedOut("a lent thread for the peer of " + PeerText(*connection), connection->Lend());
    }
    throw base::QuTimedOut("the request of " + PeerText(*connection), ExecuteTimeout());
  } catch (const QuIpcErrorCut&) {
    throw QuIpcErrorCut("the request of " + PeerText(*connection), nullptr, ": its wait for the peer was cut");
  }
}

bool QuServerSession::Serve(QuProtocol* protocol, const QuConnection& connection, const base::QuDeadline& deadline) {
  // Four bytes are read when the protocol is to be chosen or the fixed one has an id. For a fixed
  // protocol with id 0 nothing is read, which matches the client's side, where id 0 is not sent.
  const uint32_t id = protocol == nullptr || protocol->GetId() != 0 ? ReceiveId(*connection, deadline) : 0;
  QuServerProtocol& server = Choose(protocol, id, *connection);
  std::unique_ptr<QuPDU> request(server.CreateUnit());
  std::unique_ptr<QuPDU> response(server.CreateUnit());
  for (QuPDU* unit : {request.get(), response.get()}) {
    unit->SetConnection(connection);
    unit->SetDeadline(deadline);
  }
  // Lives for all passes, so handlers can ask ServedPeer, and is reset on return and on an
  // exception alike; otherwise the thread would keep naming this peer after the request.
  const serving_peer_t serving(connection->PeerUid());
  return Passes(server, *request, *response, connection);
}

std::optional<QuPeerUid> QuServerSession::ServedPeer() { return served_peer; }

}  // namespace ipc
}  // namespace quelt
