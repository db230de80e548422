#pragma once

// The client pool: keeps connections to the first reachable of its addresses connected and idle, hands one idle
// connection at a time to a requesting thread, grows on demand up to the maximum, shrinks connections that idle
// past their idle time-out and replaces connections the server closes.
// Lists: the r-pool (the base's established list: connected idle connections) and the b-pool (the base's donor
// list: connects in progress); a connection handed out is in neither and counted as active.
// Lock order: r-pool mutex before b-pool mutex; r-pool before total before target; total before statistics; the cut
// mutex is innermost.

#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ipc/session/qu_pool_persistent.h"

namespace quelt {
namespace ipc {

class QuPersistentClientPoolManager : public QuPersistentPoolManager {
 public:
  explicit QuPersistentClientPoolManager(QuIpcFactory* factory);
  ~QuPersistentClientPoolManager() override;

  bool Open(const std::vector<std::string>& addresses, const ConnSettings& settings, bool at_least_one) override;
  bool Reopen(const std::vector<std::string>& addresses, const ConnSettings& settings, bool at_least_one) override;
  bool CancelThread(pthread_t thread) override { return RequestCancelation(thread); }
  bool WaitForChange(const base::QuDeadline& deadline) override;
  // The oldest idle connection; asks the maintain thread for one more when every wanted connection is in use.
  // QuThreadCanceled once the pool's waits for its peer are cut; a cut wakes a call that waits with QuNeedRecall, as
  // any change of the pool's state does.
  QuConnection GetReady(const base::QuDeadline& deadline) override;
  // Ends every wait of the pool for its peer, as a stop or a close must: a connect under way (the maintain thread's
  // or an opening one's) and the Send and Receive of the connections handed out (QuIfIPC::CutPeerWaits), and a
  // GetReady waiting for a connection. What comes after fails at once: connects, GetReady, the connections' waits.
  // The cut lasts for the pool's life. Callable from any thread beside any other call.
  void CutPeerWaits();
  // Connects as the base does, where a cut reaches the connect; QuIpcErrorCut once the waits are cut.
  bool ConnectClient(const QuConnection& connection) override;
  void CorrectConnectionsNum(int n) override;
  bool OpenPool(bool at_least_one, bool ok_if_no_connections) override;
  void ICloseConnection(QuConnection& connection, bool count_down) override;
  // Drops the lists and resets the total count, so that a later Open connects again.
  void ClearPool() override;
  int ConnectionCount() override;
  void OnAddressesRemoved(const std::vector<std::string>& addresses) override;
  void WritePoolStatistics(std::ostream& out, int seconds) override;
  void StartCycle() override;
  bool AddWaitEntries(QuEventList& entries) override;
  void ProcessDonorEvent(QuEventEntry& entry) override;
  void ProcessEstablishedPool(QuEventEntry& entry) override;
  void OnPollTimeout() override;
  void AdjustPollTimeout(base::QuTimeout& timeout) override;
  bool IsWaitSliced() override { return true; }
  virtual bool _CreateDonorPool(int n, bool at_least_one, bool ok_if_no_connections);

  // The maintain thread's pause after a broken connection; tests shorten it.
  void SetBrokenPause(int millis) { m_broken_pause_ms = millis; }

 private:
  void RemoveByTimeout(QuConnection& connection);
  // The r-pool mutex is held; sweeps expired connections and, when given, shortens the time-out.
  void SweepIdle(base::QuTimeout* timeout);
  void UpdateTarget(const ConnSettings& settings);
  void Count(const QuConnection& connection);
  void BrokenPause();
  bool IsCut();

  boost::mutex m_total_mutex;
  int32_t m_total;  // guarded by m_total_mutex
  boost::mutex m_target_mutex;
  int32_t m_target;  // guarded by m_target_mutex
  // Statistics, guarded by m_statistics_mutex (the base's).
  uint32_t m_created_on_request;
  uint32_t m_total_created;
  uint32_t m_max_created;
  uint64_t m_sum_totals;
  uint32_t m_closed_by_timeout;
  uint32_t m_max_established;
  uint32_t m_max_donors;
  uint32_t m_max_active;
  int m_broken_pause_ms;
  boost::mutex m_cut_mutex;
  bool m_cut;  // guarded by m_cut_mutex
  // Guarded by m_cut_mutex: every connection the pool has made that may still live, which a cut must reach. Weak:
  // the pool keeps none alive for it.
  std::list<boost::weak_ptr<QuIPC>> m_made;
};

}  // namespace ipc
}  // namespace quelt
