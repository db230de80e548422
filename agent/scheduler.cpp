#include "agent/scheduler.h"

const char sch_name[] = "Scheduler";

namespace {

class impl_t : public scheduler_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

scheduler_t* create_scheduler(agent_t* agent) { return new impl_t(agent); }
