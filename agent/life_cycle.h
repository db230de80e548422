#pragma once

// The agent's life cycle: its one state, the events that move it, and what each transition does and how long it may
// take. The agent drives it: its start, its signal handler, its stop and its io threads report events here, and the
// life cycle calls back into the agent (life_cycle_host_t) for what only the agent knows how to do.
//
// States
//   starting              from construction until the start has configured every subsystem (or failed) and has
//                         started workers 1 and 2
//   running
//   reload_parking        a reload stopped the io_service; every other io thread comes out of its handler and parks
//   reconfiguring         every other io thread is parked and the server paused: the subsystems take the new
//                         configuration
//   reload_pause          one second on the reloading thread after a reload
//   reload_owed           an io thread did not park in time; all run again, and the reload waits for the handlers
//                         that held it back (the set reload_holders) to return
//   stop_asked_starting   SIGTERM or SIGINT came during the start, which goes on; the stop begins after it
//   stop_asked            SIGTERM or SIGINT was taken (or a reload failed); the stop begins when an io thread handles it
//   stop_asked_reloading  a stop was asked for while a reload parks or reconfigures: the reload ends first and
//                         reconfigures nothing it has not begun to; no subsystem is stopped beside a reconfigure
//   subsystems_stopping   the stop runs: the subsystems stop, last created first, each on a thread of its own
//   subsystems_stopped    every subsystem's stop has returned or is held (the set held_stops); the io threads run out
//                         of work and end
//   ended                 every io thread has ended and no subsystem's stop is held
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
//   returned        an io thread came back from a handler
//   reconfigured, kept, failed   the reconfigure ended: new configuration applied, file unreadable and old one kept,
//                   or refused (a subsystem rejected it, or the enterprise setting changed)
//   stop returned   a subsystem's stop returned; "stops returned" once the stop's last step has
//   worker ended    an io thread ended
//   deadline        the bound of the state, counted as given
//
// Transitions: state: event -> next state; what is done; the bound that then runs. An event that a state does not
// list changes nothing there. SIGTERM is listed in every state. Bounds of the stop count from its signal (or its
// first step), except where said.
//   starting:             SIGTERM -> stop_asked_starting; the stop watch begins; 60 s
//                         start ended -> running
//   stop_asked_starting:  SIGTERM -> unchanged
//                         start ended -> stop_asked; 8 s, counted from the start's end
//                         deadline (60 s) -> forced_end: "the start (configuring subsystem NAME) did not return within
//                         60 s of the stop"; status 1
//   running:              SIGTERM -> stop_asked; the stop watch begins; 8 s
//                         SIGHUP -> reload_parking; the io_service is stopped; 3 s
//                         stop -> subsystems_stopping; the stop watch begins
//   reload_parking:       SIGTERM -> stop_asked_reloading; 8 s
//                         SIGHUP -> folded
//                         stop -> stop_asked_reloading; the stopping thread parks with the others until the reload
//                         has ended, then -> subsystems_stopping
//                         all parked -> reconfiguring; the server is paused
//                         deadline (3 s) -> reload_owed; "worker-N did not return within 3 s of the reload", those
//                         not parked become reload_holders; the io_service restarts, the parked threads go on
//   reconfiguring:        SIGTERM -> stop_asked_reloading; the reconfigure runs to its end; 8 s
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
//                         all parked -> stop_asked; nothing is reconfigured; restart, go on, resume the server
//                         deadline (3 s of the reload) -> stop_asked; logged as in reload_parking; restart, go on
//                         reconfigured, kept or failed -> stop_asked; restart, go on, resume; when failed "[Agent] Will
//                         terminate." and stop, otherwise the reloading thread pauses until the stop begins (1 s)
//                         deadline (8 s) -> forced_end: "worker-N did not return within 8 s of the stop from its
//                         reconfigure", naming the reloading thread; no subsystem is stopped
//   subsystems_stopping:  SIGTERM -> unchanged; the signal wait is still armed, and its handler's stop waits for this
//                         one, then repeats its steps and stops none
//                         a subsystem's stop not returned within 12 s -> unchanged; it joins held_stops, logged,
//                         and the stop goes on with the next
//                         stop returned, one of held_stops -> unchanged; it leaves held_stops
//                         stops returned -> subsystems_stopped; 7 s for the io threads, never cut by held_stops
//                         deadline (17 s after the first of held_stops began) -> forced_end: "the stop of NAME did
//                         not return within 17 s of the stop" for those still held; the rest of the stop is skipped
//   subsystems_stopped:   SIGTERM -> unchanged; the signal wait is cancelled
//                         stop -> unchanged; the steps are repeated, no subsystem is stopped
//                         worker ended, the last one, and held_stops empty -> ended
//                         stop returned, the last of held_stops, and no io thread runs -> ended
//                         deadline (7 s after the stop returned) -> unchanged; the io_service is stopped, so that io
//                         threads that merely wait leave; 1 s
//                         deadline (8 s after the stop returned, and held_stops' own 17 s) -> forced_end: "worker-N
//                         did not return within 8 s of the stop" for the io threads still running, and the stops still
//                         held as in subsystems_stopping
//   ended:                SIGTERM -> unchanged (the stop watch has returned)
//                         stop -> unchanged; the steps are repeated, no subsystem is stopped
//   forced_end:           SIGTERM, stop -> unchanged, nothing is done: the forced end's line, then the subsystems'
//                         end_forced (children killed, socket and pid file removed) on a thread of their own for at
//                         most 3 s, then _exit with the run's status (0 once the run or the operation succeeded)
// An io thread whose run loop returns parks in reload_parking, reconfiguring and stop_asked_reloading until the
// reload lets it go, ends once the stop has begun ("[Agent] Thread will terminate"), and runs the io_service again
// otherwise.
//
// Locks: one mutex guards the state and every set; the state is also read without it by handlers that ask whether a
// reload waits for them and by io threads after every handler.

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
  // The stop's steps around the subsystems' stops: before the first, after the last, and the end of every wait the
  // agent armed (called under the life cycle's lock, so that no wait is armed after it).
  virtual void before_stopping_subsystems() = 0;
  virtual void after_stopping_subsystems() = 0;
  virtual void cancel_waits() = 0;

 protected:
  ~life_cycle_host_t() = default;
};

class life_cycle_t {
 public:
  // The subsystems, in creation order, and the host outlive the life cycle.
  life_cycle_t(boost::asio::io_service& io_service, std::vector<subsystem_ptr_t>& subsystems, life_cycle_host_t& host);
  // Waits for the stop watch.
  ~life_cycle_t();

  // The start: the subsystem being configured, for the line of a start that does not end; then its end.
  void configuring(const char* subsystem_name);
  void start_ended();
  // io threads: a thread of the group, or the calling thread (worker 0 of the run), registered first so that a
  // reload beginning at once waits for it.
  void start_worker(int number);
  void add_worker(int number);
  void run_worker(int number);
  // Returns once every io thread and the stop watch have ended.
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

  // The agent's stop, on the thread that decided to stop; a second one waits for the first and repeats its steps.
  void stop();
  // Runs arm under the lock unless the stop has begun; the stop cancels every wait under the same lock.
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
  void park(std::unique_lock<std::mutex>& lock);

  // The reload.
  reload_outcome_t reload();
  bool wait_for_parked_workers();
  void release_parked_workers(reload_outcome_t outcome);
  std::set<int> workers_to_park() const;
  void pause_after_reload();
  bool pause_over();

  // The stop.
  void stop_subsystems();
  void stop_within_bound(subsystem_t& subsystem);
  void join_stop_watch();
  void watch_stop();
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
  std::thread stop_watch_;                                       // guarded by mutex_
  std::mutex stop_serial_;                                       // serialises stop
  boost::thread_group workers_;
  std::atomic<bool> succeeded_{false};
};
