#include "agent/msg_queue.h"

#include "agent/log_mgr.h"

const char msgq_name[] = "Message queue";

namespace {

class impl_t : public msg_queue_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

  bool configs_sent() const override { return true; }

  void add_job_executed(bool result, const std::string& job_name, const std::string& message) override {
    agent_log(11, "[Msg queue] No queue yet, job report dropped: %s %s \"%s\"", result ? "true" : "false",
              job_name.c_str(), message.c_str());
  }

 private:
  agent_t* agent_;
};

}  // namespace

msg_queue_t* create_msg_queue(agent_t* agent) { return new impl_t(agent); }
