#include "agent/life_cycle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "agent/log_mgr.h"

namespace {

const std::chrono::seconds reload_pause(1);

// A stopped io_service lets every io thread go as soon as the handler it runs returns, and the one handler of ours
// that runs long (a statistics post) ends within a second when a reload waits: a thread that has not come to the
// reload within this time is held by a handler that may never end (a read of a hung file system). The io threads
// then run again, and the reload waits for that thread's handler to return, without holding them.
const std::chrono::seconds reload_bound(3);
// A stop asked for during a reload ends the parking and the server's pause at once, and keeps the reconfigure from
// beginning; one that has begun reads a few local files and waits for no name server once the stop is asked (its
// lookups give up then). A stop asked for while the io threads run begins with the next handler. Eight seconds leave
// room for either on a loaded machine; a stop that has not begun by then is held back by a reconfigure, or by
// handlers, that do not return.
const std::chrono::seconds stop_start_bound(8);
// A stop asked for during the start waits for it. The start's slowest honest step is a name that the system's
// resolver looks up (an inet: address of the local server), which the resolver ends by its own time-outs: two tries
// of 5 s at each of up to three name servers, 30 s. A start still running twice that long after the signal is held
// by what does not end (a file on a hung mount).
const std::chrono::seconds start_stop_bound(60);
// The longest wait inside a subsystem's stop is for a peer of its own, each behind its own bound: 10 s for an
// interrupted scanner or the scheduler's running tasks. A stop that has not returned two seconds after that is held
// by something that does not end (a request handler writing to a hung file system), and the stop goes on without it.
const std::chrono::seconds subsystem_stop_bound(12);
// Once every subsystem has stopped, what may still run is short: the longest is the server link's STOP command,
// whose write a server that reads nothing may hold for 5 s before it disconnects. Two seconds more leave room for a loaded machine; an io thread
// still busy after that is held by something that does not end.
const std::chrono::seconds stop_bound(7);
// Stops that merely wait, each for a peer of its own within its own bound, may add up to longer than any bound on
// the whole stop would allow, and are never cut. Once a subsystem's stop is held, the process must end around it
// anyway: the rest of the stop goes on, and the process ends this long after the held stop began at the latest,
// which is room for that stop's bound and the rest of an orderly stop. The same bound holds each step of the
// stopping thread itself (a subsystem's stop it runs on its own thread when no other can be had, the log line before
// it, the server link's reconnect stop): a step that has not moved on by then is held by what does not end.
const std::chrono::seconds held_stop_end_bound(17);
// At the stop bound the io_service is stopped, so that io threads merely waiting for queued work leave at once; the
// ones still inside a handler after this time are the held ones.
const std::chrono::seconds leave_time(1);
// The tidy steps of a forced end are a few system calls and the process manager's wait of up to a second for its
// lock. One still running after this time is held by the kernel (an unlink on a hung file system, a log line on a
// stuck disk), and the process ends without it.
const std::chrono::seconds tidy_bound(3);
// Once every io thread has ended, what is left is the agent's own tidying: the subsystems' destruction (closing
// files and sockets, removing the pid file, joining threads that have ended) and the exit's clean-up, a fraction of
// a second on a loaded machine. A step still running after this time is held by the kernel (an unlink on a hung
// file system), and the process ends without it.
const std::chrono::seconds end_bound(8);

const int log_error = 1;
const int log_warning = 2;
const int log_info = 4;
const int log_debug2 = 11;

thread_local int this_worker_number = -1;

std::string worker_names(const std::set<int>& numbers) {
  std::string names;
  for (int number : numbers) names += (names.empty() ? "worker-" : ", worker-") + std::to_string(number);
  return names;
}

// The last steps of a process that ends around what holds it, each on a thread of its own, since one may itself be
// held (an unlink on a hung file system, a log line on a stuck disk) and must not keep the others from being done or
// the process from ending. Shared with their threads, which may outlive the wait for them.
struct tidying_t {
  std::mutex mutex;
  std::condition_variable ended;
  int pending = 0;  // guarded by mutex
};

// Runs the step on a thread of its own; false, running nothing, when no thread can be had.
bool tidy_apart(const std::shared_ptr<tidying_t>& tidying, std::function<void()> step) {
  {
    std::lock_guard<std::mutex> lock(tidying->mutex);
    ++tidying->pending;
  }
  try {
    std::thread([tidying, step = std::move(step)] {
      step();
      std::lock_guard<std::mutex> lock(tidying->mutex);
      --tidying->pending;
      tidying->ended.notify_all();
    }).detach();
    return true;
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(tidying->mutex);
    --tidying->pending;
    return false;
  }
}

// Writes the line of an end around what is held, on a thread of its own. The watch never writes it itself: the log
// may be what holds the process (a stuck disk), and with no thread to be had the process ends without the line.
void log_the_end(const std::shared_ptr<tidying_t>& tidying, const std::string& text) {
  tidy_apart(tidying, [text] {
    agent_log(log_error, "[Agent] %s; the process ends without it", text.c_str());
    std::fflush(nullptr);
  });
}

// Gives the tidy steps their bound, then ends the process with the status.
[[noreturn]] void end_after_tidying(const std::shared_ptr<tidying_t>& tidying, int status) {
  std::unique_lock<std::mutex> lock(tidying->mutex);
  tidying->ended.wait_for(lock, tidy_bound, [&tidying] { return tidying->pending == 0; });
  ::_exit(status);
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

// One subsystem's stop on a thread of its own, so that the stop of the agent can go on when it does not return.
// Whether it has returned is guarded by the mutex given, and the condition given is notified under that mutex when
// it does, so that whoever waits for the stop, or for a held one to come back, learns of it at once. Making it throws
// what making a thread throws.
class life_cycle_t::stop_call_t {
 public:
  stop_call_t(subsystem_t& subsystem, std::mutex& mutex, std::condition_variable& returned_cv)
      : returned_(std::make_shared<bool>(false)) {
    const std::shared_ptr<bool> returned = returned_;
    thread_ = std::thread([&subsystem, &mutex, &returned_cv, returned] {
      set_thread_log_name("stop");
      stop_logging_errors(subsystem);
      std::lock_guard<std::mutex> lock(mutex);
      *returned = true;
      returned_cv.notify_all();
    });
  }

  // Under the mutex: whether the stop has returned by now; one held past its bound may still come back.
  bool returned() const { return *returned_; }
  // Once it has returned.
  void join() { thread_.join(); }
  // A held stop is left to its thread.
  void detach() { thread_.detach(); }

  static void stop_logging_errors(subsystem_t& subsystem) {
    try {
      subsystem.stop();
    } catch (const std::exception& e) {
      agent_log(log_error, "[Agent] Error while stopping subsystem %s: %s", subsystem.name(), e.what());
    }
  }

 private:
  // Shared with the thread, which may outlive this object when its stop is held.
  const std::shared_ptr<bool> returned_;
  std::thread thread_;
};

struct life_cycle_t::held_stop_t {
  std::string name;  // "the stop of NAME"
  std::chrono::steady_clock::time_point began;
  stop_call_t call;
};

// --- The end of the process ------------------------------------------------------------------------------------

end_watch_t& end_watch_t::instance() {
  // Never destroyed: the watch thread uses it while the exit's destructors run.
  static end_watch_t* const watch = new end_watch_t;
  return *watch;
}

void end_watch_t::step(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  step_ = what;
}

void end_watch_t::watch(int status) {
  std::this_thread::sleep_for(end_bound);
  std::string held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = step_;
  }
  const auto tidying = std::make_shared<tidying_t>();
  log_the_end(tidying, held + " did not return within " + std::to_string(end_bound.count()) + " s of the stop's end");
  end_after_tidying(tidying, status);
}

// --- The life cycle --------------------------------------------------------------------------------------------

life_cycle_t::life_cycle_t(boost::asio::io_service& io_service, std::vector<subsystem_ptr_t>& subsystems,
                           life_cycle_host_t& host)
    : io_service_(io_service), subsystems_(subsystems), host_(host) {}

// A life cycle that is destroyed without a stop lets its watch go.
life_cycle_t::~life_cycle_t() {
  std::unique_lock<std::mutex> lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !watch_started_ || watch_left_; });
}

bool life_cycle_t::parks_workers(state_t state) {
  return state == state_t::reload_parking || state == state_t::reconfiguring || state == state_t::stop_asked_reloading;
}

bool life_cycle_t::stop_asked(state_t state) {
  return state == state_t::stop_asked_starting || state == state_t::stop_asked || state == state_t::stop_asked_reloading;
}

bool life_cycle_t::stop_begun(state_t state) {
  return state == state_t::subsystems_stopping || state == state_t::subsystems_stopped || state == state_t::ended ||
         state == state_t::forced_end;
}

bool life_cycle_t::stop_asked_or_begun() const { return stop_asked(state_) || stop_begun(state_); }

// --- The start -------------------------------------------------------------------------------------------------

// The watch is made before anything else of the start, so that no stop needs a new thread for it.
void life_cycle_t::begin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watch_started_) return;
  }
  // Made outside the lock, which nothing holds across making a thread; the start runs on this thread alone, so
  // nothing can destroy the life cycle before the watch is counted.
  std::thread watch_thread(&life_cycle_t::watch, this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watch_started_ = true;
  }
  watch_thread.detach();
}

void life_cycle_t::configuring(const char* subsystem_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuring_subsystem_ = subsystem_name;
}

// A start may be slow (a configure that resolves a name, a cache on a slow disk) but is not the stop: a stop asked
// for meanwhile begins after it, and its bounds count from there.
void life_cycle_t::start_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == state_t::starting) {
    state_ = state_t::running;
  } else if (state_ == state_t::stop_asked_starting) {
    state_ = state_t::stop_asked;
    stop_asked_at_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void life_cycle_t::set_succeeded() { succeeded_ = true; }

// --- io threads ------------------------------------------------------------------------------------------------

void life_cycle_t::start_worker(int number) {
  add_worker(number);
  try {
    workers_.create_thread([this, number] { run_worker(number); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_workers_.erase(number);
    changed_.notify_all();
    throw;
  }
}

void life_cycle_t::add_worker(int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_workers_.insert(number);
}

void life_cycle_t::run_worker(int number) {
  this_worker_number = number;
  set_thread_log_name("worker-" + std::to_string(number));
  do {
    run_io_service();
  } while (run_again());
  std::lock_guard<std::mutex> lock(mutex_);
  running_workers_.erase(number);
  changed_.notify_all();
}

// The watch has left the life cycle once the stop has ended: what is left of the process is the end watch's.
void life_cycle_t::join() {
  workers_.join_all();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !watch_started_ || watch_left_; });
}

// One handler at a time, so that the io thread learns when the handler it runs has returned.
void life_cycle_t::run_io_service() {
  for (;;) {
    try {
      // An io thread that held back a reload may have come here through a parking instead of a returned handler.
      after_handler();
      while (io_service_.run_one() != 0) after_handler();
      return;
    } catch (const std::exception& e) {
      agent_log(log_error, "[Agent] Unhandled exception in worker thread: %s", e.what());
    } catch (...) {
      agent_log(log_error, "[Agent] Uncaught object (...) thrown by worker thread");
    }
  }
}

// The event "returned": the last of the handlers that held back a reload runs it. One that returns between the
// reload's give-up and the release of the parked threads waits for that release.
void life_cycle_t::after_handler() {
  const state_t seen = state_;
  if (seen != state_t::reload_owed && seen != state_t::reload_parking) return;
  const int number = this_worker_number;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (reload_holders_.erase(number) == 0 || !reload_holders_.empty()) return;
    changed_.wait(lock, [this] { return !parks_workers(state_); });
    if (state_ != state_t::reload_owed) return;
    state_ = state_t::reload_parking;
    reloading_worker_ = number;
  }
  agent_log(log_info, "[Agent] worker-%d returned; the reload it held back runs now", number);
  reload_until_settled();
}

// The event "parked": a pending reload wins over stopping, so that no handler runs while it reconfigures; the loops
// end once the stop has begun and the work guard is gone.
bool life_cycle_t::run_again() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (parks_workers(state_)) {
    park(lock, reload_round_);
    return true;
  }
  if (!stop_begun(state_)) return true;
  lock.unlock();
  agent_log(log_debug2, "[Agent] Thread will terminate");
  return false;
}

void life_cycle_t::park(std::unique_lock<std::mutex>& lock, unsigned round) {
  const int number = this_worker_number;
  parked_workers_.insert(number);
  changed_.notify_all();
  changed_.wait(lock, [&] { return reload_round_ != round; });
  parked_workers_.erase(number);
}

// --- Signals ---------------------------------------------------------------------------------------------------

// A held reconfigure keeps every io thread parked, and handlers that do not return keep the stop's own handler from
// running: the watch, woken here, ends the process around them.
void life_cycle_t::stop_signal() {
  bool during_a_reload = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
      case state_t::starting:
        ask_to_stop(state_t::stop_asked_starting);
        break;
      case state_t::running:
      case state_t::reload_pause:
      case state_t::reload_owed:
        ask_to_stop(state_t::stop_asked);
        break;
      case state_t::reload_parking:
      case state_t::reconfiguring:
        ask_to_stop(state_t::stop_asked_reloading);
        during_a_reload = true;
        break;
      default:
        break;
    }
  }
  if (during_a_reload) host_.drop_pause();
}

// A stop asked for during a reload ends its waits for the io threads at once, and the caller then drops the server's
// pause outside the lock: the reload reconfigures nothing it has not begun to.
void life_cycle_t::ask_to_stop(state_t next) {
  state_ = next;
  stop_asked_at_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

bool life_cycle_t::sighup() {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state_) {
    case state_t::running:
      state_ = state_t::reload_parking;
      reloading_worker_ = this_worker_number;
      changed_.notify_all();
      return true;
    case state_t::reload_parking:
    case state_t::reconfiguring:
    case state_t::reload_pause:
    case state_t::reload_owed:
      folded_ = true;
      return false;
    default:
      return false;
  }
}

bool life_cycle_t::reload_waiting() const { return parks_workers(state_); }

// --- The reload ------------------------------------------------------------------------------------------------

// A reload given up leaves reload_owed behind: the io thread that held it back runs it (after_handler).
void life_cycle_t::reload_until_settled() {
  for (;;) {
    const reload_outcome_t outcome = reload();
    if (outcome != reload_outcome_t::applied && outcome != reload_outcome_t::kept_old) return;
    pause_after_reload();
    if (!pause_over()) return;
  }
}

// The server's pause waits for its handlers at work, which are the agent's own work, and a stop asked for meanwhile
// drops it (ask_to_stop): whether the reconfigure runs is decided after it.
reload_outcome_t life_cycle_t::reload() {
  io_service_.stop();
  if (!wait_for_parked_workers()) {
    // The held thread's run loop goes on with the restarted io_service once its handler returns, if ever, and runs
    // the reload then.
    io_service_.restart();
    release_parked_workers(reload_outcome_t::given_up);
    return reload_outcome_t::given_up;
  }
  host_.pause_server();
  bool reconfigures = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reconfigures = state_ == state_t::reload_parking;
    if (reconfigures) state_ = state_t::reconfiguring;
  }
  const reload_outcome_t outcome = reconfigures ? host_.reconfigure() : reload_outcome_t::aborted;
  io_service_.restart();
  release_parked_workers(outcome);
  host_.resume_server();
  if (outcome == reload_outcome_t::failed) {
    agent_log(log_info, "[Agent] Will terminate.");
    stop();
  }
  return outcome;
}

// False when the bound passed with io threads still in their handlers; a stop asked for meanwhile ends the wait at
// once, as the reload will reconfigure nothing.
bool life_cycle_t::wait_for_parked_workers() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto parked_or_stopping = [this] {
    return workers_to_park().empty() || state_ != state_t::reload_parking;
  };
  if (changed_.wait_for(lock, reload_bound, parked_or_stopping)) return true;
  reload_holders_ = workers_to_park();
  const std::string held = worker_names(reload_holders_);
  lock.unlock();
  agent_log(log_error,
            "[Agent] %s did not return within %lld s of the reload; the reload waits for it, the old configuration "
            "stays in force until then",
            held.c_str(), static_cast<long long>(reload_bound.count()));
  return false;
}

void life_cycle_t::release_parked_workers(reload_outcome_t outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  reload_released(outcome);
  ++reload_round_;
  changed_.notify_all();
}

void life_cycle_t::reload_released(reload_outcome_t outcome) {
  switch (state_) {
    case state_t::reload_parking:
    case state_t::reconfiguring:
      if (outcome == reload_outcome_t::given_up) {
        state_ = state_t::reload_owed;
      } else if (outcome == reload_outcome_t::failed) {
        ask_to_stop(state_t::stop_asked);
      } else {
        state_ = state_t::reload_pause;
      }
      break;
    case state_t::stop_asked_reloading:
      state_ = state_t::stop_asked;
      break;
    default:
      break;
  }
}

std::set<int> life_cycle_t::workers_to_park() const {
  std::set<int> numbers;
  for (int number : running_workers_) {
    if (number != reloading_worker_ && parked_workers_.count(number) == 0) numbers.insert(number);
  }
  return numbers;
}

// Ends early when the stop begins, so a stop never waits for the pause.
void life_cycle_t::pause_after_reload() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, reload_pause, [this] { return stop_begun(state_); });
}

// True when a SIGHUP folded meanwhile: the reload runs once more.
bool life_cycle_t::pause_over() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool again = folded_ && state_ == state_t::reload_pause;
  folded_ = false;
  if (state_ == state_t::reload_pause) state_ = again ? state_t::reload_parking : state_t::running;
  changed_.notify_all();
  return again;
}

// --- The stop --------------------------------------------------------------------------------------------------

// What the host does around the subsystems' stops is logged when it fails: the state must reach subsystems_stopped.
void life_cycle_t::stop() {
  std::lock_guard<std::mutex> serial(stop_serial_);
  if (!begin_stop()) return;
  run_logging_errors("before stopping the subsystems", [this] { host_.before_stopping_subsystems(); });
  stop_subsystems();
  stop_step("the stop's last step");
  run_logging_errors("after stopping the subsystems", [this] { host_.after_stopping_subsystems(); });
  {
    // The stop has begun, so no wait is armed after this.
    std::lock_guard<std::mutex> arming(arming_mutex_);
    host_.cancel_waits();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == state_t::subsystems_stopping) {
    state_ = state_t::subsystems_stopped;
    subsystems_stopped_at_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void life_cycle_t::run_logging_errors(const char* when, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    agent_log(log_error, "[Agent] Error %s: %s", when, e.what());
  }
}

// The event "stop"; false once the process ends around what holds it, whose tidy steps no stop may run beside. No
// subsystem stops beside a reconfigure either: a stop that a handler begun before the reload decides on waits,
// parked like the other io threads, for the reload to end, which then reconfigures nothing. The start ends before
// its own stop, and a reconfigure runs no handler that could stop: a stop in those states is a fault of the agent.
bool life_cycle_t::begin_stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  expect_stop_reachable(lock);
  if (parks_workers(state_)) {
    // The round is taken before the lock is let go for the pause's drop, so that a reload that ends meanwhile does
    // not leave this thread parked for the next one.
    const unsigned round = reload_round_;
    if (state_ != state_t::stop_asked_reloading) {
      ask_to_stop(state_t::stop_asked_reloading);
      lock.unlock();
      host_.drop_pause();
      lock.lock();
    }
    if (this_worker_number >= 0) park(lock, round);
  }
  if (state_ == state_t::forced_end) return false;
  if (!stop_begun(state_)) {
    state_ = state_t::subsystems_stopping;
    // The watch bounds the step from the moment it sees the state.
    stop_step_ = "the stop's first step";
    stop_step_began_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  return true;
}

void life_cycle_t::expect_stop_reachable(std::unique_lock<std::mutex>& lock) const {
  const bool starting = state_ == state_t::starting || state_ == state_t::stop_asked_starting;
  const bool by_the_reconfigure = state_ == state_t::reconfiguring && this_worker_number == reloading_worker_;
  if (!starting && !by_the_reconfigure) return;
  lock.unlock();
  agent_log(log_error, "[Agent] A stop was asked for %s, which the life cycle rules out",
            starting ? "during the start" : "by the reconfigure");
  std::abort();
}

void life_cycle_t::unless_stopping(const std::function<void()>& arm) {
  std::lock_guard<std::mutex> arming(arming_mutex_);
  if (!stop_begun(state_)) arm();
}

void life_cycle_t::stop_step(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_step_ = name;
  stop_step_began_ = std::chrono::steady_clock::now();
}

void life_cycle_t::stop_subsystems() {
  for (auto it = subsystems_.rbegin(); it != subsystems_.rend(); ++it) {
    subsystem_t& subsystem = **it;
    stop_step(std::string("the stop of ") + subsystem.name());
    agent_log(log_debug2, "[Agent] Stopping subsystem: %s", subsystem.name());
    if (!subsystem.is_started()) continue;
    subsystem.set_started(false);
    stop_within_bound(subsystem);
  }
}

// A stop that does not return within its bound is named in the log and left to its thread. With no thread to be had,
// the stopping thread runs it itself, under the watch's bound for its steps.
void life_cycle_t::stop_within_bound(subsystem_t& subsystem) {
  std::unique_ptr<stop_call_t> call;
  try {
    call.reset(new stop_call_t(subsystem, mutex_, changed_));
  } catch (const std::exception& e) {
    agent_log(log_warning, "[Agent] No thread for the stop of subsystem %s (%s); it stops on this thread",
              subsystem.name(), e.what());
    stop_call_t::stop_logging_errors(subsystem);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (changed_.wait_for(lock, subsystem_stop_bound, [&call] { return call->returned(); })) {
    lock.unlock();
    call->join();
    return;
  }
  call->detach();
  held_stops_.push_back(held_stop_t{stop_step_, stop_step_began_, std::move(*call)});
  lock.unlock();
  agent_log(log_error, "[Agent] The stop of subsystem %s did not return within %lld s; the stop goes on without it",
            subsystem.name(), static_cast<long long>(subsystem_stop_bound.count()));
}

// On its own thread from the start: waits for a stop to be asked for, watches it, and, once it has ended, hands the
// rest of the process to the end watch. A held stop gets its whole bound, and one that comes back within it makes
// the stop the orderly one again; once it is spent, the process ends around it, skipping what of the subsystems'
// stop is left, but the io threads' own bound, for the server link's STOP, is never cut. A blocked call is neither
// cancelled nor killed: the process ends around it with the status it would have had.
void life_cycle_t::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return stop_asked_or_begun() || abandoned_; });
  const bool stopped = !abandoned_;
  if (stopped) watch_stop(lock);
  const int status = succeeded_ ? 0 : 1;
  watch_left_ = true;
  changed_.notify_all();
  lock.unlock();
  if (stopped) end_watch_t::instance().watch(status);
}

void life_cycle_t::watch_stop(std::unique_lock<std::mutex>& lock) {
  while (stop_asked(state_)) {
    const auto end =
        stop_asked_at_ + (state_ == state_t::stop_asked_starting ? start_stop_bound : stop_start_bound);
    if (std::chrono::steady_clock::now() >= end) force_end(lock, {late_before_the_stop()});
    changed_.wait_until(lock, end);
  }
  while (state_ == state_t::subsystems_stopping) {
    const auto end = stopping_end();
    if (std::chrono::steady_clock::now() >= end) force_end(lock, late_in_the_stop());
    changed_.wait_until(lock, end);
  }
  wait_for_workers(lock);
  if (const std::optional<std::chrono::steady_clock::time_point> end = held_stops_end()) {
    changed_.wait_until(lock, *end, [this] { return still_held_stops().empty(); });
  }
  std::vector<late_t> late;
  if (!running_workers_.empty()) {
    late.push_back(late_t{worker_names(running_workers_), stop_bound + leave_time, " of the stop"});
  }
  const std::vector<std::string> held = still_held_stops();
  if (!held.empty()) late.push_back(late_t{joined(held), held_stop_end_bound, " of the stop"});
  if (!late.empty()) force_end(lock, late);
  state_ = state_t::ended;
  changed_.notify_all();
}

// The stopping thread's step and every held stop each have their bound.
std::chrono::steady_clock::time_point life_cycle_t::stopping_end() const {
  auto end = stop_step_began_ + held_stop_end_bound;
  if (const std::optional<std::chrono::steady_clock::time_point> held_end = held_stops_end()) {
    end = std::min(end, *held_end);
  }
  return end;
}

std::vector<life_cycle_t::late_t> life_cycle_t::late_in_the_stop() const {
  std::vector<std::string> names = still_held_stops();
  if (std::chrono::steady_clock::now() >= stop_step_began_ + held_stop_end_bound &&
      std::find(names.begin(), names.end(), stop_step_) == names.end()) {
    names.push_back(stop_step_);
  }
  return {late_t{joined(names), held_stop_end_bound, " of the stop"}};
}

life_cycle_t::late_t life_cycle_t::late_before_the_stop() const {
  switch (state_) {
    case state_t::stop_asked_starting: {
      const std::string doing =
          configuring_subsystem_ ? std::string(" (configuring subsystem ") + configuring_subsystem_ + ")" : "";
      return late_t{"the start" + doing, start_stop_bound, " of the stop"};
    }
    case state_t::stop_asked_reloading:
      return late_t{worker_names({reloading_worker_}), stop_start_bound, " of the stop from its reconfigure"};
    default:
      return late_t{worker_names(running_workers_), stop_start_bound, " of the stop"};
  }
}

// The longest the io threads may take after the subsystems have stopped is the server link's STOP, whose write
// may wait for the server to read. At their bound the io_service is stopped, so that those merely waiting for queued work leave at once.
void life_cycle_t::wait_for_workers(std::unique_lock<std::mutex>& lock) {
  const auto ended = [this] { return running_workers_.empty(); };
  if (changed_.wait_until(lock, subsystems_stopped_at_ + stop_bound, ended)) return;
  lock.unlock();
  io_service_.stop();
  lock.lock();
  changed_.wait_for(lock, leave_time, ended);
}

std::vector<std::string> life_cycle_t::still_held_stops() const {
  std::vector<std::string> names;
  for (const held_stop_t& stop : held_stops_) {
    if (!stop.call.returned()) names.push_back(stop.name);
  }
  return names;
}

// When the first of the held stops that have not returned has spent its bound; none while none is held. A stop is
// held only once its bound as the running stop has passed, so the process ends around one before the next could be.
std::optional<std::chrono::steady_clock::time_point> life_cycle_t::held_stops_end() const {
  std::optional<std::chrono::steady_clock::time_point> end;
  for (const held_stop_t& stop : held_stops_) {
    const auto stop_end = stop.began + held_stop_end_bound;
    if (!stop.call.returned() && (!end || stop_end < *end)) end = stop_end;
  }
  return end;
}

void life_cycle_t::force_end(std::unique_lock<std::mutex>& lock, const std::vector<late_t>& late) {
  state_ = state_t::forced_end;
  changed_.notify_all();
  lock.unlock();
  end_forced(late);
}

// Only what needs no held thread, each step on a thread of its own: the line, and each subsystem's end_forced. What
// the subsystems keep is written when it is accepted (the reports, the job sets, the cache), so what the skipped
// stops would still have done is to tell peers and tidy up. No destructor and no exit handler may run, since they
// would free what a held thread still uses; the agent's loggers write each line at once. A step for which no thread
// can be had is skipped, the line as well: the watch writes no line itself.
void life_cycle_t::end_forced(const std::vector<late_t>& late) {
  std::vector<std::string> lates;
  for (const late_t& item : late) {
    lates.push_back(item.names + " did not return within " + std::to_string(item.bound.count()) + " s" + item.when);
  }
  const auto tidying = std::make_shared<tidying_t>();
  log_the_end(tidying, joined(lates));
  for (auto it = subsystems_.rbegin(); it != subsystems_.rend(); ++it) {
    subsystem_t* subsystem = it->get();
    tidy_apart(tidying, [subsystem] { subsystem->end_forced(); });
  }
  end_after_tidying(tidying, succeeded_ ? 0 : 1);
}
