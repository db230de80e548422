#include "agent/client_keeper.h"

const char ck_name[] = "Client keeper";

namespace {

class impl_t : public client_keeper_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

client_keeper_t* create_client_keeper(agent_t* agent) { return new impl_t(agent); }
