#include "agent/server.h"

const char server_name[] = "Server";

namespace {

class impl_t : public server_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}
  void pause() override {}
  void resume() override {}

 private:
  agent_t* agent_;
};

}  // namespace

server_t* create_server(agent_t* agent) { return new impl_t(agent); }
