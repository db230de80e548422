// The requests for data the server manages on the agent's behalf: GETCONFIG, GETRIGHTS, GETINSTALL,
// GETMYSCHEDULE, GETTIME and ARQ_UPDATE. All await their reply; none is suppressed by a capability.

#include <boost/make_shared.hpp>

#include "kern/text.h"
#include "net2/proto/a2s/commands.h"
#include "net2/proto/a2s/notice_requests.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {
namespace a2s {
namespace commands {

namespace {

// A request without parameters: the name alone, no trailing blank.
class bare_request_t : public async_cmd {
 public:
  bare_request_t(const char* name, const char* reply, bool on_notice)
      : name_(name), reply_(reply), on_notice_(on_notice) {}
  request_queue build() override { return cmd_builder(name_, false).get(); }
  bool waits_for_reply() override { return true; }
  std::string reply_name() override { return reply_; }
  std::string request_key() const override { return on_notice_ ? name_ : std::string(); }
  std::string held_key() const override { return on_notice_ ? std::string() : name_; }

 private:
  const char* name_;
  const char* reply_;
  const bool on_notice_;
};

}  // namespace

namespace {

cmd_ptr get_config(unsigned int app_id, bool on_notice) {
  class get_config_t : public async_cmd {
   public:
    get_config_t(unsigned int id, bool on_notice) : app_id_(id), on_notice_(on_notice) {}
    request_queue build() override {
      cmd_builder builder("GETCONFIG", false);
      builder.params(static_cast<uint32_t>(app_id_), cmd_builder::quote_none);
      return builder.get();
    }
    bool waits_for_reply() override { return true; }
    std::string reply_name() override { return "CONFIG"; }
    std::string request_key() const override { return on_notice_ ? key() : std::string(); }
    std::string held_key() const override { return on_notice_ ? std::string() : key(); }

   private:
    std::string key() const { return "GETCONFIG " + std::to_string(app_id_); }

    unsigned int app_id_;
    const bool on_notice_;
  };
  return boost::make_shared<get_config_t>(app_id, on_notice);
}

}  // namespace

cmd_ptr get_config(unsigned int app_id) { return get_config(app_id, false); }
cmd_ptr get_rights() { return boost::make_shared<bare_request_t>("GETRIGHTS", "RIGHTS", false); }
cmd_ptr get_install_list() { return boost::make_shared<bare_request_t>("GETINSTALL", "INSTALLLIST", false); }
cmd_ptr get_schedule() { return boost::make_shared<bare_request_t>("GETMYSCHEDULE", "SCHEDULE", false); }

cmd_ptr get_config_on_notice(unsigned int app_id) { return get_config(app_id, true); }
cmd_ptr get_rights_on_notice() { return boost::make_shared<bare_request_t>("GETRIGHTS", "RIGHTS", true); }
cmd_ptr get_install_list_on_notice() { return boost::make_shared<bare_request_t>("GETINSTALL", "INSTALLLIST", true); }
cmd_ptr get_schedule_on_notice() { return boost::make_shared<bare_request_t>("GETMYSCHEDULE", "SCHEDULE", true); }

boost::shared_ptr<time_sync> time_sync::create() { return boost::make_shared<time_sync>(); }

request_queue time_sync::build() {
  cmd_builder builder("GETTIME", false);
  builder.params(static_cast<rev_t>(timestamp_t().ticks), cmd_builder::quote_none);
  return builder.get();
}

void time_sync::add_sample(int64_t echoed_ticks) { add_sample(echoed_ticks, timestamp_t().ticks); }

// The echoed time is whatever the server sent back: the difference and the sum wrap as two's complement (as the
// offset of the synchronisation does) rather than overflow.
void time_sync::add_sample(int64_t echoed_ticks, int64_t received_ticks) {
  const int64_t difference =
      static_cast<int64_t>(static_cast<uint64_t>(received_ticks) - static_cast<uint64_t>(echoed_ticks));
  half_rtt_sum = static_cast<int64_t>(static_cast<uint64_t>(half_rtt_sum) + static_cast<uint64_t>(difference / 2));
  ++samples;
}

update_download::update_download(const completion_t& completion)
    : completed_async_cmd("update_download", completion) {}

boost::shared_ptr<update_download> update_download::create(
    const std::string& product, unsigned long long number, long signed_number, const std::vector<char>& file_flags,
    const boost::shared_ptr<text_protocol_layer::writer_iface>& writer, const completion_t& completion) {
  boost::shared_ptr<update_download> cmd(new update_download(completion));
  cmd->body_writer = writer;
  cmd->product = product;
  cmd->number = number;
  cmd->signed_number = signed_number;
  cmd->file_flags = file_flags;
  return cmd;
}

// The body reads "<number> <signed number> <flag bytes>", the flags as they are.
request_queue update_download::build() {
  cmd_builder builder("ARQ_UPDATE", true);
  builder.params(product, cmd_builder::quote_escape);
  std::string body;
  append_u64(number, body);
  body += ' ';
  append_i64(signed_number, body);
  body += ' ';
  body.append(file_flags.begin(), file_flags.end());
  builder.bodyD(body);
  return builder.get();
}

}  // namespace commands
}  // namespace a2s
}  // namespace proto
}  // namespace net2
