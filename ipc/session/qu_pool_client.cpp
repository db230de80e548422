/*
 * Keeps a client pool's number of connections, m_total, at a wanted number, m_target. A new
 * connection is counted, then waits among the donors until poll reports on its connect, or goes
 * straight to the established list if already connected. GetReady hands out from that list; when
 * it is empty, it may raise m_target, and StartCycle later creates or removes connections to close
 * the gap. Separate mutexes guard the lists and counters, and where they nest the order is
 * established, total, target, statistics, with donor also taken after established.
 */
#include "ipc/session/qu_pool_client.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ipc/qu_exception.h"
#include "ipc/session/qu_log_if.h"

namespace quelt {
namespace ipc {

namespace {

const short kBrokenEvents = POLLERR | POLLHUP | POLLNVAL;
const int kDefaultBrokenPauseMs = 500;
const char kCutText[] = " - the pool's waits for its peer are cut";

void RaiseTo(uint32_t& maximum, size_t value) {
  if (value > maximum) maximum = static_cast<uint32_t>(value);
}

std::string Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

QuPersistentClientPoolManager::QuPersistentClientPoolManager(QuIpcFactory* factory)
    : QuPersistentPoolManager(factory),
      m_total(0),
      m_target(0),
      m_created_on_request(0),
      m_total_created(0),
      m_max_created(0),
      m_sum_totals(0),
      m_closed_by_timeout(0),
      m_max_established(0),
      m_max_donors(0),
      m_max_active(0),
      m_broken_pause_ms(kDefaultBrokenPauseMs),
      m_cut(false) {
  m_name += "(Client)";
}

// Called here and not left to the base destructor: the maintain loop uses this class's overrides
// and members, which are gone once this destructor has finished.
QuPersistentClientPoolManager::~QuPersistentClientPoolManager() {
  EndMaintainerAtDestruction();
}

// Runs before the base class call, so that Settings() still gives the earlier minimum. An
// unchanged minimum leaves the target alone: with min 3 and a target grown to 5 by requests,
// reopening with min 3 keeps 5, while min 4 sets it to 4.
void QuPersistentClientPoolManager::UpdateTarget(const ConnSettings& settings) {
  if (settings.min_connections == Settings().min_connections) return;
  boost::lock_guard<boost::mutex> lock(m_target_mutex);
  m_target = static_cast<int32_t>(settings.min_connections);
}

bool QuPersistentClientPoolManager::Open(const std::vector<std::string>& addresses, const ConnSettings& settings,
                                         bool at_least_one) {
  UpdateTarget(settings);
  return QuPersistentPoolManager::Open(addresses, settings, at_least_one);
}

bool QuPersistentClientPoolManager::Reopen(const std::vector<std::string>& addresses, const ConnSettings& settings,
                                           bool at_least_one) {
  UpdateTarget(settings);
  return QuPersistentPoolManager::Reopen(addresses, settings, at_least_one);
}

bool QuPersistentClientPoolManager::WaitForChange(const base::QuDeadline& deadline) {
  boost::unique_lock<boost::mutex> lock(m_established_mutex);
  return Sleep(deadline, lock);
}

// Takes the oldest established connection, waiting for one if there is none. The loop tests the
// cut flag and the list again after each wait, since another caller may have taken the connection
// that ended the wait.
QuConnection QuPersistentClientPoolManager::GetReady(const base::QuDeadline& deadline) {
  boost::unique_lock<boost::mutex> lock(m_established_mutex);
  for (;;) {
    if (IsCut()) throw base::QuThreadCanceled(std::string("PCP-Manager::GetReady") + kCutText);
    if (!m_established.empty()) break;
    {
      boost::unique_lock<boost::mutex> total_lock(m_total_mutex);
      boost::lock_guard<boost::mutex> target_lock(m_target_mutex);
      const uint32_t maximum = Settings().max_connections;
      // Equal numbers mean no request is pending, so waiting callers do not each add one. With
      // target 2, total 2 and maximum 5, the first caller makes the target 3; the next sees 3
      // against 2 and just waits. Once the target reaches the maximum it is not raised here.
      if ((maximum == 0 || static_cast<uint32_t>(m_target) < maximum) && m_target == m_total) {
        const int32_t total = m_total;
        total_lock.unlock();
        const int32_t before = m_target++;
        LogIf(LogClass::kInfo, [&] {
          return "QuPersistentClientPoolManager: request for new connection (" + std::to_string(total) + "/" +
                 std::to_string(before) + "/" + std::to_string(maximum) + ")";
        });
        if (Settings().statistics) {
          boost::lock_guard<boost::mutex> statistics_lock(m_statistics_mutex);
          ++m_created_on_request;
        }
      }
    }
    // Let go during the wait, because the maintain thread needs this mutex to put a connection
    // into the list. Passing the time left makes repeated waits share one deadline instead of
    // starting it afresh.
    lock.unlock();
    _WaitReady(deadline.TimeLeft());
    lock.lock();
  }
  const QuConnection connection = m_established.front();
  m_established.pop_front();
  if (!connection) throw base::QuException("PCP-Manager::GetReady - cannot detaches a connection from r-pool");
  m_handed_out.Enter();
  return connection;
}

// The cuts are made outside the lock: each takes the connection's own lock, and the last reference to a connection
// may be dropped here.
void QuPersistentClientPoolManager::CutPeerWaits() {
  std::vector<QuConnection> reached;
  {
    boost::lock_guard<boost::mutex> lock(m_cut_mutex);
    // Set under the mutex that ConnectClient holds while it tests the flag and registers. A
    // connection is therefore either in m_made by now and gets cut below, or finds the flag set
    // and is refused.
    m_cut = true;
    for (const boost::weak_ptr<QuIPC>& made : m_made) {
      if (const QuConnection connection = made.lock()) reached.push_back(connection);
    }
  }
  for (const QuConnection& connection : reached) connection->CutPeerWaits();
  QuSessionPoolManager::Wakeup();
}

// A connection is known to the cut before its connect begins: a cut from then on ends the connect, or fails it.
bool QuPersistentClientPoolManager::ConnectClient(const QuConnection& connection) {
  {
    boost::lock_guard<boost::mutex> lock(m_cut_mutex);
    if (m_cut) throw QuIpcErrorCut("PCP-Manager::ConnectClient for ", connection.get(), kCutText);
    // Only weak references are kept, so the list does not hold closed connections alive; expired
    // ones are dropped at each connect, or the list would grow with every connection ever made.
    m_made.remove_if([](const boost::weak_ptr<QuIPC>& made) { return made.expired(); });
    m_made.push_back(connection);
  }
  return QuPersistentPoolManager::ConnectClient(connection);
}

bool QuPersistentClientPoolManager::IsCut() {
  boost::lock_guard<boost::mutex> lock(m_cut_mutex);
  return m_cut;
}

// Changes only the wanted number; connections are created or removed when StartCycle next compares
// it with the total. An equal value returns early, without waking the maintainer.
void QuPersistentClientPoolManager::CorrectConnectionsNum(int n) {
  int32_t old = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_target_mutex);
    if (m_target == n) return;
    old = m_target;
    m_target = n;
  }
  LogIf(LogClass::kInfo, [&] {
    return "CorrectConnectionsNum - number of connection changed from " + std::to_string(old) + " to " +
           std::to_string(n);
  });
  NotifyMaintainer();
}

bool QuPersistentClientPoolManager::OpenPool(bool at_least_one, bool ok_if_no_connections) {
  return _CreateDonorPool(static_cast<int>(Settings().min_connections), at_least_one, ok_if_no_connections);
}

void QuPersistentClientPoolManager::Count(const QuConnection& connection) {
  boost::lock_guard<boost::mutex> lock(m_total_mutex);
  ++m_total;
  // The connections that bring the total up to the minimum are exempt from idle expiry: with a
  // minimum of 2, those counted as 1 and 2 are kept, and the one counted as 3 may expire.
  const bool kept = m_total <= static_cast<int32_t>(Settings().min_connections);
  LogIf(LogClass::kDebug, [&] {
    return "QuPersistentClientPoolManager: inc total connection = " + std::to_string(m_total) + " (" + Flag(kept) +
           ")";
  });
  if (kept) connection->SetNoExpiry();
  if (!Settings().statistics) return;
  boost::lock_guard<boost::mutex> statistics_lock(m_statistics_mutex);
  ++m_total_created;
  // Adds up the total seen at each creation, for the average in the statistics: totals 1, 2 and 3
  // give 6, and 6 / 3 creations prints 2.
  m_sum_totals += static_cast<uint64_t>(m_total);
  RaiseTo(m_max_created, static_cast<size_t>(m_total));
}

bool QuPersistentClientPoolManager::_CreateDonorPool(int n, bool at_least_one, bool ok_if_no_connections) {
  if (n <= 0) return true;
  LogIf(LogClass::kInfo, [&] {
    return "should creates " + std::to_string(n) + " new connections (bAtLeastOne=" + Flag(at_least_one) +
           " bOkIfNoConnections=" + Flag(ok_if_no_connections) + ")";
  });
  // The first failure ends the loop, but connections made in earlier turns stay pooled and
  // counted, so a later StartCycle asks only for the remainder.
  for (int created = 0; created < n; ++created) {
    QuConnection connection;
    try {
      connection = Pool::CreateClientConnection(this);
    } catch (const std::exception& error) {
      if (ok_if_no_connections) {
        LogIf(LogClass::kDebug,
              [&] { return std::string("CreateDonorPool:") + error.what() + ": can stop on first error"; });
        return true;
      }
      if (at_least_one && n > 1) {
        LogIf(LogClass::kDebug, [&] {
          return std::string("QuPersistentClientPoolManager::_CreateDonorPool: create connection error: ") +
                 error.what();
        });
      } else {
        LogIf(LogClass::kWarn, [&] { return std::string("CreateDonorPool:") + error.what(); });
      }
      return false;
    }
    if (!connection) return false;
    // Counted before it enters a list: once established, another thread could take and close it,
    // and the decrement would come ahead of the increment.
    Count(connection);
    if (connection->IsConnected()) {
      boost::lock_guard<boost::mutex> lock(m_established_mutex);
      m_established.push_back(connection);
      m_event.Set(base::QuEventValue(kEventConnectionReady, 0));
      LogIf(LogClass::kDebug, [&] { return "CreatePool: " + connection->Description() + " is placed into the r-pool"; });
    } else {
      boost::lock_guard<boost::mutex> lock(m_donor_mutex);
      m_donors.push_back(connection);
      LogIf(LogClass::kDebug, [&] { return "CreatePool: " + connection->Description() + " is placed into the b-pool"; });
    }
  }
  return true;
}

void QuPersistentClientPoolManager::ICloseConnection(QuConnection& connection, bool count_down) {
  // Tested before the base call, which gets the same reference. A null connection was never
  // counted, so it must not lower the total.
  if (connection) {
    boost::lock_guard<boost::mutex> lock(m_total_mutex);
    --m_total;
    LogIf(LogClass::kDebug,
          [&] { return "QuPersistentClientPoolManager: dec total connection = " + std::to_string(m_total); });
  }
  QuPersistentPoolManager::ICloseConnection(connection, count_down);
}

void QuPersistentClientPoolManager::ClearPool() {
  QuPersistentPoolManager::ClearPool();
  boost::lock_guard<boost::mutex> lock(m_total_mutex);
  // With 5 connections, 2 of them handed out, this leaves 2, and their later closes bring it to 0.
  // Starting from 0 they would bring it to -2, and StartCycle would create two too many.
  m_total = m_handed_out.Count();  // connections still handed out are closed through the pool later
}

int QuPersistentClientPoolManager::ConnectionCount() {
  boost::lock_guard<boost::mutex> lock(m_total_mutex);
  return m_total;
}

void QuPersistentClientPoolManager::OnAddressesRemoved(const std::vector<std::string>& addresses) {
  {
    // This lock ends before the established one is taken. StartCycle nests them as established,
    // then donor, so holding them the other way round here could deadlock.
    boost::lock_guard<boost::mutex> lock(m_donor_mutex);
    CloseConnectionsByAddress(m_donors, addresses, false);
  }
  boost::lock_guard<boost::mutex> lock(m_established_mutex);
  CloseConnectionsByAddress(m_established, addresses, false);
}

void QuPersistentClientPoolManager::StartCycle() {
  const bool debug = GetLog().IsDebug();
  if (debug || Settings().statistics) {
    size_t d = 0;
    size_t e = 0;
    {
      boost::lock_guard<boost::mutex> established_lock(m_established_mutex);
      boost::lock_guard<boost::mutex> donor_lock(m_donor_mutex);
      d = m_donors.size();
      e = m_established.size();
    }
    const int a = m_handed_out.Count();
    if (debug) {
      const int total = ConnectionCount();
      int32_t target = 0;
      {
        boost::lock_guard<boost::mutex> lock(m_target_mutex);
        target = m_target;
      }
      GetLog().Write(LogClass::kDebug, "has started for (d=" + std::to_string(d) + ", e=" + std::to_string(e) +
                                           ", a=" + std::to_string(a) + ", curr=" + std::to_string(target) +
                                           ", total=" + std::to_string(total) + ") connections ...");
    }
    if (Settings().statistics) {
      boost::lock_guard<boost::mutex> lock(m_statistics_mutex);
      RaiseTo(m_max_established, e);
      RaiseTo(m_max_donors, d);
      RaiseTo(m_max_active, static_cast<size_t>(a > 0 ? a : 0));
    }
  }
  // Copied out, so the target lock is free before connections are created: Count takes the total
  // lock, and GetReady takes total before target. A target of 5 with a total of 3 creates 2; a
  // target of 2 with a total of 5 asks for a reduction by 3.
  int32_t target = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_target_mutex);
    target = m_target;
  }
  const int32_t total = ConnectionCount();
  if (target > total) {
    _CreateDonorPool(target - total, true, false);
  } else if (target < total) {
    ReduceConnections(static_cast<unsigned>(total - target));
  }
}

bool QuPersistentClientPoolManager::AddWaitEntries(QuEventList& entries) {
  boost::lock_guard<boost::mutex> lock(m_donor_mutex);
  for (const QuConnection& connection : m_donors) {
    // POLLOUT is what poll reports when a pending connect has finished. The entry carries the
    // connection too, so the event handler can find it without a search by descriptor.
    entries.push_back({connection->GetHandle(), POLLOUT | POLLHUP, 0, connection});
  }
  return !m_donors.empty();
}

// Blocks the calling thread, 500 ms by default, so that a peer that keeps dropping connections is
// not retried in a tight loop.
void QuPersistentClientPoolManager::BrokenPause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(m_broken_pause_ms));
}

void QuPersistentClientPoolManager::ProcessDonorEvent(QuEventEntry& entry) {
  QuConnection connection = entry.connection;
  if (entry.revents & POLLOUT) {
    connection->SetConnected(true);
    {
      boost::lock_guard<boost::mutex> lock(m_donor_mutex);
      m_donors.remove(connection);
    }
    {
      boost::lock_guard<boost::mutex> lock(m_established_mutex);
      m_established.push_back(connection);
    }
    m_event.Set(base::QuEventValue(kEventConnectionReady, 0));
    LogIf(LogClass::kDebug, [&] { return connection->Description() + " is placed into the r-pool"; });
    return;
  }
  if (!(entry.revents & kBrokenEvents)) return;
  LogIf(LogClass::kWarn, [&] {
    return connection->Description() + " has been broken/closed on server side befor connect (poll revent=0x" +
           HexText(static_cast<unsigned short>(entry.revents)) + ") make pause...";
  });
  BrokenPause();
  {
    boost::lock_guard<boost::mutex> lock(m_donor_mutex);
    m_donors.remove(connection);
  }
  ICloseConnection(connection, false);
}

// Unsolicited bytes on an idle connection close it too: the local protocol never sends them, and a connection left
// readable would be reported again by every poll, so the maintain thread would spin on it.
void QuPersistentClientPoolManager::ProcessEstablishedPool(QuEventEntry& entry) {
  QuConnection connection = entry.connection;
  {
    boost::unique_lock<boost::mutex> lock(m_established_mutex);
    const QuConnectionList::iterator found = std::find(m_established.begin(), m_established.end(), connection);
    // It may have been handed out between the poll and this lock. It then belongs to its user, and
    // the event is left for that user to meet.
    if (found == m_established.end()) return;
    // The cast keeps a revents with its top bit set at 0x8000; widening the signed short directly
    // would extend the sign into the upper digits.
    const std::string events = HexText(static_cast<unsigned short>(entry.revents));
    if (entry.revents & kBrokenEvents) {
      LogIf(LogClass::kWarn, [&] {
        return connection->Description() + " has been broken/closed on server side (poll revent=0x" + events +
               ") make pause...";
      });
    } else if ((entry.revents & POLLIN) && IsConnectionClosed(connection)) {
      LogIf(LogClass::kDebug, [] { return std::string("ProcessEstablishedPool: POLLIN and recv return <= 0"); });
      LogIf(LogClass::kWarn, [&] {
        return connection->Description() + " is probably broken (event=0x" + events + ") make pause...";
      });
    } else {
      LogIf(LogClass::kWarn, [&] {
        return connection->Description() + " sent unsolicited data while idle (event=0x" + events + "), closed";
      });
    }
    // Taken off the list under the lock, so GetReady cannot hand it out while it is being closed.
    // The close and the pause follow with the lock released, leaving other callers free to use the
    // list.
    m_established.erase(found);
  }
  ICloseConnection(connection, false);
  BrokenPause();
}

void QuPersistentClientPoolManager::RemoveByTimeout(QuConnection& connection) {
  LogIf(LogClass::kInfo, [&] { return "Remove by timeout " + connection->Description(); });
  // Counted before the close, so that whoever sees the connection end also finds it in the statistics.
  if (Settings().statistics) {
    boost::lock_guard<boost::mutex> lock(m_statistics_mutex);
    ++m_closed_by_timeout;
  }
  // An idle connection is not handed out: closing it must not count down the connections that are.
  ICloseConnection(connection, false);
  boost::lock_guard<boost::mutex> lock(m_target_mutex);
  // Lowering the target along with the total stops StartCycle from replacing a surplus connection:
  // 4 and 4 become 3 and 3. At the minimum the target stays, so a replacement is made. The lock
  // comes after the close, which takes the total lock, to keep the order total before target.
  if (m_target > static_cast<int32_t>(Settings().min_connections)) --m_target;
}

// Closes expired connections and, given a timeout, shortens it to the nearest remaining deadline:
// from 30 seconds, with connections due in 12 and 20, it becomes 12. Connections without expiry
// affect neither.
void QuPersistentClientPoolManager::SweepIdle(base::QuTimeout* timeout) {
  const base::QuTime now;
  for (QuConnection& connection : m_established) {
    if (!connection || connection->IsNoExpiry()) continue;
    const base::QuTime& deadline = connection->IdleDeadline();
    if (deadline <= now) {
      RemoveByTimeout(connection);
    } else if (timeout != nullptr) {
      const base::QuTimeout left = deadline - now;
      if (left < *timeout) *timeout = left;
    }
  }
  // Null entries are removed after the walk, because erasing the current element inside the loop
  // would invalidate its iterator.
  m_established.remove(QuConnection());
}

void QuPersistentClientPoolManager::AdjustPollTimeout(base::QuTimeout& timeout) {
  if (m_established.empty()) return;
  SweepIdle(&timeout);
  LogIf(LogClass::kDebug, [&] { return "QuPersistentClientPoolManager: set timeout to " + timeout.ToString(); });
}

void QuPersistentClientPoolManager::OnPollTimeout() {
  // Locked here because SweepIdle walks and edits the list without taking the mutex itself.
  boost::lock_guard<boost::mutex> lock(m_established_mutex);
  SweepIdle(nullptr);
}

void QuPersistentClientPoolManager::WritePoolStatistics(std::ostream& out, int seconds) {
  QuPersistentPoolManager::WritePoolStatistics(out, seconds);
  {
    boost::lock_guard<boost::mutex> lock(m_statistics_mutex);
    // A double, so that the rates keep their fraction: 3 created in 2 seconds prints 1.5.
    const double period = seconds;
    out << "total created = " << m_total_created << " (" << m_total_created / period << " num/sec)\n";
    out << "created on request = " << m_created_on_request << " (" << m_created_on_request / period
        << " num/sec)\n";
    out << "closed by timeout = " << m_closed_by_timeout << " (" << m_closed_by_timeout / period << " num/sec)\n";
    out << "avg number = "
        << (m_total_created == 0 ? 0.0 : static_cast<double>(m_sum_totals) / m_total_created) << "\n";
    out << "max cre = " << m_max_created << " est=" << m_max_established << " don=" << m_max_donors
        << " act=" << m_max_active << "\n";
    // Reset under the same lock as the printing, so each block covers the time since the last one
    // and no event between the two is lost.
    m_created_on_request = m_total_created = m_max_created = m_closed_by_timeout = 0;
    m_sum_totals = 0;
    m_max_established = m_max_donors = m_max_active = 0;
  }
  // Written after the statistics lock is released: ConnectionCount takes the total lock, and Count
  // takes total before statistics, so nesting them here could deadlock.
  out << "current = " << ConnectionCount() << "\n";
}

}  // namespace ipc
}  // namespace quelt
