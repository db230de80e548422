#include "agent/status_monitor.h"

#include "agent/agent.h"
#include "kern/logger.h"

const char sm_name[] = "Status monitor";

namespace {

// Standalone mode is ready at once. Enterprise mode is ready once the central server's data are complete; no
// connection to the server exists yet, so it waits until the caller's time-out and then reports the failure.
class impl_t : public status_monitor_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

  int check_started(bool timed_out) override {
    if (!agent_->enterprise_mode()) return started;
    if (!timed_out) return not_yet;
    if (if_logger_t::Log && if_logger_t::Log->is_enabled(1)) {
      if_logger_t::Log->error("[Status monitor] Timed out while waiting for the HQ server data");
    }
    return failed;
  }

 private:
  agent_t* agent_;
};

}  // namespace

status_monitor_t* create_status_monitor(agent_t* agent) { return new impl_t(agent); }
