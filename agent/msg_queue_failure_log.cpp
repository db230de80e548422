/*
 * Holds back log lines about cache writes by counting over two spans at once: since the last
 * failure line and since the last recovery line. refused has to run before failed, or the line
 * that failed logs would miss the reports this failure refused.
 */
#include "agent/msg_queue_failure_log.h"

#include "agent/log_mgr.h"

namespace {

const int log_error = 1;
const int log_warning = 2;

}  // namespace

void msg_queue_failure_log_t::refused(uint64_t reports) {
  refused_since_line_ += reports;
  refused_since_recovery_ += reports;
}

void msg_queue_failure_log_t::failed(const std::string& cause, clock_t::time_point now) {
  // Taken before the flag is set. A first failure that is not yet due is only counted, so the line
  // that reports it later is the "Still failing" one.
  const bool first = !failed_since_recovery_;
  failing_ = true;
  failed_since_recovery_ = true;
  if (!due(failure_logged_, last_failure_line_, now)) {
    ++failures_since_line_;
    return;
  }
  if (first) {
    agent_log(log_error, "[Msg queue] Failed to store message queues to cache: %s", cause.c_str());
  } else {
    // The failure in hand is not in the counter yet: 4 held back and this one are logged as 5.
    agent_log(log_error,
              "[Msg queue] Still failing to store message queues to cache (%llu more failures, %llu reports refused "
              "since the last line): %s",
              static_cast<unsigned long long>(failures_since_line_ + 1),
              static_cast<unsigned long long>(refused_since_line_), cause.c_str());
  }
  failure_logged_ = true;
  last_failure_line_ = now;
  failures_since_line_ = 0;
  refused_since_line_ = 0;
}

bool msg_queue_failure_log_t::stored(clock_t::time_point now) {
  failing_ = false;
  if (!failed_since_recovery_) return false;
  // The counters stay as they are while the line waits, so refusals of a failure that comes first
  // add to the same total.
  if (!due(recovery_logged_, last_recovery_line_, now)) return true;
  agent_log(log_warning, "[Msg queue] Message queues are stored to cache again; %llu reports were refused meanwhile",
            static_cast<unsigned long long>(refused_since_recovery_));
  recovery_logged_ = true;
  last_recovery_line_ = now;
  failed_since_recovery_ = false;
  failures_since_line_ = 0;
  refused_since_line_ = 0;
  refused_since_recovery_ = 0;
  return false;
}

bool msg_queue_failure_log_t::flush(clock_t::time_point now) { return !failing_ && stored(now); }
