#include "agent/escan.h"

const char escan_name[] = "Enterprise scan manager";

namespace {

class impl_t : public scanner_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

scanner_t* create_scanner(agent_t* agent) { return new impl_t(agent); }
