#include "agent/connector.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/signals2/connection.hpp>

#include "agent/agent.h"
#include "agent/amc_data.h"
#include "agent/config.h"
#include "agent/file_utils.h"
#include "agent/hq_cache.h"
#include "agent/log_mgr.h"
#include "agent/name_lookups.h"
#include "crypto/gost_sign.h"
#include "ipc/qu_log.h"
#include "ipc/qu_peer_log_limit.h"
#include "kern/system.h"
#include "kern/timestamp.h"
#include "kern/uuid.h"
#include "net2/address_parser.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/server_lines.h"

const char conn_name[] = "HQ connector";

namespace {

namespace a2s = net2::proto::a2s;

typedef std::pair<std::string, std::string> credentials_t;
typedef boost::system::error_code error_code_t;

constexpr int log_error = 1;
constexpr int log_warning = 2;
constexpr int log_info = 4;
constexpr int log_trace = 9;
constexpr int log_debug = 11;

constexpr unsigned default_port = 2193;
constexpr long long ticks_per_second = 100000000;
constexpr long long ticks_per_millisecond = 100000;
// The configuration the client asks for at every connection; no component of the agent's takes it from here.
constexpr unsigned agent_app_id = 30;

// Delays of the connection cycle, in the connector's seconds.
constexpr int reconnect_now = 0;
constexpr int reconnect_after_loss = 1;
constexpr int retry_after_failure = 30;
constexpr int retry_after_refusal = 3600;
constexpr int attempt_time_out = 30;

// A steady timer cannot hold an expiry centuries away (its count would overflow and fire at once), so a later
// expiry is waited for in steps of at most this length, each checked against the wall clock.
constexpr long long longest_expiry_wait_ms = 30LL * 24 * 3600 * 1000;

// The value of a key that must be given once.
const std::string& single_value(const config_t& config, const std::string& key) {
  const config_t::param_t& param = config.find_param(key);
  if (param.values.size() != 1) config.throw_error("Multiple values are not allowed", key);
  return param.values.front();
}

unsigned read_port(const config_t& config) {
  const std::string key = "EnterpriseMode/ServerPort";
  try {
    const std::string& text = single_value(config, key);
    unsigned port = 0;
    if (!boost::conversion::try_lexical_convert(text, port)) {
      config.throw_error("Value \"" + text + "\" is not a number", key);
    }
    if (port == 0 || port > 65535) config.throw_error("Value \"" + std::to_string(port) + "\" out of range", key);
    return port;
  } catch (const std::exception& e) {
    config.warn(std::string(e.what()) + ". Default value (" + std::to_string(default_port) + ") used.");
    return default_port;
  }
}

std::string read_computer_name(const config_t& config) {
  try {
    return single_value(config, "EnterpriseMode/ComputerName");
  } catch (const std::exception&) {
    return get_host_name();
  }
}

// An IPv6 literal takes brackets, or its last colon would be read as the port's separator.
std::string make_address(const std::string& host, unsigned port) {
  const bool bare_v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (bare_v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The resolver's message for a host that does not resolve, empty when it does. Configure's check, only a warning:
// the attempts resolve for themselves.
std::string resolution_error(const std::string& host, unsigned port) {
  using boost::asio::ip::tcp;
  // A resolver of its own: one made on the agent's io_service would be served by that service's resolver thread,
  // which the io_service's destruction joins.
  boost::asio::io_service own_service;
  tcp::resolver resolver(own_service);
  const std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                               ? host.substr(1, host.size() - 2)
                               : host;
  error_code_t error;
  resolver.resolve(tcp::resolver::query(bare, std::to_string(port), tcp::resolver::query::address_configured), error);
  return error ? error.message() : std::string();
}

// One endpoint as an address entry that needs no resolution.
struct numeric_entry_t : boost::static_visitor<std::string> {
  std::string operator()(const net2::detail::tcp_endpoint_t& endpoint) const {
    return ip_entry("tcp", endpoint.address(), endpoint.port());
  }
  std::string operator()(const net2::detail::udp_endpoint_t& endpoint) const {
    return ip_entry("udp", endpoint.address(), endpoint.port());
  }
  std::string operator()(const net2::detail::unx_endpoint_t& endpoint) const { return "unx/" + endpoint.path(); }
  std::string operator()(const net2::detail::udx_endpoint_t& endpoint) const { return "udx/" + endpoint.path(); }

  static std::string ip_entry(const char* protocol, const boost::asio::ip::address& address, unsigned short port) {
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return std::string(protocol) + "/" + host + ":" + std::to_string(port);
  }
};

// An attempt's address with its names resolved; spec is empty when nothing resolved, error then says why.
struct resolved_address_t {
  std::string spec;
  std::string error;
};

// Resolves the address as the session would (entries apart at blanks, a request before '@', each entry's names to
// all their addresses) and writes it with addresses only, so that the attempt, which starts on an io thread, waits
// on no name server. An entry that does not resolve is left out, as the session leaves it out.
resolved_address_t resolve_address(const std::string& address) {
  resolved_address_t resolved;
  std::vector<std::string> entries;
  boost::split(entries, boost::trim_copy(address), [](char c) { return c == ' '; });
  for (const std::string& entry : entries) {
    const std::string::size_type at = entry.find('@');
    const std::string request = at == std::string::npos ? std::string() : entry.substr(0, at + 1);
    try {
      for (const net2::detail::endpoints_variant& endpoint : net2::parse_client_spec(entry.substr(request.size()))) {
        if (!resolved.spec.empty()) resolved.spec += ' ';
        resolved.spec += request + boost::apply_visitor(numeric_entry_t(), endpoint);
      }
    } catch (const std::exception& e) {
      resolved.error = e.what();
    }
  }
  return resolved;
}

connector_t::status_code status_of(uint32_t code) {
  switch (code) {
    case a2s::conn_err_none:
      return connector_t::status_connected;
    case a2s::conn_err_transport:
    case a2s::conn_err_negotiation:
      return connector_t::status_connect_error;
    case a2s::conn_err_bad_signature:
      return connector_t::status_bad_signature;
    case a2s::conn_err_newbie_rejected:
      return connector_t::status_newbie_rejected;
    case a2s::conn_err_expired:
      return connector_t::status_expired;
    case a2s::conn_err_blocked:
      return connector_t::status_blocked;
    case a2s::conn_err_already_logged_in:
      return connector_t::status_already_logged_in;
    case a2s::conn_err_auth_failed:
      return connector_t::status_auth_failed;
    default:
      agent_log(log_error, "[Connector] Unknown connection status");
      return connector_t::status_connect_error;
  }
}

bool refusal_drops_server_data(connector_t::status_code status) {
  return status == connector_t::status_auth_failed || status == connector_t::status_newbie_rejected ||
         status == connector_t::status_expired || status == connector_t::status_blocked;
}

// The cache's text for an item that has no file: no data, not damaged data.
bool is_missing_item(const std::exception& e) { return boost::starts_with(e.what(), "No such file: "); }

long long now_ticks() { return timestamp_t().ticks; }

// The expiry as a signed tick count; a stored value past the tick range is as good as never.
long long expiry_ticks(unsigned long long stored) {
  return stored > static_cast<unsigned long long>(timegap_t::largest_ticks) ? timegap_t::largest_ticks
                                                                            : static_cast<long long>(stored);
}

long long ticks_until(long long expiry) {
  const long long now = now_ticks();
  return expiry > now ? expiry - now : 0;
}

class impl_t : public connector_t {
 public:
  impl_t(agent_t* agent, const connector_options_t& options)
      : agent_(agent),
        second_(options.second),
        client_(a2s::client::create(agent->io_service())),
        connect_timer_(agent->io_service()),
        expiry_timer_(agent->io_service()),
        lookups_(options.start_thread) {
    wire_signals();
  }

  ~impl_t() override {
    for (boost::signals2::connection& connection : connections_) connection.disconnect();
  }

  void configure(const config_t& config) override;

  void stop() override { client_->disconnect(); }

  boost::shared_ptr<a2s::client> client() const override { return client_; }

  status_code status() const override { return status_; }

  void stop_reconnecting() override {
    running_ = false;
    const std::lock_guard<std::mutex> lock(mutex_);
    cancel_connect_timer_locked();
    cancel_expiry_timer_locked();
  }

  void send_installed(const std::string& text) override {
    client_->process_async_cmd(a2s::commands::installed(text));
  }
  void request_config(uint32_t app_id) override { client_->process_async_cmd(a2s::commands::get_config(app_id)); }
  void send_virus_bases(const std::string& text) override {
    client_->process_async_cmd(a2s::commands::virus_bases(text));
  }
  void send_base_status(const std::string& text) override {
    client_->process_async_cmd(a2s::commands::base_status(text));
  }
  void send_agent_status(const std::string& text) override {
    client_->process_async_cmd(a2s::commands::agent_status(text));
  }

 private:
  void wire_signals();
  cache_t& cache() { return *agent_->holder<cache_t>(); }

  // ---- configure's steps ----
  boost::shared_ptr<gost_signature_t> load_key(const std::string& path);
  bool server_changed(const std::string& key_file);
  bool check_stored_expiry();
  bool read_login(credentials_t& login);
  std::string read_newbie_id();
  void check_address(const std::string& host, unsigned port, const std::string& address);

  // ---- the connection cycle ----
  void schedule_connect(int seconds);
  void do_connect(uint64_t generation, const error_code_t& error);
  void start_attempt(uint64_t attempt, const resolved_address_t& resolved);
  void on_connect_timeout(uint64_t generation, const error_code_t& error);
  void handle_connect_result(uint32_t code, const std::string& text);
  status_code apply_connection_result(uint32_t code);
  void handle_progress_event(a2s::connection_event event);
  void handle_connection_lost();

  // ---- what the server sends ----
  void handle_credentials(const std::string& id, const std::string& password);
  void handle_expiration(unsigned long long expiry);
  void arm_expiry_timer(long long expiry);
  void on_expiry_timer(uint64_t generation, long long expiry, const error_code_t& error);
  void handle_config(unsigned app_id, const std::vector<std::string>& lines);
  void handle_rights(const rights_t& rights);
  void handle_schedule(const std::string& text);
  void handle_unix_escan(const std::string& settings);
  void handle_interrupt_scan(unsigned pid);
  void handle_violation(const char* text);

  // ---- timers and raising, mutex_ held where the name says so ----
  // Each arming or cancel of a timer starts a new generation: a completion already queued when its wait was
  // replaced finds its generation stale and does nothing.
  void arm_connect_timer_locked(int seconds, void (impl_t::*handler)(uint64_t, const error_code_t&));
  void cancel_connect_timer_locked();
  void cancel_expiry_timer_locked();
  void cancel_connect_timer() {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancel_connect_timer_locked();
  }
  bool connect_generation_is(uint64_t generation) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return generation == connect_generation_;
  }
  void post(std::function<void()> call) { agent_->io_service().post(std::move(call)); }
  void post_status(status_code status) {
    post([this, status] { on_status(status); });
  }
  void post_drop() {
    post([this] { drop_server_data(); });
  }
  // The holders drop the server's data first, so that they hand the client nothing more of the old identity's;
  // then the client drops what it holds back, which would otherwise go out on the next identity's first connection.
  void drop_server_data() {
    on_drop_server_data();
    client_->drop_held_back();
  }

  agent_t* const agent_;
  const std::chrono::steady_clock::duration second_;
  std::atomic<bool> running_{true};
  std::atomic<bool> first_failure_pending_{true};
  std::atomic<status_code> status_{status_not_connected};
  const boost::shared_ptr<a2s::client> client_;
  std::mutex mutex_;
  boost::asio::steady_timer connect_timer_;  // guarded by mutex_
  boost::asio::steady_timer expiry_timer_;   // guarded by mutex_
  uint64_t connect_generation_ = 0;          // guarded by mutex_
  uint64_t expiry_generation_ = 0;           // guarded by mutex_
  std::string address_;                      // guarded by mutex_
  boost::optional<a2s::session_layer::connect_opts> options_;  // guarded by mutex_
  // The client may outlive the connector (others hold it): its signals must not reach a destroyed connector.
  std::vector<boost::signals2::connection> connections_;
  // Last, so that it is the first to go: no lookup delivers into a connector being destroyed.
  name_lookups_t lookups_;
};

void impl_t::wire_signals() {
  const boost::shared_ptr<a2s::session_layer>& session = client_->session();
  connections_ = {
      client_->on_connect_result.connect(
          [this](a2s::connection_errors code, const char* text) { handle_connect_result(code, text); }),
      session->on_connection_state_changed.connect(
          [this](a2s::connection_event event) { handle_progress_event(event); }),
      client_->on_config.connect([this](unsigned, unsigned app_id, const std::vector<std::string>& lines) {
        handle_config(app_id, lines);
      }),
      client_->on_rights.connect([this](const rights_t& rights) { handle_rights(rights); }),
      client_->on_schedule.connect([this](const std::string& text) { handle_schedule(text); }),
      session->sig_disconnected.connect([this] { handle_connection_lost(); }),
      session->sig_violation.connect([this](const char* text) { handle_violation(text); }),
      session->on_credentials.connect(
          [this](const char* id, const char* password) { handle_credentials(id, password); }),
      client_->on_expiration.connect([this](unsigned long long expiry) { handle_expiration(expiry); }),
      client_->on_interrupt_scan.connect([this](unsigned pid) { handle_interrupt_scan(pid); }),
      client_->on_unix_escan.connect([this](const std::string& settings) { handle_unix_escan(settings); }),
  };
}

// Everything is read and checked before the next attempt's settings change, so a configure that fails leaves the
// previous address and options in force.
void impl_t::configure(const config_t& config) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancel_connect_timer_locked();
    cancel_expiry_timer_locked();
  }
  boost::tribool crypting = boost::indeterminate;
  boost::tribool compression = boost::indeterminate;
  config.get_tribool_or("EnterpriseMode/CryptTraffic", crypting, boost::indeterminate);
  config.get_tribool_or("EnterpriseMode/CompressTraffic", compression, boost::indeterminate);
  const std::string key_file = single_value(config, "EnterpriseMode/PublicKeyFile");
  const std::string computer_name = read_computer_name(config);
  const boost::shared_ptr<gost_signature_t> key = load_key(key_file);
  if (!key) return;
  bool drop = server_changed(key_file);
  const std::string host = single_value(config, "EnterpriseMode/ServerHost");
  const unsigned port = read_port(config);
  const std::string address = make_address(host, port);
  check_address(host, port, address);
  drop = check_stored_expiry() || drop;
  credentials_t login;
  drop = !read_login(login) || drop;
  if (drop) drop_server_data();
  a2s::session_layer::connect_opts next;
  next.server_key = key;
  next.id = login.first;
  next.password = login.second;
  next.newbie_id = read_newbie_id();
  next.compression = compression;
  next.crypting = crypting;
  next.newbie_name = computer_name;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    address_ = address;
    options_ = next;
  }
  // The loss of the session brings handle_connection_lost, which reconnects with the new settings.
  if (client_->is_ready()) {
    client_->disconnect();
  } else {
    schedule_connect(reconnect_now);
  }
}

// Only a warning: each attempt resolves the address for itself, and a lookup that could not begin is tried again
// with the next attempt.
void impl_t::check_address(const std::string& host, unsigned port, const std::string& address) {
  auto warn = [address](const std::string& error) {
    if (!error.empty()) agent_log(log_error, "Cannot resolve address <%s>: %s", address.c_str(), error.c_str());
  };
  try {
    lookups_.run<std::string>([host, port] { return resolution_error(host, port); }, warn);
  } catch (const std::exception& e) {
    warn(std::string("no thread for the lookup: ") + e.what());
  }
}

boost::shared_ptr<gost_signature_t> impl_t::load_key(const std::string& path) {
  const boost::shared_ptr<gost_signature_t> key(new gost_signature_t);
  try {
    key->load_pub(path.c_str());
    return key;
  } catch (const std::exception& e) {
    const std::string text = "Failed to load public key (" + path + "): " + e.what();
    const amc_data_t* amc = agent_->holder<amc_data_t>();
    const bool has_scanner = amc != nullptr && amc->has_scanner_app();
    if (!has_scanner && agent_->mode() == run_mode_t::daemon) throw std::runtime_error(text);
    agent_log(log_error, "[Connector] %s", text.c_str());
    status_ = status_no_public_key;
    post_status(status_no_public_key);
    return nullptr;
  }
}

// A key file of another digest means another server: what the station holds from the old one must go.
bool impl_t::server_changed(const std::string& key_file) {
  const std::string digest = file_md5_hex(key_file);
  try {
    std::string stored;
    load_cached(cache(), "servers", stored);
    if (stored == digest) return false;
  } catch (const std::exception& e) {
    agent_log(log_warning, "[Connector] Was unable to verify if server changed: %s", e.what());
  }
  try {
    store_cached(cache(), "servers", digest);
  } catch (const std::exception& e) {
    agent_log(log_warning, "[Connector] Failed to save server data: %s", e.what());
  }
  return true;
}

// True when the server data must go. No item means that the server never named an expiry: the station keeps what
// it holds, so an agent whose server never sent EXPIRATION does not lose its cache and queues at every start.
bool impl_t::check_stored_expiry() {
  unsigned long long stored = 0;
  try {
    load_cached(cache(), "expiration", stored);
  } catch (const std::exception& e) {
    if (is_missing_item(e)) return false;
    agent_log(log_warning, "[Connector] Failed to check expiration date, caches will be flushed");
    return true;
  }
  const long long expiry = expiry_ticks(stored);
  const long long left = ticks_until(expiry);
  agent_log(log_debug, "[Connector] Expires in %llu seconds", static_cast<unsigned long long>(left / ticks_per_second));
  if (stored == 0) return false;
  if (left == 0) {
    status_ = status_expired;
    post_status(status_expired);
    return true;
  }
  arm_expiry_timer(expiry);
  return false;
}

// False in newbie mode.
bool impl_t::read_login(credentials_t& login) {
  try {
    load_cached(cache(), "pwd", login);
    return true;
  } catch (const std::exception& e) {
    if (agent_->mode() == run_mode_t::export_config) {
      throw std::runtime_error("Cannot read id and password, config export is impossible in newbie mode");
    }
    agent_log(log_info, "[Connector] Cannot read id and password (%s). Agent starting in newbie mode", e.what());
    login = credentials_t();
    return false;
  }
}

// A store refused (as root with no item yet) or failed is logged: the generated id serves this run.
std::string impl_t::read_newbie_id() {
  std::string id;
  try {
    load_cached(cache(), "newbie-id", id);
    return id;
  } catch (const std::exception&) {
  }
  id = generate_uuid();
  agent_log(log_debug, "[Connector] Cannot read newbie_id, new was generated: %s", id.c_str());
  try {
    store_cached(cache(), "newbie-id", id);
  } catch (const std::exception& e) {
    agent_log(log_error, "[Connector] Failed to store newbie id in cache: %s", e.what());
  }
  return id;
}

void impl_t::schedule_connect(int seconds) {
  const log_after_unlock_t lines;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  if (seconds != 0) agent_log(log_debug, "[Connector] Will reconnect in %d seconds.", seconds);
  arm_connect_timer_locked(seconds, &impl_t::do_connect);
}

// The attempt's time-out counts from here: a name server that keeps the attempt's address unresolved holds the
// attempt as a server that does not answer would.
void impl_t::do_connect(uint64_t generation, const error_code_t& error) {
  if (error == boost::asio::error::operation_aborted) return;
  std::string address;
  uint64_t attempt = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (generation != connect_generation_ || !options_) return;
    address = address_;
    arm_connect_timer_locked(attempt_time_out, &impl_t::on_connect_timeout);
    attempt = connect_generation_;
  }
  agent_log(log_trace, "[Connector] Connecting...");
  try {
    lookups_.run<resolved_address_t>([address] { return resolve_address(address); },
                                     [this, attempt](const resolved_address_t& resolved) {
                                       post([this, attempt, resolved] { start_attempt(attempt, resolved); });
                                     });
  } catch (const std::exception& e) {
    agent_log(log_error, "[Connector] Connect attempt failed: %s", e.what());
    const std::string text = e.what();
    post([this, text] { handle_connect_result(a2s::conn_err_transport, text); });
  }
}

// A configure or a stop since the attempt began has moved the timer on: the attempt is dropped.
void impl_t::start_attempt(uint64_t attempt, const resolved_address_t& resolved) {
  a2s::session_layer::connect_opts options;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (attempt != connect_generation_ || !options_) return;
    options = *options_;
  }
  if (resolved.spec.empty()) {
    handle_connect_result(a2s::conn_err_transport, resolved.error);
    return;
  }
  client_->async_connect(resolved.spec, options);
  // A stop that came while this attempt was being started found nothing to disconnect: the attempt would then
  // outlive it and keep the io_service, and so the agent's exit, waiting on a server that never answers.
  if (!running_) client_->disconnect();
}

// The attempt itself goes on: its result schedules the next one.
void impl_t::on_connect_timeout(uint64_t generation, const error_code_t& error) {
  if (error == boost::asio::error::operation_aborted || !connect_generation_is(generation)) return;
  agent_log(log_error, "[Connector] Connection attempt timed out");
  apply_connection_result(a2s::conn_err_transport);
}

void impl_t::handle_connect_result(uint32_t code, const std::string& text) {
  agent_log(log_debug, "[Connector] on_conneced signal occured with code %d", static_cast<int>(code));
  cancel_connect_timer();
  if (!running_) return;
  const status_code status = apply_connection_result(code);
  if (status == status_connected) {
    post([this] { on_connected(); });
    agent_log(log_debug, "[Connector]: Connection established.");
    return;
  }
  const bool may_retry_soon = status == status_connect_error || status == status_already_logged_in;
  schedule_connect(may_retry_soon ? retry_after_failure : retry_after_refusal);
  // The text may be the server's refusal; attempts that fail come at least thirty seconds apart.
  agent_log(log_error, "[Connector]: Connect error: %s.", quelt::ipc::Printable(text).c_str());
}

connector_t::status_code impl_t::apply_connection_result(uint32_t code) {
  const status_code next = status_of(code);
  const status_code previous = status_.exchange(next);
  if (previous == next || !running_) return next;
  const bool first_failure = next == status_connect_error && first_failure_pending_.exchange(false);
  const bool drop = refusal_drops_server_data(next);
  post([this, first_failure, drop, next] {
    if (first_failure) on_first_connect_failed();
    if (drop) drop_server_data();
    on_status(next);
  });
  return next;
}

// Only the registration request matters: the attempt then waits for the administrator, without a time-out.
void impl_t::handle_progress_event(a2s::connection_event event) {
  agent_log(log_debug, "[Connector] on_connection_progress_event signal occured with code %d",
            static_cast<int>(event));
  if (event != a2s::conn_ev_verified) return;
  if (status_.exchange(status_newbie) == status_newbie) return;
  post_status(status_newbie);
  post_drop();
  cancel_connect_timer();
}

void impl_t::handle_connection_lost() {
  agent_log(log_debug, "[Connector] Disconnected.");
  status_ = status_disconnected;
  if (!running_) return;
  post_status(status_disconnected);
  schedule_connect(reconnect_after_loss);
}

void impl_t::handle_credentials(const std::string& id, const std::string& password) {
  if (boost::iequals(id, "GOAWAY")) return;
  agent_log(log_debug, "[Connector] Got new credentials from HQ server, id: %s", id.c_str());
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (options_) {
      options_->id = id;
      options_->password = password;
    }
  }
  if (agent_->mode() != run_mode_t::daemon) return;
  try {
    store_cached(cache(), "pwd", credentials_t(id, password));
  } catch (const std::exception& e) {
    agent_log(log_error, "[Connector] Failed to store new credentials in cache: %s", e.what());
  }
}

void impl_t::handle_expiration(unsigned long long stored) {
  if (!running_) return;
  std::string gap;
  timegap_t(static_cast<d_int64_t>(stored), timegap_t::tick).to_string(gap);
  agent_log(log_debug, "[Connector] Got expiration time: %s", gap.c_str());
  try {
    store_cached(cache(), "expiration", stored);
  } catch (const std::exception& e) {
    agent_log(log_error, "[Connector] Failed to store expiration data in cache: %s", e.what());
    return;
  }
  if (stored == 0) return;
  const long long expiry = expiry_ticks(stored);
  arm_expiry_timer(expiry);
  agent_log(log_debug, "[Connector] Expires %lld seconds", (expiry - now_ticks()) / ticks_per_second);
}

void impl_t::arm_expiry_timer(long long expiry) {
  const long long wait_ms = std::min(ticks_until(expiry) / ticks_per_millisecond, longest_expiry_wait_ms);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  const uint64_t generation = ++expiry_generation_;
  expiry_timer_.expires_after(std::chrono::milliseconds(wait_ms));
  expiry_timer_.async_wait([this, generation, expiry](const error_code_t& error) {
    on_expiry_timer(generation, expiry, error);
  });
}

// A connected, registering or refused station is left alone: the server's answer at the next attempt decides.
void impl_t::on_expiry_timer(uint64_t generation, long long expiry, const error_code_t& error) {
  if (error == boost::asio::error::operation_aborted) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (generation != expiry_generation_) return;
  }
  if (ticks_until(expiry) > 0) {
    arm_expiry_timer(expiry);
    return;
  }
  const status_code status = status_;
  if (status != status_not_connected && status != status_disconnected && status != status_connect_error) return;
  agent_log(log_debug, "[Connector] Account expired.");
  status_ = status_expired;
  drop_server_data();
  on_status(status_expired);
}

void impl_t::handle_config(unsigned app_id, const std::vector<std::string>& lines) {
  agent_log(log_debug, "[Connector] Got new config for app %d.", static_cast<int>(app_id));
  if (app_id == agent_app_id || !running_) return;
  if (lines.size() % 2 != 0) {
    static const quelt::ipc::QuRemoteLineKind kind{"Invalid number of strings int config", a2s::central_server};
    agent_server_log(log_error, kind, "[Connector] Invalid number of strings int config.");
    return;
  }
  app_config_t config;
  // A name given again replaces the value and keeps its first spelling.
  for (size_t i = 0; i < lines.size(); i += 2) config[to_ci_string(lines[i])] = lines[i + 1];
  try {
    std::set<app_comp_id_t> pairs;
    for (const ci_string& component : agent_->holder<amc_data_t>()->components(app_id)) {
      app_comp_id_t pair;
      pair.app_id = app_id;
      pair.component = component;
      pairs.insert(pair);
    }
    on_config(pairs, config);
  } catch (const std::exception& e) {
    static const quelt::ipc::QuRemoteLineKind kind{"Failed to apply new config", a2s::central_server};
    agent_server_log(log_error, kind, "[Connector] Failed to apply new config: %s",
                     quelt::ipc::Printable(e.what()).c_str());
  }
}

void impl_t::handle_rights(const rights_t& rights) {
  if (!running_) return;
  agent_log(log_debug, "[Connector] Got new rights.");
  on_rights(rights);
}

void impl_t::handle_schedule(const std::string& text) {
  if (!running_) return;
  agent_log(log_debug, "[Connector] Got new schedule.");
  on_schedule(text);
}

void impl_t::handle_unix_escan(const std::string& settings) {
  agent_log(log_debug, "[Connector] Unix Enterprise Scan request.");
  on_unix_escan(settings);
}

void impl_t::handle_interrupt_scan(unsigned pid) {
  agent_log(log_debug, "[Connector] Interrupt Scan request (pid %u).", pid);
  on_interrupt_scan(pid);
}

// The session's own disconnection and the attempt's result drive the status.
// The text is the server's own VIOLATION or the session's reason, which quotes the server; a server that breaks the
// protocol at every connection brings it back every second.
void impl_t::handle_violation(const char* text) {
  static const quelt::ipc::QuRemoteLineKind kind{"Violation", a2s::central_server};
  agent_server_log(log_error, kind, "[Connector] Violation: %s", quelt::ipc::Printable(text).c_str());
}

void impl_t::arm_connect_timer_locked(int seconds, void (impl_t::*handler)(uint64_t, const error_code_t&)) {
  const uint64_t generation = ++connect_generation_;
  connect_timer_.expires_after(seconds * second_);
  connect_timer_.async_wait(
      [this, generation, handler](const error_code_t& error) { (this->*handler)(generation, error); });
}

void impl_t::cancel_connect_timer_locked() {
  ++connect_generation_;
  connect_timer_.cancel();
}

void impl_t::cancel_expiry_timer_locked() {
  ++expiry_generation_;
  expiry_timer_.cancel();
}

}  // namespace

connector_t* create_connector(agent_t* agent) { return create_connector(agent, connector_options_t()); }

connector_t* create_connector(agent_t* agent, const connector_options_t& options) {
  return new impl_t(agent, options);
}
