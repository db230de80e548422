#include "agent/scheduler_tasks.h"

#include "agent/log_mgr.h"

namespace scheduler {

namespace {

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

void run_task_t::run(const completion_t& completion) {
  const std::string error = "Process manager cannot start programs yet";
  agent_log(1, "[Scheduler] Failed to start process: %s", error.c_str());
  completion(false, error);
}

void run_task_t::abort() {}

void log_task_t::run(const completion_t& completion) {
  agent_log(4, "[Scheduler] Sheduled log message: %s", message.c_str());
  completion(true, "");
}

void log_task_t::abort() {}

void escan_task_t::run(const completion_t& completion) {
  agent_log(11, "[Scheduler] Starting enterprise scan:");
  completion(false, "Scan manager cannot start scans yet");
}

void escan_task_t::abort() {}

not_found_t::not_found_t(const std::string& item) : std::runtime_error("cannot find item \"" + item + "\"") {}

void split_command_line(const std::string& text, std::vector<std::string>& args) {
  split_state_t state = split_state_t::plain;
  std::string current;
  for (char c : text) state = split_step(state, c, current, args);
  if (state != split_state_t::plain) throw std::runtime_error("Unterminated quote or backslash in command parameters");
  if (!current.empty()) args.push_back(current);
}

}  // namespace scheduler
