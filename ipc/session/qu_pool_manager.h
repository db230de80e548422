#pragma once

// What sessions and session states need of a pool manager, the handler a server pool tells of its connections,
// and the counter record of requests in flight and of connections handed out.

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <condition_variable>
#include <string>
#include <vector>

#include "ipc/qu_socket.h"
#include "ipc/qu_time.h"
#include "ipc/session/qu_conn_settings.h"

namespace quelt {
namespace ipc {

typedef boost::shared_ptr<QuIPC> QuConnection;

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
  virtual const ConnSettings* GetConnSettings() = 0;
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

 private:
  std::condition_variable_any m_condition;
  boost::mutex m_mutex;
  int m_count;       // guarded by m_mutex
  bool m_cancelled;  // guarded by m_mutex
};

}  // namespace ipc
}  // namespace quelt
