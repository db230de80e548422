#include "agent/connector.h"

#include "agent/agent.h"
#include "agent/log_mgr.h"
#include "net2/proto/a2s/client.h"

const char conn_name[] = "HQ connector";

namespace {

constexpr int log_debug_level = 11;

class impl_t : public connector_t {
 public:
  explicit impl_t(agent_t* agent)
      : agent_(agent), client_(net2::proto::a2s::client::create(agent->io_service())) {}

  void configure(const config_t&) override {}

  boost::shared_ptr<net2::proto::a2s::client> client() const override { return client_; }

  status_code status() const override { return status_not_connected; }

  void stop_reconnecting() override {}

  // Without a server protocol client there is no session to carry the command.
  void send_installed(const std::string&) override {}

  // Until the connector connects there is no session to ask, and so no configuration ever comes back.
  void request_config(uint32_t app_id) override {
    agent_log(log_debug_level, "[Connector] No session to request the config of app %u", app_id);
  }

 private:
  agent_t* agent_;
  boost::shared_ptr<net2::proto::a2s::client> client_;
};

}  // namespace

connector_t* create_connector(agent_t* agent) { return new impl_t(agent); }
