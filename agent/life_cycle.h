#pragma once

// The agent's life cycle: its one state, the events that move it, and what each transition does and how long it may
// take. The agent drives it: its start, its signal handler, its stop and its io threads report events here, and the
// life cycle calls back into the agent (life_cycle_host_t) for what only the agent knows how to do. A watch thread,
// made by the start's first step, wakes at the stop's signal (or its first step) and ends the process around what
// holds it; once the stop has ended it hands the rest of the process to the end watch (end_watch_t) until the exit.
//
// States
//   starting              from construction until the start has configured every subsystem (or failed) and has
//                         started workers 1 and 2
//   running
//   reload_parking        a reload stopped the io_service; every other io thread comes out of its handler and parks;
//                         then the server is paused
//   reconfiguring         every other io thread is parked and the server paused: the subsystems take the new
//                         configuration
//   reload_pause          one second on the reloading thread after a reload
//   reload_owed           an io thread did not park in time; all run again, and the reload waits for the handlers
//                         that held it back (the set reload_holders) to return
//   stop_asked_starting   SIGTERM or SIGINT came during the start, which goes on; the stop begins after it
//   stop_asked            SIGTERM or SIGINT was taken (or a reload failed); the stop begins when an io thread handles it
//   stop_asked_reloading  a stop was asked for while a reload parks or reconfigures: the parking and the server's
//                         pause end at once, and the reload reconfigures nothing it has not begun to; no subsystem is
//                         stopped beside a reconfigure
//   subsystems_stopping   the stop runs: the subsystems stop, last created first, each on a thread of its own
//   subsystems_stopped    every subsystem's stop has returned or is held (the set held_stops); the io threads run out
//                         of work and end
//   ended                 every io thread has ended and no subsystem's stop is held: the end watch has the process
//   forced_end            a bound is spent: the process ends around what holds it
//
// Sets that are not states: the io threads that run (running workers), those parked by a reload (parked workers),
// the handlers a reload waits for (reload_holders), the subsystems' stops past their bound (held_stops), and one
// SIGHUP folded into the reload under way (folded).
//
// Events
//   SIGTERM         SIGTERM or SIGINT, taken at once by the signal thread of the daemon and check-only runs,
//                   whatever the io threads do (the one-shot operations take no signal)
//   SIGHUP          run by the signal handler on an io thread; held by the signal set while no wait is armed: during
//                   the start, while every io thread is parked, and once the stop has cancelled the wait
//   start ended     the start has configured every subsystem (or failed on one) and started workers 1 and 2
//   stop            the stop's first step, on the thread that decided to stop: an io thread handling SIGTERM or
//                   SIGINT, a failed reload, the end of a check-only run, a one-shot operation's end, a failed start
//   parked          an io thread's run loop returned while a reload parks them; "all parked" once every io thread but
//                   the reloading one has
//   paused          the server's pause returned: no handler of its requests runs, or the pause was dropped
//   returned        an io thread came back from a handler
//   reconfigured, kept, failed   the reconfigure ended: new configuration applied, file unreadable and old one kept,
//                   or refused (a subsystem rejected it, or the enterprise setting changed)
//   step            the stopping thread begins its next step: the first (the server link's reconnect stop), one
//                   subsystem's stop (its log line, then the stop) or the last
//   stop returned   a subsystem's stop returned; "stops returned" once the stop's last step has
//   worker ended    an io thread ended
//   deadline        the bound of the state, counted as given
//
// Transitions: state: event -> next state; what is done; the bound that then runs. An event that a state does not
// list changes nothing there. SIGTERM and stop are listed in every state. Bounds of the stop count from its signal
// (or its first step), except where said.
//   starting:             SIGTERM -> stop_asked_starting; the watch wakes; 60 s
//                         start ended -> running
//                         stop -> cannot come: the start ends before any stop, its own included; the process aborts
//                         as on a fault of the agent
//   stop_asked_starting:  SIGTERM -> unchanged
//                         stop -> cannot come, as in starting
//                         start ended -> stop_asked; 8 s, counted from the start's end
//                         deadline (60 s) -> forced_end: "the start (configuring subsystem NAME) did not return within
//                         60 s of the stop"; status 1
//   running:              SIGTERM -> stop_asked; the watch wakes; 8 s
//                         SIGHUP -> reload_parking; the io_service is stopped; 3 s
//                         stop -> subsystems_stopping; the watch wakes
//   reload_parking:       SIGTERM -> stop_asked_reloading; the parking ends at once, and the server's pause is dropped
//                         once the lock is let go; 8 s
//                         SIGHUP -> folded
//                         stop -> as SIGTERM; the stopping thread parks with the others until the reload has ended,
//                         then -> subsystems_stopping
//                         all parked -> unchanged; the server is paused: it lets no handler begin and waits for those
//                         at work, the agent's own work; requests being read or answered wait on peers and hold nothing
//                         paused -> reconfiguring
//                         deadline (3 s) -> reload_owed; "worker-N did not return within 3 s of the reload", those
//                         not parked become reload_holders; the io_service restarts, the parked threads go on
//   reconfiguring:        SIGTERM -> stop_asked_reloading; the reconfigure runs to its end, its name lookups giving up
//                         at once; 8 s
//                         stop -> cannot come: only the reloading thread runs, inside a configure, and no configure
//                         stops the agent; the process aborts as on a fault of the agent
//                         reconfigured, or the file unreadable (old configuration kept) -> reload_pause; the
//                         io_service restarts, the parked threads go on, the server resumes; 1 s
//                         reconfigure failed -> stop_asked; restart, go on, resume; "[Agent] Will terminate."; stop
//   reload_pause:         SIGTERM -> stop_asked; the pause runs on until the stop begins
//                         SIGHUP -> folded
//                         stop -> subsystems_stopping; the pause ends at once
//                         deadline (1 s) -> reload_parking when folded, running otherwise
//   reload_owed:          SIGTERM -> stop_asked; the reload is dropped
//                         SIGHUP -> folded
//                         stop -> subsystems_stopping; the reload is dropped
//                         returned, the last of reload_holders -> reload_parking on that thread; "worker-N returned;
//                         the reload it held back runs now"; 3 s
//   stop_asked:           SIGTERM -> unchanged
//                         SIGHUP -> unchanged: no reload begins once a stop is asked
//                         stop -> subsystems_stopping
//                         deadline (8 s) -> forced_end: "worker-N did not return within 8 s of the stop", naming
//                         every running io thread; no subsystem is stopped
//   stop_asked_reloading: SIGTERM -> unchanged
//                         stop -> as in reload_parking
//                         all parked, paused, or the stop asked while the parking or the pause waits -> stop_asked;
//                         nothing is reconfigured; restart, go on, resume the server
//                         reconfigured, kept or failed -> stop_asked; restart, go on, resume; when failed "[Agent] Will
//                         terminate." and stop, otherwise the reloading thread pauses until the stop begins (1 s)
//                         deadline (8 s) -> forced_end: "worker-N did not return within 8 s of the stop from its
//                         reconfigure", naming the reloading thread; no subsystem is stopped
//   subsystems_stopping:  SIGTERM -> unchanged; the signal wait is armed only when the stop began otherwise than by
//                         the SIGTERM handler (a check-only end, a failed reload), and then that handler's stop waits
//                         for this one, repeats its steps and stops none
//                         stop -> unchanged; it waits for this one, then repeats its steps and stops none
//                         step -> unchanged; the step's own 17 s begin
//                         a subsystem's stop not returned within 12 s -> unchanged; it joins held_stops, logged,
//                         and the stop goes on with the next
//                         no thread for a subsystem's stop -> unchanged; logged, and the stopping thread runs it as its
//                         step
//                         stop returned, one of held_stops -> unchanged; it leaves held_stops
//                         stops returned -> subsystems_stopped; 7 s for the io threads, never cut by held_stops
//                         deadline (17 s after the step began, or after the first of held_stops began) -> forced_end:
//                         "NAMES did not return within 17 s of the stop" for the stops still held and a step past its
//                         bound; the rest of the stop is skipped
//   subsystems_stopped:   SIGTERM -> unchanged; the signal wait is cancelled
//                         stop -> unchanged; the steps are repeated, no subsystem is stopped
//                         worker ended, the last one, and held_stops empty -> ended
//                         stop returned, the last of held_stops, and no io thread runs -> ended
//                         deadline (7 s after the stop returned) -> unchanged; the io_service is stopped, so that io
//                         threads that merely wait leave; 1 s
//                         deadline (8 s after the stop returned, and held_stops' own 17 s) -> forced_end: "worker-N
//                         did not return within 8 s of the stop" for the io threads still running, and the stops still
//                         held as in subsystems_stopping
//   ended:                SIGTERM -> unchanged
//                         stop -> unchanged; the steps are repeated, no subsystem is stopped
//                         deadline (8 s after ended, in the end watch) -> the process ends with the run's status (0
//                         once the run or the operation succeeded): "STEP did not return within 8 s of the stop's
//                         end", naming the step of the agent's destruction or of the exit under way, the line on a
//                         thread of its own for at most 3 s
//   forced_end:           SIGTERM, stop -> unchanged, nothing is done: the forced end's line and each subsystem's
//                         end_forced (children killed, socket and pid file removed), each on a thread of its own, for
//                         at most 3 s (a step with no thread to be had is skipped, the line as well), then _exit
//                         with the run's status
// An io thread whose run loop returns parks in reload_parking, reconfiguring and stop_asked_reloading until the
// reload lets it go, ends once the stop has begun ("[Agent] Thread will terminate"), and runs the io_service again
// otherwise.
//
// Waits on the reload's and the stop's way that the agent cannot end by itself: the call, what it waits on, and who
// ends it (the stop cancels it, a stated bound cuts it, or the watch ends the process around it). A peer is never
// waited on; the agent's own work, a request read whole, is.
//   The reload, from SIGHUP to the pause's end
//   - the parking: the other io threads' handlers (a read of a hung file) -> 3 s, then reload_owed; the stop ends it
//   - the server's pause: the handlers of its requests at work, the agent's own work -> the stop drops it
//   - each subsystem's configure: local files, a lock a handler holds -> the watch, 8 s from the stop
//   - the lookups of the server's and the monitor client's "inet:" addresses: a name server, and a new thread each
//     -> 5 s each, or none to be had, and the old address stays; the stop ends them at once
//   - the monitor: not on the way; the reload retires its session, and the next reload request opens a new one
//   - the server link's new host: not on the way; the connect attempt looks it up on a thread of its own
//   The stop, from the signal to the process's exit
//   - the signal thread's stop_signal: the life cycle's lock, under which nothing waits (rule a) -> none needed;
//     then, during a reload, the server's gate for the pause's drop, which no holder keeps across a log write or a
//     wait on a peer (rule b) -> none needed; were it held anyway, only the signal thread would wait, and the watch
//     would still end the process
//   - the monitor client's reload request on an io thread (a new session's connect, its wait for a connection or for
//     the monitor to read, the request itself for up to Agent/MonitorResponseTime): the monitor -> the monitor
//     client's stop cuts each; a retired session's close cuts its own waits first, so it never waits on the monitor
//   - the statistics post on an io thread: its name lookup, a name server -> the stop aborts the post, and the
//     aborted transfer leaves the resolver's thread to itself
//   - the watch: a new thread -> none needed, made by the start
//   - the stop's handler on an io thread: handlers that do not return -> the watch, 8 s
//   - a log line on any thread of either way: the file system, and behind a held write the logger's own lock for
//     every later line -> the watch, whose bound for what holds that thread runs on (no lock of either way is held
//     across a line, rule b, so the watch and the signal thread never wait behind it)
//   - the stopping thread's steps (log lines, the server link's reconnect stop): the file system, the connector's
//     lock -> the watch, 17 s a step
//   - each subsystem's stop, on a thread of its own: its peers, each within its own bound (the STOP's write 5 s, a
//     scanner 10 s, the message queue's look for a reply already on its way 0.2 s, past which the report in flight
//     is stored and sent again at the next connection), its handlers at work, the file system -> 12 s, then held;
//     the watch, 17 s from its begin
//   - a subsystem's stop's thread: a new thread -> none to be had, the stopping thread runs it as a step, 17 s
//   - the io threads' end: the server link's STOP, written ahead of any awaited reply, and its write, which a
//     server reading nothing holds -> its own 5 s; the watch, 7 s and 1 s
//   - the agent's destruction (pid file removal, socket files, joins of ended threads; on a thread of its own when
//     one can be had) and the exit's clean-up: the file system -> the end watch, 8 s from ended
//   - a forced end's line and tidy steps: the file system, a new thread each -> 3 s; a step with no thread is
//     skipped, the line too (rule d)
//
// Rules that keep these waits owned:
//   (a) The life cycle's mutex is the innermost lock: under it nothing takes another lock, writes a line, makes a
//       thread or waits, but on its own condition, which lets it go. What a transition must do outside the life
//       cycle (the pause's drop, a log line, a stop's thread, arming or cancelling a wait) runs after it is released.
//   (b) No lock that the reload's or the stop's way takes is held across a log write or any other wait outside the
//       agent: a log line is written after the lock is let go. Three locks are held across the message queue's
//       journal write, a wait on the disk, and the rule is not kept there: the scheduler's, while a finished job's
//       report is stored (so that the stop's wait for running jobs covers the report, and the reports keep the order
//       of the runs); the client keeper's, while a daemon's run begin or end, or a configuration the daemon sets, is
//       stored (so that a daemon that connects again at once does not have its new run begun first, and the runs
//       and configurations are stored in the order the daemons sent them); and the data holder's, while a changed
//       configuration is saved in enterprise mode (so that the saved one is the last one set). A disk that holds
//       that write holds whatever waits for those locks: the scheduler's stop; the client keeper's stop; the
//       requests that need the keeper or the data holder, which the server's pause waits for; and the io threads
//       that deliver the server's rights and configurations, which a reload's parking waits for (then the reload is
//       owed). The watch ends the process around them as around any held stop. Their lines still wait for the locks
//       to be let go.
//   (c) What a serving thread reads while a reconfigure runs (the server pool's addresses, its settings, the request
//       time-out) is published whole and never changed after, or read under the lock its writer holds; a descriptor
//       is closed only once no other thread can still use its number.
//   (d) The watch never writes a line or waits on what it watches: its line and the tidy steps run on threads of
//       their own under its bound, and where no thread is to be had for the line, the process ends without it.
//
// Locks: mutex_ guards the state and every set; the state is also read without it by handlers that ask whether a
// reload waits for them and by io threads after every handler. arming_mutex_ serialises the arming of the agent's
// waits against their cancel at the stop; it is taken before mutex_, never under it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/thread/thread.hpp>

#include "agent/subsystem.h"

enum class reload_outcome_t {
  applied,
  kept_old,  // the file could not be re-read; the old configuration stays in force
  failed,    // the agent terminates
  aborted,   // a stop came first; nothing was reconfigured
  given_up,  // an io thread did not come back from its handler; the reload waits for it
};

// What the life cycle asks of the agent.
class life_cycle_host_t {
 public:
  // On the reloading io thread while every other one is parked and the server paused.
  virtual reload_outcome_t reconfigure() = 0;
  virtual void pause_server() = 0;
  virtual void resume_server() = 0;
  // From any thread, with the life cycle's lock let go, when a stop is asked for during a reload: a pause of the
  // server under way, or the next one before the resume, returns at once.
  virtual void drop_pause() = 0;
  // The stop's steps around the subsystems' stops: before the first, after the last, and the end of every wait the
  // agent armed (called under the arming lock once the stop has begun, so that no wait is armed after it).
  virtual void before_stopping_subsystems() = 0;
  virtual void after_stopping_subsystems() = 0;
  virtual void cancel_waits() = 0;

 protected:
  ~life_cycle_host_t() = default;
};

// The end of the process once its stop has ended, every io thread with it: the agent's destruction (which removes the
// pid file) and the exit's clean-up run under this watch, which ends the process with the run's status when they
// have not ended within their bound, naming the step under way. Process-wide and never destroyed, as it outlives
// the agent and watches the exit's destructors.
class end_watch_t {
 public:
  static end_watch_t& instance();
  // The step under way, named should the process end around it; from any thread.
  void step(const std::string& what);
  // On the life cycle's watch thread once the stop has ended; never returns, as the process exits meanwhile or ends
  // here.
  [[noreturn]] void watch(int status);

 private:
  end_watch_t() = default;

  std::mutex mutex_;
  std::string step_ = "the end of the process";  // guarded by mutex_
};

class life_cycle_t {
 public:
  // The subsystems, in creation order, and the host outlive the life cycle.
  life_cycle_t(boost::asio::io_service& io_service, std::vector<subsystem_ptr_t>& subsystems, life_cycle_host_t& host);
  // Waits until the watch has left the life cycle: at once when no stop was ever asked for.
  ~life_cycle_t();

  // The start's first step: makes the watch, which then waits for a stop, so that no stop needs a thread made for
  // it. Throws what making a thread throws.
  void begin();
  // The start: the subsystem being configured, for the line of a start that does not end; then its end.
  void configuring(const char* subsystem_name);
  void start_ended();
  // io threads: a thread of the group, or the calling thread (worker 0 of the run), registered first so that a
  // reload beginning at once waits for it. start_worker throws what making a thread throws, registering nothing.
  void start_worker(int number);
  void add_worker(int number);
  void run_worker(int number);
  // Returns once every io thread has ended and the watch has handed the rest of the process to the end watch.
  void join();
  // What the process ends with should it end around a held thread: 0 once the run or the operation has succeeded.
  void set_succeeded();

  // On the signal thread, at SIGTERM or SIGINT.
  void stop_signal();
  // On the io thread handling SIGHUP: true when it is to reload (reload_until_settled), false when the reload under
  // way takes it over or no reload begins.
  bool sighup();
  // Reloads, pauses, and reloads once more as long as SIGHUPs came meanwhile.
  void reload_until_settled();
  // Callable from any thread: a handler that may run for long (a statistics post) asks, and ends early.
  bool reload_waiting() const;
  // Callable from any thread: a configure's wait for a name server asks, and ends early.
  bool stop_asked_or_begun() const;

  // The agent's stop, on the thread that decided to stop; a second one waits for the first and repeats its steps.
  void stop();
  // Runs arm under the arming lock unless the stop has begun; the stop cancels every wait under the same lock.
  void unless_stopping(const std::function<void()>& arm);

 private:
  enum class state_t {
    starting,
    running,
    reload_parking,
    reconfiguring,
    reload_pause,
    reload_owed,
    stop_asked_starting,
    stop_asked,
    stop_asked_reloading,
    subsystems_stopping,
    subsystems_stopped,
    ended,
    forced_end,
  };

  // What did not return within its bound, for the line of a forced end: "NAMES did not return within BOUND s WHEN".
  struct late_t {
    std::string names;
    std::chrono::seconds bound;
    const char* when;
  };

  class stop_call_t;
  struct held_stop_t;

  static bool parks_workers(state_t state);
  static bool stop_asked(state_t state);
  static bool stop_begun(state_t state);

  // Events, under mutex_.
  void ask_to_stop(state_t next);
  bool begin_stop();
  void reload_released(reload_outcome_t outcome);

  // io threads.
  void run_io_service();
  void after_handler();
  bool run_again();
  // Until the reload of the round given has let the parked threads go.
  void park(std::unique_lock<std::mutex>& lock, unsigned round);

  // The reload.
  reload_outcome_t reload();
  bool wait_for_parked_workers();
  void release_parked_workers(reload_outcome_t outcome);
  std::set<int> workers_to_park() const;
  void pause_after_reload();
  bool pause_over();

  // The stop.
  void run_logging_errors(const char* when, const std::function<void()>& step);
  // Aborts, after logging with the lock let go, on a stop that the life cycle rules out.
  void expect_stop_reachable(std::unique_lock<std::mutex>& lock) const;
  void stop_step(const std::string& name);
  void stop_subsystems();
  void stop_within_bound(subsystem_t& subsystem);
  void watch();
  void watch_stop(std::unique_lock<std::mutex>& lock);
  std::chrono::steady_clock::time_point stopping_end() const;
  std::vector<late_t> late_in_the_stop() const;
  late_t late_before_the_stop() const;
  void wait_for_workers(std::unique_lock<std::mutex>& lock);
  std::vector<std::string> still_held_stops() const;
  std::optional<std::chrono::steady_clock::time_point> held_stops_end() const;
  [[noreturn]] void force_end(std::unique_lock<std::mutex>& lock, const std::vector<late_t>& late);
  [[noreturn]] void end_forced(const std::vector<late_t>& late);

  boost::asio::io_service& io_service_;
  std::vector<subsystem_ptr_t>& subsystems_;
  life_cycle_host_t& host_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // with mutex_: every change of the state or of a set
  std::atomic<state_t> state_{state_t::starting};  // written under mutex_
  std::set<int> running_workers_;                  // guarded by mutex_: started, not ended
  std::set<int> parked_workers_;                   // guarded by mutex_
  unsigned reload_round_ = 0;                      // guarded by mutex_: reloads that released their workers
  int reloading_worker_ = -1;                      // guarded by mutex_: from reload_parking to the pause's end
  std::set<int> reload_holders_;                   // guarded by mutex_: from a reload's give-up to reload_owed's end
  bool folded_ = false;                            // guarded by mutex_
  const char* configuring_subsystem_ = nullptr;    // guarded by mutex_: while starting
  std::chrono::steady_clock::time_point stop_asked_at_;          // guarded by mutex_
  std::chrono::steady_clock::time_point subsystems_stopped_at_;  // guarded by mutex_
  std::vector<held_stop_t> held_stops_;                          // guarded by mutex_
  std::string stop_step_;                                        // guarded by mutex_: the stopping thread's step
  std::chrono::steady_clock::time_point stop_step_began_;        // guarded by mutex_
  bool watch_started_ = false;                                   // guarded by mutex_
  bool watch_left_ = false;                                      // guarded by mutex_: the watch touches no member
  bool abandoned_ = false;                                       // guarded by mutex_: destroyed without a stop
  std::mutex stop_serial_;                                       // serialises stop
  // Taken before mutex_, never under it: arming a wait takes the io_service's own locks.
  std::mutex arming_mutex_;
  boost::thread_group workers_;
  std::atomic<bool> succeeded_{false};
};
