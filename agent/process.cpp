#include "agent/process.h"

const char pm_name[] = "Process manager";

namespace {

class impl_t : public process_mgr_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

process_mgr_t* create_process_mgr(agent_t* agent) { return new impl_t(agent); }
