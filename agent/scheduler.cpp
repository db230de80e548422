#include "agent/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/connection.hpp>

#include "agent/agent.h"
#include "agent/connector.h"
#include "agent/hq_cache.h"
#include "agent/log_mgr.h"
#include "agent/msg_queue.h"
#include "agent/scheduler_store.h"
#include "agent/scheduler_text.h"
#include "ipc/qu_log.h"

const char sch_name[] = "Scheduler";

namespace scheduler {

namespace {

typedef boost::intrusive_ptr<job_t> job_ptr_t;

ptime local_now() { return boost::posix_time::second_clock::local_time(); }

class impl_t : public scheduler_t {
 public:
  impl_t(agent_t* agent, const scheduler_options_t& options)
      : owner_(agent), options_(options), timer_(agent->io_service()) {
    set_task_agent(agent);
  }

  void init() override {
    if (connector_t* connector = owner_->holder<connector_t>()) {
      drop_connection_ = connector->on_drop_server_data.connect(boost::bind(&impl_t::on_drop_server_data, this));
      schedule_connection_ =
          connector->on_schedule.connect([this](const std::string& text) { on_schedule_text(text); });
      first_failure_connection_ =
          connector->on_first_connect_failed.connect(boost::bind(&impl_t::on_first_connect_failed, this));
    }
  }

  // A reload keeps the sets in memory: they may hold a newer schedule than the cache's copy.
  void configure(const config_t&) override {
    if (is_started()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (cache_t* cache = owner_->holder<cache_t>()) refused_sets_ = load_job_sets(*cache, sets_);
    collect_missed_jobs();
  }

  // In two steps, so that the lines of the first are written before the wait, which lets the mutex go anyway.
  void stop() override {
    const auto deadline = std::chrono::steady_clock::now() + options_.stop_wait;
    abort_running_jobs();
    const log_after_unlock_t lines;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopped_.wait_until(lock, deadline, [this] { return running_jobs_.empty(); })) give_up_on_running_jobs();
    store_job_sets();
  }

  void on_schedule_text(const std::string& text) override {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!build_schedule(text, sets_, options_.now)) return;
    refused_sets_.clear();
    store_job_sets();
    start_scheduling();
  }

  void on_first_connect_failed() override {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    start_scheduling();
  }

  void on_drop_server_data() override {
    std::lock_guard<std::mutex> lock(mutex_);
    sets_ = job_sets_t();
    refused_sets_.clear();
  }

 private:
  // mutex_ not held.
  void abort_running_jobs() {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    timer_.cancel();  // a failure throws boost::system::system_error "cancel"
    stopping_ = true;
    for (const job_ptr_t& job : running_jobs_) {
      agent_log(11, "[Scheduler] Aborting task %s", job->task->name.c_str());
      job->task->abort();
    }
    for (const at_end_job_ptr_t& job : sets_.at_end_jobs) run_job(job);
  }

  // With mutex_ held, as are all the functions below unless they say otherwise.
  void collect_missed_jobs() {
    const ptime now = options_.now();
    for (const periodic_job_ptr_t& job : sets_.periodic_jobs) {
      if (job->run_if_missed && !job->next_run.is_not_a_date_time() && job->next_run < now) missed_jobs_.insert(job);
    }
  }

  void start_scheduling() {
    agent_log(11, "[Scheduler] Starting scheduling");
    if (!scheduling_started_) {
      for (const at_start_job_ptr_t& job : sets_.at_start_jobs) run_job(job);
      for (const periodic_job_ptr_t& job : missed_jobs_) {
        renew(*job);
        run_job(job);
      }
      missed_jobs_.clear();
    }
    scheduling_started_ = true;
    arm_timer();
  }

  void renew(periodic_job_t& job) {
    const ptime now = options_.now();
    job.set_last_run(now);
    job.schedule(now);
  }

  void arm_timer() {
    if (sets_.periodic_jobs.empty() || stopping_) return;
    const ptime now = options_.now();
    ptime wake_up = now + boost::posix_time::microseconds(
                              std::chrono::duration_cast<std::chrono::microseconds>(options_.max_sleep).count());
    for (const periodic_job_ptr_t& job : sets_.periodic_jobs) {
      if (!job->next_run.is_not_a_date_time() && job->next_run < wake_up) wake_up = job->next_run;
    }
    timer_.expires_after(std::chrono::microseconds((wake_up - now).total_microseconds()));
    timer_.async_wait(boost::bind(&impl_t::on_timer, boost::intrusive_ptr<impl_t>(this), boost::placeholders::_1));
  }

  // mutex_ not held.
  void on_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    agent_log(11, "[Scheduler] Timer expired, will check jobs");
    const ptime now = options_.now();
    for (const periodic_job_ptr_t& job : sets_.periodic_jobs) {
      if (job->is_due(now)) run_due_job(job);
    }
    arm_timer();
  }

  void run_due_job(const periodic_job_ptr_t& job) {
    const std::string& name = job->task->name;
    const bool running = running_jobs_.count(job) != 0;
    if (running) {
      // A job's name is the central server's text, quoted escaped as every text of a schedule is.
      agent_log(2, "[Scheduler] Job \"%s\" is still running, skipping", quelt::ipc::Printable(name).c_str());
    } else {
      agent_log(11, "[Scheduler] Job \"%s\" has to be run now", name.c_str());
    }
    renew(*job);
    if (running) {
      report(false, name, "Job is still running");
    } else {
      run_job(job);
    }
  }

  // The task starts on an io thread once the caller has let go of mutex_, so that a task completing at once can
  // take it. Whatever a task throws still ends its run, so that no job stays "running" for good.
  void run_job(const job_ptr_t& job) {
    running_jobs_.insert(job);
    const boost::intrusive_ptr<impl_t> self(this);
    boost::asio::post(owner_->io_service(), [self, job] {
      const completion_t done =
          boost::bind(&impl_t::on_task_done, self, job, boost::placeholders::_1, boost::placeholders::_2);
      try {
        job->task->run(done);
      } catch (const std::exception& e) {
        done(false, e.what());
      }
    });
  }

  // mutex_ not held. The report is stored under it: the stop's wait, which needs it back, then covers the report, and
  // the reports keep the order of the runs.
  void on_task_done(const job_ptr_t& job, bool result, const std::string& message) {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    running_jobs_.erase(job);
    report(result, job->task->name, message);
    arm_timer();
    if (stopping_ && running_jobs_.empty()) stopped_.notify_all();
  }

  void give_up_on_running_jobs() {
    for (const job_ptr_t& job : running_jobs_) {
      agent_log(2, "[Scheduler] Failed to wait for task %s to finish, will kill",
                quelt::ipc::Printable(job->task->name).c_str());
      job->task->abort();
    }
  }

  // A report the message queue could not store has no one to go to but the log; the run itself is over.
  void report(bool result, const std::string& name, const std::string& message) {
    msg_queue_t* queue = owner_->holder<msg_queue_t>();
    if (queue == nullptr) return;
    try {
      queue->add_job_executed(result, name, message);
    } catch (const std::exception& e) {
      agent_log(1, "[Scheduler] Cannot report job \"%s\": %s", quelt::ipc::Printable(name).c_str(), e.what());
    }
  }

  void store_job_sets() {
    if (cache_t* cache = owner_->holder<cache_t>()) save_job_sets(*cache, sets_, refused_sets_);
  }

  agent_t* const owner_;
  const scheduler_options_t options_;
  std::mutex mutex_;
  std::condition_variable stopped_;           // with mutex_: during stop, the last running task has finished
  boost::asio::steady_timer timer_;           // guarded by mutex_
  bool scheduling_started_ = false;           // guarded by mutex_; never cleared
  bool stopping_ = false;                     // guarded by mutex_; never cleared
  job_sets_t sets_;                           // guarded by mutex_
  // Guarded by mutex_. The sets whose items could not be read at configure: their items stay as they are until a
  // schedule text or a drop replaces the sets.
  refused_sets_t refused_sets_;
  std::set<periodic_job_ptr_t> missed_jobs_;  // guarded by mutex_
  std::set<job_ptr_t> running_jobs_;          // guarded by mutex_
  boost::signals2::scoped_connection drop_connection_;
  boost::signals2::scoped_connection schedule_connection_;
  boost::signals2::scoped_connection first_failure_connection_;
};

}  // namespace

}  // namespace scheduler

scheduler_t* create_scheduler(agent_t* agent) {
  scheduler_options_t options;
  options.now = &scheduler::local_now;
  options.stop_wait = std::chrono::seconds(10);
  options.max_sleep = std::chrono::minutes(30);
  return create_scheduler(agent, options);
}

scheduler_t* create_scheduler(agent_t* agent, const scheduler_options_t& options) {
  return new scheduler::impl_t(agent, options);
}
