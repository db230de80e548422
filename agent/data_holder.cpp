#include "agent/data_holder.h"

#include <stdexcept>
#include <string>

const char dh_name[] = "Data holder";

namespace {

class impl_t : public data_holder_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

  void export_config(uint32_t app_id) override {
    throw std::runtime_error("app " + std::to_string(app_id) + " has no config, export is impossible");
  }

 private:
  agent_t* agent_;
};

}  // namespace

data_holder_t* create_data_holder(agent_t* agent) { return new impl_t(agent); }
