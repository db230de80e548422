#include "agent/scheduler_tasks.h"

#include <atomic>
#include <exception>

#include <boost/bind/bind.hpp>

#include "agent/agent.h"
#include "agent/escan.h"
#include "agent/log_mgr.h"
#include "agent/process.h"
#include "ipc/qu_log.h"
#include "kern/log_guard.h"
#include "kern/logger.h"

namespace scheduler {

namespace {

std::atomic<agent_t*> task_agent{nullptr};

// The agent's subsystem of that type; null when there is none.
template <class subsystem_type>
subsystem_type* find_peer() {
  agent_t* agent = task_agent.load();
  return agent == nullptr ? nullptr : agent->holder<subsystem_type>();
}

template <class subsystem_type>
subsystem_type& peer(const char* what) {
  subsystem_type* subsystem = find_peer<subsystem_type>();
  if (subsystem == nullptr) throw std::logic_error(std::string("no ") + what + " for scheduled tasks");
  return *subsystem;
}

enum class split_state_t { plain, single_quoted, double_quoted, escaped, escaped_in_quotes };

// One character of split_command_line's state machine; returns the next state.
split_state_t split_step(split_state_t state, char c, std::string& current, std::vector<std::string>& args) {
  switch (state) {
    case split_state_t::plain:
      if (c == ' ' || c == '\t') {
        if (!current.empty()) args.push_back(current);
        current.clear();
        return state;
      }
      if (c == '"') return split_state_t::double_quoted;
      if (c == '\'') return split_state_t::single_quoted;
      if (c == '\\') return split_state_t::escaped;
      break;
    case split_state_t::single_quoted:
      if (c == '\'') return split_state_t::plain;
      break;
    case split_state_t::double_quoted:
      if (c == '"') return split_state_t::plain;
      if (c == '\\') return split_state_t::escaped_in_quotes;
      break;
    case split_state_t::escaped:
      current += c;
      return split_state_t::plain;
    case split_state_t::escaped_in_quotes:
      current += c;
      return split_state_t::double_quoted;
  }
  current += c;
  return state;
}

// The lines a job writes (its program's output, its log message) have a budget for each job in the guard of every
// log line (kern/log_guard.h): one job's flood hides no other job's line, and the line that counts those dropped names
// the job. The job's name is the central server's text.
const log_guard_n::subject_kind_t job_lines{"other jobs"};

bool job_line_written() {
  const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
  return logger && logger->is_enabled(4);
}

std::string job_label(const std::string& name) { return "job \"" + quelt::ipc::Printable(name) + "\""; }

}  // namespace

void set_task_agent(agent_t* agent) { task_agent = agent; }

void run_task_t::run(const completion_t& completion) {
  agent_log(11,
            synchronous ? "[Process mgr] Sync run task %s is started" : "[Process mgr] Async run task %s is started",
            name.c_str());
  try {
    start(completion);
  } catch (const std::exception& e) {
    agent_log(1, "[Scheduler] Failed to start process: %s", e.what());
    forget_run();
    completion(false, e.what());
    return;
  }
  if (!synchronous) completion(true, "");
}

// A synchronous run's completion travels in the child's status handler, not in the task: a child whose status never
// comes (the process manager stopped first) then takes the completion, and with it the references to the scheduler
// and the job, away with its handler, instead of leaving the task, its job and its completion holding each other.
// The run is opened before the child exists: the child may end, and its handler run on another thread, before
// create_process has returned here.
void run_task_t::start(const completion_t& completion) {
  process::handler_t on_status;
  uint64_t run = 0;
  if (synchronous) {
    std::lock_guard<std::mutex> lock(mutex_);
    run = open_run_ = ++runs_;
    on_status = boost::bind(&run_task_t::on_finished, boost::intrusive_ptr<run_task_t>(this), run, completion,
                            boost::placeholders::_1);
  }
  process_mgr_t& mgr = peer<process_mgr_t>("process manager");
  const boost::shared_ptr<process::process_t> child =
      mgr.create_process(path, args, {process::desc_close, process::desc_connect, process::desc_connect}, on_status);
  if (synchronous) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_run_ == run) child_ = child;
  }
  // The task's name is the central server's text, and the command the server chose writes the output.
  const std::string label = "Task " + quelt::ipc::Printable(name) + " output";
  mgr.read_output(child, {1, 2}, [label, job = name](const std::string& line) {
    if (!job_line_written()) return;
    const log_guard_n::line_site_t site(job_lines, job_label(job));
    agent_log(4, "[Scheduler] %s: %s", label.c_str(), quelt::ipc::Printable(line).c_str());
  });
}

void run_task_t::forget_run() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_run_ = 0;
  child_.reset();
}

// The status of a run that was forgotten (its start failed and was reported) reports nothing.
void run_task_t::on_finished(uint64_t run, const completion_t& completion, const process::status_t& status) {
  agent_log(11, "[Process mgr] Sync run task %s finished", name.c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_run_ != run) return;
    open_run_ = 0;
    child_.reset();
  }
  const bool exited_0 = status.state == process::status_t::exited && status.value == 0;
  completion(exited_0, process::to_string(status));
}

void run_task_t::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  child_.reset();
}

void log_task_t::run(const completion_t& completion) {
  // The message is the central server's text: escaped, so that it writes one line and forges none.
  if (job_line_written()) {
    const log_guard_n::line_site_t site(job_lines, job_label(name));
    agent_log(4, "[Scheduler] Sheduled log message: %s", quelt::ipc::Printable(message).c_str());
  }
  completion(true, "");
}

void log_task_t::abort() {}

// The completion travels with the scan's end handler, so that a scan whose end never comes (the scan manager stopped
// first and let go of it) leaves no task, job and completion holding each other.
void escan_task_t::run(const completion_t& completion) {
  agent_log(11, "[Scheduler] Starting enterprise scan:");
  try {
    peer<scanner_t>("scan manager").start_scan(settings, [completion](const std::string& result) {
      completion(result.empty(), result);
    });
  } catch (const std::exception& e) {
    completion(false, e.what());
  }
}

void escan_task_t::abort() {
  if (scanner_t* scanner = find_peer<scanner_t>()) scanner->abort_scan();
}

not_found_t::not_found_t(const std::string& item) : std::runtime_error("cannot find item \"" + item + "\"") {}

void split_command_line(const std::string& text, std::vector<std::string>& args) {
  split_state_t state = split_state_t::plain;
  std::string current;
  for (char c : text) state = split_step(state, c, current, args);
  if (state != split_state_t::plain) throw std::runtime_error("Unterminated quote or backslash in command parameters");
  if (!current.empty()) args.push_back(current);
}

}  // namespace scheduler
