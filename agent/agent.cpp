#include "agent/agent.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/bind/bind.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/thread/thread.hpp>

#include "agent/amc_data.h"
#include "agent/backend.h"
#include "agent/bases_mgr.h"
#include "agent/client_keeper.h"
#include "agent/config.h"
#include "agent/config_mgr.h"
#include "agent/connector.h"
#include "agent/data_holder.h"
#include "agent/escan.h"
#include "agent/file_reader.h"
#include "agent/hq_cache.h"
#include "agent/http_stat.h"
#include "agent/log_mgr.h"
#include "agent/monitor_client.h"
#include "agent/msg_queue.h"
#include "agent/pid_file.h"
#include "agent/process.h"
#include "agent/quarantine.h"
#include "agent/scheduler.h"
#include "agent/server.h"
#include "agent/status_monitor.h"
#include "agent/updater.h"
#include "quelt_paths.h"

namespace {

agent_t* the_agent = nullptr;

const char enterprise_key[] = "EnterpriseMode/UseEnterpriseMode";
const auto report_period = boost::posix_time::milliseconds(100);
const std::chrono::seconds check_only_limit(10);
const int export_passes = 10;

const std::chrono::seconds reload_pause(1);

// A stopped io_service lets every worker go as soon as the handler it runs returns, and the one handler of ours
// that runs long (a statistics post) ends within a second when a reload waits: a worker that has not come to the
// reload within this time is held by a handler that may never end (a read of a hung file system). The io threads
// then run again, and the reload waits for that worker's handler to return, without holding them.
const std::chrono::seconds reload_bound(3);
// A stop asked for during a reload waits for it: the barrier gives up after the reload bound, and a stop asked for
// by then keeps the reconfigure from beginning; a reconfigure reads a few local files and waits at most 5 s for a
// name server (the local server's "inet:" addresses). Eight seconds leave room for either on a loaded machine. A
// stop that has not begun by then is held back by a reconfigure, or by handlers, that do not return.
const std::chrono::seconds stop_start_bound(reload_bound + std::chrono::seconds(5));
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
// which waits 5 s for its reply before it disconnects. Two seconds more leave room for a loaded machine; a worker
// still busy after that is held by something that does not end.
const std::chrono::seconds stop_bound(7);
// Stops that merely wait, each for a peer of its own within its own bound, may add up to longer than any bound on
// the whole stop would allow, and are never cut. Once a subsystem's stop is held, the process must end around it
// anyway: the rest of the stop goes on, and the process ends this long after the held stop began at the latest,
// which is room for that stop's bound and the rest of an orderly stop.
const std::chrono::seconds held_stop_end_bound(17);
// At the stop bound the io_service is stopped, so that workers merely waiting for queued work leave at once; the
// ones still inside a handler after this time are the held ones.
const std::chrono::seconds leave_time(1);
// The tidy steps of a forced end are a few system calls and the process manager's wait of up to a second for its
// lock. One still running after this time is held by the kernel (an unlink on a hung file system, a log line on a
// stuck disk), and the process ends without it.
const std::chrono::seconds tidy_bound(3);

// The number of the worker running on this thread; -1 on other threads.
thread_local int this_worker = -1;

std::string worker_names(const std::set<int>& numbers) {
  std::string names;
  for (int number : numbers) names += (names.empty() ? "worker-" : ", worker-") + std::to_string(number);
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The signals of the daemon and check-only runs are taken by a thread of their own that does nothing else. The
// kernel hands a signal sent to the process to one thread that does not block it, preferring the main thread, which
// is worker 0: a worker held in a read that only a fatal signal ends (a hung network file system) would keep it from
// every handler. The calling thread, and every thread started from it while the taker lives, block these signals;
// the taker is made before any thread of the run, since one that does not block them would take them instead.
// The taker waits for them itself, so that it learns of a stop even while no worker runs a handler (a reload), and
// hands each on to the handler the signal set installed, which wakes the io_service's reactor.
class signal_taker_t {
 public:
  explicit signal_taker_t(std::function<void()> on_stop_signal) : on_stop_signal_(std::move(on_stop_signal)) {
    sigemptyset(&taken_);
    for (int signal_number : {SIGHUP, SIGTERM, SIGINT, SIGALRM}) sigaddset(&taken_, signal_number);
    pthread_sigmask(SIG_BLOCK, &taken_, &previous_);
    thread_ = std::thread([this] { take(); });
  }

  ~signal_taker_t() {
    ended_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  // How soon the taker sees that it is to end; a signal itself is taken at once.
  static constexpr long end_check_ns = 200 * 1000 * 1000;

  void take() {
    const timespec end_check{0, end_check_ns};
    while (!ended_) {
      const int signal_number = sigtimedwait(&taken_, nullptr, &end_check);
      if (signal_number < 0) continue;
      hand_on(signal_number);
      if (signal_number == SIGTERM || signal_number == SIGINT) on_stop_signal_();
    }
  }

  static void hand_on(int signal_number) {
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) action.sa_handler(signal_number);
  }

  sigset_t taken_;
  sigset_t previous_;
  const std::function<void()> on_stop_signal_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

void pause_one_second() {
  boost::this_thread::sleep(boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(1));
}

const int log_error = 1;
const int log_warning = 2;
const int log_info = 4;
const int log_debug2 = 11;

// One subsystem's stop on a thread of its own, so that the stop of the agent can go on when it does not return.
// Whether it has returned is guarded by the mutex given, and the condition given is notified under that mutex when
// it does, so that whoever waits for the stop, or for a held one to come back, learns of it at once.
class stop_call_t {
 public:
  stop_call_t(subsystem_t& subsystem, std::mutex& mutex, std::condition_variable& returned_cv)
      : returned_(std::make_shared<bool>(false)) {
    const std::shared_ptr<bool> returned = returned_;
    thread_ = std::thread([&subsystem, &mutex, &returned_cv, returned] {
      set_thread_log_name("stop");
      try {
        subsystem.stop();
      } catch (const std::exception& e) {
        agent_log(log_error, "[Agent] Error while stopping subsystem %s: %s", subsystem.name(), e.what());
      }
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

 private:
  // Shared with the thread, which may outlive this object when its stop is held.
  const std::shared_ptr<bool> returned_;
  std::thread thread_;
};

// The only owning references to the subsystems; dropped in creation order, so the first created is destroyed first.
class subsystem_list_t {
 public:
  ~subsystem_list_t() {
    for (subsystem_ptr_t& subsystem : items_) subsystem.reset();
  }

  void push_back(subsystem_t* subsystem) { items_.push_back(subsystem_ptr_t(subsystem)); }
  std::vector<subsystem_ptr_t>& items() { return items_; }

 private:
  std::vector<subsystem_ptr_t> items_;
};

class agent_impl_t : public agent_t {
 public:
  agent_impl_t(boost::asio::io_service& io_service, run_mode_t mode);
  ~agent_impl_t() override;

  // Construction steps after the object exists; see create_agent.
  void construct(const std::string& config_path, const std::string& socket, const std::string& pid_file);

  boost::asio::io_service& io_service() override { return io_service_; }
  void run() override;
  void drop_credentials() override;
  void set_credentials(const std::string& id, const std::string& password) override;
  void force_update_all() override;
  void force_update_failed() override;
  void export_config(const std::string& app_name) override;
  run_mode_t mode() const override { return mode_; }
  bool enterprise_mode() const override { return enterprise_; }
  bool check_passed() const override { return check_passed_; }
  bool reload_waiting() const override { return reload_pending_; }

 private:
  enum reload_outcome_t {
    reload_applied,
    reload_kept_old,  // the file could not be re-read; the old configuration stays in force
    reload_failed,    // the agent terminates
    reload_aborted,   // a stop came first; nothing was reconfigured
    reload_given_up,  // a worker did not come back from its handler; the reload waits for it
  };

  // What did not return within its bound, for the line of a forced end: "NAMES did not return within BOUND s WHEN".
  struct late_t {
    std::string names;
    std::chrono::seconds bound;
    const char* when;
  };

  // How far a stop has come; each phase has its bound, kept by the stop watch.
  enum stop_phase_t {
    not_stopping,
    stop_asked,           // SIGTERM or SIGINT taken; no reload begins nor reconfigures from now on
    subsystems_stopping,  // the stop began: the subsystems stop, last created first
    subsystems_stopped,   // the stop returned; the workers run out of work
  };

  template <class T>
  void add(T* subsystem) {
    subsystems_.push_back(subsystem);
    set_holder<T>(subsystem);
  }
  void create_subsystems();
  void create_run_subsystems();

  void start();
  // Under no lock: the start has configured every subsystem and started the workers, or failed to.
  void end_starting();
  void stop();
  void stop_subsystems();
  // A stop that does not return within its bound is named in the log and left to its thread.
  void stop_within_bound(subsystem_t& subsystem);
  void start_worker(int number);
  // Returns once the stop has ended: the workers have ended, and so has every subsystem's stop. A subsystem whose
  // stop is held still runs code of the agent's objects, which therefore must not be destroyed: the stop watch ends
  // the process around it instead.
  void join_workers();
  // Under life_mutex_: from the stop signal or the stop's first step, whichever comes first.
  void begin_stop_watch();
  void join_stop_watch();
  // On its own thread from the stop signal or the first stop: returns once the stop has ended, or ends the process
  // when what holds it has spent its bound.
  void watch_stop();
  // Under life_mutex_, before the stop has begun: what keeps it from beginning.
  late_t late_before_the_stop() const;
  // After the subsystems have stopped, until the workers have ended or spent their bound.
  void wait_for_workers(std::unique_lock<std::mutex>& lock);
  // Under life_mutex_: the held stops that have not returned yet, and when the first of them has spent its bound
  // (none while none is held). A stop is held only once its bound as the running stop has passed, so the process
  // ends around one before the next could be held.
  std::vector<std::string> still_held_stops() const;
  std::optional<std::chrono::steady_clock::time_point> held_stops_end() const;
  // Ends every child process and removes the files that name the process, then ends it with its usual status.
  [[noreturn]] void end_forced(const std::vector<late_t>& late);
  // Runs the work of a one-shot operation; stops and joins the workers on every way out.
  void perform(const std::function<void()>& work);
  void wait_for_export();

  void worker_thread(int number);
  void run_io_service();
  // After each handler: a worker that held back a reload runs it once the last such worker has returned.
  void run_owed_reload();
  bool continue_after_run();

  // On the signal taker's thread, at SIGTERM or SIGINT.
  void on_stop_signal();
  void arm_signal_wait();
  void on_signal(const boost::system::error_code& error, int signal_number);
  void on_sighup();
  // True when this SIGHUP is to reload; false when a reload under way takes it over.
  bool begin_reloading();
  // Reloads, pauses, and reloads once more as long as SIGHUPs came during the reload or its pause.
  void reload_until_settled();
  void pause_after_reload();
  bool take_folded_reload();
  reload_outcome_t reload();
  // False when some other worker did not park within the reload bound; that worker is then named in the log.
  bool wait_for_parked_workers();
  void release_parked_workers();
  // Under life_mutex_: the workers that must park before a reload runs and have not yet.
  std::set<int> workers_to_park() const;
  reload_outcome_t reconfigure();

  void arm_report_timer();
  void report_to_monitor(const boost::system::error_code& error);
  void act_on_check(int answer);

  subsystem_list_t subsystems_;
  boost::asio::io_service& io_service_;
  boost::asio::signal_set signals_;                                // armed and cancelled under life_mutex_
  boost::shared_ptr<boost::asio::io_service::work> work_;
  boost::asio::deadline_timer report_timer_;                      // armed and cancelled under life_mutex_
  boost::thread_group workers_;
  std::set<int> running_workers_;                                 // guarded by life_mutex_: started, not ended
  std::set<int> parked_workers_;                                  // guarded by life_mutex_: waiting out a reload
  unsigned reload_round_ = 0;                                     // guarded by life_mutex_: reloads ended so far
  std::condition_variable workers_changed_;                       // with life_mutex_
  std::thread stop_watch_;                                        // guarded by life_mutex_
  std::unique_ptr<signal_taker_t> signal_taker_;                  // in the daemon and check-only runs
  stop_phase_t stop_phase_ = not_stopping;                        // guarded by life_mutex_
  bool starting_ = true;                                          // guarded by life_mutex_: until start has ended
  std::chrono::steady_clock::time_point stop_asked_at_;           // guarded by life_mutex_: since stop_asked
  std::chrono::steady_clock::time_point subsystems_stopped_at_;   // guarded by life_mutex_: since subsystems_stopped
  struct held_stop_t {
    std::string name;  // "the stop of NAME"
    std::chrono::steady_clock::time_point began;
    stop_call_t call;
  };
  const char* configuring_subsystem_ = nullptr;                   // guarded by life_mutex_: while starting_
  std::vector<held_stop_t> held_stops_;                           // guarded by life_mutex_
  // Written under life_mutex_; read without it by handlers that ask whether a reload waits for them.
  std::atomic<bool> reload_pending_{false};
  int reloading_worker_ = -1;                                     // guarded by life_mutex_: while reload_pending_
  // The workers that held back the last reload; once each has returned from its handler, the reload runs.
  std::set<int> reload_holders_;                                  // guarded by life_mutex_
  // Set with reload_holders_, cleared under life_mutex_ when a worker takes the owed reload; read without it after
  // every handler.
  std::atomic<bool> reload_owed_{false};
  // From a SIGHUP's reload to the end of its pause; SIGHUPs meanwhile set reload_folded_ instead of queueing.
  bool reload_busy_ = false;                                      // guarded by life_mutex_
  bool reload_folded_ = false;                                    // guarded by life_mutex_
  std::condition_variable stop_wakeup_;                           // with life_mutex_; the stop began
  bool enterprise_ = false;
  boost::scoped_ptr<agent_config_mgr_t> config_mgr_;
  run_mode_t mode_;
  std::mutex life_mutex_;
  std::mutex stop_mutex_;                                         // serialises stop
  bool report_armed_once_ = false;                                // guarded by life_mutex_
  std::chrono::steady_clock::time_point first_report_arming_;   // guarded by life_mutex_
  std::atomic<bool> check_passed_{false};
  // What main reports should the process end around a held worker: the daemon run started, the check passed, the
  // one-shot operation's work returned.
  std::atomic<bool> succeeded_{false};
};

agent_impl_t::agent_impl_t(boost::asio::io_service& io_service, run_mode_t mode)
    : io_service_(io_service), signals_(io_service), report_timer_(io_service), mode_(mode) {}

agent_impl_t::~agent_impl_t() {
  signal_taker_.reset();
  join_stop_watch();
  if (the_agent == this) the_agent = nullptr;
}

void agent_impl_t::construct(const std::string& config_path, const std::string& socket,
                             const std::string& pid_file) {
  signals_.add(SIGALRM);
  signals_.add(SIGHUP);
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.add(SIGPIPE);
  // Before any subsystem starts a thread of its own, so that no thread but the taker's takes these signals.
  if (mode_ == run_mode_t::daemon || mode_ == run_mode_t::check_only) {
    signal_taker_.reset(new signal_taker_t([this] { on_stop_signal(); }));
  }
  config_mgr_.reset(new agent_config_mgr_t);
  config_mgr_->set_file(config_path.empty() ? std::string(QUELT_AGENT_CONF) : config_path);
  config_mgr_->reload();
  if (!socket.empty()) config_mgr_->set_override("Server/Address", "command line", socket);
  if (!pid_file.empty()) config_mgr_->set_override("Agent/PidFile", "command line", pid_file);
  config_mgr_->config().get_bool(enterprise_key, enterprise_);
  create_subsystems();
  for (subsystem_ptr_t& subsystem : subsystems_.items()) subsystem->init();
}

void agent_impl_t::create_subsystems() {
  add(create_log_mgr(this));
  switch (mode_) {
    case run_mode_t::daemon:
    case run_mode_t::check_only:
      create_run_subsystems();
      break;
    case run_mode_t::export_config:
      add(create_amc_data(this));
      add(create_cache(this));
      add(create_data_holder(this));
      add(create_msg_queue(this));
      add(create_backend(this));
      add(create_file_reader(this));
      add(create_connector(this));
      break;
    case run_mode_t::force_update:
      add(create_common_config_mgr(this));
      add(create_amc_data(this));
      add(create_cache(this));
      add(create_updater(this));
      break;
    case run_mode_t::credentials:
      add(create_cache(this));
      break;
  }
}

void agent_impl_t::create_run_subsystems() {
  add(create_pid_file(this));
  add(create_amc_data(this));
  add(create_data_holder(this));
  add(create_monitor_client(this));
  add(create_status_monitor(this));
  if (enterprise_) {
    add(create_common_config_mgr(this));
    add(create_cache(this));
    add(create_process_mgr(this));
    add(create_connector(this));
    add(create_msg_queue(this));
    add(create_updater(this));
    if (mode_ == run_mode_t::daemon) {
      add(create_bases_mgr(this));
      add(create_scheduler(this));
    }
    add(create_scanner(this));
    add(create_q_mgr(this));
  } else {
    add(create_file_reader(this));
    add(create_http_stat_mgr(this));
  }
  add(create_client_keeper(this));
  add(create_backend(this));
  add(create_server(this));
}

void agent_impl_t::start() {
  agent_log(log_debug2, "[Agent] Starging...");
  if (!enterprise_ && (mode_ == run_mode_t::export_config || mode_ == run_mode_t::force_update)) {
    throw std::runtime_error("Operation only possible in Enterprise Mode");
  }
  work_.reset(new boost::asio::io_service::work(io_service_));
  const config_t& config = config_mgr_->config();
  bool failed = false;
  for (subsystem_ptr_t& subsystem : subsystems_.items()) {
    agent_log(log_debug2, "[Agent] Starting subsystem: %s", subsystem->name());
    {
      std::lock_guard<std::mutex> lock(life_mutex_);
      configuring_subsystem_ = subsystem->name();
    }
    try {
      subsystem->configure(config);
      subsystem->set_started(true);
    } catch (const std::exception& e) {
      agent_log(log_error, "[Agent] Failed to start subsystem %s: %s", subsystem->name(), e.what());
      failed = true;
      break;
    }
  }
  io_service_.restart();
  start_worker(1);
  start_worker(2);
  end_starting();
  if (failed) {
    stop();
    join_workers();
    throw std::runtime_error("Failed to start some subsystems");
  }
}

// Safe against a concurrent second stop and against a reload: the phase is set first, under the lock the reload
// checks, so no reload begins once stopping, and a reload already parked at the barrier reconfigures nothing.
void agent_impl_t::stop() {
  std::lock_guard<std::mutex> serial(stop_mutex_);
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    begin_stop_watch();
    if (stop_phase_ == stop_asked) stop_phase_ = subsystems_stopping;
    workers_changed_.notify_all();
  }
  stop_wakeup_.notify_all();
  if (connector_t* connector = holder<connector_t>()) connector->stop_reconnecting();
  stop_subsystems();
  work_.reset();
  std::lock_guard<std::mutex> lock(life_mutex_);
  signals_.cancel();
  report_timer_.cancel();
  if (stop_phase_ != subsystems_stopped) subsystems_stopped_at_ = std::chrono::steady_clock::now();
  stop_phase_ = subsystems_stopped;
  workers_changed_.notify_all();
}

// Registered before the thread exists, so that a reload beginning at once already waits for it.
void agent_impl_t::start_worker(int number) {
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    running_workers_.insert(number);
  }
  workers_.create_thread(boost::bind(&agent_impl_t::worker_thread, this, number));
}

void agent_impl_t::join_workers() {
  workers_.join_all();
  join_stop_watch();
}

// A start may be slow (a configure that resolves a name, a cache on a slow disk) but is not the stop: a stop asked
// for meanwhile begins after it, and its bounds count from there.
void agent_impl_t::end_starting() {
  std::lock_guard<std::mutex> lock(life_mutex_);
  starting_ = false;
  if (stop_phase_ == stop_asked) stop_asked_at_ = std::chrono::steady_clock::now();
  workers_changed_.notify_all();
}

void agent_impl_t::begin_stop_watch() {
  if (stop_phase_ == not_stopping) {
    stop_phase_ = stop_asked;
    stop_asked_at_ = std::chrono::steady_clock::now();
  }
  if (!stop_watch_.joinable()) stop_watch_ = std::thread(&agent_impl_t::watch_stop, this);
}

void agent_impl_t::join_stop_watch() {
  std::thread watch;
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    watch = std::move(stop_watch_);
  }
  if (watch.joinable()) watch.join();
}

// Each phase of the stop has its own bound. A held stop gets its whole bound, and one that comes back within it makes
// the stop the orderly one again; once it is spent, the process ends around it, skipping what of the subsystems' stop
// is left, but the workers' own bound, for the server link's STOP, is never cut. A blocked call is neither cancelled
// nor killed: the process ends around it with the status it would have had.
void agent_impl_t::watch_stop() {
  std::unique_lock<std::mutex> lock(life_mutex_);
  while (stop_phase_ == stop_asked) {
    const auto end = stop_asked_at_ + (starting_ ? start_stop_bound : stop_start_bound);
    if (std::chrono::steady_clock::now() >= end) {
      const late_t late = late_before_the_stop();
      lock.unlock();
      end_forced({late});
    }
    workers_changed_.wait_until(lock, end);
  }
  // Each subsystem's stop is bounded by its own, so the stopping thread always moves on.
  while (stop_phase_ == subsystems_stopping) {
    const std::optional<std::chrono::steady_clock::time_point> end = held_stops_end();
    if (!end) {
      workers_changed_.wait(lock);
    } else if (std::chrono::steady_clock::now() < *end) {
      workers_changed_.wait_until(lock, *end);
    } else {
      const late_t late{joined(still_held_stops()), held_stop_end_bound, " of the stop"};
      lock.unlock();
      end_forced({late});
    }
  }
  wait_for_workers(lock);
  if (const std::optional<std::chrono::steady_clock::time_point> end = held_stops_end()) {
    workers_changed_.wait_until(lock, *end, [this] { return still_held_stops().empty(); });
  }
  std::vector<late_t> late;
  if (!running_workers_.empty()) {
    late.push_back(late_t{worker_names(running_workers_), stop_bound + leave_time, " of the stop"});
  }
  const std::vector<std::string> held = still_held_stops();
  if (!held.empty()) late.push_back(late_t{joined(held), held_stop_end_bound, " of the stop"});
  if (late.empty()) return;
  lock.unlock();
  end_forced(late);
}

agent_impl_t::late_t agent_impl_t::late_before_the_stop() const {
  if (starting_) {
    const std::string doing =
        configuring_subsystem_ ? std::string(" (configuring subsystem ") + configuring_subsystem_ + ")" : "";
    return late_t{"the start" + doing, start_stop_bound, " of the stop"};
  }
  if (reload_pending_) {
    return late_t{worker_names({reloading_worker_}), stop_start_bound, " of the stop from its reconfigure"};
  }
  return late_t{worker_names(running_workers_), stop_start_bound, " of the stop"};
}

// The longest the workers may take after the subsystems have stopped is the server link's STOP, which waits for its
// reply. At their bound the io_service is stopped, so that those merely waiting for queued work leave at once.
void agent_impl_t::wait_for_workers(std::unique_lock<std::mutex>& lock) {
  const auto ended = [this] { return running_workers_.empty(); };
  if (workers_changed_.wait_until(lock, subsystems_stopped_at_ + stop_bound, ended)) return;
  lock.unlock();
  io_service_.stop();
  lock.lock();
  workers_changed_.wait_for(lock, leave_time, ended);
}

// Only what needs no held thread, on a thread of its own, since a tidy step may itself be held (an unlink on a hung
// file system): the line, the subsystems' end_forced and the flush of standard output. What the subsystems keep is
// written when it is accepted (the reports, the job sets, the cache), so what the skipped stops would still have done
// is to tell peers and tidy up. No destructor and no exit handler may run, since they would free what a held thread
// still uses; the agent's loggers write each line at once.
void agent_impl_t::end_forced(const std::vector<late_t>& late) {
  std::string text;
  for (const late_t& item : late) {
    text += (text.empty() ? "" : ", ") + item.names + " did not return within " + std::to_string(item.bound.count()) +
            " s" + item.when;
  }
  std::promise<void> tidied;
  std::future<void> tidy = tidied.get_future();
  std::thread([this, text, tidied = std::move(tidied)]() mutable {
    agent_log(log_error, "[Agent] %s; the process ends without it", text.c_str());
    std::vector<subsystem_ptr_t>& items = subsystems_.items();
    for (auto it = items.rbegin(); it != items.rend(); ++it) (*it)->end_forced();
    std::fflush(nullptr);
    tidied.set_value();
  }).detach();
  tidy.wait_for(tidy_bound);
  ::_exit(succeeded_ ? 0 : 1);
}

void agent_impl_t::stop_subsystems() {
  std::vector<subsystem_ptr_t>& items = subsystems_.items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    subsystem_t& subsystem = **it;
    agent_log(log_debug2, "[Agent] Stopping subsystem: %s", subsystem.name());
    if (!subsystem.is_started()) continue;
    subsystem.set_started(false);
    stop_within_bound(subsystem);
  }
}

void agent_impl_t::stop_within_bound(subsystem_t& subsystem) {
  std::unique_lock<std::mutex> lock(life_mutex_);
  held_stop_t stop{std::string("the stop of ") + subsystem.name(), std::chrono::steady_clock::now(),
                   stop_call_t(subsystem, life_mutex_, workers_changed_)};
  if (workers_changed_.wait_for(lock, subsystem_stop_bound, [&stop] { return stop.call.returned(); })) {
    lock.unlock();
    stop.call.join();
    return;
  }
  stop.call.detach();
  held_stops_.push_back(std::move(stop));
  lock.unlock();
  agent_log(log_error, "[Agent] The stop of subsystem %s did not return within %lld s; the stop goes on without it",
            subsystem.name(), static_cast<long long>(subsystem_stop_bound.count()));
}

std::vector<std::string> agent_impl_t::still_held_stops() const {
  std::vector<std::string> names;
  for (const held_stop_t& stop : held_stops_) {
    if (!stop.call.returned()) names.push_back(stop.name);
  }
  return names;
}

std::optional<std::chrono::steady_clock::time_point> agent_impl_t::held_stops_end() const {
  std::optional<std::chrono::steady_clock::time_point> end;
  for (const held_stop_t& stop : held_stops_) {
    const auto stop_end = stop.began + held_stop_end_bound;
    if (!stop.call.returned() && (!end || stop_end < *end)) end = stop_end;
  }
  return end;
}

void agent_impl_t::run() {
  start();
  succeeded_ = mode_ == run_mode_t::daemon;
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    running_workers_.insert(0);
  }
  arm_signal_wait();
  arm_report_timer();
  worker_thread(0);
  join_workers();
  signal_taker_.reset();
}

void agent_impl_t::worker_thread(int number) {
  this_worker = number;
  set_thread_log_name("worker-" + std::to_string(number));
  do {
    run_io_service();
  } while (continue_after_run());
  std::lock_guard<std::mutex> lock(life_mutex_);
  running_workers_.erase(number);
  workers_changed_.notify_all();
}

// One handler at a time, so that the worker learns when the handler it runs has returned.
void agent_impl_t::run_io_service() {
  for (;;) {
    try {
      // A worker that held back a reload may have come here through a parking instead of a returned handler.
      run_owed_reload();
      while (io_service_.run_one() != 0) run_owed_reload();
      return;
    } catch (const std::exception& e) {
      agent_log(log_error, "[Agent] Unhandled exception in worker thread: %s", e.what());
    } catch (...) {
      agent_log(log_error, "[Agent] Uncaught object (...) thrown by worker thread");
    }
  }
}

void agent_impl_t::run_owed_reload() {
  if (!reload_owed_) return;
  {
    std::unique_lock<std::mutex> lock(life_mutex_);
    if (reload_holders_.erase(this_worker) == 0 || !reload_holders_.empty() || !reload_owed_) return;
    reload_owed_ = false;
    // The handler may have returned between the give-up and the release of the workers that did park.
    workers_changed_.wait(lock, [this] { return !reload_pending_; });
  }
  agent_log(log_info, "[Agent] worker-%d returned; the reload it held back runs now", this_worker);
  reload_until_settled();
}

// A pending reload wins over stopping: every worker parks until the reload ends, so that no handler runs while it
// reconfigures, and the loops then end once the work guard is gone.
bool agent_impl_t::continue_after_run() {
  std::unique_lock<std::mutex> lock(life_mutex_);
  if (reload_pending_) {
    const unsigned round = reload_round_;
    parked_workers_.insert(this_worker);
    workers_changed_.notify_all();
    workers_changed_.wait(lock, [&] { return reload_round_ != round; });
    parked_workers_.erase(this_worker);
    return true;
  }
  if (stop_phase_ < subsystems_stopping) return true;
  lock.unlock();
  agent_log(log_debug2, "[Agent] Thread will terminate");
  return false;
}

// A held reconfigure keeps every worker parked, and handlers that do not return keep the stop's own handler from
// running: the watch, begun here, ends the process around them.
void agent_impl_t::on_stop_signal() {
  std::lock_guard<std::mutex> lock(life_mutex_);
  begin_stop_watch();
}

void agent_impl_t::arm_signal_wait() {
  std::lock_guard<std::mutex> lock(life_mutex_);
  if (stop_phase_ >= subsystems_stopping) return;
  signals_.async_wait(boost::bind(&agent_impl_t::on_signal, this, boost::placeholders::_1,
                                  boost::placeholders::_2));
}

void agent_impl_t::on_signal(const boost::system::error_code& error, int signal_number) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    agent_log(log_error, "[Agent] Error waiting for signals: %s.", error.message().c_str());
  } else if (signal_number == SIGHUP) {
    on_sighup();
    return;
  } else if (signal_number == SIGINT || signal_number == SIGTERM) {
    agent_log(log_info, "[Agent] Got %s, will terminate.", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    stop();
    return;
  } else if (signal_number == SIGPIPE) {
    agent_log(log_warning, "[Agent] SIGPIPE received");
  } else {
    agent_log(log_error, "[Agent] sigwait: unknown signal %d", signal_number);
  }
  arm_signal_wait();
}

// The signal wait is armed again before the reload: while this worker reloads and pauses, the others take every
// further signal at once, so SIGTERM never waits behind queued SIGHUPs, and those SIGHUPs fold into one more reload.
void agent_impl_t::on_sighup() {
  agent_log(log_info, "[Agent] SIGHUP received");
  const bool reloads = begin_reloading();
  arm_signal_wait();
  if (reloads) reload_until_settled();
}

bool agent_impl_t::begin_reloading() {
  std::lock_guard<std::mutex> lock(life_mutex_);
  if (reload_busy_) {
    reload_folded_ = true;
    return false;
  }
  reload_busy_ = true;
  return true;
}

// A reload given up stays busy: the worker that held it back runs it (run_owed_reload), and SIGHUPs meanwhile fold.
void agent_impl_t::reload_until_settled() {
  for (;;) {
    const reload_outcome_t outcome = reload();
    if (outcome == reload_given_up) return;
    if (outcome != reload_applied && outcome != reload_kept_old) break;
    pause_after_reload();
    if (!take_folded_reload()) return;
  }
  std::lock_guard<std::mutex> lock(life_mutex_);
  reload_busy_ = false;
  reload_folded_ = false;
}

// Ends early when the agent stops, so a stop never waits for the pause.
void agent_impl_t::pause_after_reload() {
  std::unique_lock<std::mutex> lock(life_mutex_);
  stop_wakeup_.wait_for(lock, reload_pause, [this] { return stop_phase_ >= subsystems_stopping; });
}

bool agent_impl_t::take_folded_reload() {
  std::lock_guard<std::mutex> lock(life_mutex_);
  if (reload_folded_ && stop_phase_ < subsystems_stopping) {
    reload_folded_ = false;
    return true;
  }
  reload_busy_ = false;
  reload_folded_ = false;
  return false;
}

agent_impl_t::reload_outcome_t agent_impl_t::reload() {
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (stop_phase_ != not_stopping) return reload_aborted;
    reload_pending_ = true;
    reloading_worker_ = this_worker;
  }
  io_service_.stop();
  if (!wait_for_parked_workers()) {
    // The held worker's run loop goes on with the restarted io_service once its handler returns, if ever, and
    // runs the reload then.
    io_service_.restart();
    release_parked_workers();
    return reload_given_up;
  }
  server_t* server = holder<server_t>();
  if (server) server->pause();
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    stopping = stop_phase_ != not_stopping;
  }
  const reload_outcome_t outcome = stopping ? reload_aborted : reconfigure();
  io_service_.restart();
  release_parked_workers();
  if (server) server->resume();
  if (outcome == reload_failed) {
    agent_log(log_info, "[Agent] Will terminate.");
    stop();
  }
  return outcome;
}

bool agent_impl_t::wait_for_parked_workers() {
  std::unique_lock<std::mutex> lock(life_mutex_);
  if (workers_changed_.wait_for(lock, reload_bound, [this] { return workers_to_park().empty(); })) return true;
  reload_holders_ = workers_to_park();
  reload_owed_ = true;
  const std::string held = worker_names(reload_holders_);
  lock.unlock();
  agent_log(log_error,
            "[Agent] %s did not return within %lld s of the reload; the reload waits for it, the old configuration "
            "stays in force until then",
            held.c_str(), static_cast<long long>(reload_bound.count()));
  return false;
}

void agent_impl_t::release_parked_workers() {
  std::lock_guard<std::mutex> lock(life_mutex_);
  reload_pending_ = false;
  ++reload_round_;
  workers_changed_.notify_all();
}

std::set<int> agent_impl_t::workers_to_park() const {
  std::set<int> numbers;
  for (int number : running_workers_) {
    if (number != this_worker && parked_workers_.count(number) == 0) numbers.insert(number);
  }
  return numbers;
}

agent_impl_t::reload_outcome_t agent_impl_t::reconfigure() {
  try {
    config_mgr_->reload();
  } catch (const std::exception& e) {
    agent_log(log_error, "[Agent] Cannot re-read the configuration, the old one stays in force: %s", e.what());
    return reload_kept_old;
  }
  const config_t& config = config_mgr_->config();
  try {
    bool enterprise = false;
    config.get_bool(enterprise_key, enterprise);
    if (enterprise != enterprise_) {
      agent_log(log_error, "[Agent] Cannot switch between Enterprise and Standalone modes on the fly.");
      return reload_failed;
    }
    for (subsystem_ptr_t& subsystem : subsystems_.items()) {
      agent_log(log_debug2, "Reconfiguring subsystem: %s", subsystem->name());
      subsystem->configure(config);
      subsystem->set_started(true);
    }
  } catch (const std::exception& e) {
    agent_log(log_error, "[Agent] Error while applying new configuration: %s", e.what());
    return reload_failed;
  }
  return reload_applied;
}

void agent_impl_t::arm_report_timer() {
  std::lock_guard<std::mutex> lock(life_mutex_);
  if (stop_phase_ >= subsystems_stopping) return;
  if (!report_armed_once_) {
    report_armed_once_ = true;
    first_report_arming_ = std::chrono::steady_clock::now();
  }
  report_timer_.expires_at(boost::posix_time::microsec_clock::universal_time() + report_period);
  report_timer_.async_wait(boost::bind(&agent_impl_t::report_to_monitor, this, boost::placeholders::_1));
}

// The check-only time-out counts from the first arming on a steady clock, so the check ends within about ten
// seconds whatever the status monitor is waiting for and whatever the wall clock does.
void agent_impl_t::report_to_monitor(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    agent_log(log_error, "[Agent] Error while waiting for monitor report timer: %s", error.message().c_str());
    return;
  }
  bool timed_out = false;
  if (mode_ == run_mode_t::check_only) {
    std::lock_guard<std::mutex> lock(life_mutex_);
    timed_out = std::chrono::steady_clock::now() - first_report_arming_ > check_only_limit;
  }
  act_on_check(holder<status_monitor_t>()->check_started(timed_out));
}

void agent_impl_t::act_on_check(int answer) {
  const bool check_only = mode_ == run_mode_t::check_only;
  if (answer == status_monitor_t::started) {
    if (check_only) {
      check_passed_ = true;
      succeeded_ = true;
      std::cout << "Options OK\n" << std::flush;
      stop();
    } else {
      agent_log(log_debug2, "[Agent] Reporting start to monitor");
      holder<monitor_client_t>()->report_started();
    }
  } else if (answer == status_monitor_t::failed) {
    if (check_only) {
      agent_log(log_error, "[Agent] Options check FAILED");
      stop();
    } else {
      agent_log(log_debug2, "[Agent] Reporting error to monitor");
      holder<monitor_client_t>()->report_error();
    }
  } else {
    arm_report_timer();
  }
}

void agent_impl_t::perform(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    stop();
    join_workers();
    throw;
  }
  succeeded_ = true;
  stop();
  join_workers();
}

void agent_impl_t::set_credentials(const std::string& id, const std::string& password) {
  if (id.empty() || password.empty()) throw std::runtime_error("empty HQ id or password, nothing stored");
  start();
  agent_log(log_info, "[Agent] Will set new HQ credentials.");
  perform([this, &id, &password] {
    std::ostringstream text;
    {
      boost::archive::text_oarchive archive(text);
      const std::pair<std::string, std::string> credentials(id, password);
      archive << credentials;
    }
    holder<cache_t>()->store("pwd", text.str());
  });
}

void agent_impl_t::drop_credentials() {
  agent_log(log_info, "[Agent] Will drop current HQ credentials.");
  start();
  perform([this] { holder<cache_t>()->remove("pwd"); });
}

void agent_impl_t::force_update_failed() {
  agent_log(log_info, "[Agent] Will force update of failed components at next launch");
  start();
  perform([this] { holder<updater_t>()->force_update(update_failed); });
}

void agent_impl_t::force_update_all() {
  start();
  agent_log(log_info, "[Agent] Will force update of all components at next launch");
  perform([this] { holder<updater_t>()->force_update(update_all); });
}

void agent_impl_t::export_config(const std::string& app_name) {
  start();
  agent_log(log_info, "[Agent] Will export %s config to HQ server.", app_name.c_str());
  perform([this, &app_name] {
    holder<data_holder_t>()->export_config(holder<amc_data_t>()->app_id(app_name));
    wait_for_export();
  });
}

void agent_impl_t::wait_for_export() {
  for (int pass = 0; pass < export_passes; ++pass) {
    pause_one_second();
    if (holder<msg_queue_t>()->configs_sent()) return;
    const connector_t::status_code status = holder<connector_t>()->status();
    if (status != connector_t::status_not_connected && status != connector_t::status_connected) {
      throw std::runtime_error("connection wasn't established");
    }
  }
  throw std::runtime_error("timeout");
}

}  // namespace

boost::shared_ptr<agent_t> create_agent(boost::asio::io_service& io_service, run_mode_t mode,
                                        const std::string& config_path, const std::string& socket,
                                        const std::string& pid_file) {
  std::unique_ptr<agent_impl_t> agent(new agent_impl_t(io_service, mode));
  agent->construct(config_path, socket, pid_file);
  the_agent = agent.get();
  return boost::shared_ptr<agent_t>(agent.release());
}

agent_t* get_agent() { return the_agent; }
