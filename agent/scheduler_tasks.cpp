#include "agent/scheduler_tasks.h"

#include <atomic>
#include <exception>

#include <boost/bind/bind.hpp>

#include "agent/agent.h"
#include "agent/escan.h"
#include "agent/log_mgr.h"
#include "agent/process.h"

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

}  // namespace

void set_task_agent(agent_t* agent) { task_agent = agent; }

// A synchronous run's completion is kept before the child exists: the child may end, and its finish handler run on
// another thread, before create_process has returned here.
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

void run_task_t::start(const completion_t& completion) {
  process::handler_t on_status;
  if (synchronous) {
    std::lock_guard<std::mutex> lock(mutex_);
    completion_ = completion;
    on_status = boost::bind(&run_task_t::on_finished, boost::intrusive_ptr<run_task_t>(this), boost::placeholders::_1);
  }
  process_mgr_t& mgr = peer<process_mgr_t>("process manager");
  const boost::shared_ptr<process::process_t> child =
      mgr.create_process(path, args, {process::desc_close, process::desc_connect, process::desc_connect}, on_status);
  if (synchronous) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completion_) child_ = child;
  }
  const std::string label = "Task " + name + " output";
  mgr.read_output(child, {1, 2}, [label](const std::string& line) {
    agent_log(4, "[Scheduler] %s: %s", label.c_str(), line.c_str());
  });
}

void run_task_t::forget_run() {
  std::lock_guard<std::mutex> lock(mutex_);
  completion_.clear();
  child_.reset();
}

void run_task_t::on_finished(const process::status_t& status) {
  agent_log(11, "[Process mgr] Sync run task %s finished", name.c_str());
  completion_t completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completion.swap(completion_);
    child_.reset();
  }
  const bool exited_0 = status.state == process::status_t::exited && status.value == 0;
  if (completion) completion(exited_0, process::to_string(status));
}

void run_task_t::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  child_.reset();
}

void log_task_t::run(const completion_t& completion) {
  agent_log(4, "[Scheduler] Sheduled log message: %s", message.c_str());
  completion(true, "");
}

void log_task_t::abort() {}

// As for run tasks, the completion is kept first: the scan may end before start_scan returns.
void escan_task_t::run(const completion_t& completion) {
  agent_log(11, "[Scheduler] Starting enterprise scan:");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completion_ = completion;
  }
  try {
    peer<scanner_t>("scan manager")
        .start_scan(settings, boost::bind(&escan_task_t::on_scan_done, boost::intrusive_ptr<escan_task_t>(this),
                                          boost::placeholders::_1));
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      completion_.clear();
    }
    completion(false, e.what());
  }
}

void escan_task_t::on_scan_done(const std::string& result) {
  completion_t completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completion.swap(completion_);
  }
  if (completion) completion(result.empty(), result);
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
