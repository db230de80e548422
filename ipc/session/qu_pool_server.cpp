#include "ipc/session/qu_pool_server.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>

#include <unistd.h>

#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_limits.h"
#include "ipc/qu_peer_log_limit.h"
#include "ipc/qu_unix_socket.h"
#include "ipc/session/qu_log_if.h"

namespace quelt {
namespace ipc {

namespace {

const short kBrokenEvents = POLLERR | POLLHUP | POLLNVAL;

// The listener's pending connection may be gone by the time the maintain thread accepts: it never waits longer.
const base::QuTimeout kAcceptWait(100, base::QuTimeout::kMilliseconds);
const base::QuTimeout kDefaultListenPause(100, base::QuTimeout::kMilliseconds);

// How long a releasing thread watches its connection for the client's next request. A closed-loop client's next
// request follows the reply within tens of microseconds; once this passes the maintain thread takes over as usual.
const std::chrono::microseconds kDefaultNextRequestWait(300);

const time_t kRefusalLogPeriod = 60;

// A user may open connection after connection and make each of them unreadable.
const QuPeerLineKind kUnreadableLine{"polls readable with nothing to read"};

bool IsShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// How many of the oldest pooled connections a releasing thread looks at for a waiting request. Connections that
// stay idle gather at the front of the e-pool; the look stays this short so that it costs every release no more
// than a peek or two, and the maintain thread still finds the others.
const size_t kOldestLooked = 2;

// True when the descriptor holds unread data right now; a peer's close or an error reads as no data. The releasing
// thread pays this peek on every request.
bool HasUnreadData(int handle) { return QuPersistentPoolManager::PeekByte(handle) > 0; }

// True when nothing is there to read: no data, no close and no error.
bool NothingToRead(int handle) {
  return QuPersistentPoolManager::PeekByte(handle) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// True when the descriptor turns readable within the wait; a peer's close also reads as readable here, so the caller
// peeks afterwards. An interruption ends the wait early: the caller's fallback is the maintain thread, never a loss.
bool TurnsReadable(int handle, std::chrono::microseconds wait) {
  const struct timespec span = {static_cast<time_t>(wait.count() / 1000000),
                                static_cast<long>(wait.count() % 1000000) * 1000};
  struct pollfd record = {handle, POLLIN, 0};
  return ::ppoll(&record, 1, &span, nullptr) == 1 && (record.revents & POLLIN) != 0;
}

// True when the descriptor polls readable at this instant.
bool PollsReadable(int handle) {
  struct pollfd record = {handle, POLLIN, 0};
  int count = 0;
  while ((count = ::poll(&record, 1, 0)) < 0 && errno == EINTR) {
  }
  return count == 1 && (record.revents & POLLIN) != 0;
}

bool HasPendingConnection(const QuConnection& listening) { return PollsReadable(listening->GetHandle()); }

// The server pool whose GetReady handed the calling thread the connection it serves now; ReleaseConnection reads
// and clears it.
thread_local const void* t_taken_from = nullptr;

void RaiseTo(uint32_t& maximum, int value) {
  if (value > 0 && static_cast<uint32_t>(value) > maximum) maximum = static_cast<uint32_t>(value);
}

// Moves the connections whose local address text is one of the addresses from the list to taken.
void MoveByLocalAddress(QuConnectionList& list, const std::vector<std::string>& addresses, QuConnectionList& taken) {
  for (auto at = list.begin(); at != list.end();) {
    const auto next = std::next(at);
    const std::string& text = (*at)->GetLocalAddressText();
    if (std::find(addresses.begin(), addresses.end(), text) != addresses.end()) taken.splice(taken.end(), list, at);
    at = next;
  }
}

// Moves the connections whose local address is one of the address objects (a listener's, which every connection
// accepted at it shares) from the list to taken.
void MoveByAddressObject(QuConnectionList& list, const std::vector<boost::shared_ptr<QuIpcAddress>>& objects,
                         QuConnectionList& taken) {
  for (auto at = list.begin(); at != list.end();) {
    const auto next = std::next(at);
    if (std::find(objects.begin(), objects.end(), (*at)->GetLocalAddress()) != objects.end()) {
      taken.splice(taken.end(), list, at);
    }
    at = next;
  }
}

// The connection's description for an info line, taken while the calling thread still owns the connection: once
// it is in a pool, a serving thread may take it and register its descriptor, which changes what the description
// reads. Empty when info lines are off, so that the text is built only when it is written.
std::string DescriptionToLog(const QuConnection& connection) {
  return GetLog().IsEnabled(LogClass::kInfo) ? connection->Description() : std::string();
}

}  // namespace

boost::shared_ptr<void> QuPeerCensus::Admit(const QuIPC& connection) {
  if (IsExempt(connection.PeerUid(), m_own_uid)) return Uncounted();
  const uid_t uid = *connection.PeerUid();
  std::string refusal;
  const boost::shared_ptr<void> admission = AdmitOnBehalfOf(uid, refusal);
  if (admission) return admission;
  bool log_refusal = false;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    const time_t now = ::time(nullptr);
    log_refusal = TakeRefusalLine(uid, now);
  }
  if (log_refusal) {
    LogIf(LogClass::kWarn, [&] { return "refused " + connection.Description() + " of user " + std::to_string(uid) +
                                        ": " + refusal; });
  }
  return boost::shared_ptr<void>();
}

bool QuPeerCensus::TakeRefusalLine(uid_t uid, time_t now) {
  const auto logged = m_refusal_logged.find(uid);
  if (logged != m_refusal_logged.end()) {
    if (now - logged->second < kRefusalLogPeriod) return false;
    logged->second = now;
    return true;
  }
  if (m_refusal_logged.size() >= kMaxRefusedUsersRemembered) ForgetRefusalsLoggedBefore(now - kRefusalLogPeriod);
  if (m_refusal_logged.size() >= kMaxRefusedUsersRemembered) return false;
  m_refusal_logged.emplace(uid, now);
  return true;
}

// A user whose refusal was logged a period ago or more is as one never logged: forgetting it changes no line.
void QuPeerCensus::ForgetRefusalsLoggedBefore(time_t before) {
  for (auto at = m_refusal_logged.begin(); at != m_refusal_logged.end();) {
    at = at->second <= before ? m_refusal_logged.erase(at) : std::next(at);
  }
}

boost::shared_ptr<void> QuPeerCensus::Uncounted() {
  const boost::shared_ptr<QuPeerCensus> self = shared_from_this();
  return boost::shared_ptr<void>(self.get(), [self](void*) {});
}

boost::shared_ptr<void> QuPeerCensus::AdmitOnBehalfOf(uid_t uid, std::string& refusal) {
  if (IsExempt(uid, m_own_uid)) return Uncounted();
  const boost::shared_ptr<QuPeerCensus> self = shared_from_this();
  boost::lock_guard<boost::mutex> lock(m_mutex);
  refusal = Refusal(uid);
  if (!refusal.empty()) return boost::shared_ptr<void>();
  ++m_open[uid];
  ++m_unprivileged;
  return boost::shared_ptr<void>(self.get(), [self, uid](void*) { self->Release(uid); });
}

std::string QuPeerCensus::Refusal(uid_t uid) const {
  const auto found = m_open.find(uid);
  const size_t open = found == m_open.end() ? 0 : found->second;
  if (open >= kMaxConnectionsPerUser) {
    return std::to_string(open) + " connections of that user are open (limit " +
           std::to_string(kMaxConnectionsPerUser) + ")";
  }
  if (m_unprivileged >= kMaxUnprivilegedConnections) {
    return std::to_string(m_unprivileged) + " connections of unprivileged users are open (limit " +
           std::to_string(kMaxUnprivilegedConnections) + ")";
  }
  return std::string();
}

void QuPeerCensus::Release(uid_t uid) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  const auto found = m_open.find(uid);
  if (found == m_open.end()) return;
  if (--found->second == 0) m_open.erase(found);
  --m_unprivileged;
}

size_t QuPeerCensus::OpenOf(uid_t uid) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  const auto found = m_open.find(uid);
  return found == m_open.end() ? 0 : found->second;
}

QuPersistentServerPoolManager::QuPersistentServerPoolManager(QuIpcFactory* factory)
    : QuPersistentPoolManager(factory),
      m_unannounced(false),
      m_threads_beyond_ready(0),
      m_lends(0),
      m_own_uid(::geteuid()),
      m_census(new QuPeerCensus(::geteuid())),
      m_created(0),
      m_max_established(0),
      m_max_listening(0),
      m_max_active(0),
      m_max_ready(0),
      m_listen_pause(kDefaultListenPause),
      m_next_request_wait(kDefaultNextRequestWait),
      m_lend_time(kLentServingMilliseconds, base::QuTimeout::kMilliseconds) {
  m_name += "(Server)";
  m_listen_paused_until.SetUndefined();
  SetAcceptTimeout(kAcceptWait);
}

QuPersistentServerPoolManager::~QuPersistentServerPoolManager() {
  EndMaintainerAtDestruction();
  QuPersistentServerPoolManager::ClearPool();
}

bool QuPersistentServerPoolManager::WaitForChange(const base::QuDeadline&) {
  boost::unique_lock<boost::mutex> lock(m_ready_mutex);
  return Sleep(base::kDeadlineInfinite, lock);
}

QuConnection QuPersistentServerPoolManager::GetReady(const base::QuDeadline& deadline) {
  boost::unique_lock<boost::mutex> lock(m_ready_mutex);
  QuConnection connection;
  try {
    connection = TakeReady(deadline, lock);
  } catch (...) {
    // Cancelled, timed out or called again after a change of state: until it comes back, the thread serves no one.
    if (!lock.owns_lock()) lock.lock();
    m_workers.erase(pthread_self());
    StoreThreadsBeyondReady();
    throw;
  }
  const bool another_ready = !m_ready.empty();
  lock.unlock();
  // Another request is waiting: pass the wake-up on, or it would wait until a later event although a thread is
  // idle. Passed on with the r-pool unlocked, since waking a thread is a system call and every hand-over takes that
  // lock.
  if (another_ready) m_event.Set(base::QuEventValue(kEventConnectionReady, 0));
  return connection;
}

QuConnection QuPersistentServerPoolManager::TakeReady(const base::QuDeadline& deadline,
                                                      boost::unique_lock<boost::mutex>& lock) {
  const pthread_t self = pthread_self();
  m_workers[self] = Worker();
  StoreThreadsBeyondReady();
  bool lend = false;
  QuConnectionList::iterator next;
  while ((next = NextServable(lend)) == m_ready.end()) {
    lock.unlock();
    _WaitReady(deadline.TimeLeft());
    lock.lock();
  }
  const QuConnection connection = *next;
  m_ready.erase(next);
  StoreThreadsBeyondReady();
  if (!connection) throw base::QuException("PSP-Manager::GetReady - cannot detaches a connection from r-pool");
  m_handed_out.Enter();
  m_workers[self] = Worker{connection->PeerUid(), connection};
  connection->Lend(lend ? m_lend_time : base::kTimeoutInfinite);
  if (lend) RememberLent(*connection->PeerUid());
  // GetReady wakes a thread for any connection left in the r-pool: none is left that no waiter is told about.
  m_unannounced = false;
  t_taken_from = this;
  return connection;
}

QuConnectionList::iterator QuPersistentServerPoolManager::NextServable(bool& lend) {
  std::map<uid_t, size_t> held;  // serving threads of each unprivileged user
  size_t unprivileged = 0;
  for (const auto& worker : m_workers) {
    const QuPeerUid& uid = worker.second.peer_uid;
    if (QuPeerCensus::IsExempt(uid, m_own_uid)) continue;
    ++held[*uid];
    ++unprivileged;
  }
  const auto servable = [&](const QuConnection& connection) {
    if (IsExempt(connection)) return true;
    const auto user = held.find(*connection->PeerUid());
    return user == held.end() || user->second < kMaxServedPerUser;
  };
  // The calling thread is the last one that no unprivileged user holds.
  lend = unprivileged + 1 >= m_workers.size();
  if (!lend) return std::find_if(m_ready.begin(), m_ready.end(), servable);
  const auto first_exempt =
      std::find_if(m_ready.begin(), m_ready.end(), [this](const QuConnection& c) { return IsExempt(c); });
  if (first_exempt != m_ready.end()) {
    lend = false;
    return first_exempt;
  }
  // Lent in turn: to the oldest request of the user lent a thread least recently, so that a user with many
  // requests waiting takes one lend in its turn, not one for each request ahead of another user's.
  QuConnectionList::iterator chosen = m_ready.end();
  uint64_t chosen_lent = 0;
  for (auto candidate = m_ready.begin(); candidate != m_ready.end(); ++candidate) {
    if (!servable(*candidate)) continue;
    const auto last = m_last_lent.find(*(*candidate)->PeerUid());
    const uint64_t lent = last == m_last_lent.end() ? 0 : last->second;
    if (chosen != m_ready.end() && lent >= chosen_lent) continue;
    chosen = candidate;
    chosen_lent = lent;
    if (lent == 0) break;  // never lent, and the oldest such
  }
  return chosen;
}

void QuPersistentServerPoolManager::RememberLent(uid_t uid) {
  m_last_lent[uid] = ++m_lends;
  if (m_last_lent.size() <= kMaxUnprivilegedConnections) return;
  m_last_lent.erase(std::min_element(m_last_lent.begin(), m_last_lent.end(),
                                     [](const std::pair<const uid_t, uint64_t>& a,
                                        const std::pair<const uid_t, uint64_t>& b) { return a.second < b.second; }));
}

// The cuts are made outside the lock: each takes the connection's own lock, and the last reference to a connection
// its thread has let go meanwhile may be dropped here.
void QuPersistentServerPoolManager::CutPeerWaits() {
  std::vector<QuConnection> served;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    for (const auto& worker : m_workers) {
      if (const QuConnection connection = worker.second.serving.lock()) served.push_back(connection);
    }
  }
  for (const QuConnection& connection : served) connection->CutPeerWaits();
}

// An empty entry counts as exempt, so that it is taken out of the r-pool and reported.
bool QuPersistentServerPoolManager::IsExempt(const QuConnection& connection) const {
  return !connection || QuPeerCensus::IsExempt(connection->PeerUid(), m_own_uid);
}

bool QuPersistentServerPoolManager::OpenPool(bool at_least_one, bool) {
  const QuAddressList addresses = Addresses();
  CreateListeningConnections(addresses->begin(), addresses->end());
  const int listening = ConnectionCount();
  return at_least_one ? listening > 0 : static_cast<size_t>(listening) == addresses->size();
}

void QuPersistentServerPoolManager::CreateListeningConnections(std::vector<std::string>::const_iterator first,
                                                               std::vector<std::string>::const_iterator last) {
  for (; first != last; ++first) {
    const std::string& spec = *first;
    QuConnection connection;
    try {
      connection = m_factory->CreateIpc(spec, std::string());
      if (!connection) {
        LogIf(LogClass::kWarn, [&] { return "can`t create a listening connection at " + spec; });
        continue;
      }
      connection->SetServer(true);
      connection->Create();
      connection->Listen(m_listen_backlog);
      boost::lock_guard<boost::mutex> lock(m_donor_mutex);
      m_donors.push_back(connection);
    } catch (const std::exception& error) {
      LogIf(LogClass::kError,
            [&] { return "can`t create a listening connection at " + spec + ": " + error.what(); });
      if (connection) connection->Close();
    }
  }
}

std::vector<QuSocketFileId> QuPersistentServerPoolManager::ListenerSocketFiles() {
  std::vector<QuSocketFileId> files;
  boost::lock_guard<boost::mutex> lock(m_donor_mutex);
  for (const QuConnection& listener : m_donors) {
    const auto* socket = dynamic_cast<const QuUnixSocket*>(listener.get());
    QuSocketFileId file{};
    if (socket && socket->BoundFile(file)) files.push_back(file);
  }
  return files;
}

void QuPersistentServerPoolManager::OnAddressesAdded(const std::vector<std::string>& addresses) {
  CreateListeningConnections(addresses.begin(), addresses.end());
  NotifyMaintainer();
}

// A listener is used by the maintain thread alone once it listens, with no lock: its poll and its accept take the
// listener from the cycle's poll entries. So the reopen only stops the intake, which reads nothing the accept
// writes, and the maintain thread closes the listener: nothing else can meet its descriptor's number closed, or
// taken by another socket since.
// The connections accepted at a removed address go wherever they are: the pooled and ready ones are closed here;
// a served one has its waits for its peer cut and is closed when its thread releases it. A connection that moves
// between the lists meanwhile is met by the maintain thread's next cycle (CloseAtRemovedAddresses), for which the
// removed address objects are remembered before the lists are looked at.
void QuPersistentServerPoolManager::OnAddressesRemoved(const std::vector<std::string>& addresses) {
  QuConnectionList listeners;
  {
    boost::lock_guard<boost::mutex> lock(m_donor_mutex);
    MoveByLocalAddress(m_donors, addresses, listeners);
  }
  std::vector<boost::shared_ptr<QuIpcAddress>> removed;
  for (const QuConnection& listener : listeners) {
    listener->StopListening();
    removed.push_back(listener->GetLocalAddress());
  }
  {
    boost::lock_guard<boost::mutex> lock(m_donor_mutex);
    m_retired.splice(m_retired.end(), listeners);
  }
  RememberRemoved(removed);
  QuConnectionList closing;
  {
    boost::lock_guard<boost::mutex> lock(m_established_mutex);
    MoveByLocalAddress(m_established, addresses, closing);
  }
  // Every served connection is held until the lock is let go: a thread that let go of one meanwhile leaves this
  // reference the last, whose drop closes the connection, which must not happen under the lock (as in CutPeerWaits).
  std::vector<QuConnection> held;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    MoveByLocalAddress(m_ready, addresses, closing);
    StoreThreadsBeyondReady();
    for (const auto& worker : m_workers) {
      if (QuConnection connection = worker.second.serving.lock()) held.push_back(std::move(connection));
    }
  }
  std::vector<QuConnection> served;
  for (const QuConnection& connection : held) {
    const std::string& text = connection->GetLocalAddressText();
    if (std::find(addresses.begin(), addresses.end(), text) != addresses.end()) served.push_back(connection);
  }
  held.clear();
  // A listener that was dropped as broken is not among those above, while its connections are.
  removed.clear();
  for (const QuConnection& connection : served) removed.push_back(connection->GetLocalAddress());
  RememberRemoved(removed);
  NotifyMaintainer();
  for (const QuConnection& connection : closing) ClosePooled(connection);
  for (const QuConnection& connection : served) connection->CutPeerWaits();
}

void QuPersistentServerPoolManager::RememberRemoved(const std::vector<boost::shared_ptr<QuIpcAddress>>& removed) {
  boost::lock_guard<boost::mutex> lock(m_removed_mutex);
  for (const boost::shared_ptr<QuIpcAddress>& address : removed) {
    const bool known = std::any_of(m_removed.begin(), m_removed.end(),
                                   [&](const boost::weak_ptr<QuIpcAddress>& r) { return r.lock() == address; });
    if (address && !known) m_removed.push_back(address);
  }
  m_removed_count.store(m_removed.size(), std::memory_order_relaxed);
}

std::vector<boost::shared_ptr<QuIpcAddress>> QuPersistentServerPoolManager::LiveRemovedAddresses() {
  std::vector<boost::shared_ptr<QuIpcAddress>> live;
  boost::lock_guard<boost::mutex> lock(m_removed_mutex);
  for (auto at = m_removed.begin(); at != m_removed.end();) {
    if (const boost::shared_ptr<QuIpcAddress> address = at->lock()) {
      live.push_back(address);
      ++at;
    } else {
      at = m_removed.erase(at);
    }
  }
  m_removed_count.store(m_removed.size(), std::memory_order_relaxed);
  return live;
}

bool QuPersistentServerPoolManager::AtRemovedAddress(const QuConnection& connection) {
  if (m_removed_count.load(std::memory_order_relaxed) == 0) return false;
  const boost::shared_ptr<QuIpcAddress> local = connection->GetLocalAddress();
  if (!local) return false;
  boost::lock_guard<boost::mutex> lock(m_removed_mutex);
  return std::any_of(m_removed.begin(), m_removed.end(),
                     [&](const boost::weak_ptr<QuIpcAddress>& removed) { return removed.lock() == local; });
}

void QuPersistentServerPoolManager::CloseAtRemovedAddresses() {
  if (m_removed_count.load(std::memory_order_relaxed) == 0) return;
  const std::vector<boost::shared_ptr<QuIpcAddress>> removed = LiveRemovedAddresses();
  if (removed.empty()) return;
  QuConnectionList closing;
  {
    boost::lock_guard<boost::mutex> lock(m_established_mutex);
    MoveByAddressObject(m_established, removed, closing);
  }
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    MoveByAddressObject(m_ready, removed, closing);
    StoreThreadsBeyondReady();
  }
  for (const QuConnection& connection : closing) ClosePooled(connection);
}

int QuPersistentServerPoolManager::ConnectionCount() {
  boost::lock_guard<boost::mutex> lock(m_donor_mutex);
  return static_cast<int>(m_donors.size());
}

void QuPersistentServerPoolManager::ClearPool() {
  QuPersistentPoolManager::ClearPool();
  QuConnectionList closing;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    closing.swap(m_ready);
    StoreThreadsBeyondReady();
  }
  {
    boost::lock_guard<boost::mutex> lock(m_donor_mutex);
    closing.splice(closing.end(), m_retired);
  }
  for (const QuConnection& connection : closing) connection->Close();
}

int QuPersistentServerPoolManager::TakeDead(QuConnectionList& list, QuConnectionList& dead) {
  for (auto at = list.begin(); at != list.end();) {
    const auto next = std::next(at);
    if (!(*at)->IsConnected()) dead.splice(dead.end(), list, at);
    at = next;
  }
  return static_cast<int>(list.size());
}

void QuPersistentServerPoolManager::CloseDead(const QuConnectionList& dead) {
  for (const QuConnection& connection : dead) ClosePooled(connection);
}

void QuPersistentServerPoolManager::CloseRetiredListeners() {
  QuConnectionList retired;
  {
    boost::lock_guard<boost::mutex> lock(m_donor_mutex);
    retired.swap(m_retired);
  }
  for (QuConnection& listener : retired) ICloseConnection(listener, false);
}

void QuPersistentServerPoolManager::StartCycle() {
  CloseRetiredListeners();
  const int r = PurgeReady();
  int e = 0;
  QuConnectionList dead;
  {
    boost::lock_guard<boost::mutex> lock(m_established_mutex);
    e = TakeDead(m_established, dead);
  }
  CloseDead(dead);
  const bool debug = GetLog().IsDebug();
  if (!debug && !Settings().statistics) return;
  const int d = ConnectionCount();
  if (debug) {
    const int a = m_handed_out.Count();
    GetLog().Write(LogClass::kDebug, "has started for (d=" + std::to_string(d) + ", e=" + std::to_string(e) +
                                         ", r=" + std::to_string(r) + ", a=" + std::to_string(a) +
                                         ", min=" + std::to_string(Settings().min_connections) + ") connections ...");
  }
  if (!Settings().statistics) return;
  boost::lock_guard<boost::mutex> lock(m_statistics_mutex);
  RaiseTo(m_max_ready, r);
  RaiseTo(m_max_listening, d);
  RaiseTo(m_max_established, e);
  RaiseTo(m_max_active, m_handed_out.Count());
}

bool QuPersistentServerPoolManager::ListenersPaused() const {
  return !m_listen_paused_until.IsUndefined() && base::QuTime() < m_listen_paused_until;
}

void QuPersistentServerPoolManager::AdjustPollTimeout(base::QuTimeout& timeout) {
  if (!ListenersPaused()) return;
  // One millisecond more: the poll takes whole milliseconds, and a shorter wait would wake before the pause ends.
  base::QuTimeout left = m_listen_paused_until.TimeLeft();
  left += base::QuTimeout(1, base::QuTimeout::kMilliseconds);
  if (left < timeout) timeout = left;
}

bool QuPersistentServerPoolManager::AddWaitEntries(QuEventList& entries) {
  if (ListenersPaused()) return false;
  if (Settings().max_connections != 0) {
    size_t in_use = 0;
    {
      boost::lock_guard<boost::mutex> lock(m_ready_mutex);
      in_use += m_ready.size();
    }
    {
      boost::lock_guard<boost::mutex> lock(m_established_mutex);
      in_use += m_established.size();
    }
    in_use += static_cast<size_t>(m_handed_out.Count());
    if (in_use >= Settings().max_connections) return false;
  }
  boost::lock_guard<boost::mutex> lock(m_donor_mutex);
  for (const QuConnection& listening : m_donors) {
    entries.push_back({listening->GetHandle(), POLLIN | POLLHUP, 0, listening});
  }
  return true;
}

void QuPersistentServerPoolManager::ProcessDonorEvent(QuEventEntry& entry) {
  const QuConnection listening = entry.connection;
  if (entry.revents & kBrokenEvents) {
    // A listener that a reopen removed meanwhile is shut down, not broken: the next cycle closes it.
    if (!TakeFromListening(listening)) return;
    LogIf(LogClass::kWarn, [&] {
      return listening->Description() + " has been closed (poll revent=0x" +
             HexText(static_cast<unsigned short>(entry.revents)) + ")";
    });
    return;
  }
  if (!(entry.revents & POLLIN)) return;
  LogIf(LogClass::kInfo, [&] { return "a new connection is ready to be established by " + listening->Description(); });
  Accept(listening);
}

bool QuPersistentServerPoolManager::TakeFromListening(const QuConnection& listening) {
  boost::lock_guard<boost::mutex> lock(m_donor_mutex);
  const auto at = std::find(m_donors.begin(), m_donors.end(), listening);
  if (at == m_donors.end()) return false;
  m_donors.erase(at);
  return true;
}

void QuPersistentServerPoolManager::Accept(const QuConnection& listening) {
  if (!HasPendingConnection(listening)) return;  // the peer left before the accept: nothing to wait for
  QuConnection accepted;
  try {
    accepted = Pool::CreateServerConnection(this, listening);
    if (!accepted) return;
  } catch (const base::QuThreadCanceled&) {
    LogIf(LogClass::kDebug, [] { return std::string("catch stop thread.."); });
    return;
  } catch (const std::exception& error) {
    LogIf(LogClass::kError, [&] {
      return std::string("can`t establishes new connection - ") + error.what() + " by " + listening->Description();
    });
    const base::QuSystemError* system = dynamic_cast<const base::QuSystemError*>(&error);
    if (system != nullptr && IsShortage(system->Errno())) m_listen_paused_until = base::QuTime(m_listen_pause);
    return;
  }
  if (Settings().statistics) {
    boost::lock_guard<boost::mutex> lock(m_statistics_mutex);
    ++m_created;
  }
  const std::string description = DescriptionToLog(accepted);
  {
    boost::lock_guard<boost::mutex> lock(m_established_mutex);
    m_established.push_back(accepted);
  }
  LogIf(LogClass::kInfo, [&] { return description + " is placed into the e-pool"; });
}

bool QuPersistentServerPoolManager::AdmitConnection(const QuConnection& connection) {
  const boost::shared_ptr<void> admission = m_census->Admit(*connection);
  if (!admission) return false;
  connection->HoldAdmission(admission);
  return true;
}

QuPersistentServerPoolManager::PooledReport QuPersistentServerPoolManager::TakeFromEstablished(
    const QuEventEntry& entry) {
  boost::lock_guard<boost::mutex> lock(m_established_mutex);
  const auto at = std::find(m_established.begin(), m_established.end(), entry.connection);
  if (at == m_established.end()) return PooledReport::kGone;
  const bool readable_only = (entry.revents & POLLIN) && !(entry.revents & kBrokenEvents);
  // Still in the e-pool, the connection is open, entry.descriptor is its number and no other thread reads it: what
  // it holds can only grow while the lock is held. So a descriptor that polls readable now and still has nothing to
  // read holds what no read returns (a byte sent out of band), and every later poll would report it again.
  bool unreadable = false;
  if (readable_only && NothingToRead(entry.descriptor)) {
    if (!PollsReadable(entry.descriptor)) return PooledReport::kStale;
    unreadable = NothingToRead(entry.descriptor);
  }
  m_established.erase(at);
  return unreadable ? PooledReport::kUnreadable : PooledReport::kTaken;
}

void QuPersistentServerPoolManager::ProcessEstablishedPool(QuEventEntry& entry) {
  // The poll's view may be stale: serving threads take pooled connections with a request themselves.
  const PooledReport report = TakeFromEstablished(entry);
  if (report == PooledReport::kGone || report == PooledReport::kStale) return;
  QuConnection connection = entry.connection;
  if (report == PooledReport::kUnreadable) {
    LogPeerLine(LogClass::kWarn, kUnreadableLine, connection->PeerUid(), [&] {
      return connection->Description() + " polls readable with nothing to read (poll revent=0x" +
             HexText(static_cast<unsigned short>(entry.revents)) + "): closed as a broken peer";
    });
    ICloseConnection(connection, false);
    return;
  }
  if (entry.revents & kBrokenEvents) {
    if (entry.revents & POLLNVAL) {
      LogIf(LogClass::kDebug, [&] { return connection->Description() + " is already closed"; });
    } else {
      LogIf(LogClass::kInfo, [&] { return connection->Description() + " is closed or broken"; });
    }
    ICloseConnection(connection, false);
    return;
  }
  if (!(entry.revents & POLLIN)) return;
  Pause();
  if (IsConnectionClosed(connection)) {
    LogIf(LogClass::kInfo, [] { return std::string("ServProcessEstablishedPool: POLLIN and recv return <= 0"); });
    ICloseConnection(connection, false);
    return;
  }
  connection->MarkRequestStart();
  const std::string description = DescriptionToLog(connection);
  size_t size = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    m_ready.push_back(connection);
    StoreThreadsBeyondReady();
    size = m_ready.size();
  }
  LogIf(LogClass::kInfo, [&] { return description + " is placed into r-pool; size=" + std::to_string(size); });
  m_event.Set(base::QuEventValue(kEventConnectionReady, 0));
}

void QuPersistentServerPoolManager::ReleaseConnection(const QuConnection& connection) {
  if (!connection) return;
  if (!connection->IsConnected() || AtRemovedAddress(connection)) {
    CloseConnection(QuConnection(connection));
    return;
  }
  const bool comes_back = t_taken_from == this;
  t_taken_from = nullptr;
  try {
    // Only a serving thread keeps a connection: one handed in from elsewhere has no thread to come back for it.
    bool keeps_its_own = false;
    const QuConnection oldest = LookAtPooled(comes_back, keeps_its_own);
    if (!oldest && RequestWaiting(connection, keeps_its_own)) {
      PutReady(connection, !comes_back);
      return;
    }
    if (ReturnToEstablished(connection, false)) SendCommand(base::kCmdConnectionReleased);
    if (oldest) PutReady(oldest, !comes_back, false);
  } catch (const std::exception& error) {
    LogIf(LogClass::kError,
          [&] { return "can`t release " + connection->Description() + ": " + error.what(); });
    CloseConnection(QuConnection(connection));
  }
}

bool QuPersistentServerPoolManager::RequestWaiting(const QuConnection& connection, bool watch) {
  // While suspended the gate sits in the maintain thread's path: the connection waits for it there.
  if (IsSuspended()) return false;
  const int handle = connection->GetHandle();
  if (HasUnreadData(handle)) return true;
  if (!watch) return false;
  return TurnsReadable(handle, m_next_request_wait) && !IsSuspended() && HasUnreadData(handle);
}

QuConnection QuPersistentServerPoolManager::LookAtPooled(bool comes_back, bool& keeps_its_own) {
  // Every serving thread comes here on each request, beside the maintain thread's walks of the whole e-pool under its
  // lock: the count and the look share one hold of that lock, and the r-pool's lock is taken only when a free thread
  // for each pooled connection is within reach. The releasing thread holds a connection itself, so that takes more
  // threads beyond the ready connections than there are pooled ones.
  keeps_its_own = false;
  boost::unique_lock<boost::mutex> lock(m_established_mutex);
  const long pooled = static_cast<long>(m_established.size());
  if (!comes_back || m_threads_beyond_ready.load(std::memory_order_relaxed) <= pooled) return TakeOldestWaiting(lock);
  lock.unlock();
  keeps_its_own = FreeThreadsBeyondReady() >= pooled;
  if (keeps_its_own) return QuConnection();
  lock.lock();
  return TakeOldestWaiting(lock);
}

QuConnection QuPersistentServerPoolManager::TakeOldestWaiting(const boost::unique_lock<boost::mutex>&) {
  // The peeks run under the e-pool's lock: they never block, and threads that looked at the oldest connections
  // unlocked would race one another to the same two and lose them to the maintain thread's round. Under the lock a
  // pooled connection is open and its number its own, since a closer takes it out of the list first.
  if (IsSuspended()) return QuConnection();
  size_t looked = 0;
  for (auto at = m_established.begin(); at != m_established.end() && looked < kOldestLooked; ++at, ++looked) {
    if (!HasUnreadData((*at)->GetHandle())) continue;
    const QuConnection oldest = *at;
    m_established.erase(at);
    return oldest;
  }
  return QuConnection();
}

long QuPersistentServerPoolManager::FreeThreadsBeyondReady() {
  // The serving threads that hold no connection are in GetReady or on their way to it. Counted from the threads the
  // pool knows, not from those inside the wait at this instant: with a thread for each client, most of the free ones
  // are still on their way back.
  boost::lock_guard<boost::mutex> lock(m_ready_mutex);
  const long held = std::max(0, m_handed_out.Count());
  return static_cast<long>(m_workers.size()) - held - static_cast<long>(m_ready.size());
}

void QuPersistentServerPoolManager::StoreThreadsBeyondReady() {
  m_threads_beyond_ready.store(static_cast<long>(m_workers.size()) - static_cast<long>(m_ready.size()),
                               std::memory_order_relaxed);
}

void QuPersistentServerPoolManager::PutReady(const QuConnection& connection, bool announce, bool handed_back) {
  connection->MarkRequestStart();
  const std::string description = DescriptionToLog(connection);
  size_t size = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    m_ready.push_back(connection);
    StoreThreadsBeyondReady();
    size = m_ready.size();
    if (handed_back) m_handed_out.Leave();
    if (!announce) m_unannounced = true;
  }
  LogIf(LogClass::kInfo, [&] { return description + " is placed into r-pool; size=" + std::to_string(size); });
  if (announce) m_event.Set(base::QuEventValue(kEventConnectionReady, 0));
}

int QuPersistentServerPoolManager::PurgeReady() {
  CloseAtRemovedAddresses();
  int count = 0;
  bool announce = false;
  QuConnectionList dead;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    count = TakeDead(m_ready, dead);
    StoreThreadsBeyondReady();
    announce = m_unannounced && count != 0;
    if (announce) m_unannounced = false;
  }
  CloseDead(dead);
  if (announce) m_event.Set(base::QuEventValue(kEventConnectionReady, 0));
  return count;
}

void QuPersistentServerPoolManager::WritePoolStatistics(std::ostream& out, int seconds) {
  QuPersistentPoolManager::WritePoolStatistics(out, seconds);
  boost::lock_guard<boost::mutex> lock(m_statistics_mutex);
  out << "total created = " << m_created << " (" << static_cast<double>(m_created) / seconds << " num/sec)\n";
  out << "max rea=" << m_max_ready << " est=" << m_max_established << " don=" << m_max_listening
      << " act=" << m_max_active << "\n";
  m_created = m_max_established = m_max_listening = m_max_active = m_max_ready = 0;
}

}  // namespace ipc
}  // namespace quelt
