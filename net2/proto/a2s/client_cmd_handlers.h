#pragma once

// The server protocol client's incoming commands: one handler class per wire name in namespace cln_cmd, each
// registered by name before main from the unit that defines it (client_cmd_handlers.cpp; the update commands in
// client_update_handlers.cpp). Nothing outside the client's dispatch names a handler class; this header gives the
// handler units their common base and the few pieces that stand on their own.
//
// Every handler runs on the io_service thread that delivers the connection's data, inside the dispatcher's lock,
// one command at a time (an OFFLINE's carried command nested inside it). What a handler refuses it refuses with a
// text_protocol_error: the session then sends VIOLATION with the text and disconnects. Any other exception a hook
// raises (a bad escape, a bad number, a slot's error) is turned into one at the handler's edge, so no server input
// can leave the io_service's run and stop the agent.

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/server_lines.h"
#include "net2/proto/cmd_handler_base.h"
#include "net2/proto/text_protocol_error.h"

namespace net2 {
namespace proto {
namespace a2s {

// Defined in client_cmd_handlers.cpp; client::create names it so that a static link keeps the handler unit.
extern const int client_handlers_anchor;

namespace cln_cmd {

// Logs "[A2SClient] Wrong params number in command <name>" at the error level, within the kind's budget: each
// command its own kind, so that a server repeating one leaves the first lines of the others in the log.
void log_wrong_params(const quelt::ipc::QuRemoteLineKind& kind, const char* name);

// A decimal number of an unsigned type: digits only, at least one, within the type; none otherwise.
boost::optional<uint64_t> read_unsigned(const std::string& text, uint64_t max);
// An optional minus and digits, within int32_t.
boost::optional<int32_t> read_int32(const std::string& text);

// What the third TIME exchange decides: keep the clock (the offset is within the mean half round trip, or under
// one second) or tell the agent the offset.
enum class time_verdict { within_rtt, too_small, adjust };
time_verdict judge_time_offset(int64_t offset_ticks, int64_t mean_half_rtt_ticks);

// Swallows a body nobody reads as it arrives, so that a body of any announced length costs no memory.
class discarding_writer : public text_protocol_layer::writer_iface {
 public:
  void append_impl(const char*, size_t) override {}
};

template <class Handler>
class client_handler : public cmd_handler_base<Handler, client, false> {
 public:
  void parse(uint32_t seq_num, const std::string& name, boost::optional<unsigned int> body_size,
             const ch_ptr_rng& params) override {
    try {
      base_t::parse(seq_num, name, body_size, params);
    } catch (const text_protocol_error_shell_t&) {
      throw;
    } catch (const std::exception& e) {
      KERN_RAISE(text_protocol_error, "error in %s command: %s", Handler::command_name(), e.what());
    }
  }

  void execute(std::vector<char>& body) override {
    try {
      base_t::execute(body);
    } catch (const text_protocol_error_shell_t&) {
      throw;
    } catch (const std::exception& e) {
      KERN_RAISE(text_protocol_error, "error in %s command: %s", Handler::command_name(), e.what());
    }
  }

 protected:
  typedef cmd_handler_base<Handler, client, false> base_t;
  using base_t::tag;

  // A handler that reads its body overrides this with false; the others drop theirs unbuffered.
  virtual bool discards_body() const { return true; }

  // Handlers with their own header stage call this first.
  void impl_parse() override {
    if (discards_body() && this->has_body_size_ && this->body_size_ > 0) {
      layer().set_body_writer(boost::shared_ptr<text_protocol_layer::writer_iface>(new discarding_writer()));
    }
  }

  client& layer() { return *this->app_; }
  std::vector<std::string> params() const { return split_and_dequote_params(this->params_); }
  std::string raw_params() const { return std::string(this->params_.begin(), this->params_.end()); }
  void log_wrong_params() const {
    static const std::string name = std::string("Wrong params number in command ") + Handler::command_name();
    static const quelt::ipc::QuRemoteLineKind kind{name.c_str(), central_server};
    cln_cmd::log_wrong_params(kind, Handler::command_name());
  }
  void send(const client::cmd_ptr& cmd) { layer().process_async_cmd(cmd); }
  void got_reply() { layer().got_reply(tag()); }

  // The command awaiting this reply; "unexpected <name>" when nothing awaits one, or another reply is awaited.
  // A command that names no reply is ended by any reply (any_reply_ends_it).
  template <class T>
  boost::shared_ptr<T> awaited(bool any_reply_ends_it) {
    const boost::shared_ptr<T> cmd = layer().template get_cur_cmd<T>(tag());
    const char* const name = Handler::command_name();
    if (!cmd) KERN_RAISE(text_protocol_error, "unexpected %s", name);
    const std::string reply = cmd->reply_name();
    if (reply != name && !(any_reply_ends_it && reply.empty())) KERN_RAISE(text_protocol_error, "unexpected %s", name);
    return cmd;
  }
};

}  // namespace cln_cmd
}  // namespace a2s
}  // namespace proto
}  // namespace net2
