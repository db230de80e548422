#include "agent/connector.h"

const char conn_name[] = "HQ connector";

namespace {

class impl_t : public connector_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

  status_code status() const override { return status_not_connected; }

  void stop_reconnecting() override {}

  // Without a server protocol client there is no session to carry the command.
  void send_installed(const std::string&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

connector_t* create_connector(agent_t* agent) { return new impl_t(agent); }
