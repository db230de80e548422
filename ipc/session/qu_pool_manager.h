#pragma once

// What sessions and session states need of a pool manager, the handler a server pool tells of its connections,
// and the counter record of requests in flight and of connections handed out.

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <condition_variable>
#include <ctime>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ipc/qu_event.h"
#include "ipc/qu_socket.h"
#include "ipc/qu_time.h"
#include "ipc/session/qu_conn_settings.h"

namespace quelt {
namespace ipc {

typedef boost::shared_ptr<QuIPC> QuConnection;
// An address list as a pool publishes it: never changed once published, freed when its last holder lets go.
typedef std::shared_ptr<const std::vector<std::string>> QuAddressList;

// Told by a server pool, on the thread that opens or closes it, of every connection.
class QuIfConnectionHandler {
 public:
  // False rejects the connection.
  virtual bool NotifyOpen(const QuConnection& connection) = 0;
  virtual void NotifyClose(const QuConnection& connection) = 0;
  virtual ~QuIfConnectionHandler();
};

class QuIfPoolManager {
 public:
  virtual ~QuIfPoolManager();
  virtual bool Open(const std::vector<std::string>& addresses, const ConnSettings& settings, bool at_least_one) = 0;
  virtual bool Reopen(const std::vector<std::string>& addresses, const ConnSettings& settings, bool at_least_one) = 0;
  virtual bool Close() = 0;
  virtual bool Suspend() = 0;
  virtual bool Resume() = 0;
  // Ends the wait of one session thread, named by its native id.
  virtual bool CancelThread(pthread_t thread) = 0;
  // True when a change of the pool's state woke the caller before the deadline.
  virtual bool WaitForChange(const base::QuDeadline& deadline) = 0;
  virtual void Wakeup() = 0;
  virtual bool RunMaintainer() = 0;
  virtual bool StopMaintainer() = 0;
  virtual std::string AddressesToString() = 0;
  // A ready connection; QuNeedRecall when the pool's state changed, QuTimedOut at the deadline, QuThreadCanceled
  // when the pool is stopped or the thread cancelled.
  virtual QuConnection GetReady(const base::QuDeadline& deadline) = 0;
  virtual void ReleaseConnection(const QuConnection& connection) = 0;
  // Closes the connection and counts it out; failures are logged, not raised.
  virtual void CloseConnection(const QuConnection& connection) = 0;
  virtual void SetConnectionHandler(QuIfConnectionHandler* handler) = 0;
  virtual void CorrectConnectionsNum(int count) = 0;
  // A copy: a reopen may replace the settings while the caller reads them.
  virtual ConnSettings GetConnSettings() = 0;
  virtual bool WriteStatistics(const std::string& path) = 0;
};

class QuIfSessionPoolManager : public virtual QuIfPoolManager {
 public:
  QuIfSessionPoolManager() : m_handler(nullptr) {}
  void SetConnectionHandler(QuIfConnectionHandler* handler) override { m_handler = handler; }

 protected:
  QuIfConnectionHandler* m_handler;  // not owned
};

// Counts users of something that can be closed: enter raises QuThreadCanceled ("RefCounter: thread has been
// canceled") once the counter is cancelled; drains wait until the count falls to 0.
class RefCounter {
 public:
  RefCounter() : m_count(0), m_cancelled(false) {}
  void Enter();
  // Down by one unless 0; wakes the drains.
  void Leave();
  // Count 0, not cancelled.
  void Reset();
  // Not cancelled; the count of users still inside stays, so a later drain waits for them.
  void ClearCancel();
  void Drain();
  // False when the deadline passed first.
  bool TimedDrain(const base::QuDeadline& deadline);
  int Count();
  bool IsCancelled();

 private:
  std::condition_variable_any m_condition;
  boost::mutex m_mutex;
  int m_count;       // guarded by m_mutex
  bool m_cancelled;  // guarded by m_mutex
};

class QuIpcFactory;

typedef std::list<QuConnection> QuConnectionList;

// Pool event codes (the multi-event's codes; control commands are a separate space).
const int kEventStateChanged = 0x101;
const int kEventConnectionReady = 0x103;
const int kEventConnectionClosed = 0x104;
const int kEventCancelThread = 0x105;
const int kEventCancelAcknowledged = 0x106;

// What every pool holds: the addresses, the settings, the connect and accept parameters, the suspend and cancel
// gate, the count of connections handed out and the pool event. The thread that opens, reopens and closes the
// session replaces the address list and the settings while other threads read them: a serving thread names the
// addresses in its error line, a pool thread connects to them, the maintain thread and the sessions read the
// settings. So the address list is published whole, a new list for each change, and a reader keeps the list it
// took (Addresses); the settings are copied under their mutex (Settings, GetConnSettings). Both mutexes are
// innermost: nothing is called under them.
class QuSessionPoolManager : public QuIfSessionPoolManager {
 public:
  // Takes the connect time-out from QU_CONNECT_TIMEOUT (seconds): a whole decimal number within int, anything
  // else is warned about and 10 s are used.
  explicit QuSessionPoolManager(QuIpcFactory* factory);
  ~QuSessionPoolManager() override;

  bool Open(const std::vector<std::string>& addresses, const ConnSettings& settings, bool at_least_one) override;
  bool Reopen(const std::vector<std::string>& addresses, const ConnSettings& settings, bool at_least_one) override;
  bool Close() override;
  bool Suspend() override;
  bool Resume() override;
  void Wakeup() override;
  std::string AddressesToString() override;
  // Closes with counting; a std::exception is logged at WARN and not passed on.
  void CloseConnection(const QuConnection& connection) override { CloseLogged(connection, true); }
  void CorrectConnectionsNum(int count) override;
  ConnSettings GetConnSettings() override { return Settings(); }
  // Appends one block when the statistics flag is on; false when the file cannot be opened.
  bool WriteStatistics(const std::string& path) override;

  virtual bool OpenPool(bool at_least_one, bool ok_if_no_connections) = 0;
  // Tells the handler, closes and empties the caller's pointer; with count_down the handed-out count goes down.
  virtual void ICloseConnection(QuConnection& connection, bool count_down);
  virtual void OnAddressesAdded(const std::vector<std::string>& addresses);
  // Closes (without counting) the entries whose local (or remote) address text is one of the addresses, then
  // drops every empty entry.
  virtual void CloseConnectionsByAddress(QuConnectionList& connections, const std::vector<std::string>& addresses,
                                         bool by_local_address);
  // The same for the first n entries; n must not exceed the list's length.
  virtual void CloseConnections(QuConnectionList& connections, int n);
  virtual void ClearPool();
  virtual int ConnectionCount() = 0;
  virtual void OnAddressesRemoved(const std::vector<std::string>& addresses);
  virtual void ReduceConnections(unsigned n);
  virtual void NotifyMaintainer();
  virtual void Cancel();
  virtual void WritePoolStatistics(std::ostream& out, int seconds) = 0;
  // Asked for every accepted connection before the handler hears of it; a refused one is closed at once. Admits all.
  virtual bool AdmitConnection(const QuConnection& connection);
  // The connect of each client connection Pool::CreateClientConnection makes, within the connect time-out.
  virtual bool ConnectClient(const QuConnection& connection);

  void SetConnSettings(const ConnSettings& settings);
  // A copy taken under the settings mutex.
  ConnSettings Settings() const;
  // The gate: blocks while suspended; QuThreadCanceled once cancelled while suspended.
  void Pause();
  // Whether Pause would block now; a later Suspend or Resume may change the answer at once.
  bool IsSuspended();
  // Writes the block header and returns the period in seconds.
  static int WriteStatisticsHeader(std::ostream& out, time_t start);

  QuIpcFactory* GetFactory() const { return m_factory; }
  // The list last published; the caller's copy keeps it whole whatever a reopen does meanwhile.
  QuAddressList Addresses() const;
  const base::QuTimeout& ConnectTimeout() const { return m_connect_timeout; }
  int ConnectAttempts() const { return m_connect_attempts; }
  int ListenBacklog() const { return m_listen_backlog; }
  const base::QuTimeout& AcceptTimeout() const { return m_accept_timeout; }
  QuIfConnectionHandler* Handler() const { return m_handler; }

 protected:
  void SetAcceptTimeout(const base::QuTimeout& timeout) { m_accept_timeout = timeout; }
  // Closes through ICloseConnection, counting down with count_down; a std::exception is logged at WARN and not
  // passed on.
  void CloseLogged(const QuConnection& connection, bool count_down);
  // Replaces the address list; the list it replaces is freed outside the lock, or later by its last reader.
  void PublishAddresses(std::vector<std::string> addresses);

  QuIpcFactory* m_factory;  // not owned
  mutable boost::mutex m_addresses_mutex;
  QuAddressList m_addresses;  // guarded by m_addresses_mutex; never null
  base::QuTimeout m_connect_timeout;
  int m_connect_attempts;
  int m_listen_backlog;
  base::QuTimeout m_accept_timeout;
  RefCounter m_handed_out;
  base::QuMultiEvent m_event;
  boost::mutex m_pause_mutex;
  boost::condition_variable_any m_pause_condition;
  bool m_suspended;  // guarded by m_pause_mutex
  bool m_cancelled;  // guarded by m_pause_mutex
  mutable boost::mutex m_settings_mutex;
  ConnSettings m_settings;  // guarded by m_settings_mutex
  time_t m_statistics_start;
};

// The connect time-out QU_CONNECT_TIMEOUT gives (null: not set).
base::QuTimeout ConnectTimeoutFromEnvironment(const char* value);

namespace Pool {

// A connected client connection to the first reachable address, or empty. The last address's failure is raised.
QuConnection CreateClientConnection(QuSessionPoolManager* manager);
// One connection accepted on the listener; empty when the manager refused it (and closed it).
QuConnection CreateServerConnection(QuSessionPoolManager* manager, const QuConnection& listening);

}  // namespace Pool

}  // namespace ipc
}  // namespace quelt
