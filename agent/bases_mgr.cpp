#include "agent/bases_mgr.h"

const char bm_name[] = "Virus bases manager";

namespace {

class impl_t : public bases_mgr_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

bases_mgr_t* create_bases_mgr(agent_t* agent) { return new impl_t(agent); }
