#include "agent/client_keeper.h"

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "agent/agent.h"
#include "agent/amc_data.h"
#include "agent/connector.h"
#include "agent/data_holder.h"
#include "agent/escan.h"
#include "agent/log_mgr.h"
#include "agent/monitor_client.h"
#include "agent/msg_queue.h"
#include "agent/server.h"
#include "agent/status_monitor.h"
#include "agent/subscription.h"
#include "agent/text_utils.h"
#include "agent/updater.h"
#include "ipc/qu_log.h"
#include "ipc/qu_peer_log_limit.h"

const char ck_name[] = "Client keeper";

namespace {

// Names, users and paths here come from the daemons' requests: they reach a log line only through this.
using quelt::ipc::Printable;

const int log_error = 1;
const int log_warning = 2;
const int log_debug = 9;
const int log_debug2 = 11;

const uint32_t tervin_app = 61;
const uint32_t scanner_app = 62;
const char monitor_component[] = "quelt-monitor";
const char icap_component[] = "quelt-icapd";

// What a run's record keeps of the user and the command line a daemon claims. They only describe the run (CSTART,
// the run's begin, statistics sources), yet each connection and each record keeps its own copy: any local user may
// claim megabytes. A user name is shorter than the system's LOGIN_NAME_MAX (256); a command line is kept as far as
// the kernel long showed one in /proc/<pid>/cmdline, one page.
const size_t max_claimed_user = 256;
const size_t max_claimed_cmdline = 4096;

bool is_icap_app(uint32_t app_id) { return app_id >= 49 && app_id <= 51; }
bool is_samba_app(uint32_t app_id) { return app_id >= 110 && app_id <= 112; }
bool is_monitor_component(const ci_string& component) { return component == monitor_component; }

struct identity_t {
  uint32_t app_id;
  uint32_t pid;
  std::string user;
  std::string cmdline;
  std::string uuid;
  int kind;
  // False when the message queue could not store the run's begin: the server never hears of the run, so it must not
  // hear of its end either.
  bool begun;
};

// Reports the run's end when its last holder lets go. A deleter must not throw: whatever the backend throws is
// logged, and the record is freed all the same. An end the message queue cannot store yet is not lost: it holds it
// (msg_queue.h).
class client_deleter {
 public:
  explicit client_deleter(backend_t* backend) : backend_(backend) {}

  void operator()(identity_t* identity) const {
    try {
      if (backend_ && identity->begun) backend_->child_ended(identity->pid, identity->uuid, identity->app_id, 0);
    } catch (const std::exception& e) {
      agent_log(log_error, "[Client keeper] Cannot report the end of app %u (pid %u): %s", identity->app_id,
                identity->pid, Printable(e.what()).c_str());
    }
    delete identity;
  }

 private:
  boost::intrusive_ptr<backend_t> backend_;
};

typedef boost::shared_ptr<identity_t> identity_ptr;
typedef boost::shared_ptr<subscription_t> subscription_ptr;
// Subscriptions taken out of the records under the keeper lock, to be released after it: the last holder closes the
// socket, and no close runs under the lock.
typedef std::vector<subscription_ptr> released_t;

struct client_rec_t {
  identity_ptr identity;
  std::map<app_comp_id_t, boost::shared_ptr<const app_config_t>> sent_configs;
  std::map<app_comp_id_t, uint32_t> requested_pids;
  boost::optional<rights_t> rights;
  subscription_ptr subscription;
  // While a subscribe connects, outside the lock, the events posted to the connection are kept for the new
  // subscription: it gets what it would have got had the connect held the lock.
  bool opening = false;
  std::set<subscription_t::event_type_t> missed;

  uint32_t requested_pid(const app_comp_id_t& pair) const {
    const auto found = requested_pids.find(pair);
    return found == requested_pids.end() ? 0 : found->second;
  }

  // A dead subscription is taken out here, into released; the daemon has to subscribe again.
  bool post_event(subscription_t::event_type_t event, released_t& released) {
    if (opening) missed.insert(event);
    if (!subscription) return false;
    if (subscription->fd() == -1) {
      released.push_back(subscription);
      subscription.reset();
      return false;
    }
    subscription->add_event(event);
    return true;
  }
};

// Same number of parameters, the same names (letter case aside) and byte-equal values, in order.
bool same_config(const app_config_t& a, const app_config_t& b) { return a == b; }

void notify_all(const std::vector<subscription_ptr>& subscriptions) {
  agent_log(log_debug2, "[Client keeper] Have %u subscriptions to notify", static_cast<unsigned>(subscriptions.size()));
  for (const subscription_ptr& subscription : subscriptions) subscription->notify();
}

class impl_t : public client_keeper_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void init() override;
  void stop() override;
  void configure(const config_t&) override {}

  void client_connected(int conn) override;
  void client_disconnected(int conn) override;
  void identify_client(int conn, uint32_t app_id, uint32_t pid, const std::string& user,
                       const std::string& cmdline) override;
  boost::shared_ptr<const app_config_t> get_config(int conn, uint32_t app_id, const std::string& component, bool diff,
                                                   uint32_t pid) override;
  void set_config(int conn, uint32_t app_id, const std::string& component, const app_config_t& config) override;
  void get_rights(int conn, const std::vector<uint32_t>& ids, rights_t& out) override;
  void subscribe(int conn, const std::string& socket_path, const peer_credentials_t& subscriber) override;
  void app_started(uint32_t app_id, uint32_t pid, const std::string& user, const std::string& cmdline) override;
  void app_stopped(uint32_t app_id) override;
  void get_stat_source(int conn, stat_source_t& out) override;

  void handle_configs_changed(const std::set<app_comp_id_t>& changed) override;
  void handle_rights_changed() override;
  void common_handler(uint32_t event) override;
  void handle_update_done(bool bases_product, bool succeeded) override;
  void report_running_apps() override;

 private:
  typedef std::map<int, client_rec_t> clients_t;

  // The identity's texts cut to what a record keeps; a cut is logged, limited per peer user.
  static std::string kept_claim(const char* what, uint32_t app_id, const std::string& text, size_t limit);

  // Keeper lock held.
  client_rec_t& find_client(int conn);
  identity_ptr make_identity(uint32_t app_id, uint32_t pid, const std::string& user, const std::string& cmdline,
                             int kind);
  const identity_ptr* find_shared_run(uint32_t app_id, const std::string* user) const;
  int kind_of(uint32_t app_id) const;

  void check_app_component(uint32_t app_id, const std::string& component) const;
  data_holder_t& data_holder() const;

  // The steps of subscribe. begin_opening: false when the connection's live subscription has the path already.
  // open_subscription runs outside the lock. end_opening installs what was opened, if anything, with the events it
  // missed, and notifies them after the lock.
  bool begin_opening(int conn, const std::string& socket_path);
  subscription_ptr open_subscription(const std::string& socket_path, const peer_credentials_t& subscriber) const;
  boost::shared_ptr<void> admit(const peer_credentials_t& subscriber) const;
  void end_opening(int conn, const subscription_ptr& opened);

  agent_t* agent_;
  std::mutex mutex_;                                // the keeper lock
  clients_t clients_;                               // guarded by mutex_
  std::map<uint32_t, identity_ptr> running_apps_;   // guarded by mutex_
};

void impl_t::init() {
  if (data_holder_t* holder = agent_->holder<data_holder_t>()) {
    holder->on_configs_changed.connect([this](const std::set<app_comp_id_t>& changed) {
      handle_configs_changed(changed);
    });
    holder->on_rights_changed.connect([this] { handle_rights_changed(); });
  }
  if (status_monitor_t* monitor = agent_->holder<status_monitor_t>()) {
    monitor->on_status_changed.connect([this] { common_handler(subscription_t::status_changed); });
  }
  if (updater_t* updater = agent_->holder<updater_t>()) {
    updater->update_done().connect([this](bool bases_product, bool succeeded) {
      handle_update_done(bases_product, succeeded);
    });
  }
  if (connector_t* connector = agent_->holder<connector_t>()) {
    connector->on_connected.connect([this] { report_running_apps(); });
  }
}

// In enterprise mode the end of every live run is reported now, while the backend can still send it. The ends run
// after the lock: the server stops before the keeper, so no client can begin a run beside them.
void impl_t::stop() {
  if (!agent_->enterprise_mode()) return;
  clients_t clients;
  std::map<uint32_t, identity_ptr> running_apps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clients.swap(clients_);
    running_apps.swap(running_apps_);
  }
  clients.clear();
  running_apps.clear();
}

client_rec_t& impl_t::find_client(int conn) {
  const clients_t::iterator found = clients_.find(conn);
  if (found != clients_.end()) return found->second;
  agent_log(log_error, "Internal error: invalid client ID");
  throw std::logic_error("Invalid client ID requested");
}

identity_ptr impl_t::make_identity(uint32_t app_id, uint32_t pid, const std::string& user, const std::string& cmdline,
                                   int kind) {
  backend_t* backend = agent_->holder<backend_t>();
  identity_ptr identity(new identity_t{app_id, pid, user, cmdline, uuid_string(), kind, true},
                        client_deleter(backend));
  if (!backend) return identity;
  try {
    backend->child_started(pid, identity->uuid, app_id, user, cmdline, true, kind);
  } catch (const record_not_stored_t&) {
    identity->begun = false;
    throw;
  }
  return identity;
}

// The first connection, in id order, bound to a run of this application (and this user, when given).
const identity_ptr* impl_t::find_shared_run(uint32_t app_id, const std::string* user) const {
  for (const auto& entry : clients_) {
    const identity_ptr& identity = entry.second.identity;
    if (!identity || identity->app_id != app_id) continue;
    if (user && identity->user != *user) continue;
    return &identity;
  }
  return nullptr;
}

int impl_t::kind_of(uint32_t app_id) const {
  if (app_id != scanner_app) return kind_daemon;
  scanner_t* scanner = agent_->holder<scanner_t>();
  return scanner && scanner->state() == scanner_t::state_server ? kind_server_scan : kind_scheduled_scan;
}

void impl_t::client_connected(int conn) {
  agent_log(log_debug, "[Client keeper] Client connected at socket %d", conn);
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.insert(std::make_pair(conn, client_rec_t()));
}

// The run's end is stored under the lock: a daemon that connects again at once must not have its new run begun first.
// The subscription is closed after the lock.
void impl_t::client_disconnected(int conn) {
  agent_log(log_debug, "[Server] Client disconnected at socket %d", conn);
  subscription_ptr released;
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  const clients_t::iterator found = clients_.find(conn);
  if (found == clients_.end()) return;
  released.swap(found->second.subscription);
  clients_.erase(found);
}

std::string impl_t::kept_claim(const char* what, uint32_t app_id, const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  static const quelt::ipc::QuPeerLineKind kind{"[Client keeper] Claimed identity cut"};
  agent_peer_log(log_warning, kind, served_peer(),
                 "[Client keeper] The %s claimed for app %u is cut from %zu to %zu bytes", what, app_id, text.size(),
                 limit);
  // Not inside a UTF-8 sequence: the texts go on converted and escaped, and a cut character would be a broken one.
  size_t cut = limit;
  while (cut > limit - 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void impl_t::identify_client(int conn, uint32_t app_id, uint32_t pid, const std::string& claimed_user,
                             const std::string& claimed_cmdline) {
  const std::string user = kept_claim("user", app_id, claimed_user, max_claimed_user);
  const std::string cmdline = kept_claim("command line", app_id, claimed_cmdline, max_claimed_cmdline);
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  client_rec_t& client = find_client(conn);
  if (is_icap_app(app_id)) {
    const auto running = running_apps_.find(app_id);
    if (running != running_apps_.end()) {
      agent_log(log_debug2, "[Client keeper] seems that ICAPD child process connected");
      client.identity = running->second;
    } else {
      agent_log(log_debug2, "[Client keeper] seems that ICAPD main process connected");
      client.requested_pids[app_comp_id_t{app_id, ci_string()}] = 0;
    }
    return;
  }
  if (app_id == tervin_app || is_samba_app(app_id)) {
    const bool tervin = app_id == tervin_app;
    if (const identity_ptr* shared = find_shared_run(app_id, tervin ? &user : nullptr)) {
      if (tervin) {
        agent_log(log_debug2, "[Client keeper] Tervin instance for user %s merged to existing running app record",
                  Printable(user).c_str());
      } else {
        agent_log(log_debug2, "[Client keeper] Samba instance merged to existing running app record");
      }
      client.identity = *shared;
      return;
    }
    if (client.identity) return;
    if (tervin) {
      agent_log(log_debug2, "[Client keeper] First tervin instance for user %s, creating new running app record",
                Printable(user).c_str());
    } else {
      agent_log(log_debug2, "[Client keeper] First samba instance, creating new running app record");
    }
    client.identity = make_identity(app_id, pid, user, cmdline, kind_shared);
    return;
  }
  client.identity = make_identity(app_id, pid, user, cmdline, kind_of(app_id));
}

void impl_t::app_started(uint32_t app_id, uint32_t pid, const std::string& claimed_user,
                         const std::string& claimed_cmdline) {
  const std::string user = kept_claim("user", app_id, claimed_user, max_claimed_user);
  const std::string cmdline = kept_claim("command line", app_id, claimed_cmdline, max_claimed_cmdline);
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  const identity_ptr identity = make_identity(app_id, pid, user, cmdline, kind_shared);
  for (auto& entry : clients_) {
    client_rec_t& client = entry.second;
    if (client.identity) continue;
    for (const auto& requested : client.requested_pids) {
      if (requested.first.app_id != app_id || is_monitor_component(requested.first.component)) continue;
      agent_log(log_debug2, "[Client keeper] Component %s with pid %d assumed as started by monitor",
                Printable(to_plain_string(requested.first.component)).c_str(), static_cast<int>(requested.second));
      client.identity = identity;
    }
  }
  running_apps_[app_id] = identity;
}

void impl_t::app_stopped(uint32_t app_id) {
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_apps_.erase(app_id) == 0) {
    static const quelt::ipc::QuPeerLineKind kind{"[Client keeper] Monitor reported application stop"};
    agent_peer_log(log_warning, kind, served_peer(),
                   "[Client keeper] Monitor reported application stop but no previous run was reported");
  }
}

void impl_t::report_running_apps() {
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<identity_t*> seen;
  std::vector<identity_ptr> runs;
  for (const auto& entry : clients_) {
    if (entry.second.identity && seen.insert(entry.second.identity.get()).second) runs.push_back(entry.second.identity);
  }
  for (const auto& entry : running_apps_) {
    if (seen.insert(entry.second.get()).second) runs.push_back(entry.second);
  }
  backend_t* backend = agent_->holder<backend_t>();
  if (!backend) return;
  for (const identity_ptr& run : runs) {
    backend->child_started(run->pid, run->uuid, run->app_id, run->user, run->cmdline, false, run->kind);
  }
}

void impl_t::get_stat_source(int conn, stat_source_t& out) {
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  const client_rec_t& client = find_client(conn);
  if (client.identity) {
    out.app_id = client.identity->app_id;
    out.uuid = client.identity->uuid;
    out.user = client.identity->user;
    return;
  }
  out.uuid = "0";
  out.user = "Unknown";
  if (!client.sent_configs.empty()) {
    out.app_id = client.sent_configs.begin()->first.app_id;
    agent_log(log_debug2, "No sure information about statistis source, assuming app=%d based on requested configs",
              static_cast<int>(out.app_id));
    return;
  }
  static const quelt::ipc::QuPeerLineKind kind{"No information about statistics source"};
  agent_peer_log(log_warning, kind, served_peer(), "No information about statistics source.");
  out.app_id = 0;
}

void impl_t::check_app_component(uint32_t app_id, const std::string& component) const {
  amc_data_t* amc = agent_->holder<amc_data_t>();
  if (amc && amc->has_component(app_id, to_ci_string(component))) return;
  throw std::runtime_error("Unknown application " + std::to_string(app_id) + " or component \"" + component + "\"");
}

data_holder_t& impl_t::data_holder() const {
  data_holder_t* holder = agent_->holder<data_holder_t>();
  if (!holder) throw std::runtime_error("No data holder");
  return *holder;
}

// The configuration is read under the keeper lock, so that a change landing between the read and the record of what
// was handed out is still seen as a change by the next notification.
boost::shared_ptr<const app_config_t> impl_t::get_config(int conn, uint32_t app_id, const std::string& component,
                                                         bool diff, uint32_t pid) {
  agent_log(log_debug, "[Client keeper] Config requested: app_id=%d, comp_id=%s, diff=%d", static_cast<int>(app_id),
            Printable(component).c_str(), diff ? 1 : 0);
  check_app_component(app_id, component);
  const app_comp_id_t pair{app_id, to_ci_string(component)};
  boost::shared_ptr<const app_config_t> result;
  {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    client_rec_t& client = find_client(conn);
    const boost::shared_ptr<const app_config_t> current = data_holder().config(app_id, component);
    if (!current) throw std::runtime_error("No config for app " + std::to_string(app_id));
    const auto running = running_apps_.find(app_id);
    if (pid != 0 && !is_monitor_component(pair.component) && !client.identity && running != running_apps_.end()) {
      agent_log(log_debug2,
                "[Client keeper] Application %d seems to be restarted by monitor, will be bound to existing running "
                "app record.",
                static_cast<int>(app_id));
      client.identity = running->second;
    }
    client.requested_pids[pair] = pid;
    const auto sent = client.sent_configs.find(pair);
    if (diff && sent != client.sent_configs.end()) {
      result = boost::make_shared<const app_config_t>(sent->second->diff(*current));
    } else {
      result = current;
    }
    client.sent_configs[pair] = current;
  }
  if (is_icap_app(app_id) && pair.component == icap_component) {
    result = boost::make_shared<const app_config_t>(icap_config_text(*result));
  }
  return result;
}

void impl_t::set_config(int conn, uint32_t app_id, const std::string& component, const app_config_t& config) {
  agent_log(log_debug, "[Client keeper] Client set config: app_id=%d, comp_id=%s, ", static_cast<int>(app_id),
            Printable(component).c_str());
  check_app_component(app_id, component);
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  client_rec_t& client = find_client(conn);
  data_holder_t& holder = data_holder();
  holder.set_config(app_id, component, config);
  client.sent_configs[app_comp_id_t{app_id, to_ci_string(component)}] = holder.config(app_id, component);
}

void impl_t::get_rights(int conn, const std::vector<uint32_t>& ids, rights_t& out) {
  const boost::shared_ptr<const rights_t> held = data_holder().rights();
  for (const uint32_t id : ids) {
    const auto found = held->find(id);
    if (found != held->end()) out[id] = found->second;
  }
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  client_rec_t& client = find_client(conn);
  if (!client.rights) client.rights = rights_t();
  for (const auto& right : out) (*client.rights)[right.first] = right.second;
}

// The connect runs outside the keeper lock: the path is a local user's to choose, and a file system that holds its
// lookups (a user's own FUSE mount) must hold no one but this request's thread. The connection's requests come one at
// a time, and its record lives until its close is reported, which comes after this request: the record found before
// the connect is there after it.
void impl_t::subscribe(int conn, const std::string& socket_path, const peer_credentials_t& subscriber) {
  agent_log(log_debug, "[Client keeper] Subscribe: sock=%s", Printable(socket_path).c_str());
  if (!begin_opening(conn, socket_path)) return;
  subscription_ptr opened;
  try {
    opened = open_subscription(socket_path, subscriber);
  } catch (...) {
    end_opening(conn, subscription_ptr());
    throw;
  }
  end_opening(conn, opened);
}

bool impl_t::begin_opening(int conn, const std::string& socket_path) {
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  client_rec_t& client = find_client(conn);
  if (client.subscription && client.subscription->fd() != -1 && client.subscription->path() == socket_path) {
    agent_log(log_debug2, "[Client keeper] Requested subscription on the sameaddress: \"%s\", ignoring",
              Printable(socket_path).c_str());
    return false;
  }
  client.opening = true;
  return true;
}

subscription_ptr impl_t::open_subscription(const std::string& socket_path,
                                           const peer_credentials_t& subscriber) const {
  try {
    if (!subscriber.known) throw subscription_refused_t("the kernel names no user of the peer");
    return boost::make_shared<subscription_t>(socket_path, subscriber, admit(subscriber));
  } catch (const subscription_refused_t& e) {
    static const quelt::ipc::QuPeerLineKind kind{"[Client keeper] Subscription refused"};
    agent_peer_log(log_warning, kind, subscriber.known ? quelt::ipc::QuPeerUid(subscriber.uid) : std::nullopt,
                   "[Client keeper] Subscription to %s refused for peer %s: %s", Printable(socket_path).c_str(),
                   subscriber.text().c_str(), e.what());
    throw;
  }
}

// Without a local server there is no census to count in.
boost::shared_ptr<void> impl_t::admit(const peer_credentials_t& subscriber) const {
  server_t* server = agent_->holder<server_t>();
  if (!server) return boost::shared_ptr<void>();
  std::string refusal;
  const boost::shared_ptr<void> admission = server->admit_for_user(subscriber.uid, refusal);
  if (!admission) throw subscription_refused_t(refusal);
  return admission;
}

// The old subscription is released after the lock, where its close cannot hold the keeper.
void impl_t::end_opening(int conn, const subscription_ptr& opened) {
  subscription_ptr old;
  bool missed = false;
  {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    const clients_t::iterator found = clients_.find(conn);
    if (found == clients_.end()) return;
    client_rec_t& client = found->second;
    client.opening = false;
    std::set<subscription_t::event_type_t> events;
    events.swap(client.missed);
    if (!opened) return;
    for (const subscription_t::event_type_t event : events) opened->add_event(event);
    missed = !events.empty();
    old.swap(client.subscription);
    client.subscription = opened;
  }
  if (missed) opened->notify();
}

// A pair whose configuration cannot be read is logged and skipped: the other due daemons are notified all the same.
void impl_t::handle_configs_changed(const std::set<app_comp_id_t>& changed) {
  agent_log(log_debug, "[Client keeper] Config change notification");
  std::vector<subscription_ptr> to_notify;
  released_t released;
  std::set<int> pids;
  {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : clients_) {
      client_rec_t& client = entry.second;
      bool marked = false;
      for (const app_comp_id_t& pair : changed) {
        const auto sent = client.sent_configs.find(pair);
        if (sent == client.sent_configs.end()) continue;
        boost::shared_ptr<const app_config_t> current;
        try {
          current = data_holder().config(pair.app_id, to_plain_string(pair.component));
        } catch (const std::exception& e) {
          agent_log(log_error, "[Client keeper] Cannot read config of app %u comp %s: %s", pair.app_id,
                    Printable(to_plain_string(pair.component)).c_str(), Printable(e.what()).c_str());
          continue;
        }
        if (current && same_config(*sent->second, *current)) continue;
        const uint32_t pid = client.requested_pid(pair);
        agent_log(log_debug2, "[Client keeper] Client %d (%d %s) has outdated config", entry.first,
                  static_cast<int>(pair.app_id), Printable(to_plain_string(pair.component)).c_str());
        if (client.post_event(subscription_t::config_changed, released)) {
          agent_log(log_debug2, "[Client keeper] Will be notified via subscription");
          marked = true;
        }
        if (pid > 0) {
          pids.insert(static_cast<int>(pid));
          agent_log(log_debug2, "[Client keeper] Will be notified via monitor (if present)");
        }
      }
      if (marked && client.subscription) to_notify.push_back(client.subscription);
    }
  }
  if (!pids.empty()) {
    if (monitor_client_t* monitor = agent_->holder<monitor_client_t>()) monitor->reload_components(pids);
  }
  notify_all(to_notify);
}

void impl_t::handle_rights_changed() {
  agent_log(log_debug, "[Client keeper] Rights change notification");
  const boost::shared_ptr<const rights_t> fresh = data_holder().rights();
  std::vector<subscription_ptr> to_notify;
  released_t released;
  {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : clients_) {
      client_rec_t& client = entry.second;
      if ((!client.subscription && !client.opening) || !client.rights) continue;
      for (const auto& right : *client.rights) {
        const auto now = fresh->find(right.first);
        if (now == fresh->end() || now->second == right.second) continue;
        if (client.post_event(subscription_t::rights_changed, released)) to_notify.push_back(client.subscription);
        break;
      }
    }
  }
  notify_all(to_notify);
}

void impl_t::common_handler(uint32_t event) {
  agent_log(log_debug, "[Client keeper] Common handler (%d)", static_cast<int>(event));
  std::vector<subscription_ptr> to_notify;
  released_t released;
  {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : clients_) {
      if (entry.second.post_event(static_cast<subscription_t::event_type_t>(event), released)) {
        to_notify.push_back(entry.second.subscription);
      }
    }
  }
  notify_all(to_notify);
}

void impl_t::handle_update_done(bool bases_product, bool succeeded) {
  if (bases_product && succeeded) common_handler(subscription_t::bases_updated);
}

bool starts_with_logging(const ci_string& name) {
  return name.compare(0, 6, "SysLog") == 0 || name.compare(0, 3, "Log") == 0;
}

}  // namespace

app_config_t icap_config_text(const app_config_t& config) {
  std::string text = "[Icapd]\n";
  std::string others;
  for (const auto& param : config) {
    ci_string name = param.first;
    if (!name.empty() && name[0] == '_') continue;
    const ci_string::size_type prefix = name.find("Icapd/");
    if (prefix != ci_string::npos) name.erase(prefix, 6);
    const std::string line = to_plain_string(name) + " = " + param.second + "\n";
    (starts_with_logging(name) ? text : others) += line;
  }
  text += others;
  for (const char* special : {"_MIME_RULES", "_defs", "_matches"}) {
    if (const boost::optional<std::string> value = config.find(special)) text += *value + "\n";
  }
  app_config_t result;
  result["_I"] = text;
  return result;
}

client_keeper_t* create_client_keeper(agent_t* agent) { return new impl_t(agent); }
