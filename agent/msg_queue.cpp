#include "agent/msg_queue.h"

const char msgq_name[] = "Message queue";

namespace {

class impl_t : public msg_queue_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

  bool configs_sent() const override { return true; }

 private:
  agent_t* agent_;
};

}  // namespace

msg_queue_t* create_msg_queue(agent_t* agent) { return new impl_t(agent); }
