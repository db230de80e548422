#include "agent/http_stat.h"

const char hsm_name[] = "HTTP stat manager";

namespace {

class impl_t : public http_stat_mgr_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

http_stat_mgr_t* create_http_stat_mgr(agent_t* agent) { return new impl_t(agent); }
