#include "agent/agent.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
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
#include "agent/life_cycle.h"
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

  // Every stop passes here: the taker is woken with one of its own signals rather than left to notice on a timer.
  ~signal_taker_t() {
    ended_ = true;
    pthread_kill(thread_.native_handle(), SIGALRM);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  // A signal taken once the taker is to end is the wake or comes too late to be handled: no handler is called.
  void take() {
    for (;;) {
      const int signal_number = sigwaitinfo(&taken_, nullptr);
      if (ended_) return;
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

// The only owning references to the subsystems; dropped in creation order, so the first created is destroyed first.
class subsystem_list_t {
 public:
  ~subsystem_list_t() { destroy(); }

  // Each step is named to the end watch first: a destruction may be held (the pid file's removal on a hung file
  // system).
  void destroy() {
    for (subsystem_ptr_t& subsystem : items_) {
      if (!subsystem) continue;
      end_watch_t::instance().step(std::string("the destruction of subsystem ") + subsystem->name());
      subsystem.reset();
    }
  }

  void push_back(subsystem_t* subsystem) { items_.push_back(subsystem_ptr_t(subsystem)); }
  std::vector<subsystem_ptr_t>& items() { return items_; }

 private:
  std::vector<subsystem_ptr_t> items_;
};

class agent_impl_t : public agent_t, private life_cycle_host_t {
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
  bool reload_waiting() const override { return life_.reload_waiting(); }
  bool stop_asked() const override { return life_.stop_asked_or_begun(); }

 private:
  template <class T>
  void add(T* subsystem) {
    subsystems_.push_back(subsystem);
    set_holder<T>(subsystem);
  }
  void create_subsystems();
  void create_run_subsystems();

  void start();
  void stop() { life_.stop(); }
  // Runs the work of a one-shot operation; stops and joins the io threads on every way out.
  void perform(const std::function<void()>& work);
  void wait_for_export();

  void arm_signal_wait();
  void on_signal(const boost::system::error_code& error, int signal_number);
  void on_sighup();

  // What the life cycle asks of the agent.
  reload_outcome_t reconfigure() override;
  void pause_server() override;
  void resume_server() override;
  void drop_pause() override;
  void before_stopping_subsystems() override;
  void after_stopping_subsystems() override;
  void cancel_waits() override;

  void arm_report_timer();
  void report_to_monitor(const boost::system::error_code& error);
  void act_on_check(int answer);

  subsystem_list_t subsystems_;
  boost::asio::io_service& io_service_;
  boost::asio::signal_set signals_;            // armed and cancelled under the life cycle's arming lock
  boost::shared_ptr<boost::asio::io_service::work> work_;
  boost::asio::deadline_timer report_timer_;  // armed and cancelled under the life cycle's arming lock
  life_cycle_t life_;
  std::unique_ptr<signal_taker_t> signal_taker_;  // in the daemon and check-only runs
  bool enterprise_ = false;
  boost::scoped_ptr<agent_config_mgr_t> config_mgr_;
  run_mode_t mode_;
  // Written before the report timer is first armed, read by its handler.
  std::chrono::steady_clock::time_point first_report_arming_;
  std::atomic<bool> check_passed_{false};
};

agent_impl_t::agent_impl_t(boost::asio::io_service& io_service, run_mode_t mode)
    : io_service_(io_service),
      signals_(io_service),
      report_timer_(io_service),
      life_(io_service, subsystems_.items(), *this),
      mode_(mode) {}

agent_impl_t::~agent_impl_t() {
  signal_taker_.reset();
  subsystems_.destroy();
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
    signal_taker_.reset(new signal_taker_t([this] { life_.stop_signal(); }));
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
  life_.begin();
  work_.reset(new boost::asio::io_service::work(io_service_));
  const config_t& config = config_mgr_->config();
  bool failed = false;
  for (subsystem_ptr_t& subsystem : subsystems_.items()) {
    agent_log(log_debug2, "[Agent] Starting subsystem: %s", subsystem->name());
    life_.configuring(subsystem->name());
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
  for (int number : {1, 2}) {
    try {
      life_.start_worker(number);
    } catch (const std::exception& e) {
      agent_log(log_error, "[Agent] Failed to start worker-%d: %s", number, e.what());
      failed = true;
    }
  }
  life_.start_ended();
  if (failed) {
    stop();
    life_.join();
    throw std::runtime_error("Failed to start some subsystems");
  }
}

void agent_impl_t::before_stopping_subsystems() {
  if (connector_t* connector = holder<connector_t>()) connector->stop_reconnecting();
}

void agent_impl_t::after_stopping_subsystems() { work_.reset(); }

void agent_impl_t::cancel_waits() {
  signals_.cancel();
  report_timer_.cancel();
}

// The signal taker ends on this thread, the main one, whose signal mask it restores, also when the run fails: the
// agent may be destroyed on another thread.
void agent_impl_t::run() {
  try {
    start();
  } catch (...) {
    signal_taker_.reset();
    throw;
  }
  if (mode_ == run_mode_t::daemon) life_.set_succeeded();
  life_.add_worker(0);
  first_report_arming_ = std::chrono::steady_clock::now();
  arm_signal_wait();
  arm_report_timer();
  life_.run_worker(0);
  life_.join();
  signal_taker_.reset();
}

void agent_impl_t::arm_signal_wait() {
  life_.unless_stopping([this] {
    signals_.async_wait(
        boost::bind(&agent_impl_t::on_signal, this, boost::placeholders::_1, boost::placeholders::_2));
  });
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

// The signal wait is armed again before the reload: while this io thread reloads and pauses, the others take every
// further signal at once, so SIGTERM never waits behind queued SIGHUPs, and those SIGHUPs fold into one more reload.
void agent_impl_t::on_sighup() {
  agent_log(log_info, "[Agent] SIGHUP received");
  const bool reloads = life_.sighup();
  arm_signal_wait();
  if (reloads) life_.reload_until_settled();
}

void agent_impl_t::pause_server() {
  if (server_t* server = holder<server_t>()) server->pause();
}

void agent_impl_t::resume_server() {
  if (server_t* server = holder<server_t>()) server->resume();
}

void agent_impl_t::drop_pause() {
  if (server_t* server = holder<server_t>()) server->drop_pause();
}

reload_outcome_t agent_impl_t::reconfigure() {
  try {
    config_mgr_->reload();
  } catch (const std::exception& e) {
    agent_log(log_error, "[Agent] Cannot re-read the configuration, the old one stays in force: %s", e.what());
    return reload_outcome_t::kept_old;
  }
  const config_t& config = config_mgr_->config();
  try {
    bool enterprise = false;
    config.get_bool(enterprise_key, enterprise);
    if (enterprise != enterprise_) {
      agent_log(log_error, "[Agent] Cannot switch between Enterprise and Standalone modes on the fly.");
      return reload_outcome_t::failed;
    }
    for (subsystem_ptr_t& subsystem : subsystems_.items()) {
      agent_log(log_debug2, "Reconfiguring subsystem: %s", subsystem->name());
      subsystem->configure(config);
      subsystem->set_started(true);
    }
  } catch (const std::exception& e) {
    agent_log(log_error, "[Agent] Error while applying new configuration: %s", e.what());
    return reload_outcome_t::failed;
  }
  return reload_outcome_t::applied;
}

void agent_impl_t::arm_report_timer() {
  life_.unless_stopping([this] {
    report_timer_.expires_at(boost::posix_time::microsec_clock::universal_time() + report_period);
    report_timer_.async_wait(boost::bind(&agent_impl_t::report_to_monitor, this, boost::placeholders::_1));
  });
}

// The check-only time-out counts from the first arming on a steady clock, so the check ends within about ten
// seconds whatever the status monitor is waiting for and whatever the wall clock does.
void agent_impl_t::report_to_monitor(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    agent_log(log_error, "[Agent] Error while waiting for monitor report timer: %s", error.message().c_str());
    return;
  }
  const bool timed_out = mode_ == run_mode_t::check_only &&
                         std::chrono::steady_clock::now() - first_report_arming_ > check_only_limit;
  act_on_check(holder<status_monitor_t>()->check_started(timed_out));
}

void agent_impl_t::act_on_check(int answer) {
  const bool check_only = mode_ == run_mode_t::check_only;
  if (answer == status_monitor_t::started) {
    if (check_only) {
      check_passed_ = true;
      life_.set_succeeded();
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
    life_.join();
    throw;
  }
  life_.set_succeeded();
  stop();
  life_.join();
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
