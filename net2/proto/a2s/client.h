#pragma once

// The agent's side of the a2s application protocol. The client owns one session layer and adds to it:
//   - the smart disconnect: an authorised session is told STOP before it is closed, ahead of any reply awaited, since
//     that reply may wait behind anything the server chose to send first (the command awaiting it ends as at a lost
//     connection, and the held-back commands wait for the next one);
//   - outgoing commands (async_cmd objects handed to process_async_cmd) through the command machine, which writes a
//     command awaiting no reply at once and lets only one command awaiting a reply be outstanding;
//   - incoming commands: the dispatcher of its base turns each into a handler of cln_cmd (client_cmd_handlers),
//     which completes the awaited command when its reply arrives and raises the client's signals;
//   - one signal per kind of server notice or reply, and ten optional hooks some handlers call when set.
//
// At every connection result the client hands in OFFLINEDONE "%Z" (servers of 2.4 and later) and then, from its own
// slots on on_connect_result, GETRIGHTS, GETCONFIG 30, GETINSTALL and GETMYSCHEDULE; the machine drops them after a
// failure and sends them one per reply after a success.
//
// Threads: the client has none of its own. Session notifications and handlers run on the io_service threads,
// serialised per connection; process_async_cmd may be called from any thread, also from a handler or a completion.
// machine_mutex_ (recursive) is held for every event delivered to the machine; signals are raised without it.
// No completion runs under it (the machine destroys released commands after unlocking).

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "kern/rights.h"
#include "net2/proto/a2s/async_cmd.h"
#include "net2/proto/a2s/command_machine.h"
#include "net2/proto/a2s/commands.h"
#include "net2/proto/a2s/escan_set.h"
#include "net2/proto/a2s/session_layer.h"
#include "net2/proto/a2s/update_types.h"
#include "net2/proto/cmd_handler_base.h"

namespace net2 {
namespace proto {
namespace a2s {

class client : public app_layer_base<client, session_layer>, private command_sink {
 public:
  typedef boost::shared_ptr<async_cmd> cmd_ptr;

  // The waits of the client that tests shorten; the agent takes the defaults.
  struct durations {
    session_layer::durations session;
    // How long the write of STOP may take before the session is closed anyway.
    std::chrono::steady_clock::duration stop_delay = std::chrono::seconds(5);
    // The keep-alive period of a stalled SRS_UPDATE body.
    std::chrono::steady_clock::duration update_alive_period = std::chrono::seconds(20);
  };

  boost::signals2::signal<void(connection_errors, const char*)> on_connect_result;
  boost::signals2::signal<void()> on_before_disconnect;
  boost::signals2::signal<void(long long)> on_time;
  boost::signals2::signal<void(const std::string&)> on_admin_message;
  boost::signals2::signal<void(unsigned long long)> on_expiration;
  boost::signals2::signal<void(unsigned, unsigned, const std::vector<std::string>&)> on_config;
  boost::signals2::signal<void(std::vector<std::string>&)> on_install_list;
  boost::signals2::signal<void(const rights_t&)> on_rights;
  boost::signals2::signal<void(const std::string&)> on_schedule;
  boost::signals2::signal<void(const std::string&)> on_scan;
  boost::signals2::signal<void(const boost::shared_ptr<escan_settings_t>&)> on_escan;
  boost::signals2::signal<void(const std::string&)> on_unix_escan;
  boost::signals2::signal<void(const std::string&)> on_mac_escan;
  boost::signals2::signal<void(child_type_t)> on_break_scan;
  boost::signals2::signal<void(unsigned)> on_interrupt_scan;
  boost::signals2::signal<void(const std::string&)> on_uninstall;
  boost::signals2::signal<void()> on_primary_group_changed;
  boost::signals2::signal<void(update_mode_t)> on_force_update;
  boost::signals2::signal<void(const std::string&, int)> on_reboot_system;
  boost::signals2::signal<void(const std::string&, unsigned long long, int, std::vector<file_state_t>&,
                               const std::string&)>
      on_snf_update;

  // Nothing in the agent sets the hooks; a handler calls its hook only when it is set.
  boost::function<void(const std::string&, const std::string&, unsigned long long)> qclean_hook;
  boost::function<void(const std::string&, const std::string&, const std::string&)> qrestore_hook;
  boost::function<void(const std::string&, const std::string&, unsigned long long)> qrescan_hook;
  boost::function<void(const std::string&, const std::string&, unsigned long long)> qsendfile_hook;
  boost::function<void(const std::string&, const std::string&)> qchange_ack_hook;
  boost::function<void()> qsyncreq_hook;
  boost::function<void(const std::string&, bool)> rate_group_hook;
  boost::function<void()> netinst_id_resync_hook;
  boost::function<void(const std::string&)> environment_failed_hook;
  boost::function<void(const std::string&, const std::string&, const std::string&)> message_hook;

  static boost::shared_ptr<client> create(boost::asio::io_service& io_service);
  static boost::shared_ptr<client> create(boost::asio::io_service& io_service, const durations& limits);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // The result arrives later on on_connect_result.
  void async_connect(const std::string& spec, const session_layer::connect_opts& opts);
  // The smart disconnect, posted to the io_service; returns at once.
  void disconnect();
  bool is_ready() const;
  void process_async_cmd(const cmd_ptr& cmd);
  unsigned server_proto_major() override;
  unsigned server_proto_minor() override;
  bool server_version_at_least(unsigned major, unsigned minor) const;
  void async_send(request_queue data) override;
  void inject_cmd(const std::string& text);
  void set_body_writer(const boost::shared_ptr<text_protocol_layer::writer_iface>& writer);
  // Held by work that a server's command started and handed on, until the work is done or dropped: while too many
  // are out the client reads no more of the server's stream (net2/read_gate.h).
  read_gate::ticket_t take_read_ticket() { return down_layer_->take_read_ticket(); }
  void set_explore_settings(const discovery::explorer_settings& settings);
  void async_reconnect();
  // GETTIME, when the server is of protocol 2.7 or later.
  void sync_time_with_srv();
  // The agent's identity on the server is no longer valid: every held-back command is dropped unsent (its
  // completion says not_delivered), so that no report made under the old identity goes out under the next one.
  void drop_held_back();
  const durations& limits() const { return limits_; }
  const boost::shared_ptr<session_layer>& session() const { return down_layer_; }

  // ---- for the command handlers ----
  void reread_all_agent_configurations(access_tag_t);
  // The command awaiting its reply when it is a T; empty otherwise.
  template <class T>
  boost::shared_ptr<T> get_cur_cmd(access_tag_t) {
    return machine_.get_cur_cmd<T>();
  }
  // The reply to the current command has been dealt with: it is released and held-back commands may go.
  void got_reply(access_tag_t);

  // ---- wiring, run once by the base's postconstruct ----
  void derived_postconstruct();

 private:
  client(boost::asio::io_service& io_service, const durations& limits);

  void on_connected(connection_errors code, const char* text);
  void on_disconnected();
  void internal_disconnect();
  bool suppressed(const std::string& capability) const;

  boost::asio::io_service& io_service_;
  const durations limits_;
  command_machine machine_;
  // The capability words of the last server, copied from the session at each connection result (on the
  // connection's strand): commands are checked against them from any thread, while the session rewrites its own
  // set during the next handshake.
  mutable boost::mutex capabilities_mutex_;
  proto::detail::capability_set capabilities_;  // guarded by capabilities_mutex_
};

}  // namespace a2s
}  // namespace proto
}  // namespace net2
