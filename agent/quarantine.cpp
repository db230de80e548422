/*
 * Offers a subsystem whose init, stop and configure are empty; callers get it from the factory
 * through its abstract type.
 */
#include "agent/quarantine.h"

const char q_mgr_name[] = "Quarantine manager";

namespace {

class impl_t : public q_mgr_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void init() override {}
  void stop() override {}
  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

q_mgr_t* create_q_mgr(agent_t* agent) { return new impl_t(agent); }
