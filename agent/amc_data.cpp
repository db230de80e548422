#include "agent/amc_data.h"

#include <stdexcept>

const char amc_data_name[] = "Metaconfig data";

namespace {

class impl_t : public amc_data_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

  uint32_t app_id(const std::string& app_name) const override {
    throw std::runtime_error("unknown application: " + app_name);
  }

 private:
  agent_t* agent_;
};

}  // namespace

amc_data_t* create_amc_data(agent_t* agent) { return new impl_t(agent); }
