#include "net2/proto/a2s/client.h"

#include <boost/asio/buffer.hpp>
#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <string>

#include "kern/callstack.h"
#include "kern/logger.h"
#include "net2/proto/a2s/notice_requests.h"
#include "net2/proto/a2s/server_lines.h"

namespace net2 {
namespace proto {
namespace a2s {

// The handler units register the client's commands before main; naming their anchors here keeps them in every
// program that makes a client.
extern const int client_handlers_anchor;
extern const int update_handlers_anchor;

namespace {

bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

// Written outside the machine's lock, which the stop takes.
void log_notice_request_refused(const async_cmd& cmd) {
  static const quelt::ipc::QuRemoteLineKind kind{"request on a notice refused", central_server};
  log_server_line(1, kind, [&cmd] {
    return "[A2SClient] " + std::to_string(kMaxHeldNoticeRequests) + " requests on the server's notices wait for " +
           "its reply already; " + cmd.request_key() + " is not asked for";
  });
}

// The command's name as its wire text begins, for a line about it.
std::string wire_name(async_cmd& cmd) {
  const request_queue text = cmd.build();
  if (text.begin() == text.end()) return std::string();
  const boost::asio::const_buffer bytes = *text.begin();
  const std::string head(static_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 32));
  return head.substr(0, head.find_first_of(" \r"));
}

// Written outside the machine's lock. Who made the command the line cannot tell; what holds the queue full is the
// server's withheld reply, so the line counts against the server's budget.
void log_held_full(async_cmd& cmd) {
  static const quelt::ipc::QuRemoteLineKind kind{"command not held for the server's reply", central_server};
  log_server_line(1, kind, [&cmd] {
    return "[A2SClient] " + std::to_string(kMaxHeldCommands) + " commands or " + std::to_string(kMaxHeldBytes >> 20) +
           " MiB wait for the server's reply already; " + wire_name(cmd) + " is not sent";
  });
}

}  // namespace

boost::shared_ptr<client> client::create(boost::asio::io_service& io_service) {
  return create(io_service, durations());
}

boost::shared_ptr<client> client::create(boost::asio::io_service& io_service, const durations& limits) {
  KERN_CATCH_POINT();
  // A volatile read is a reference the linker cannot drop.
  static_cast<void>(*static_cast<const volatile int*>(&client_handlers_anchor));
  static_cast<void>(*static_cast<const volatile int*>(&update_handlers_anchor));
  const boost::shared_ptr<client> created(new client(io_service, limits));
  created->postconstruct();
  return created;
}

client::client(boost::asio::io_service& io_service, const durations& limits)
    : app_layer_base(session_layer::create(io_service, limits.session)),
      io_service_(io_service),
      limits_(limits),
      machine_(*this) {}

client::~client() = default;

void client::derived_postconstruct() {
  KERN_CATCH_POINT();
  const boost::weak_ptr<client> self = shared_from_this();
  down_layer_->on_connect_result.connect([self](connection_errors code, const char* text) {
    if (const boost::shared_ptr<client> alive = self.lock()) alive->on_connected(code, text);
  });
  down_layer_->sig_disconnected.connect([self]() {
    if (const boost::shared_ptr<client> alive = self.lock()) alive->on_disconnected();
  });
  // The same four requests go out at every connection; grouped slots run before the ungrouped ones of the other
  // subsystems, so the agent's own data is asked for first.
  const auto request_at_connect = [self](const cmd_ptr& cmd) {
    return [self, cmd](connection_errors, const char*) {
      if (const boost::shared_ptr<client> alive = self.lock()) alive->process_async_cmd(cmd);
    };
  };
  on_connect_result.connect(0, request_at_connect(commands::get_rights()));
  on_connect_result.connect(2, request_at_connect(commands::get_config(30)));
  on_connect_result.connect(2, request_at_connect(commands::get_install_list()));
  on_connect_result.connect(2, request_at_connect(commands::get_schedule()));
}

void client::async_connect(const std::string& spec, const session_layer::connect_opts& opts) {
  down_layer_->async_connect(spec, opts);
}

void client::disconnect() {
  const boost::weak_ptr<client> self = shared_from_this();
  const auto run = [self]() {
    if (const boost::shared_ptr<client> alive = self.lock()) alive->internal_disconnect();
  };
  // The session's own events run on the connection's strand; the smart disconnect joins them there so its readiness
  // check and its STOP cannot interleave with a connection being set up or torn down.
  if (const auto strand = down_layer_->get_strand()) {
    boost::asio::post(*strand, run);
  } else {
    io_service_.post(run);
  }
}

bool client::is_ready() const { return down_layer_->is_ready(); }

void client::process_async_cmd(const cmd_ptr& cmd) {
  KERN_CATCH_POINT();
  if (suppressed(cmd->suppressing_capability())) {
    // Unnecessary for this server: finished without being sent, so its completion reports delivery.
    cmd->done = true;
    return;
  }
  const hand_in_t result = cmd->waits_for_reply() ? machine_.send_with_reply(cmd) : machine_.send_simple(cmd);
  if (result == hand_in_t::notice_requests_full) log_notice_request_refused(*cmd);
  if (result == hand_in_t::held_full) log_held_full(*cmd);
}

unsigned client::server_proto_major() { return down_layer_->server_proto_major(); }

unsigned client::server_proto_minor() { return down_layer_->server_proto_minor(); }

bool client::server_version_at_least(unsigned major, unsigned minor) const {
  return down_layer_->server_version_at_least(major, minor);
}

void client::async_send(request_queue data) { down_layer_->async_send(std::move(data)); }

void client::inject_cmd(const std::string& text) { down_layer_->inject_cmd(text); }

void client::set_body_writer(const boost::shared_ptr<text_protocol_layer::writer_iface>& writer) {
  down_layer_->set_body_writer(writer);
}

void client::set_explore_settings(const discovery::explorer_settings& settings) {
  down_layer_->set_explore_settings(settings);
}

void client::async_reconnect() { down_layer_->async_reconnect(); }

void client::sync_time_with_srv() {
  KERN_CATCH_POINT();
  if (server_version_at_least(2, 7)) process_async_cmd(commands::time_sync::create());
}

void client::drop_held_back() { machine_.discard_held_back(); }

// The server's notice (PGROUPCHANGED), which it may repeat without pause: its requests are held back once each, as
// those of the other notices are; made as plain requests, one set was held for every notice while a reply was
// awaited (6.6 MB within 12 s of a flood, kept after it).
void client::reread_all_agent_configurations(access_tag_t) {
  KERN_CATCH_POINT();
  process_async_cmd(commands::get_rights_on_notice());
  process_async_cmd(commands::get_config_on_notice(30));
  process_async_cmd(commands::get_install_list_on_notice());
  process_async_cmd(commands::get_schedule_on_notice());
}

void client::got_reply(access_tag_t) { machine_.got_reply(); }

bool client::suppressed(const std::string& capability) const {
  if (capability.empty()) return false;
  boost::lock_guard<boost::mutex> lock(capabilities_mutex_);
  return capabilities_.has(capability);
}

void client::on_connected(connection_errors code, const char* text) {
  KERN_CATCH_POINT();
  {
    boost::lock_guard<boost::mutex> lock(capabilities_mutex_);
    capabilities_ = down_layer_->server_capabilities();
  }
  if (code == conn_err_none) machine_.connected();
  if (server_version_at_least(2, 4)) process_async_cmd(commands::offline_done("%Z"));
  on_connect_result(code, text);
}

void client::on_disconnected() {
  KERN_CATCH_POINT();
  machine_.disconnected();
}

void client::internal_disconnect() {
  KERN_CATCH_POINT();
  if (!is_ready()) {
    down_layer_->disconnect();
    return;
  }
  if (enabled(8)) if_logger_t::Log->trace3("[Client] Smart disconnect: raise on_before_disconnect signal");
  on_before_disconnect();
  if (enabled(8)) if_logger_t::Log->trace3("[Client] Smart disconnect: process STOP command");
  const boost::shared_ptr<session_layer> session = down_layer_;
  machine_.send_ahead(commands::stop(io_service_, [session]() { session->disconnect(); }, limits_.stop_delay));
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
