#include "agent/backend.h"

#include "agent/agent.h"

const char backend_name[] = "Backend manager";

namespace {

class hq_backend_t : public backend_t {
 public:
  explicit hq_backend_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

class sa_backend_t : public backend_t {
 public:
  explicit sa_backend_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

backend_t* create_backend(agent_t* agent) {
  if (agent->enterprise_mode()) return new hq_backend_t(agent);
  return new sa_backend_t(agent);
}
