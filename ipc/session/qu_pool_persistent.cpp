#include "ipc/session/qu_pool_persistent.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/any.hpp>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <thread>

#include "ipc/qu_exception.h"
#include "ipc/session/qu_log_if.h"

namespace quelt {
namespace ipc {

const std::set<int> QuPersistentPoolManager::m_sleep_ids = {kEventStateChanged, kEventConnectionReady,
                                                           kEventConnectionClosed, kEventCancelThread};
const std::set<int> QuPersistentPoolManager::m_cancel_ids = {kEventCancelAcknowledged};

namespace {

const int kDefaultHookFailurePauseMs = 100;

std::string ThreadText(pthread_t thread) { return std::to_string(static_cast<unsigned long>(thread)); }

}  // namespace

QuPersistentPoolManager::QuPersistentPoolManager(QuIpcFactory* factory)
    : QuSessionPoolManager(factory),
      m_cancel_event("PP-Manager::CancelationAcknowledge"),
      m_return_unpolled(false),
      m_sleep_num(0),
      m_closed(0),
      m_hook_failure_pause_ms(kDefaultHookFailurePauseMs),
      m_cancel_wait(3, base::QuTimeout::kSeconds),
      m_stopping(false) {}

QuPersistentPoolManager::~QuPersistentPoolManager() {
  EndMaintainerAtDestruction();
  QuPersistentPoolManager::ClearPool();
}

// An override of Cancel is gone once the derived pool's destructor has run: the base's is called by name.
void QuPersistentPoolManager::EndMaintainerAtDestruction() {
  if (m_keeper_ctl) {
    QuSessionPoolManager::Cancel();
    SignalStop();
  }
  m_keeper.reset();
  m_keeper_ctl.reset();
}

// The flag is set where the command follows at once: a loop that leaves its entries for the flag finds the command
// in its next poll instead of polling the same entries again.
void QuPersistentPoolManager::SignalStop() {
  m_keeper_ctl->Clear();
  m_stopping = true;
  m_keeper_ctl->Set(base::kCmdStop);
}

bool QuPersistentPoolManager::RunMaintainer() {
  assert(!m_keeper);
  // A control left by a maintainer that could not be started is replaced.
  m_keeper_ctl.reset(new base::QuControl(m_name + " PoolManager::GControl"));
  m_stopping = false;
  m_keeper.reset(new QuMaintainThread(this, m_name));
  return true;
}

bool QuPersistentPoolManager::StopMaintainer() {
  assert(m_keeper_ctl);
  Cancel();
  SignalStop();
  m_keeper.reset();
  m_keeper_ctl.reset();
  return true;
}

void QuPersistentPoolManager::SendCommand(unsigned command) {
  if (m_keeper_ctl) m_keeper_ctl->Set(command);
}

void QuPersistentPoolManager::NotifyMaintainer() { SendCommand(base::kCmdWakeUp); }

bool QuPersistentPoolManager::Resume() {
  const bool result = QuSessionPoolManager::Resume();
  SendCommand(base::kCmdWakeUp);
  return result;
}

void QuPersistentPoolManager::OnAddressesAdded(const std::vector<std::string>&) { NotifyMaintainer(); }

void QuPersistentPoolManager::Maintain() {
  for (;;) {
    try {
      if (!Cycle()) return;
    } catch (const base::QuThreadCanceled&) {
      throw;
    } catch (const std::exception& error) {
      LogIf(LogClass::kError, [&] { return std::string("Maintain: pool hook failed - ") + error.what(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(m_hook_failure_pause_ms));
    }
  }
}

bool QuPersistentPoolManager::Cycle() {
  StartCycle();
  assert(m_keeper_ctl);
  QuEventList entries;
  entries.push_back({m_keeper_ctl->ReadHandle(), POLLIN | POLLHUP, 0, QuConnection()});
  base::QuTimeout timeout(base::kTimeoutInfinite);
  {
    boost::lock_guard<boost::mutex> lock(m_established_mutex);
    m_return_unpolled = false;
    for (const QuConnection& connection : m_established) {
      entries.push_back({connection->GetHandle(), POLLIN | POLLHUP, 0, connection});
    }
    AdjustPollTimeout(timeout);
  }
  const size_t n = entries.size();
  const bool donors = AddWaitEntries(entries);
  size_t index = kSelectTimedOut;
  try {
    index = SelectReady(entries, timeout.AsDuration());
  } catch (const std::exception& error) {
    LogIf(LogClass::kWarn, [&] { return std::string("Maintain: polling exception - ") + error.what(); });
    return true;
  }
  if (index == kSelectTimedOut) {
    assert(!timeout.IsInfinite());
    OnPollTimeout();
    return true;
  }
  return ServeReported(entries, index, n, donors);
}

// Every entry the poll reported is served before the next poll: an entry that stays ready (a listener under a flood
// of connects, a connection the next cycle finds readable again) then costs the others one turn, never their
// service. A hook that fails on one entry does not keep the rest from theirs. Once a stop is asked for the rest are
// left: a hook may pause (the client pool's after a broken connection), and a stop that waited out a pause for each
// of many connections broken together would wait that many pauses; the stop is read in the next poll. The flag is
// an atomic's load, no lock: it is read for every entry served.
bool QuPersistentPoolManager::ServeReported(QuEventList& entries, size_t first, size_t pooled_end, bool donors) {
  bool hook_failed = false;
  for (size_t i = first; i < entries.size(); ++i) {
    QuEventEntry& entry = entries[i];
    if (entry.revents == 0) continue;
    if (i != 0 && m_stopping.load()) break;
    if (i == 0) {
      if (!DispatchControl(entry)) return false;
      continue;
    }
    try {
      if (i < pooled_end) {
        ProcessEstablishedPool(entry);
      } else if (donors) {
        ProcessDonorEvent(entry);
      }
    } catch (const base::QuThreadCanceled&) {
      throw;
    } catch (const std::exception& error) {
      LogIf(LogClass::kError, [&] { return std::string("Maintain: pool hook failed - ") + error.what(); });
      hook_failed = true;
    }
  }
  if (hook_failed) std::this_thread::sleep_for(std::chrono::milliseconds(m_hook_failure_pause_ms));
  return true;
}

bool QuPersistentPoolManager::DispatchControl(const QuEventEntry& entry) {
  unsigned command = 0;
  try {
    if (entry.revents & POLLHUP) throw base::QuException("Maintain: hung up");
    command = m_keeper_ctl->Read();
  } catch (const base::QuThreadCanceled&) {
    throw;
  } catch (const std::exception& error) {
    LogIf(LogClass::kFatal, [&] { return std::string("Maintain: control is broken - ") + error.what(); });
    return false;
  } catch (...) {
    LogIf(LogClass::kFatal, [] { return std::string("Maintain: control is down"); });
    return false;
  }
  LogIf(LogClass::kDebug, [&] { return "Maintain: got control command -> 0x" + HexText(command); });
  if (command == base::kCmdStop) throw base::QuThreadCanceled("QuPersistentPoolManager::Maintain");
  if (command == base::kCmdWakeUp || command == base::kCmdConnectionReleased ||
      command == base::kCmdConnectionClosed) {
    return true;
  }
  LogIf(LogClass::kError, [&] { return "Maintain: unknown control command -> " + std::to_string(command); });
  return true;
}

void QuPersistentPoolManager::OnPollTimeout() {}
void QuPersistentPoolManager::AdjustPollTimeout(base::QuTimeout&) {}

void QuPersistentPoolManager::ReleaseConnection(const QuConnection& connection) {
  if (!connection) return;
  if (!connection->IsConnected()) {
    CloseConnection(QuConnection(connection));
    return;
  }
  try {
    if (ReturnToEstablished(connection, true)) SendCommand(base::kCmdConnectionReleased);
  } catch (const std::exception& error) {
    LogIf(LogClass::kError,
          [&] { return "can`t release " + connection->Description() + ": " + error.what(); });
    CloseConnection(QuConnection(connection));
  }
}

bool QuPersistentPoolManager::ReturnToEstablished(const QuConnection& connection, bool announce) {
  bool told = false;
  {
    boost::lock_guard<boost::mutex> lock(m_established_mutex);
    m_established.push_back(connection);
    m_handed_out.Leave();
    told = m_return_unpolled;
    m_return_unpolled = true;
  }
  if (announce) m_event.Set(base::QuEventValue(kEventConnectionReady, 0));
  return !told;
}

void QuPersistentPoolManager::CloseConnection(const QuConnection& connection) {
  CloseLogged(connection, true);
  CountClosed(connection);
}

void QuPersistentPoolManager::ClosePooled(const QuConnection& connection) {
  CloseLogged(connection, false);
  CountClosed(connection);
}

void QuPersistentPoolManager::CountClosed(const QuConnection& connection) {
  try {
    if (Settings().statistics && connection) {
      boost::lock_guard<boost::mutex> lock(m_statistics_mutex);
      ++m_closed;
    }
    SendCommand(base::kCmdConnectionClosed);
  } catch (const std::exception& error) {
    LogIf(LogClass::kError,
          [&] { return std::string("can`t notify a manager about closing a connection: ") + error.what(); });
  }
}

// Closed once out of the lists: a close may remove a socket file, and a thread that finds a connection looks for it
// in a list first.
void QuPersistentPoolManager::ClearPool() {
  QuConnectionList closing;
  {
    boost::lock_guard<boost::mutex> lock(m_established_mutex);
    closing.swap(m_established);
  }
  {
    boost::lock_guard<boost::mutex> lock(m_donor_mutex);
    closing.splice(closing.end(), m_donors);
  }
  for (const QuConnection& connection : closing) connection->Close();
}

void QuPersistentPoolManager::ReduceConnections(unsigned n) {
  unsigned k = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_donor_mutex);
    k = std::min<unsigned>(m_donors.size(), n);
    CloseConnections(m_donors, static_cast<int>(k));
  }
  if (k >= n) return;
  boost::lock_guard<boost::mutex> lock(m_established_mutex);
  CloseConnections(m_established, static_cast<int>(std::min<unsigned>(m_established.size(), n - k)));
}

void QuPersistentPoolManager::WritePoolStatistics(std::ostream& out, int seconds) {
  boost::lock_guard<boost::mutex> lock(m_statistics_mutex);
  out << "closed: " << m_closed << " (" << static_cast<double>(m_closed) / seconds << " num/sec)\n";
  m_closed = 0;
}

bool QuPersistentPoolManager::IsConnectionClosed(const QuConnection& connection) {
  assert(connection);
  // One peek tells all three answers apart (data, orderly close, nothing yet) with a single system call; the
  // maintain thread runs it for every request it hands over.
  const ssize_t received = PeekByte(connection->GetHandle());
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  return received <= 0;
}

ssize_t QuPersistentPoolManager::PeekByte(int handle) {
  char byte = 0;
  ssize_t received = 0;
  while ((received = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  return received;
}

bool QuPersistentPoolManager::TakeCancelRequests(pthread_t thread) {
  boost::lock_guard<boost::mutex> lock(m_cancel_mutex);
  const size_t asked = m_cancel_list.size();
  m_cancel_list.remove(thread);
  return m_cancel_list.size() != asked;
}

void QuPersistentPoolManager::AcknowledgeCancel() {
  m_cancel_event.Set(base::QuEventValue(kEventCancelAcknowledged, 0));
}

void QuPersistentPoolManager::CheckCancelAndExitIfNeed() {
  if (!TakeCancelRequests(pthread_self())) return;
  LogIf(LogClass::kDebug, [] { return std::string("CheckCancelAndExitIfNeed - find request for my cancel"); });
  AcknowledgeCancel();
  throw base::QuThreadCanceled("PP-Manager::GetReady");
}

void QuPersistentPoolManager::_WaitReady(const base::QuTimeout& timeout) {
  NotifyMaintainer();
  WaitForPoolEvent(timeout);
}

void QuPersistentPoolManager::WaitForPoolEvent(const base::QuTimeout& timeout) {
  CheckCancelAndExitIfNeed();
  const int slices = IsWaitSliced() ? std::max(1, timeout.AsUnit(base::QuTimeout::kSeconds)) : 1;
  LogIf(LogClass::kDebug, [&] {
    return "_WaitReady: num=" + std::to_string(slices) + " is infinite=" + (timeout.IsInfinite() ? "1" : "0") +
           " timeout=" + timeout.ToString();
  });
  base::QuEventValue value;
  for (int left = slices - 1;; --left) {
    const base::QuDeadline deadline(IsWaitSliced() ? base::QuTimeout(1, base::QuTimeout::kSeconds) : timeout);
    try {
      value = m_event.Wait(deadline);
      break;
    } catch (const base::QuTimedOut&) {
      LogIf(LogClass::kDebug, [&] { return "_WaitReady: timeout with num=" + std::to_string(left); });
      if (left <= 0) throw;
      NotifyMaintainer();
    }
  }
  switch (value.code) {
    case 1:
      throw base::QuThreadCanceled("PP-Manager::GetReady - destroy");
    case kEventStateChanged:
      LogIf(LogClass::kDebug,
            [] { return std::string("PP-Manager::GetReady - a state is changed, recall is nessessary"); });
      throw base::QuNeedRecall();
    case kEventConnectionReady:
      LogIf(LogClass::kDebug, [] { return std::string("PP-Manager::GetReady - a new connection is ready"); });
      return;
    case kEventConnectionClosed:
      LogIf(LogClass::kDebug, [] { return std::string("PP-Manager::GetReady - one connection is closed"); });
      return;
    case kEventCancelThread: {
      const pthread_t id = boost::any_cast<pthread_t>(value.argument);
      LogIf(LogClass::kDebug,
            [&] { return "PP-Manager::GetReady - got event for a cancelation of " + ThreadText(id) + " thread"; });
      if (id != pthread_self()) return;
      TakeCancelRequests(id);
      AcknowledgeCancel();
      throw base::QuThreadCanceled("PP-Manager::GetReady");
    }
    default:
      throw base::QuException("PP-Manager::GetReady got unsupported event " + std::to_string(value.code));
  }
}

// The caller's lock is let go first: it is a pool list's, and the lines and the cancel's acknowledgement must not be
// written under it.
bool QuPersistentPoolManager::Sleep(const base::QuDeadline& deadline, boost::unique_lock<boost::mutex>& lock) {
  lock.unlock();
  LogIf(LogClass::kDebug, [&] { return "QuPersistentPoolManager::Sleep: " + deadline.ToString(); });
  {
    boost::lock_guard<boost::mutex> sleep_lock(m_sleep_mutex);
    ++m_sleep_num;
  }
  const auto leave = [this] {
    boost::lock_guard<boost::mutex> sleep_lock(m_sleep_mutex);
    --m_sleep_num;
    m_sleep_condition.notify_one();
  };
  try {
    for (;;) {
      CheckCancelAndExitIfNeed();
      const base::QuEventValue value = m_event.Wait(m_sleep_ids, deadline);
      if (value.code != kEventCancelThread) {
        LogIf(LogClass::kDebug,
              [&] { return "QuPersistentPoolManager::Sleep(): go out with signal " + std::to_string(value.code); });
        leave();
        lock.lock();
        return true;
      }
      LogIf(LogClass::kDebug, [&] {
        return "QuPersistentPoolManager::Sleep - got event for a cancelation of " +
               ThreadText(boost::any_cast<pthread_t>(value.argument)) + " thread";
      });
    }
  } catch (...) {
    leave();
    throw;
  }
}

void QuPersistentPoolManager::WakeUpAll() {
  boost::unique_lock<boost::mutex> lock(m_sleep_mutex);
  LogIf(LogClass::kDebug, [&] { return "WakeUpAll: num of sleeping threads = " + std::to_string(m_sleep_num); });
  QuSessionPoolManager::Wakeup();
  while (m_sleep_num != 0) {
    m_sleep_condition.wait(lock);
    LogIf(LogClass::kDebug, [&] {
      return "WakeUpAll: some thread wake up: check it (m_sleep_num=" + std::to_string(m_sleep_num) + ")";
    });
  }
}

bool QuPersistentPoolManager::RequestCancelation(pthread_t thread) {
  if (thread == 0) return true;
  {
    boost::lock_guard<boost::mutex> lock(m_cancel_mutex);
    m_cancel_list.push_back(thread);
  }
  // After the request is listed: a thread the broadcast misses, or that is not waiting, finds it at its next wait.
  m_event.Broadcast(base::QuEventValue(kEventCancelThread, thread));
  LogIf(LogClass::kDebug, [&] { return "request for cancelation of the thread " + ThreadText(thread); });
  try {
    m_cancel_event.Wait(m_cancel_ids, base::QuDeadline(m_cancel_wait));
    return true;
  } catch (const base::QuTimedOut&) {
    LogIf(LogClass::kWarn, [&] {
      return "a request for a cancelation of the " + ThreadText(thread) + " thread is timed out";
    });
    return false;
  }
}

}  // namespace ipc
}  // namespace quelt
