#pragma once

// The server pool: listens on its address specs, accepts connections, polls each accepted connection for its next
// request and hands a connection whose request has arrived to one serving thread at a time.
// Lists: the listening set (the base's donor list), the e-pool (the base's established list: connections waiting
// for their next request) and the r-pool (connections whose request has arrived); a connection handed out is in
// none of them and counted as active. Listeners that a reopen removed wait in the retired list for the maintain
// thread to close them. Lock order: r-pool or e-pool mutex before the RefCounter mutex; statistics mutex before the
// RefCounter mutex. The lists' mutexes are taken on a reload's and a stop's way: none is held across a close, a log
// line or a call of the handler, which a stuck disk or the handler's own lock may hold; a connection is taken out of
// its list under the lock and closed after.
//
// What a local peer can make its socket do, and what the server does. The agent's socket is open to every local user,
// so every row holds whatever the peer's user: no loop spins, no thread waits past the row's bound, no entry starves
// another, no log fills the disk, and no user holds the others out. Each row: the state or event, what the server
// does, its bound, and the test that drives it (tests/ipc/qu_pool_server_test.cpp unless another suite is named).
//   data: a request's first byte on a pooled connection -> the maintain thread peeks it and moves the connection to
//     the r-pool, or the releasing thread's watch hands it over itself -> one cycle; the request then has the request
//     time-out from its first byte -> serves_sequential_pipelined_and_dribbled_requests_on_unix_and_tcp
//   a request cut anywhere and held, or one that dribbles -> the serving thread waits for the peer within the request
//     time-out, an unprivileged user's within the lent time on the last free thread (qu_limits.h); a stop cuts the
//     wait at once -> the_request_time_out_cuts_a_request_whose_bytes_keep_coming,
//     a_lent_thread_is_bounded_only_by_the_time_its_peer_keeps_it_waiting,
//     a_stop_cuts_every_wait_for_a_peer_at_once_and_a_handler_at_work_still_answers
//   a close, a half-close of the peer's writing side, a hang-up, an error or a reset on a pooled connection -> the
//     poll reports it (POLLHUP, POLLERR, or POLLIN with a peek of 0 or an error) and the connection is closed with
//     one info line -> the cycle that sees it -> a_client_that_connects_and_closes_is_closed_and_the_handler_told,
//     a_connection_reads_as_closed_only_after_the_peer_closed_with_nothing_left_unread
//   the same inside a request -> the read or the write fails and the serving thread closes the connection ->
//     at once -> a_stop_cuts_every_wait_for_a_peer_at_once_and_a_handler_at_work_still_answers;
//     hostile_fire_py
//   a byte out of band on a pooled connection: it polls readable while no read returns anything -> taken for a
//     broken peer and closed, with one WARN line (limited as below), in the cycle that sees it; a releasing thread's
//     watch that meets it (at most one watch of 300 us) leaves the connection to that cycle; inside a request the
//     kernel drops the byte in the read's way -> one cycle ->
//     a_connection_readable_with_nothing_to_read_is_closed_in_the_cycle_that_sees_it; hostile_fire_py. Where the
//     kernel cannot refuse passed descriptors, the byte is read in line instead (see the passed descriptors' rows)
//   answers the peer does not read (a full receive buffer on its side) -> the serving thread's write waits within
//     the request time-out or the lent time, and a stop cuts it ->
//     a_stop_cuts_every_wait_for_a_peer_at_once_and_a_handler_at_work_still_answers; hostile_fire_py
//   bytes without end, huge length fields -> what a reader builds from one message is bounded before it is
//     allocated (qu_limits.h) -> tests/ipc/qu_ddp_unit_test.cpp
//     announced_lengths_and_counts_are_bounded_before_anything_is_allocated
//   a connect that leaves before the accept -> the accept takes the connection the kernel queued, which the next
//     cycle closes as a hang-up; a listener with nothing queued is not waited on -> one cycle -> hostile_fire_py
//   connects without pause on one listener -> one accept a cycle for each listener the poll reported, and every
//     other entry reported is served in the same cycle -> one cycle, whatever the flood ->
//     a_listener_under_a_flood_of_connects_holds_neither_another_listener_nor_a_pooled_request
//   clients that keep every serving thread busy, so that connections come back to the e-pool without pause and the
//     control pipe is ready at every poll -> the pipe is served first and every listener and pooled connection the
//     poll reported in the same cycle: a newcomer is accepted and a pooled request taken within one cycle ->
//     tests/integration/server_daemon_test.cpp
//     a_daemon_that_connects_while_busy_daemons_hold_every_thread_is_answered_at_once
//   many connections at once -> an unprivileged user holds at most kMaxConnectionsPerUser, all of them together
//     kMaxUnprivilegedConnections; the connection over the limit is closed at once and its refusal logged once a
//     minute a user; root and the own user are not counted -> limits_the_connections_of_each_unprivileged_user_and_
//     of_all_together; local_users_py a_connection_flood_of_one_user_leaves_the_agent_and_other_users_served
//   requests held by many users at once -> an unprivileged user holds one serving thread at most, and the last free
//     thread is only lent to such users, root's and the own user's requests first, and among them in turn: to the
//     user lent it least recently, whatever number of requests another user keeps waiting -> a user's request waits
//     for one lent span of each other user waiting at most ->
//     unprivileged_users_leave_a_thread_to_root_and_the_own_user_and_are_only_lent_it,
//     a_user_whose_requests_hold_the_lent_thread_takes_it_only_in_its_turn;
//     local_users_py six_users_that_stall_requests_leave_root_served,
//     a_user_is_lent_the_thread_in_turn_with_users_that_stall_many_requests
//   credentials -> the peer's user and pid are the kernel's (SO_PEERCRED), taken at the accept; a peer cannot claim
//     another's. Every uid_t is a user, 2^31 and more included (QuPeerUid keeps "unknown" apart from every value), so
//     such a uid is counted, lent and limited as any other user's, never taken for root ->
//     limits_the_connections_of_each_unprivileged_user_and_of_all_together,
//     unprivileged_users_leave_a_thread_to_root_and_the_own_user_and_are_only_lent_it; local_users_py
//     a_connection_flood_of_one_user_leaves_the_agent_and_other_users_served,
//     a_uid_of_two_to_the_31_or_more_is_held_to_a_users_bounds
//   a subscription naming a notice socket the peer may not reach (root's, a directory it cannot search, a group it
//     lacks), directly, through its own link, or through a magic link of the agent's /proc (its /proc/self/cwd,
//     /proc/thread-self/..., /proc/<agent>/..., /proc/self/fd/<a directory it holds>, or the peer's link to one), or
//     one that a listener would take for root's -> the connecting thread alone looks the path up and connects as the
//     peer the kernel names (SO_PEERCRED, SO_PEERGROUPS): its effective and file-system uid and gid and its groups,
//     no capability in effect, its real and saved ids the agent's; the lookup follows no magic link (openat2
//     RESOLVE_NO_MAGICLINKS) and the connect goes to the file it found; it refuses with the failure code and one
//     line naming the path and the peer; the listener is told the peer's uid, gid and groups, and each notice carries
//     the peer's uid and gid and the agent's pid (SCM_CREDENTIALS) -> no connection beyond what the peer reaches by
//     name, none that shows root's, on the connection or in a notice -> subscription_rights_py
//     a_user_subscribes_only_where_it_may_connect_itself, the_listener_is_told_who_subscribed,
//     a_path_through_the_agents_proc_links_reaches_only_what_the_user_could,
//     an_honest_users_subscription_gets_its_notice_in_the_users_name; tests/agent/subscription_test.cpp
//   a subscription to one of the agent's own sockets -> refused (the listener's pid is the agent's), closed at once
//     -> subscription_rights_py a_subscription_to_the_agents_own_socket_is_refused
//   notice connections of many subscriptions -> each holds an admission of the subscriber's user in the census, so
//     its connections and notice connections together stay within the caps; a notice connection is closed and let go
//     after the client keeper's lock -> subscription_rights_py
//     notice_connections_count_against_the_users_connection_limit; tests/agent/client_keeper_test.cpp
//   an "i am" claiming any pid and user -> logged beside the kernel's uid and pid of the peer -> subscription_rights_py
//     an_i_am_is_logged_beside_who_the_kernel_says_sent_it
//   a notice path whose lookup a user's own file system stalls (a FUSE mount others may reach, which root must allow;
//     a hung network file system) -> the connect runs outside the client keeper's lock; it holds that request's
//     serving thread, one of the peer's user at most (kMaxServedPerUser), and, as a handler at work, a reload's pause
//     until the reload is owed; a stop drops the pause -> no bound of its own, not tested: left
//   failing requests without pause (an unknown id, a broken request, a refused subscription, a configuration that
//     cannot be read, a start or stop of an unknown application) -> each connection is closed or the request
//     answered as failed, and the failure lines a peer causes are limited for each kind of line and each peer user
//     (ipc/qu_peer_log_limit.h): ten, then one a minute, after a line that counts those left out; another user's
//     lines keep their own budget, TCP peers share one, and root's and the own user's are not limited; a line quotes
//     at most kMaxPrintable bytes of a peer's text (ipc/qu_log.h) -> at most a few lines of a few KiB a minute a
//     user, whatever the flood -> peer_log_flood_py; tests/ipc/qu_peer_log_limit_test.cpp;
//     tests/agent/client_keeper_test.cpp refusals_of_one_user_without_pause_are_limited_and_leave_another_users_line
//   the log lines a peer can make the agent write, one row each: the line, its log and level, what makes it -> its
//     bound -> the test; "limited" is per kind of line and peer user as above, each row a kind of its own, and "new"
//     marks a line that nothing bounded before. At the default levels (the agent's log up to INFO, the library's up to
//     WARN) only the rows below are written; the library's INFO and DEBUG lines of every connection, and the agent's
//     DEBUG lines of every request, are written only at a level an administrator chose for tracing: not limited.
//     The ways a peer ends an exchange each make some of them: peer_log_flood_py
//     every_way_to_end_an_exchange_grows_the_log_within_each_kinds_budget_and_leaves_its_failure_line
//   "in build response to client: <error>" (ipc ERROR): a request cut, closed, shut or reset inside its body, or one
//     its reader refuses (a wrong type, an over-long list) -> limited (new) -> peer_log_flood_py
//   "error for address(es) [<addresses>]: <error>" (ipc ERROR): any exchange that fails, a write to a peer gone
//     included -> limited -> peer_log_flood_py
//   "server: unsupported protocol ID -><id>" (ipc ERROR): an id the server does not know -> limited ->
//     peer_log_flood_py a_flood_of_unknown_ids_grows_the_log_within_its_bound_and_other_users_failures_are_written
//   "server: wrong protocol ID (...)" (ipc ERROR): only on a server of one protocol, which the agent's is not ->
//     limited -> not tested
//   "server: an protocol error over <connection>" (ipc ERROR): a response a protocol fails to build or send without
//     an exception -> limited -> not tested
//   "StatServer: got unsupported version(<n>) of stat-proto, ..." (ipc WARN) -> limited (new) -> peer_log_flood_py
//   "<connection> polls readable with nothing to read (...)" (ipc WARN): a byte out of band -> limited ->
//     a_connection_readable_with_nothing_to_read_is_closed_in_the_cycle_that_sees_it
//   "refused <connection> of user <uid>: ..." (ipc WARN): a connection over its user's caps -> one a minute a user ->
//     limits_the_connections_of_each_unprivileged_user_and_of_all_together
//   "can`t establishes new connection - <error> by <listener>" (ipc ERROR): a peer makes an accept fail only through a
//     shortage of descriptors, which the caps bound and which pauses the listeners -> one a pause -> not tested
//   "[Server] Exception in worker thread: <error>" (agent ERROR): any failed request -> limited -> peer_log_flood_py
//   "[Server] cannot read config for comp=..." (agent ERROR): a configuration request or store of an unknown or
//     unreadable component -> limited -> peer_log_flood_py
//   "[Server] Failed to server start app: ..." (agent ERROR): a start of an unknown application -> limited ->
//     peer_log_flood_py start_requests_for_an_unknown_application_cost_the_log_a_bounded_part_of_their_names
//   "[Server] Failed to server stop app: ..." (agent ERROR): a stop of an unknown application -> limited ->
//     peer_log_flood_py
//   "[Server] Subscribe failed (...)" (agent ERROR): a subscription that fails other than by a refusal -> limited ->
//     not tested
//   "[Client keeper] Subscription to <path> refused for peer ..." (agent WARN): a subscription beyond the peer's rights
//     or caps -> limited -> subscription_rights_py; tests/agent/client_keeper_test.cpp
//   "[Server] Failed to get virstat: ..." (agent WARN): an infection report the backend fails to take, other than one
//     the message queue cannot store (which the queue logs once a run) -> limited (new) -> not tested: no peer's bytes
//     alone make it fail
//   "Failed to get virstat: ..." (agent WARN): the same of an extended infection report -> limited (new) -> not tested
//   "[Server] Failed to get globalstat: ..." (agent WARN): the same of a statistics report -> limited (new) -> not
//     tested
//   "No information about statistics source." (agent WARN): statistics from a connection that has not said whose
//     they are -> limited (new) -> peer_log_flood_py
//   "[Client keeper] Monitor reported application stop but no previous run was reported" (agent WARN): a stop of a
//     known application that never started -> limited (new) -> peer_log_flood_py
//   "Invalid infection type <n>" (agent ERROR, enterprise mode): one for each object of a report with a type unknown
//     -> limited (new), so that a report of 65536 objects is no 65536 lines -> not tested through the binary
//   "[Agent] SIGPIPE received" (agent WARN): a write to a peer that has gone -> none: every write to a peer socket
//     (QuSocket::Send, direct or waited, and the notice writes) uses MSG_NOSIGNAL and fails with EPIPE, which the
//     request's lines above tell; the line stays for a SIGPIPE from anywhere else (new) -> peer_log_flood_py;
//     tests/ipc/qu_asio_sync_test.cpp a_waited_write_to_a_peer_that_goes_fails_with_epipe_and_raises_no_sigpipe
//   "[Server] Exception in connection report: ..." (agent ERROR): the keeper's record of a connection cannot be made
//     (memory) -> none from a peer -> not tested
//   "Internal error: invalid client ID" (agent ERROR): a request on a connection the keeper never heard of; the keeper
//     hears of every served connection before its first request -> none from a peer -> not tested
//   "[Client keeper] Cannot report the end of app ..." (agent ERROR): the backend fails to take a run's end; the
//     message queue holds an end it cannot store -> none from a peer -> not tested
//   descriptors passed (SCM_RIGHTS) before or after the accept, or over the agent's connection to a notice socket ->
//     every unix socket of the agent refuses them (SO_PASSRIGHTS off, Linux 6.16 and later): the sender's sendmsg
//     fails, nothing reaches a thread of the agent -> passed_descriptors_py;
//     every_unix_socket_of_the_library_refuses_a_passed_descriptor. Where the kernel cannot refuse them, the reads
//     take them and a closer of their own lets them go, sockets reset (ipc/qu_passed_descriptors.cpp) -> at most
//     kMaxClosers threads wait in a close and kMaxHeld descriptors are held, each read reserving room for a message
//     first; beyond, only a connection whose queue carries descriptors is refused and its socket left to the closer,
//     one that passes none is read and closed on the spot; a closer thread's drain read reserves room for 63, so
//     that closer threads held in their reads (a lost race on a passed socket's SO_OOBINLINE, a message past their
//     room) leave a whole message's room to the connections' reads -> tests/ipc/qu_passed_descriptors_test.cpp
//     without_the_kernels_refusal_*, a_full_closer_refuses_only_the_connections_that_pass_more,
//     what_a_passed_unix_socket_carries_is_counted_in_the_closers_bound,
//     closer_threads_held_in_their_drain_reads_keep_no_room_from_the_reads_of_connections;
//     passed_descriptors_without_pass_rights_py and hostile_fire_without_pass_rights_py, the agent run as on such a
//     kernel (tests/peers/lacks_pass_rights.c). The agent's other unix sockets: ipc/qu_passed_descriptors.h
//   descriptors passed on a byte out of band, where the kernel cannot refuse them: on a pooled connection, inside a
//     request, on the connection past the user's limit, over the agent's connection to a notice socket, or in the
//     queue of a unix socket (or a listener's pending connection) passed to the agent -> every unix socket of the
//     agent, and each one the closer drains, takes such a byte in line (SO_OOBINLINE) before anything reads it, so
//     the read that reaches it takes its descriptors for the closer like any other; on a pooled connection the byte
//     is a request's first byte -> no thread but a closer's drops a passed descriptor, and a closer's only in a close
//     -> tests/ipc/qu_passed_descriptors_test.cpp
//     without_the_kernels_refusal_a_byte_out_of_band_brings_what_it_carries_to_the_closer;
//     passed_descriptors_without_pass_rights_py test_out_of_band_* (a passed listener's pending connection among
//     them); hostile_fire_without_pass_rights_py
//   connections kept at an address a reload removes -> an accepted connection shares its listener's address; the
//     reopen closes the pooled and ready ones, cuts the peer waits of a served one and closes it at its release, and
//     the next cycle closes any that moved between the lists meanwhile; connections at the kept addresses are left
//     alone, and a served one its thread let go of meanwhile is closed after the lists' locks -> one cycle ->
//     a_reopen_closes_the_connections_at_a_removed_address_wherever_they_are,
//     a_connection_its_thread_let_go_while_a_reopen_looked_at_it_is_closed_after_the_lock;
//     removed_address_py connections_at_a_removed_address_are_closed_and_those_at_a_kept_one_served
//   a symbolic link or another file put at a socket path (a directory others may write to) -> the mode is set only
//     on a socket file opened without following a link right after its bind; a close removes
//     the file only while it is still the one bound -> tests/ipc/qu_unix_socket_test.cpp unix_socket_file.*;
//     removed_address_py a_symbolic_link_at_a_socket_path_keeps_the_file_it_names_private

#include <pthread.h>
#include <sys/types.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipc/qu_peer_user.h"
#include "ipc/session/qu_pool_persistent.h"

namespace quelt {
namespace ipc {

struct QuSocketFileId;

// The open connections of each unprivileged peer user, against the limits of qu_limits.h. Exempt users (IsExempt)
// are not counted. Thread-safe: a connection's admission is released by whichever thread closes it.
class QuPeerCensus : public boost::enable_shared_from_this<QuPeerCensus> {
 public:
  explicit QuPeerCensus(uid_t own_uid) : m_own_uid(own_uid), m_unprivileged(0) {}
  // Root, the own user, and a peer of unknown user (TCP): the server listens on TCP only where its configuration
  // says so, and a socket pair made in the process has no other user.
  static bool IsExempt(const QuPeerUid& uid, uid_t own_uid) { return !uid || *uid == 0 || *uid == own_uid; }
  // The admission the connection holds while it is open, or empty when a limit refuses it. Refusals of one user
  // log one WARN line a minute at most: a user that connects again and again must not flood the log.
  boost::shared_ptr<void> Admit(const QuIPC& connection);
  // The same for a connection this process opens on behalf of the peer user uid (the agent's change notices to a
  // user's daemon), counted as one of that user's. Logs nothing: why it refuses is put in refusal for the caller.
  boost::shared_ptr<void> AdmitOnBehalfOf(uid_t uid, std::string& refusal);
  size_t OpenOf(uid_t uid);

 private:
  // The admission of an exempt user: it holds the census alive and counts nothing.
  boost::shared_ptr<void> Uncounted();
  void Release(uid_t uid);
  // Empty when admitted; otherwise why not. m_mutex is held.
  std::string Refusal(uid_t uid) const;
  // Whether a refusal of the user may be logged now, and if so marks it logged. m_mutex is held.
  bool TakeRefusalLine(uid_t uid, time_t now);
  void ForgetRefusalsLoggedBefore(time_t before);

  const uid_t m_own_uid;
  boost::mutex m_mutex;
  std::map<uid_t, size_t> m_open;  // guarded by m_mutex; users with at least one open connection
  size_t m_unprivileged;            // guarded by m_mutex; the sum of m_open
  std::map<uid_t, time_t> m_refusal_logged;  // guarded by m_mutex; when a refusal of the user was last logged; bounded
};

class QuPersistentServerPoolManager : public QuPersistentPoolManager {
 public:
  explicit QuPersistentServerPoolManager(QuIpcFactory* factory);
  ~QuPersistentServerPoolManager() override;
  // Of the peer users of this pool's connections; for connections the server's owner opens on a user's behalf.
  const boost::shared_ptr<QuPeerCensus>& Census() const { return m_census; }
  // The socket files this pool's unix listeners bound. A path whose bind failed (another process listens there) names
  // none of them, so its owner can tell a file of its own from somebody else's.
  std::vector<QuSocketFileId> ListenerSocketFiles();

  bool CancelThread(pthread_t thread) override { return RequestCancelation(thread); }
  bool WaitForChange(const base::QuDeadline& deadline) override;
  // The oldest connection whose request has arrived and whose peer's user may take the calling thread (the limits
  // of qu_limits.h), waiting as needed. The calling thread counts as one of the pool's serving threads from then
  // until an exception takes it out of GetReady. When the call would leave no thread free of unprivileged users,
  // a request of root or the own user goes first, and the thread is only lent to an unprivileged user's request
  // (QuIPC::Lend): to the oldest one of the user that was lent a thread least recently, so that each user waiting
  // is lent it in turn, however many requests another user keeps waiting.
  QuConnection GetReady(const base::QuDeadline& deadline) override;
  // With at_least_one: true when one spec listens; otherwise true when every spec listens.
  bool OpenPool(bool at_least_one, bool ok_if_no_connections) override;
  void OnAddressesAdded(const std::vector<std::string>& addresses) override;
  void ClearPool() override;
  int ConnectionCount() override;
  // Once it returns the addresses take no new connects (StopListening), and the e-pool's connections at them are
  // closed. The maintain thread, which may be accepting on a removed listener meanwhile, closes the listeners at its
  // next cycle: the reopen never waits for it.
  void OnAddressesRemoved(const std::vector<std::string>& addresses) override;
  void WritePoolStatistics(std::ostream& out, int seconds) override;
  // Refuses a connection over the limits of its peer's user (qu_limits.h).
  bool AdmitConnection(const QuConnection& connection) override;
  // Closes the retired listeners first: no poll or accept of the maintain thread is under way on them then.
  void StartCycle() override;
  bool AddWaitEntries(QuEventList& entries) override;
  void ProcessDonorEvent(QuEventEntry& entry) override;
  void ProcessEstablishedPool(QuEventEntry& entry) override;
  // Wakes the loop when the listeners' pause after a descriptor shortage ends.
  void AdjustPollTimeout(base::QuTimeout& timeout) override;
  bool IsWaitSliced() override { return false; }
  // While a serving thread is free for each connection pooled or ready, the releasing thread keeps its own
  // connection: one whose next request has arrived, or arrives within a watch of a few hundred microseconds, goes
  // straight to the r-pool, so that a client that answers at once is served without the round through the maintain
  // thread and a wake-up. Otherwise, when one of the oldest pooled connections has its request waiting, that one
  // goes to the r-pool and the released connection takes its place at the end of the e-pool: the releasing thread
  // does the maintain thread's next step itself, in the same order; failing that, a connection whose next request
  // has already arrived goes straight to the r-pool. Any other connection goes to the e-pool and the maintain thread
  // is told. Whatever goes to the r-pool, the releasing thread or another waiting one takes at once. Only a connection
  // handed to the r-pool wakes a serving thread: there is no work for one otherwise, and none when the releasing
  // thread took the connection from GetReady, because a serving thread comes back to GetReady and takes the oldest
  // ready connection itself. Should it not come back, the maintain thread's next cycle wakes a waiting thread for
  // the connection left behind.
  void ReleaseConnection(const QuConnection& connection) override;
  // Cuts the waits for their peers of the connections handed out to serving threads (QuIfIPC::CutPeerWaits), as
  // a stop must: what a peer holds ends at once, while what the serving threads do themselves goes on. A thread
  // that takes a connection after the cut is the caller's to keep from serving it (a gate, or the thread's cancel).
  void CutPeerWaits();
  // Waits without waking the maintain thread: a server pool's cycle has nothing to do for a waiting thread, since
  // connections reach the r-pool from events the maintain thread polls anyway.
  void _WaitReady(const base::QuTimeout& timeout) override { WaitForPoolEvent(timeout); }
  virtual void CreateListeningConnections(std::vector<std::string>::const_iterator first,
                                          std::vector<std::string>::const_iterator last);

  // How long the listeners stay out of the poll after an accept failed for want of descriptors or memory.
  void SetListenPause(const base::QuTimeout& pause) { m_listen_pause = pause; }
  // How long ReleaseConnection may watch a connection for its next request.
  void SetNextRequestWait(std::chrono::microseconds wait) { m_next_request_wait = wait; }
  // How long a request of an unprivileged user may keep a thread lent to it waiting for its peer.
  void SetLendTime(const base::QuTimeout& span) { m_lend_time = span; }

 private:
  // Moves the list's connections that are no longer connected to dead; the size left. The list's mutex is held.
  static int TakeDead(QuConnectionList& list, QuConnectionList& dead);
  // Closes what TakeDead took, with no list locked. The lists hold no connection a serving thread holds: the count of
  // those stays as it is.
  void CloseDead(const QuConnectionList& dead);
  void CloseRetiredListeners();
  // Takes the listener out of the listening set; false when it is no longer there.
  bool TakeFromListening(const QuConnection& listening);
  void Accept(const QuConnection& listening);
  bool ListenersPaused() const;
  // Not suspended, and the connection holds the first byte of a request (not a close), or, with watch, receives it
  // within the short watch.
  bool RequestWaiting(const QuConnection& connection, bool watch);
  // For a connection released by the serving thread that took it (comes_back), keeps_its_own while a serving thread
  // is free for each connection pooled or ready, and nothing is taken. Otherwise TakeOldestWaiting's connection.
  QuConnection LookAtPooled(bool comes_back, bool& keeps_its_own);
  // The first of the oldest pooled connections whose request has arrived, taken out of the e-pool; empty when none
  // has or the pool is suspended. The lock is the e-pool's, held.
  QuConnection TakeOldestWaiting(const boost::unique_lock<boost::mutex>& lock);
  // What the maintain thread makes of a pooled connection its poll reported.
  enum class PooledReport {
    kGone,        // no longer in the e-pool: a releasing thread took it to serve
    kStale,       // its request was read since the poll began: it stays where it is
    kTaken,       // taken out of the e-pool with a request, a close or an error
    kUnreadable,  // taken out: it polls readable while nothing is there to read
  };
  PooledReport TakeFromEstablished(const QuEventEntry& entry);
  // The serving threads that hold no connection less the connections ready: what is left for the pooled ones.
  long FreeThreadsBeyondReady();
  // Stores m_threads_beyond_ready; m_ready_mutex is held.
  void StoreThreadsBeyondReady();
  // announce: wake a waiting thread for it. handed_back: the connection comes from a serving thread, not from the
  // e-pool.
  void PutReady(const QuConnection& connection, bool announce, bool handed_back = true);
  // Drops the r-pool's dead connections and wakes a waiting thread when the r-pool holds a connection that none was
  // told about; the size left. One lock for both: the maintain thread runs it every cycle, and every hand-over of
  // the serving threads takes that lock too.
  int PurgeReady();
  // GetReady's work; the lock on m_ready_mutex is held on entry and on a normal return.
  QuConnection TakeReady(const base::QuDeadline& deadline, boost::unique_lock<boost::mutex>& lock);
  // The connection that the calling thread, idle in m_workers, may take next; end() when none. lend tells whether
  // the thread is then only lent to it. m_ready_mutex is held.
  QuConnectionList::iterator NextServable(bool& lend);
  // Counts a lend of the calling thread to a request of the unprivileged user uid. m_ready_mutex is held.
  void RememberLent(uid_t uid);
  bool IsExempt(const QuConnection& connection) const;
  // Keeps the local address objects of removed listeners while connections accepted at them live.
  void RememberRemoved(const std::vector<boost::shared_ptr<QuIpcAddress>>& removed);
  // Those of them still alive; the others are forgotten.
  std::vector<boost::shared_ptr<QuIpcAddress>> LiveRemovedAddresses();
  // Whether the connection was accepted at an address a reopen removed.
  bool AtRemovedAddress(const QuConnection& connection);
  // Closes the pooled and ready connections accepted at a removed address. The maintain thread runs it each cycle
  // while any such connection may live, for those that moved between the lists while the reopen looked at them.
  void CloseAtRemovedAddresses();

  QuConnectionList m_ready;    // guarded by m_ready_mutex
  QuConnectionList m_retired;  // guarded by m_donor_mutex; listeners a reopen removed, not yet closed
  boost::mutex m_ready_mutex;
  bool m_unannounced;  // guarded by m_ready_mutex; the r-pool holds a connection no waiting thread was woken for
  struct Worker {
    QuPeerUid peer_uid;              // of the connection taken last; none while the thread is inside GetReady
    boost::weak_ptr<QuIPC> serving;  // that connection
  };
  // The pool's serving threads, counted as they come to GetReady, so that the pool needs no one to tell it how many
  // serve it. Guarded by m_ready_mutex.
  std::map<pthread_t, Worker> m_workers;
  // m_workers' size less m_ready's, stored under m_ready_mutex at each change of either, so that a releasing thread
  // can tell without that lock when no serving thread can be free for each pooled connection.
  std::atomic<long> m_threads_beyond_ready;
  // The lend at which each unprivileged user was last lent a thread, counted by m_lends (from 1), so that the lent
  // thread goes to the users waiting in turn: to the one lent least recently, a user never lent first. Only the
  // users lent most recently are kept, kMaxUnprivilegedConnections at most (as many users as can have a request
  // waiting at once): a user is forgotten, and counts as never lent, only after so many other users were lent a
  // thread since. Guarded by m_ready_mutex.
  std::map<uid_t, uint64_t> m_last_lent;
  uint64_t m_lends;  // guarded by m_ready_mutex
  const uid_t m_own_uid;
  const boost::shared_ptr<QuPeerCensus> m_census;
  // Statistics, guarded by m_statistics_mutex (the base's).
  uint32_t m_created;
  uint32_t m_max_established;
  uint32_t m_max_listening;
  uint32_t m_max_active;
  uint32_t m_max_ready;
  base::QuTimeout m_listen_pause;
  std::chrono::microseconds m_next_request_wait;
  base::QuTimeout m_lend_time;
  base::QuTime m_listen_paused_until;  // touched only by the maintain thread
  // The address objects of listeners a reopen removed, shared by the connections accepted at them; forgotten once
  // the last of those is gone. m_removed_count is its size, so that a release looks no further while it is empty.
  // m_removed_mutex is taken alone.
  boost::mutex m_removed_mutex;
  std::vector<boost::weak_ptr<QuIpcAddress>> m_removed;  // guarded by m_removed_mutex
  std::atomic<size_t> m_removed_count{0};
};

}  // namespace ipc
}  // namespace quelt
