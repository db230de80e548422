/*
 * Carries out a session's operations according to the stage it is in, by calling its pool manager
 * and moving the session on with SetState. The usual path runs from initial to opened, back and
 * forth between opened and suspended, then to closed, and from there to opened again or to
 * terminal. Later stages delegate to the prototypes of earlier ones through States, passing the
 * session along. Pool calls go through PoolOf, so a retired manager ends in QuSessionDestroyed
 * rather than a null dereference.
 */
#include "ipc/session/qu_session_state.h"

#include <memory>

#include "ipc/qu_exception.h"
#include "ipc/qu_singleton.h"
#include "ipc/session/qu_session.h"

namespace quelt {
namespace ipc {

namespace {

[[noreturn]] void Destroyed() { throw base::QuSessionDestroyed("TerminalSessionState"); }

// A thread that cloned a state just before the session was destroyed finds the pool manager retired.
QuIfSessionPoolManager& PoolOf(QuSession& session) {
  QuIfSessionPoolManager* pool = session.GetPoolManager();
  if (pool == nullptr) Destroyed();
  return *pool;
}

}  // namespace

QuSessionState::~QuSessionState() = default;
// These defaults turn an operation that has no meaning in a stage into a silent no-op: Close in
// the initial or closed state, Pause when suspended, Resume when opened.
void QuSessionState::Open(QuSession&, const std::string&, const ConnSettings&) {}
void QuSessionState::Open(QuSession&, const std::vector<std::string>&, const ConnSettings&) {}
void QuSessionState::Close(QuSession&) {}
void QuSessionState::Pause(QuSession&) {}
void QuSessionState::Resume(QuSession&) {}
void QuSessionState::Destroy(QuSession&) {}
bool QuSessionState::CancelThread(QuSession&, pthread_t) { return false; }

QuConnection QuSessionState::AquireConnection(QuSession&, const base::QuDeadline&) {
  throw base::QuException(Name() + ": A session state doesn't allows to aquire connections");
}

void QuSessionState::ReleaseConnection(QuSession&, const QuConnection&) {
  throw base::QuException(Name() + ": A session state doesn't allows to release connections");
}

void QuSessionState::SetConnectionHandler(QuSession& session, QuIfConnectionHandler* handler) {
  PoolOf(session).SetConnectionHandler(handler);
}

std::string QuSessionState::Name() const { return "Abstract Base State"; }

void QuInitialSessionState::Open(QuSession& session, const std::string& spec, const ConnSettings& settings) {
  Open(session, std::vector<std::string>(1, spec), settings);
}

void QuInitialSessionState::Open(QuSession& session, const std::vector<std::string>& specs,
                                 const ConnSettings& settings) {
  // The maintainer starts only after the pool has opened, because || stops at the first failure.
  // Either failure throws before SetState, so the session stays initial, or closed when the closed
  // state delegated here.
  if (!PoolOf(session).Open(specs, settings, true) || !PoolOf(session).RunMaintainer()) {
    throw base::QuException("SessionState::Open - cannot initialize connections pool");
  }
  session.SetState(States->opened);
}

// The terminal state is set before the deletion so that new clones are refused outright; a clone
// taken earlier meets the missing manager in PoolOf instead.
void QuInitialSessionState::Destroy(QuSession& session) {
  session.SetState(States->terminal);
  session.DeletePoolManager();
}

void QuOpenedSessionState::Open(QuSession& session, const std::string& spec, const ConnSettings& settings) {
  Open(session, std::vector<std::string>(1, spec), settings);
}

void QuOpenedSessionState::Open(QuSession& session, const std::vector<std::string>& specs,
                                const ConnSettings& settings) {
  if (!PoolOf(session).Reopen(specs, settings, true)) {
    throw base::QuException("OpenedSessionState::Reopen - cannot reinit connections pool");
  }
}

void QuOpenedSessionState::Close(QuSession& session) {
  // Closed first: a thread the pool wakes takes a fresh clone and must meet the closed state.
  session.SetState(States->closed);
  // A failure to stop the maintainer skips the pool's Close. The exception leaves the session in
  // the closed state, since SetState has already run.
  if (!PoolOf(session).StopMaintainer() || !PoolOf(session).Close()) {
    throw base::QuException("SessionState::Close - cannot close connections pool");
  }
}

void QuOpenedSessionState::Pause(QuSession& session) {
  // Unlike in Close and Resume, the pool goes first here: if Suspend fails, the session stays
  // opened.
  if (!PoolOf(session).Suspend()) throw base::QuException("OpenedSessionState::Close - cannot suspend connections pool");
  session.SetState(States->suspended);
}

void QuOpenedSessionState::Destroy(QuSession& session) {
  // Goes through closed to terminal. If Close throws, the manager is not deleted and the session
  // is left closed, from where another Destroy goes straight to the initial state's version.
  Close(session);
  States->initial->Destroy(session);
}

bool QuOpenedSessionState::CancelThread(QuSession& session, pthread_t thread) {
  return PoolOf(session).CancelThread(thread);
}

QuConnection QuOpenedSessionState::AquireConnection(QuSession& session, const base::QuDeadline& deadline) {
  return PoolOf(session).GetReady(deadline);
}

void QuOpenedSessionState::ReleaseConnection(QuSession& session, const QuConnection& connection) {
  PoolOf(session).ReleaseConnection(connection);
}

void QuSuspendedSessionState::Open(QuSession& session, const std::string& spec, const ConnSettings& settings) {
  States->opened->Open(session, spec, settings);
}

void QuSuspendedSessionState::Open(QuSession& session, const std::vector<std::string>& specs,
                                   const ConnSettings& settings) {
  States->opened->Open(session, specs, settings);
}

void QuSuspendedSessionState::Close(QuSession& session) { States->opened->Close(session); }

void QuSuspendedSessionState::Resume(QuSession& session) {
  // Opened first: the threads Wakeup releases must find the new state when they take a fresh clone.
  session.SetState(States->opened);
  // Waiting threads are released even if Resume then fails; in that case the session is already
  // marked opened when the exception leaves.
  PoolOf(session).Wakeup();
  if (!PoolOf(session).Resume()) throw base::QuException("SuspendedSessionState::Resume error");
}

void QuSuspendedSessionState::Destroy(QuSession& session) { States->opened->Destroy(session); }

bool QuSuspendedSessionState::CancelThread(QuSession& session, pthread_t thread) {
  return PoolOf(session).CancelThread(thread);
}

QuConnection QuSuspendedSessionState::AquireConnection(QuSession& session, const base::QuDeadline& deadline) {
  // This clone stays suspended whatever the session does, so it cannot hand out a connection
  // itself. A reported change raises QuNeedRecall, for the caller to repeat the call on a fresh
  // clone.
  if (PoolOf(session).WaitForChange(deadline)) throw base::QuNeedRecall();
  throw base::QuException("SuspendedSessionState::AquireConnection - a waiting for a change of a state is failed");
}

void QuSuspendedSessionState::ReleaseConnection(QuSession& session, const QuConnection& connection) {
  PoolOf(session).ReleaseConnection(connection);
}

void QuClosedSessionState::Open(QuSession& session, const std::string& spec, const ConnSettings& settings) {
  States->initial->Open(session, spec, settings);
}

void QuClosedSessionState::Open(QuSession& session, const std::vector<std::string>& specs,
                                const ConnSettings& settings) {
  States->initial->Open(session, specs, settings);
}

void QuClosedSessionState::Destroy(QuSession& session) { States->initial->Destroy(session); }

QuConnection QuClosedSessionState::AquireConnection(QuSession&, const base::QuDeadline&) {
  throw base::QuSessionClosed();
}

// A connection lent out before the close and returned after it is closed here instead of going
// back to the pool.
void QuClosedSessionState::ReleaseConnection(QuSession& session, const QuConnection& connection) {
  PoolOf(session).CloseConnection(connection);
}

// Without these overrides the base's empty bodies would let Close, Pause or a second Destroy pass
// unnoticed.
void QuTerminalSessionState::Open(QuSession&, const std::string&, const ConnSettings&) { Destroyed(); }
void QuTerminalSessionState::Open(QuSession&, const std::vector<std::string>&, const ConnSettings&) { Destroyed(); }
void QuTerminalSessionState::Close(QuSession&) { Destroyed(); }
void QuTerminalSessionState::Pause(QuSession&) { Destroyed(); }
void QuTerminalSessionState::Resume(QuSession&) { Destroyed(); }
void QuTerminalSessionState::Destroy(QuSession&) { Destroyed(); }
bool QuTerminalSessionState::CancelThread(QuSession&, pthread_t) { Destroyed(); }
QuConnection QuTerminalSessionState::AquireConnection(QuSession&, const base::QuDeadline&) { Destroyed(); }
void QuTerminalSessionState::ReleaseConnection(QuSession&, const QuConnection&) { Destroyed(); }
void QuTerminalSessionState::SetConnectionHandler(QuSession&, QuIfConnectionHandler*) { Destroyed(); }

QuSessionStateTable::QuSessionStateTable() {
  // The smart pointers own the prototypes until all five exist, so an allocation that throws
  // halfway frees the earlier ones. The indexes used below must follow the order of this list: 2
  // is closed, 3 is suspended.
  std::unique_ptr<QuSessionState> made[] = {std::unique_ptr<QuSessionState>(new QuInitialSessionState),
                                            std::unique_ptr<QuSessionState>(new QuOpenedSessionState),
                                            std::unique_ptr<QuSessionState>(new QuClosedSessionState),
                                            std::unique_ptr<QuSessionState>(new QuSuspendedSessionState),
                                            std::unique_ptr<QuSessionState>(new QuTerminalSessionState)};
  initial = made[0].release();
  opened = made[1].release();
  closed = made[2].release();
  suspended = made[3].release();
  terminal = made[4].release();
}

// Delegated calls run directly on these shared prototypes, not on clones, so giving a state class
// mutable data would make sessions interfere with each other.
QuSessionStateTable* const States = patterns::QuSingleton<QuSessionStateTable>::Instance();

}  // namespace ipc
}  // namespace quelt
