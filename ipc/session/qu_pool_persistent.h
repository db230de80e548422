#pragma once

// A pool whose connections stay open between requests, kept by a maintain thread of its own that polls a control
// pipe and every idle connection. Abstract: the client and server pools supply the hooks the loop calls.
// Threads: the maintain thread runs Maintain and the hooks; session threads run GetReady, ReleaseConnection,
// CloseConnection and the waits; the thread that opens and closes the session runs the rest.
// Lock order: the established-list mutex before the RefCounter mutex and before the pool event's own lock; the
// sleep mutex before the events' own locks; the cancel-list mutex is innermost. The established and donor list
// mutexes are never held together.

#include <pthread.h>
#include <sys/types.h>

#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <atomic>
#include <list>
#include <set>
#include <string>

#include "ipc/qu_event.h"
#include "ipc/session/qu_control.h"
#include "ipc/session/qu_maintain_thread.h"
#include "ipc/session/qu_pool_manager.h"
#include "ipc/session/qu_ready.h"

namespace quelt {
namespace ipc {

class QuPersistentPoolManager : public QuSessionPoolManager, public QuIfMaintainedPool {
 public:
  explicit QuPersistentPoolManager(QuIpcFactory* factory);
  ~QuPersistentPoolManager() override;

  bool Resume() override;
  // Wakes every thread inside Sleep and waits until each has left.
  void Wakeup() override { WakeUpAll(); }
  bool RunMaintainer() override;
  bool StopMaintainer() override;
  void ReleaseConnection(const QuConnection& connection) override;
  void CloseConnection(const QuConnection& connection) override;
  // Closes a connection that the pool holds and has not handed out (pooled or ready) as CloseConnection does, but
  // without counting it out of the handed-out connections.
  void ClosePooled(const QuConnection& connection);
  void OnAddressesAdded(const std::vector<std::string>& addresses) override;
  void ClearPool() override;
  void ReduceConnections(unsigned n) override;
  void NotifyMaintainer() override;
  void WritePoolStatistics(std::ostream& out, int seconds) override;

  // The loop: each cycle serves every descriptor its poll reported, the control pipe first, and leaves the rest once
  // a stop is asked for. A hook's std::exception is logged and the loop goes on after a pause; QuThreadCanceled ends
  // it.
  void Maintain() override;
  // Waits for a state change (257), a ready (259) or closed (260) connection; QuTimedOut at the deadline,
  // QuThreadCanceled on the caller's own cancellation. The caller's lock is released at once and taken again only for
  // a normal return.
  virtual bool Sleep(const base::QuDeadline& deadline, boost::unique_lock<boost::mutex>& lock);
  // Wakes the maintain thread, then waits with WaitForPoolEvent.
  virtual void _WaitReady(const base::QuTimeout& timeout);
  // True when the thread acknowledged within 3 seconds (or the id is 0).
  virtual bool RequestCancelation(pthread_t thread);
  virtual void WakeUpAll();
  virtual void StartCycle() = 0;
  virtual bool AddWaitEntries(QuEventList& entries) = 0;
  virtual void ProcessDonorEvent(QuEventEntry& entry) = 0;
  virtual void ProcessEstablishedPool(QuEventEntry& entry) = 0;
  virtual void OnPollTimeout();
  // Runs under the established-list mutex; may shorten the cycle's time-out.
  virtual void AdjustPollTimeout(base::QuTimeout& timeout);
  virtual bool IsWaitSliced() = 0;

  void CheckCancelAndExitIfNeed();
  // True when the peer has closed the connection; unread data stays in place.
  static bool IsConnectionClosed(const QuConnection& connection);
  // One non-blocking peek at the descriptor: 1 with unread data, 0 after the peer's orderly close, -1 with errno
  // set otherwise. Nothing is consumed.
  static ssize_t PeekByte(int handle);

  // How long the loop pauses after a hook failed; tests shorten it.
  void SetHookFailurePause(int millis) { m_hook_failure_pause_ms = millis; }
  void SetCancelAcknowledgeWait(const base::QuTimeout& timeout) { m_cancel_wait = timeout; }

 protected:
  // Stops and joins the maintain thread, if one runs; every pool's destructor calls it before its own members go.
  void EndMaintainerAtDestruction();
  void SendCommand(unsigned command);
  // Takes the thread's cancel requests out of the list; true when there was one.
  bool TakeCancelRequests(pthread_t thread);
  // Tells the cancel's requester that the calling thread took its cancel.
  void AcknowledgeCancel();
  // One cycle of the loop; false when the control pipe is broken and the loop is to end.
  bool Cycle();
  // Serves the entries the poll reported, from the first one on: the control pipe at 0, the pooled connections
  // below pooled_end, the listeners after them when donors; none after the control pipe once a stop is asked for.
  // False as Cycle.
  bool ServeReported(QuEventList& entries, size_t first, size_t pooled_end, bool donors);
  bool DispatchControl(const QuEventEntry& entry);
  // Raises the stop flag and puts the stop command in the control pipe.
  void SignalStop();
  // Appends a released connection to the established list and counts it back in; with announce, a waiting session
  // thread is woken for it. True when the maintain thread has to be told: it has not been told of a return since it
  // last copied the list, and a command sent for an earlier return still brings this one into its next poll.
  bool ReturnToEstablished(const QuConnection& connection, bool announce);
  // Counts a closed connection in the statistics and tells the maintain thread.
  void CountClosed(const QuConnection& connection);
  // Waits for a pool event for GetReady; QuNeedRecall on a state change, QuThreadCanceled on cancellation.
  void WaitForPoolEvent(const base::QuTimeout& timeout);

  boost::scoped_ptr<QuMaintainThread> m_keeper;
  boost::scoped_ptr<base::QuControl> m_keeper_ctl;
  std::string m_name;
  base::QuMultiEvent m_cancel_event;
  QuConnectionList m_established;  // guarded by m_established_mutex
  boost::mutex m_established_mutex;
  bool m_return_unpolled;  // guarded by m_established_mutex; a return since the maintain thread last copied the list
  QuConnectionList m_donors;  // guarded by m_donor_mutex
  boost::mutex m_donor_mutex;
  std::list<pthread_t> m_cancel_list;  // guarded by m_cancel_mutex
  boost::mutex m_cancel_mutex;
  boost::mutex m_sleep_mutex;
  boost::condition_variable_any m_sleep_condition;
  int m_sleep_num;  // guarded by m_sleep_mutex
  boost::mutex m_statistics_mutex;
  int m_closed;  // guarded by m_statistics_mutex
  int m_hook_failure_pause_ms;
  base::QuTimeout m_cancel_wait;
  // Set by a stop just before its command, cleared by the next RunMaintainer. Not the pool's cancelled flag: that
  // one stays set after a stop, and a session closed and opened again runs a new maintain thread on the same pool.
  std::atomic<bool> m_stopping;

  static const std::set<int> m_sleep_ids;
  static const std::set<int> m_cancel_ids;
};

}  // namespace ipc
}  // namespace quelt
