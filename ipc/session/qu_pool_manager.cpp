/*
 * Supplies what the pools share: a counter that can be cancelled and drained, an address list and
 * settings that can be replaced under their readers, and a gate that holds back connects and
 * accepts while suspended. Pool::CreateClientConnection and Pool::CreateServerConnection pass the
 * gate, then call back into the manager's virtual hooks and the handler, so a derived pool can
 * change or refuse a connection. ICloseConnection is the counterpart: it tells the handler, closes
 * and, for a connection handed out, lowers the count and sets the pool event.
 */
#include "ipc/session/qu_pool_manager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/session/qu_log_if.h"

namespace quelt {
namespace ipc {

QuIfConnectionHandler::~QuIfConnectionHandler() = default;

QuIfPoolManager::~QuIfPoolManager() = default;

void RefCounter::Enter() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  // Tested under the same lock as the increment, so once a drain has set the flag the count can
  // only fall until Reset or ClearCancel.
  if (m_cancelled) throw base::QuThreadCanceled("RefCounter");
  ++m_count;
}

// Notifies under the mutex: a drainer that sees the count at 0 may free the counter at once, and it cannot see that
// before this thread has released the mutex, its last touch of the counter.
void RefCounter::Leave() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  // The test keeps the count from going below 0, where the drains, which wait for exactly 0, would
  // not see it. A user that was inside during a Reset can leave this way.
  if (m_count > 0) --m_count;
  m_condition.notify_all();
}

void RefCounter::Reset() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_count = 0;
  m_cancelled = false;
}

void RefCounter::ClearCancel() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_cancelled = false;
}

// Cancels before it waits, so that new users cannot keep the count up. The flag stays set
// afterwards: Enter throws until Reset or ClearCancel.
void RefCounter::Drain() {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  m_cancelled = true;
  m_condition.wait(lock, [this] { return m_count == 0; });
}

// The counter stays cancelled even when the result is false, so a caller that gives up must call
// ClearCancel to admit users again.
bool RefCounter::TimedDrain(const base::QuDeadline& deadline) {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  m_cancelled = true;
  const int millis = deadline.TimeLeft().AsUnit(base::QuTimeout::kMilliseconds);
  // A negative remainder is taken as no limit.
  if (millis < 0) {
    m_condition.wait(lock, [this] { return m_count == 0; });
    return true;
  }
  // The result is the predicate's last value: with 0 ms left it is still true if nobody is inside.
  return m_condition.wait_for(lock, std::chrono::milliseconds(millis), [this] { return m_count == 0; });
}

int RefCounter::Count() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_count;
}

bool RefCounter::IsCancelled() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_cancelled;
}

bool QuSessionPoolManager::AdmitConnection(const QuConnection&) { return true; }

bool QuSessionPoolManager::ConnectClient(const QuConnection& connection) {
  return connection->Connect(m_connect_timeout);
}

// Lower-case digits without a prefix: 255 gives "ff".
std::string HexText(unsigned long value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

namespace {

const int kDefaultConnectSeconds = 10;

std::vector<std::string> WithoutAdjacentDuplicates(const std::vector<std::string>& addresses) {
  std::vector<std::string> copy(addresses);
  // std::unique drops equal neighbours and nothing else: a, a, b, a becomes a, b, a.
  copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
  return copy;
}

// Removed and added addresses: each stored address consumes its first match in the new list.
void SplitChanges(const std::vector<std::string>& stored, std::vector<std::string>& added,
                  std::vector<std::string>& removed) {
  // On entry added holds the whole new list; what no stored address consumes is left in it as new.
  // Stored a, b, c against new b, c, d leaves added = d and removed = a.
  for (const std::string& address : stored) {
    const std::vector<std::string>::iterator found = std::find(added.begin(), added.end(), address);
    if (found == added.end()) {
      removed.push_back(address);
    } else {
      added.erase(found);
    }
  }
}

// Each added address goes before the first remaining stored address that is greater byte-wise.
std::vector<std::string> Merge(const std::vector<std::string>& kept, const std::vector<std::string>& added) {
  std::vector<std::string> merged;
  // The index runs on from one added address to the next, so kept addresses are copied once and in
  // their order. Kept a, c, e with added b, d gives a, b, c, d, e; with added d, b it gives a, c,
  // d, b, e, because a and c are already out when b comes.
  size_t k = 0;
  for (const std::string& address : added) {
    while (k < kept.size() && !(address < kept[k])) merged.push_back(kept[k++]);
    merged.push_back(address);
  }
  merged.insert(merged.end(), kept.begin() + k, kept.end());
  return merged;
}

// The text of ctime_r ends in a newline, and so does the substitute; the statistics header relies
// on it and adds none.
std::string CtimeText(time_t when) {
  char buffer[64];
  return ctime_r(&when, buffer) == nullptr ? std::string("?\n") : std::string(buffer);
}

}  // namespace

base::QuTimeout ConnectTimeoutFromEnvironment(const char* value) {
  const base::QuTimeout fallback(kDefaultConnectSeconds, base::QuTimeout::kSeconds);
  if (value == nullptr) return fallback;
  const std::string text(value);
  const size_t digits_at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // Rejects a lone sign, and at most 11 digits keep strtoll from overflowing before the range test
  // below. Leading zeros count towards the 11.
  bool valid = text.size() > digits_at && text.size() - digits_at <= 11;
  for (size_t i = digits_at; valid && i < text.size(); ++i) valid = text[i] >= '0' && text[i] <= '9';
  long long seconds = valid ? std::strtoll(text.c_str(), nullptr, 10) : 0;
  // Ten or eleven digits can still exceed int: 3000000000 is above 2147483647 and falls back to 10
  // s. A negative number within int is passed on as it is.
  if (valid && (seconds < INT_MIN || seconds > INT_MAX)) valid = false;
  if (!valid) {
    LogIf(LogClass::kWarn,
          [&] { return "Pool: QU_CONNECT_TIMEOUT has invalid value '" + text + "', 10 s used"; });
    return fallback;
  }
  return base::QuTimeout(static_cast<int>(seconds), base::QuTimeout::kSeconds);
}

// The environment is read once, here, so a later change of the variable does not reach an existing
// pool. The address list starts empty rather than null because readers dereference it untested.
QuSessionPoolManager::QuSessionPoolManager(QuIpcFactory* factory)
    : m_factory(factory),
      m_addresses(std::make_shared<const std::vector<std::string>>()),
      m_connect_timeout(ConnectTimeoutFromEnvironment(std::getenv("QU_CONNECT_TIMEOUT"))),
      m_connect_attempts(1),
      m_listen_backlog(64),
      m_accept_timeout(base::kTimeoutInfinite),
      m_event("PoolManager::GMultiEvent"),
      m_suspended(false),
      m_cancelled(false),
      m_statistics_start(0) {
  m_settings.Check();
}

QuSessionPoolManager::~QuSessionPoolManager() = default;

bool QuSessionPoolManager::Open(const std::vector<std::string>& addresses, const ConnSettings& settings,
                                bool at_least_one) {
  // Settings and addresses must be in place before OpenPool, since connects made there read the
  // published list.
  SetConnSettings(settings);
  PublishAddresses(WithoutAdjacentDuplicates(addresses));
  return OpenPool(at_least_one, true);
}

bool QuSessionPoolManager::Reopen(const std::vector<std::string>& addresses, const ConnSettings& settings, bool) {
  std::vector<std::string> added = WithoutAdjacentDuplicates(addresses);
  // This one snapshot serves the comparison, the split and the kept list, so all three agree on
  // what was stored.
  const QuAddressList stored = Addresses();
  // With the same addresses in the same order just the settings change, and the hooks are not
  // called.
  if (added == *stored) {
    SetConnSettings(settings);
    return true;
  }
  std::vector<std::string> removed;
  SplitChanges(*stored, added, removed);
  SetConnSettings(settings);
  // While the hooks run, Addresses still gives the old list; the merged one is published last.
  OnAddressesRemoved(removed);
  OnAddressesAdded(added);
  std::vector<std::string> kept;
  for (const std::string& address : *stored) {
    if (std::find(removed.begin(), removed.end(), address) == removed.end()) kept.push_back(address);
  }
  // Addresses found in both lists keep their stored order, not the order of the new list.
  PublishAddresses(Merge(kept, added));
  return true;
}

bool QuSessionPoolManager::Close() {
  // Comes first, so that a derived pool clears its lists while the old settings and addresses
  // still stand.
  ClearPool();
  ConnSettings zero;
  zero.Check();
  SetConnSettings(zero);
  PublishAddresses(std::vector<std::string>());
  return true;
}

bool QuSessionPoolManager::Suspend() {
  boost::lock_guard<boost::mutex> lock(m_pause_mutex);
  m_suspended = true;
  m_pause_condition.notify_all();
  return true;
}

bool QuSessionPoolManager::Resume() {
  boost::lock_guard<boost::mutex> lock(m_pause_mutex);
  m_suspended = false;
  m_pause_condition.notify_all();
  return true;
}

// Wakes the threads blocked in Pause, which then throw. Resume does not clear the flag, so after a
// Cancel, a Resume and another Suspend, Pause throws at once instead of blocking.
void QuSessionPoolManager::Cancel() {
  boost::lock_guard<boost::mutex> lock(m_pause_mutex);
  m_cancelled = true;
  m_pause_condition.notify_all();
}

void QuSessionPoolManager::Pause() {
  boost::unique_lock<boost::mutex> lock(m_pause_mutex);
  for (;;) {
    // Tested before the cancel flag: a pool that is not suspended lets callers through even when
    // cancelled. The loop repeats both tests after each wake-up, spurious ones included.
    if (!m_suspended) return;
    if (m_cancelled) throw base::QuThreadCanceled("QuSessionPoolManager::Pause");
    m_pause_condition.wait(lock);
  }
}

bool QuSessionPoolManager::IsSuspended() {
  boost::lock_guard<boost::mutex> lock(m_pause_mutex);
  return m_suspended;
}

void QuSessionPoolManager::Wakeup() {
  LogIf(LogClass::kDebug, [] { return std::string("Pool::Wakeup()"); });
  m_event.Broadcast(base::QuEventValue(kEventStateChanged, 0));
}

QuAddressList QuSessionPoolManager::Addresses() const {
  boost::lock_guard<boost::mutex> lock(m_addresses_mutex);
  return m_addresses;
}

void QuSessionPoolManager::PublishAddresses(std::vector<std::string> addresses) {
  QuAddressList list = std::make_shared<const std::vector<std::string>>(std::move(addresses));
  {
    boost::lock_guard<boost::mutex> lock(m_addresses_mutex);
    // The swap leaves the old list in the local pointer, which outlives the inner block, so
    // freeing a long list does not hold up readers waiting for the mutex.
    m_addresses.swap(list);
  }
}

std::string QuSessionPoolManager::AddressesToString() {
  const QuAddressList addresses = Addresses();  // held by name: a temporary would go before the loop ends
  std::string text;
  for (const std::string& address : *addresses) text += (text.empty() ? "" : ", ") + address;
  return text;
}

void QuSessionPoolManager::CloseLogged(const QuConnection& connection, bool count_down) {
  // ICloseConnection empties the pointer it is given, so it gets a copy and the caller's pointer
  // stays as it was.
  QuConnection copy(connection);
  try {
    ICloseConnection(copy, count_down);
  } catch (const std::exception& error) {
    LogIf(LogClass::kWarn, [&] { return std::string("Pool::CloseConnection - error ") + error.what(); });
  }
}

void QuSessionPoolManager::CorrectConnectionsNum(int) {}

void QuSessionPoolManager::ICloseConnection(QuConnection& connection, bool count_down) {
  // An empty pointer returns before the count-down, so it neither lowers the count nor sets the
  // event.
  if (!connection) return;
  LogIf(LogClass::kInfo, [&] { return "Pool::ICloseConnection - " + connection->Description(); });
  // Told before the close, so the handler sees the connection before Close is called on it. The
  // copy keeps the handler's argument independent of the pointer reset below.
  if (m_handler != nullptr) m_handler->NotifyClose(QuConnection(connection));
  connection->Close();
  connection.reset();
  // Connections closed out of a pool's lists were not handed out, so they stop here; counting them
  // would let a drain end while users are still inside.
  if (!count_down) return;
  // Lowered before the event is set, so that a thread woken by the event finds the new count.
  m_handed_out.Leave();
  m_event.Set(base::QuEventValue(kEventConnectionClosed, 0));
}

// The base holds no connection lists, so these hooks do nothing unless a derived pool overrides
// them.
void QuSessionPoolManager::OnAddressesAdded(const std::vector<std::string>&) {}
void QuSessionPoolManager::OnAddressesRemoved(const std::vector<std::string>&) {}
void QuSessionPoolManager::ClearPool() {}
void QuSessionPoolManager::ReduceConnections(unsigned) {}
void QuSessionPoolManager::NotifyMaintainer() {}

void QuSessionPoolManager::CloseConnectionsByAddress(QuConnectionList& connections,
                                                     const std::vector<std::string>& addresses,
                                                     bool by_local_address) {
  for (QuConnection& entry : connections) {
    if (!entry) continue;
    const std::string& text = by_local_address ? entry->GetLocalAddressText() : entry->GetRemoteAddressText();
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) continue;
    QuConnection copy(entry);
    ICloseConnection(copy, false);
    // Entries are emptied here and removed after the loop, because erasing the current element
    // would invalidate the iterator the loop stands on.
    entry.reset();
  }
  connections.remove(QuConnection());
}

void QuSessionPoolManager::CloseConnections(QuConnectionList& connections, int n) {
  int i = 0;
  // An empty entry uses up one of the n: with entries x, empty, y and n = 2, x is closed, both
  // leading entries go and y stays.
  for (QuConnectionList::iterator it = connections.begin(); it != connections.end() && i < n; ++it, ++i) {
    if (!*it) continue;
    QuConnection copy(*it);
    ICloseConnection(copy, false);
    it->reset();
  }
  connections.remove(QuConnection());
}

void QuSessionPoolManager::SetConnSettings(const ConnSettings& settings) {
  // Settings takes the settings mutex itself, so it must be called before the lock below or the
  // thread would block on itself. The period starts when statistics go from off to on; a reopen
  // that leaves them on does not restart it.
  if (!Settings().statistics && settings.statistics) m_statistics_start = time(nullptr);
  boost::lock_guard<boost::mutex> lock(m_settings_mutex);
  m_settings = settings;
}

ConnSettings QuSessionPoolManager::Settings() const {
  boost::lock_guard<boost::mutex> lock(m_settings_mutex);
  return m_settings;
}

int QuSessionPoolManager::WriteStatisticsHeader(std::ostream& out, time_t start) {
  const time_t now = time(nullptr);
  const int period = static_cast<int>(now - start);
  out << std::string(70, '=') << "\n";
  out << "start:  " << CtimeText(start);
  out << "curr:   " << CtimeText(now);
  // For example 93784 seconds print as 1d 2h 3m 4s.
  out << "period: " << period / 86400 << "d " << (period / 3600) % 24 << "h " << (period % 3600) / 60 << "m "
      << period % 60 << "s\n\n";
  return period;
}

bool QuSessionPoolManager::WriteStatistics(const std::string& path) {
  // Having nothing to write counts as success.
  if (!Settings().statistics) return true;
  std::ofstream out(path, std::ios::app);
  if (!out) {
    // Saved at once, since building and writing the log line may change errno.
    const int error = errno;
    LogIf(LogClass::kError,
          [&] { return "Error in open file " + path + " for writing: " + std::strerror(error); });
    return false;
  }
  const int period = WriteStatisticsHeader(out, m_statistics_start);
  // A period of 0, or a negative one after the clock was set back, is passed as 1.
  WritePoolStatistics(out, period > 0 ? period : 1);
  LogIf(LogClass::kInfo, [&] { return "Success append ipc statistic to " + path + " file"; });
  // The next block covers the time from here. After a failed open the old start stays, so the next
  // block that is written covers the lost stretch too.
  m_statistics_start = time(nullptr);
  return true;
}

namespace Pool {

namespace {

// One attempt on the connection; throws on a failed connect or a refusal by the handler.
QuConnection ConnectOnce(QuSessionPoolManager* manager, const QuConnection& connection) {
  // Each attempt passes the gate, so a suspend also holds back the retries.
  manager->Pause();
  LogIf(LogClass::kDebug, [&] { return "call connect to " + connection->Description() + "..."; });
  if (!manager->ConnectClient(connection)) {
    throw base::QuException("CreateClientConnection - cannot establish a " + connection->Description());
  }
  QuIfConnectionHandler* handler = manager->Handler();
  // The handler is asked once the connection is up. Its refusal counts as a failed attempt, like a
  // failed connect, and ConnectTo may try again.
  if (handler != nullptr && !handler->NotifyOpen(connection)) {
    connection->Close();
    throw base::QuException("CreateClientConnection - a new connection " + connection->Description() +
                            " was not accepted by session manager");
  }
  LogIf(LogClass::kInfo,
        [&] { return "Pool::CreateClientConnection - an established " + connection->Description(); });
  return connection;
}

QuConnection ConnectTo(QuSessionPoolManager* manager, const std::string& address) {
  // The same connection object serves all attempts, including one after a refusal that closed it.
  const QuConnection connection = manager->GetFactory()->CreateIpc(std::string(), address);
  // An address the factory makes nothing for gives an empty result, not an error, and the caller
  // moves on to the next address.
  if (!connection) {
    LogIf(LogClass::kDebug, [&] { return "Pool::CreateClientConnection - cannot create connection to " + address; });
    return QuConnection();
  }
  // Counted up in the catch block, as a success returns at once. With the constructor's value of 1
  // the first failure is final.
  for (int attempt = 0; attempt < manager->ConnectAttempts();) {
    try {
      return ConnectOnce(manager, connection);
    } catch (const std::exception& error) {
      if (++attempt >= manager->ConnectAttempts()) {
        // Callers get a std::logic_error carrying the text; the type of the original exception is
        // lost here.
        throw std::logic_error("attempt to create connection to " + address + " failed: " + error.what());
      }
    }
  }
  return QuConnection();
}

}  // namespace

QuConnection CreateClientConnection(QuSessionPoolManager* manager) {
  if (manager == nullptr) {
    LogIf(LogClass::kFatal, [] { return std::string("Pool::CreateClientConnection - null reference to a manager"); });
    throw base::QuParameterError("CreateClientConnection", "PoolManager", "null");
  }
  // Holding the list keeps the index valid and the last address the same while a reopen publishes
  // another list. An empty list gives an empty connection.
  const QuAddressList addresses = manager->Addresses();
  for (size_t i = 0; i < addresses->size(); ++i) {
    try {
      const QuConnection connection = ConnectTo(manager, (*addresses)[i]);
      if (connection) return connection;
    } catch (const std::exception& error) {
      // Earlier failures are logged and skipped. With three addresses, a failure of the first
      // leads to the second, and a failure of the third is raised. If the last one gives an empty
      // connection instead, the result is empty although earlier ones failed.
      if (i + 1 == addresses->size()) throw;
      LogIf(LogClass::kDebug, [&] {
        return "Pool::CreateClientConnection - cannot create connection to " + (*addresses)[i] + " because " +
               error.what();
      });
    }
  }
  return QuConnection();
}

QuConnection CreateServerConnection(QuSessionPoolManager* manager, const QuConnection& listening) {
  if (manager == nullptr) {
    LogIf(LogClass::kFatal, [] { return std::string("Pool::CreateServerConnection - null reference to a manager"); });
    throw base::QuParameterError("CreateServerConnection", "PoolManager", "null");
  }
  if (!listening) {
    LogIf(LogClass::kDebug,
          [] { return std::string("Pool::CreateServerConnection - null reference to a listening connection"); });
    throw base::QuParameterError("CreateServerConnection", "ListeningConnection", "null");
  }
  // Outside the try block, so a cancel at the gate is not logged as a failed accept.
  manager->Pause();
  try {
    LogIf(LogClass::kDebug, [&] {
      return "Pool::CreateServerConnection - ready to accept connection at " + listening->Description();
    });
    const QuConnection accepted = listening->Accept(manager->ListenBacklog(), manager->AcceptTimeout());
    // A refusal by the manager is a normal outcome: the handler hears nothing and the caller gets
    // an empty pointer to test for. A refusal by the handler below raises an exception instead.
    if (!manager->AdmitConnection(accepted)) {
      accepted->Close();
      return QuConnection();
    }
    QuIfConnectionHandler* handler = manager->Handler();
    if (handler != nullptr && !handler->NotifyOpen(accepted)) {
      accepted->Close();
      throw base::QuException("new connection was not accepted by session manager");
    }
    LogIf(LogClass::kDebug,
          [&] { return "Pool::CreateServerConnection - an accepted " + accepted->Description(); });
    return accepted;
  } catch (const std::exception& error) {
    LogIf(LogClass::kDebug, [&] {
      return "Pool::CreateServerConnection - cannot accept a connection at " + listening->Description() +
             " because " + error.what();
    });
    // Rethrown unchanged, so the caller can still tell a time-out or a cancel by its type.
    throw;
  }
}

}  // namespace Pool

}  // namespace ipc
}  // namespace quelt
