#pragma once

// The a2s session: the top layer of the agent's connection to the central management server. It builds the column
// below it (text protocol, transformation, discovery, transport), runs the handshake (protocol and capabilities,
// the server's signature, login by challenge or registration of a new station) through its command handlers and
// its handshake machine, installs compression and encryption where the handshake decides them, and then passes
// application commands up through its own signals, which mirror those of the text protocol layer so that one
// dispatch template serves both levels.
//
// Results: every connection attempt ends with exactly one of on_connect_result (code and text) or, for a session
// that became ready, sig_disconnected. A protocol violation (a malformed command, an unexpected one, a refused
// server) sends VIOLATION with the reason and then closes the connection: the close follows the VIOLATION's send,
// at the latest after violation_grace.
//
// Threads: the handlers, on_connected and on_violation run on the connection's strand; on_disconnected wherever the
// column below ends the connection; an attempt begins on the strand too. Public operations may be called from any
// io_service thread. options_mutex_ (not recursive) guards the stored options only: it is held while they are
// replaced, read or written, never across a call into the column below or a signal, so no notification ever runs
// under it.

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/optional.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_set.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipc/qu_peer_log_limit.h"
#include "kern/amtypes.h"
#include "net2/layer_options.h"
#include "net2/proto/cmd_handler_base.h"
#include "net2/proto/text_protocol_layer.h"
#include "net2/request_queue.h"

class gost_signature_t;

namespace net2 {
namespace proto {
namespace detail {

// Capability words compare and hash without regard to case (upper-cased under the global locale).
struct ihash {
  size_t operator()(const std::string& word) const;
};
struct iequal_to {
  bool operator()(const std::string& a, const std::string& b) const;
};

class capability_set : public boost::unordered_set<std::string, ihash, iequal_to> {
 public:
  capability_set() = default;
  explicit capability_set(const std::string& list) { assign(list); }
  // Replaces the words with those of the comma-separated list: nothing trimmed, empty words kept, a word already
  // present (ignoring case) not added again.
  void assign(const std::string& list);
  bool has(const std::string& word) const { return find(word) != end(); }
};

}  // namespace detail

namespace a2s {

enum connection_errors : uint32_t {
  conn_err_none = 0,
  conn_err_transport = 1,
  conn_err_negotiation = 2,
  conn_err_bad_signature = 3,
  conn_err_newbie_rejected = 4,
  conn_err_expired = 5,
  conn_err_blocked = 6,
  conn_err_already_logged_in = 7,
  conn_err_auth_failed = 8,
};

enum connection_event : uint32_t {
  conn_ev_connected = 0,
  conn_ev_verified = 1,
  conn_ev_authorized = 2,
  conn_ev_disconnected = 3,
};

class session_layer : public app_layer_base<session_layer, text_protocol_layer> {
 public:
  static constexpr uint32_t IMPL_PROTO_MAJOR = 2;
  static constexpr uint32_t IMPL_PROTO_MINOR = 18;

  class machine_fe_t;

  struct connect_opts {
    // Null: the server's signature is not checked.
    boost::shared_ptr<gost_signature_t> server_key;
    // Empty: the agent registers as a new station.
    std::string id;
    std::string password;
    // Empty: the handlers make one and store it with set_newbie_id_and_emit_event.
    std::string newbie_id;
    // false never, true required, indeterminate when the server offers it.
    boost::tribool compression = boost::indeterminate;
    boost::tribool crypting = boost::indeterminate;
    // Empty: the host name.
    std::string newbie_name;
  };

  // The idle limits of the handshake's phases. The agent takes the defaults; tests shorten them.
  struct durations {
    // From the start, and again once a new station is approved.
    boost::posix_time::time_duration handshake_idle = boost::posix_time::seconds(60);
    // Once ready.
    boost::posix_time::time_duration ready_idle = boost::posix_time::seconds(120);
    // The longest wait for a VIOLATION to leave before the connection is closed.
    boost::posix_time::time_duration violation_grace = boost::posix_time::seconds(1);
  };

  typedef boost::iterator_range<char*> params_range_t;

  boost::signals2::signal<void(connection_errors, const char*)> on_connect_result;
  boost::signals2::signal<void(connection_event)> on_connection_state_changed;
  boost::signals2::signal<void(const char*)> sig_violation;
  boost::signals2::signal<void()> sig_disconnected;
  boost::signals2::signal<void(const char*)> on_newbie_id;
  boost::signals2::signal<void(const char*, const char*)> on_credentials;
  boost::signals2::signal<void(const std::string&)> on_auth_reply;
  boost::signals2::signal<void(uint32_t, const std::string&, boost::optional<unsigned int>, const params_range_t&)>
      sig_header_arrived;
  boost::signals2::signal<void(uint32_t, const std::string&, boost::optional<unsigned int>, const params_range_t&,
                               std::vector<char>&)>
      sig_all_arrived;
  boost::signals2::signal<void(size_t, size_t)> sig_body_piece_arrived;

  static boost::shared_ptr<session_layer> create(boost::asio::io_service& io_service);
  static boost::shared_ptr<session_layer> create(boost::asio::io_service& io_service, const durations& limits);
  ~session_layer();
  session_layer(const session_layer&) = delete;
  session_layer& operator=(const session_layer&) = delete;

  // Starts an attempt on the connection's strand, after the handler that runs there: stores a copy of the options,
  // sets the status to (2, "negotiation error") and connects the column below to the address. The outcome comes
  // later on on_connect_result (or, once ready, sig_disconnected); an address the column below cannot take at all
  // comes as (1, its error).
  void async_connect(const std::string& spec, const connect_opts& opts);
  // Connects again with the stored address: to the next server when the last attempt's code was not 0.
  void async_reconnect();
  void disconnect() { text_layer()->disconnect(); }
  // Sends application data while ready; otherwise drops it (its callbacks run with false).
  void async_send(request_queue data);

  bool is_ready() const;
  uint32_t server_proto_major() const { return server_major_; }
  uint32_t server_proto_minor() const { return server_minor_; }
  bool server_version_at_least(uint32_t major, uint32_t minor) const;
  const detail::capability_set& server_capabilities() const { return capabilities_; }
  // The options of the current attempt, read without the lock: on the strand they stay until the handler returns.
  const connect_opts& options() const { return *options_; }

  void inject_cmd(const std::string& text) { text_layer()->inject_cmd(text); }
  void set_explore_settings(const discovery::explorer_settings& settings) {
    text_layer()->set_explore_settings(settings);
  }
  void set_body_writer(const boost::shared_ptr<text_protocol_layer::writer_iface>& writer) {
    text_layer()->set_body_writer(writer);
  }
  void set_file_for_body(const char* path) { text_layer()->set_file_for_body(path, false); }
  read_gate::ticket_t take_read_ticket() { return text_layer()->take_read_ticket(); }
  std::string get_name() { return text_layer()->get_name(); }
  // The strand of the current connection; its io_service runs the connection's timers.
  boost::shared_ptr<lower_layer_iface::strand_t> get_strand() { return text_layer()->get_strand(); }

  // ---- for the command handlers ----
  machine_fe_t& machine(access_tag_t) { return *machine_; }
  void set_server_version(access_tag_t, uint32_t major, uint32_t minor);
  bool compression_enabled(access_tag_t) const { return compression_enabled_; }
  bool crypting_enabled(access_tag_t) const { return crypting_enabled_; }
  detail::capability_set& server_capabilities(access_tag_t) { return capabilities_; }
  void check_proto(access_tag_t);
  void set_compression(access_tag_t, bool offered);
  void set_crypting(access_tag_t, bool offered);
  void start_compression(access_tag_t);
  void start_crypting(access_tag_t, d_uint32_t* synchro);
  void set_idle_timeout(access_tag_t, const boost::posix_time::time_duration& timeout);
  void set_handshake_idle_timeout(access_tag_t tag) { set_idle_timeout(tag, limits_.handshake_idle); }
  void set_ready_idle_timeout(access_tag_t tag) { set_idle_timeout(tag, limits_.ready_idle); }
  void set_credentials(access_tag_t, const std::string& id, const std::string& password);
  void set_newbie_id_and_emit_event(access_tag_t, const std::string& newbie_id);
  void emit_on_connection_progress_event_and_catch_all(access_tag_t, connection_event event);
  void async_send_cmd(access_tag_t, request_queue data);

  // ---- slots on the text protocol layer ----
  void derived_postconstruct();
  void on_connected(const boost::system::error_code& error);
  void on_violation(const char* reason);
  void on_disconnected();

 private:
  session_layer(boost::asio::io_service& io_service, const durations& limits);

  const boost::shared_ptr<text_protocol_layer>& text_layer() const { return down_layer_; }
  void begin_attempt(const std::string& spec, const boost::shared_ptr<connect_opts>& opts);
  void decide(boost::tribool connect_opts::*policy, bool offered, std::atomic<bool>& decision,
              const char* violation, const char* log_format);
  // Raises on_connection_state_changed; a slot's exception is logged, not passed on.
  void emit_progress(connection_event event);
  void close_after_violation(const std::string& reason);
  void violation_timer_expired(uint64_t connection, const boost::system::error_code& error);
  void close_violated(uint64_t connection);

  std::atomic<uint32_t> server_minor_{IMPL_PROTO_MINOR};
  std::atomic<uint32_t> server_major_{IMPL_PROTO_MAJOR};
  std::atomic<bool> compression_enabled_{false};
  std::atomic<bool> crypting_enabled_{false};
  detail::capability_set capabilities_;
  boost::shared_ptr<connect_opts> options_;  // replaced under options_mutex_
  boost::mutex options_mutex_;
  std::unique_ptr<machine_fe_t> machine_;
  const durations limits_;
  // Set by a violation until the connection ends: a later violation of the same connection sends nothing more.
  std::atomic<bool> closing_{false};
  // Counts the connections, so that a close meant for one never reaches the next.
  std::atomic<uint64_t> connection_{0};
  boost::mutex timer_mutex_;
  boost::asio::deadline_timer violation_timer_;  // guarded by timer_mutex_
  // The budget of the violation line: the session lives as long as its client, which the agent keeps for its whole
  // life, so a server that violates at every connection spends one budget.
  quelt::ipc::QuPeerLogLimit server_lines_;
};

}  // namespace a2s
}  // namespace proto
}  // namespace net2
