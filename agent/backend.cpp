#include "agent/backend.h"

#include "agent/agent.h"
#include "agent/backend_configs.h"

const char backend_name[] = "Backend manager";

namespace {

class backend_base : public backend_t {
 public:
  explicit backend_base(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 protected:
  agent_t* const agent_;
};

class hq_backend_t : public backend_base {
 public:
  using backend_base::backend_base;

  void check_config(uint32_t app_id, const std::string& component) override {
    hq_check_config(*agent_, app_id, component);
  }
  void save_config(uint32_t app_id, const app_config_t& config) override { hq_save_config(*agent_, app_id, config); }
};

class sa_backend_t : public backend_base {
 public:
  using backend_base::backend_base;

  void check_config(uint32_t app_id, const std::string& component) override {
    sa_check_config(*agent_, app_id, component);
  }
  void save_config(uint32_t app_id, const app_config_t& config) override { sa_save_config(*agent_, app_id, config); }
};

}  // namespace

backend_t* create_backend(agent_t* agent) {
  if (agent->enterprise_mode()) return new hq_backend_t(agent);
  return new sa_backend_t(agent);
}
