#include "agent/data_holder.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "agent/agent.h"
#include "agent/amc_data.h"
#include "agent/backend.h"
#include "agent/connector.h"
#include "agent/file_reader.h"
#include "agent/hq_cache.h"
#include "agent/item_archive.h"
#include "agent/log_mgr.h"
#include "agent/msg_queue_records.h"
#include "agent/rights_archive.h"
#include "ipc/qu_limits.h"

const char dh_name[] = "Data holder";

namespace {

constexpr int error_level = 1;
constexpr int warning_level = 2;
constexpr int debug2_level = 11;

constexpr uint32_t monitor_app_id = 46;
const char monitor_component[] = "quelt-monitor";
const char rights_item[] = "rights";
// The server protocol's bound on one command header: its reader refuses a longer one as a violation, so a save past
// it would cost the connection at every try.
constexpr uint64_t max_save_header = 4194304;

// Applications whose daemons keep their own configuration when there is no central server, so the agent need not
// hold one for them to count as complete.
bool is_self_configured_app(uint32_t app_id) {
  switch (app_id) {
    case 7:
    case 46:
    case 61:
    case 62:
    case 101:
    case 107:
      return true;
    default:
      return false;
  }
}

bool same_rights(const rights_t& held, const rights_t& fresh) {
  return held.size() == fresh.size() && std::equal(held.begin(), held.end(), fresh.begin());
}

typedef std::set<app_comp_id_t> pairs_t;
typedef boost::shared_ptr<const app_config_t> config_ptr_t;
typedef boost::lock_guard<boost::mutex> lock_t;

class impl_t : public data_holder_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void init() override {
    if (file_reader_t* reader = agent_->holder<file_reader_t>()) {
      keep(reader->config_read.connect([this](const pairs_t& pairs, const app_config_t& config) {
        config_received(pairs, config);
      }));
    }
    if (agent_->mode() == run_mode_t::export_config) return;
    connector_t* connector = agent_->holder<connector_t>();
    if (connector == nullptr) return;
    // Group 1: the message queue (group 0) sends its pending records first, the configuration requests follow.
    keep(connector->on_connected.connect(1, [this] { request_all_configs(); }));
    keep(connector->on_config.connect([this](const pairs_t& pairs, const app_config_t& config) {
      server_config_received(pairs, config);
    }));
    keep(connector->on_first_connect_failed.connect([this] { load_from_cache(); }));
    keep(connector->on_rights.connect([this](const rights_t& rights) { rights_received(rights); }));
    keep(connector->on_drop_server_data.connect([this] { clear(); }));
  }

  // The required pairs are fixed by the first configure; a reload keeps the table as it is.
  void configure(const config_t&) override {
    if (is_started()) return;
    lock_t lock(mutex_);
    mark_required();
  }

  config_ptr_t config(uint32_t app_id, const std::string& component) override {
    // Outside the lock: in standalone mode the backend's re-read comes back into config_received on this thread.
    agent_->holder<backend_t>()->check_config(app_id, component);
    const log_after_unlock_t lines;
    lock_t lock(mutex_);
    const config_ptr_t& held = configs_[app_comp_id_t{app_id, to_ci_string(component)}];
    if (held) return held;
    if (app_id == monitor_app_id && !agent_->enterprise_mode()) {
      agent_log(error_level, "[Data holder] ATTENTION! Monitor is configured for HQ mode while agent is not.");
    }
    throw std::runtime_error("No config for app " + std::to_string(app_id) + " and comp \"" + component + "\"");
  }

  // The merge is made on a copy and kept only once the save took it: a store that is refused, or whose save
  // fails, leaves the held configuration as it was.
  void set_config(uint32_t app_id, const std::string&, const app_config_t& parameters) override {
    if (!agent_->enterprise_mode()) return;
    const log_after_unlock_t lines;
    lock_t lock(mutex_);
    const auto held = app_configs_.find(app_id);
    const app_config_t* const whole_held = held == app_configs_.end() ? nullptr : &held->second;
    check_parameter_count(app_id, merged_size(whole_held, parameters));
    app_config_t merged = whole_held ? *whole_held : app_config_t();
    merged.update(parameters);
    check_save_size(app_id, merged);
    agent_->holder<backend_t>()->save_config(app_id, merged);
    app_config_t& whole = app_configs_[app_id];
    whole.swap(merged);
    pairs_t changed;
    for (auto& entry : configs_) {
      if (entry.first.app_id != app_id) continue;
      entry.second = derive(entry.first, whole);
      changed.insert(entry.first);
    }
    if (!changed.empty()) post_configs_changed(changed);
  }

  boost::shared_ptr<const rights_t> rights() override {
    lock_t lock(mutex_);
    if (!held_rights_) throw std::runtime_error("No rights available");
    return held_rights_;
  }

  void clear() override {
    lock_t lock(mutex_);
    configs_.clear();
    app_configs_.clear();
    held_rights_.reset();
    mark_required();
  }

  bool is_complete() override {
    lock_t lock(mutex_);
    return complete_;
  }

  void report_missing() override {
    const log_after_unlock_t lines;
    lock_t lock(mutex_);
    if (!held_rights_) agent_log(warning_level, "[Data Holder] Rights are not available");
    std::string missing;
    for (const auto& entry : configs_) {
      if (entry.second) continue;
      missing += std::to_string(entry.first.app_id) + "/" + to_plain_string(entry.first.component) + " ";
    }
    if (!missing.empty()) agent_log(warning_level, "[Data holder] Have no configs for apps: %s", missing.c_str());
  }

  void load_from_cache() override {
    agent_log(debug2_level, "[Data holder] Will try to read data from cache.");
    const log_after_unlock_t lines;
    lock_t lock(mutex_);
    if (!held_rights_) load_rights_from_cache();
    for (uint32_t app_id : apps_with_missing_pairs()) load_app_from_cache(app_id);
    update_complete();
  }

  void set_empty_monitor_configs() override {
    const log_after_unlock_t lines;
    lock_t lock(mutex_);
    amc_data_t* amc = agent_->holder<amc_data_t>();
    for (uint32_t app_id : amc->app_ids()) {
      for (const ci_string& component : amc->components(app_id)) {
        if (component == monitor_component) apply_config(pairs_t{{app_id, component}}, app_config_t());
      }
    }
  }

  void export_config(uint32_t app_id) override {
    const log_after_unlock_t lines;
    lock_t lock(mutex_);
    const std::string app = std::to_string(app_id);
    app_config_t merged;
    for (const auto& entry : configs_) {
      if (entry.first.app_id != app_id) continue;
      if (entry.second) {
        merged.update(*entry.second);
      } else if (has_config_files(entry.first)) {
        throw std::runtime_error("app " + app + "/" + to_plain_string(entry.first.component) +
                                 " has no config, export is impossible");
      }
    }
    if (merged.empty()) {
      throw std::runtime_error("app " + app + " has no components with standalone config or it is completely empty");
    }
    agent_->holder<backend_t>()->save_config(app_id, merged);
  }

 private:
  void keep(const boost::signals2::connection& connection) { connections_.emplace_back(connection); }

  // From the config file reader. What the files hold is never cached: the item "<id>.conf" is the fallback for the
  // server's configuration of the whole application, and the export run (enterprise mode, fed from the files one
  // group of components at a time) would otherwise leave a part of the local files in place of it.
  void config_received(const pairs_t& pairs, const app_config_t& config) {
    const log_after_unlock_t lines;
    lock_t lock(mutex_);
    apply_config(pairs, config);
    update_complete();
  }

  // From the connector: cached as delivered, changed or not, after the mutex is released.
  void server_config_received(const pairs_t& pairs, const app_config_t& config) {
    config_received(pairs, config);
    if (!agent_->enterprise_mode() || pairs.empty()) return;
    store_item(app_config_cache_name(pairs.begin()->app_id), config);
  }

  void rights_received(const rights_t& rights) {
    {
      lock_t lock(mutex_);
      store_rights(rights);
      update_complete();
    }
    if (!agent_->enterprise_mode()) return;
    store_item(rights_item, rights);
  }

  // A cache that cannot take the item (full disk, gone directory) costs the fallback at the next start, not the
  // connection: the caller is the connector's signal, which must not fail for it.
  template <class T>
  void store_item(const std::string& name, const T& value) {
    try {
      store_cached(*agent_->holder<cache_t>(), name, value);
    } catch (const std::exception& e) {
      agent_log(error_level, "[Data holder] Cannot store \"%s\" in cache: %s", name.c_str(), e.what());
    }
  }

  void request_all_configs() {
    connector_t* connector = agent_->holder<connector_t>();
    for (uint32_t app_id : agent_->holder<amc_data_t>()->app_ids()) connector->request_config(app_id);
  }

  // Mutex held.
  void apply_config(const pairs_t& pairs, const app_config_t& config) {
    if (pairs.empty()) return;
    const bool enterprise = agent_->enterprise_mode();
    if (enterprise) app_configs_[pairs.begin()->app_id] = config;
    pairs_t changed;
    for (const app_comp_id_t& pair : pairs) {
      config_ptr_t derived = derive(pair, config);
      config_ptr_t& held = configs_[pair];
      if (held && *held == *derived) continue;
      agent_log(debug2_level, "[Data holder] Set config for %lu/%s", static_cast<unsigned long>(pair.app_id),
                pair.component.c_str());
      held = derived;
      changed.insert(pair);
    }
    // Standalone too: a daemon that fetched a component before its file changed hears of it when another one
    // makes the agent read the file again.
    if (!changed.empty()) post_configs_changed(changed);
  }

  // A local store may make the application's configuration no larger than a daemon can read back in one config
  // answer (the local protocol's list bound) and than the save's one SAVECONFIG header can carry (the server
  // protocol's header bound, far inside the cache item's cap). Any local user may store, and every connection that
  // fetched the configuration keeps its own copy of it: without this a store could grow it for good. The count is
  // checked before the merge is copied: a store of many new names is refused for the price of lookups.
  static void check_parameter_count(uint32_t app_id, size_t count) {
    if (count <= quelt::ipc::kMaxListEntries) return;
    throw std::runtime_error("configuration of application " + std::to_string(app_id) + " would hold " +
                             std::to_string(count) + " parameters, more than the " +
                             std::to_string(quelt::ipc::kMaxListEntries) + " a daemon can be handed");
  }

  static size_t merged_size(const app_config_t* held, const app_config_t& parameters) {
    if (!held) return parameters.size();
    size_t added = 0;
    for (const auto& param : parameters) added += held->params().count(param.first) == 0 ? 1 : 0;
    return held->size() + added;
  }

  static void check_save_size(uint32_t app_id, const app_config_t& merged) {
    const uint64_t header = conf_cmd_t::header_length(app_id, merged);
    if (header > max_save_header) {
      throw std::runtime_error("configuration of application " + std::to_string(app_id) + " would take " +
                               std::to_string(header) + " bytes to save, more than the " +
                               std::to_string(max_save_header) + " the server link carries in one command");
    }
  }

  config_ptr_t derive(const app_comp_id_t& pair, const app_config_t& whole) const {
    auto derived = boost::make_shared<app_config_t>();
    agent_->holder<amc_data_t>()->select_component_params(pair.app_id, pair.component, whole, *derived);
    return derived;
  }

  // Mutex held.
  void store_rights(const rights_t& rights) {
    if (held_rights_ && same_rights(*held_rights_, rights)) return;
    held_rights_ = boost::make_shared<const rights_t>(rights);
    post([](data_holder_t& self) { self.on_rights_changed(); });
  }

  // Mutex held, except by the first configure, before anything else can call in.
  void mark_required() {
    amc_data_t* amc = agent_->holder<amc_data_t>();
    const bool enterprise = agent_->enterprise_mode();
    for (uint32_t app_id : amc->app_ids()) {
      if (!enterprise && is_self_configured_app(app_id)) continue;
      for (const ci_string& component : amc->components(app_id)) {
        if (!configs_[app_comp_id_t{app_id, component}]) complete_ = false;
      }
    }
  }

  // Mutex held.
  void update_complete() {
    if (!all_present()) {
      complete_ = false;
      return;
    }
    if (complete_) return;
    complete_ = true;
    post([](data_holder_t& self) { self.on_data_complete(); });
  }

  bool all_present() const {
    if (!held_rights_) return false;
    for (const auto& entry : configs_) {
      if (!entry.second) return false;
    }
    return true;
  }

  // Mutex held. An item whose text the reader refuses is set aside as "<name>.bad" before its error goes on: read
  // again at every start it would fail again. One that fails to load stays where it is, for the server's next copy
  // to replace.
  template <class T>
  void load_item(const std::string& name, T& value) {
    cache_t& cache = *agent_->holder<cache_t>();
    std::string text;
    cache.load(name, text);
    try {
      decode_item(text, value);
    } catch (const std::exception&) {
      set_aside(cache, name);
      throw;
    }
  }

  static void set_aside(cache_t& cache, const std::string& name) {
    try {
      cache.set_aside(name);
    } catch (const std::exception& e) {
      agent_log(error_level, "[Data holder] Cannot set \"%s\" aside: %s", name.c_str(), e.what());
    }
  }

  // Mutex held.
  void load_rights_from_cache() {
    try {
      rights_t rights;
      load_item(rights_item, rights);
      store_rights(rights);
    } catch (const std::exception& e) {
      agent_log(warning_level, "[Status monitor] Cannot load rights from cache: %s", e.what());
    }
  }

  // Mutex held.
  std::set<uint32_t> apps_with_missing_pairs() const {
    std::set<uint32_t> apps;
    for (const auto& entry : configs_) {
      if (!entry.second) apps.insert(entry.first.app_id);
    }
    return apps;
  }

  // Mutex held. Every component of the application is derived again from the one stored configuration.
  void load_app_from_cache(uint32_t app_id) {
    try {
      pairs_t pairs;
      for (const ci_string& component : agent_->holder<amc_data_t>()->components(app_id)) {
        pairs.insert(app_comp_id_t{app_id, component});
      }
      app_config_t config;
      load_item(app_config_cache_name(app_id), config);
      apply_config(pairs, config);
    } catch (const std::exception& e) {
      agent_log(warning_level, "[Status monitor] Cannot load config for app %u from cache: %s", app_id, e.what());
    }
  }

  bool has_config_files(const app_comp_id_t& pair) const {
    std::set<std::string> files;
    agent_->holder<amc_data_t>()->component_files(pair.app_id, pair.component, files);
    return !files.empty();
  }

  // Mutex held. One invocation at most waits in the io_service, carrying every pair changed since it was posted:
  // each runs a monitor reload, which may take the monitor's whole response time, and stores may come faster.
  void post_configs_changed(const pairs_t& changed) {
    unannounced_.insert(changed.begin(), changed.end());
    if (announcement_posted_) return;
    announcement_posted_ = true;
    post([this](data_holder_t&) { announce_changes(); });
  }

  void announce_changes() {
    pairs_t changed;
    {
      lock_t lock(mutex_);
      changed.swap(unannounced_);
      announcement_posted_ = false;
    }
    on_configs_changed(changed);
  }

  // The slots run later on a worker, never under the mutex; the handler keeps the holder alive until then.
  template <class raise_t>
  void post(raise_t raise) {
    boost::intrusive_ptr<data_holder_t> self(this);
    boost::asio::post(agent_->io_service(), [self, raise] { raise(*self); });
  }

  agent_t* const agent_;
  std::vector<boost::signals2::scoped_connection> connections_;
  boost::mutex mutex_;
  std::map<app_comp_id_t, config_ptr_t> configs_;  // guarded by mutex_; null: required, not yet arrived
  std::map<uint32_t, app_config_t> app_configs_;   // guarded by mutex_; enterprise mode only
  boost::shared_ptr<const rights_t> held_rights_;  // guarded by mutex_
  bool complete_ = false;                           // guarded by mutex_
  pairs_t unannounced_;                             // guarded by mutex_; changed since the posted announcement
  bool announcement_posted_ = false;                // guarded by mutex_
};

}  // namespace

data_holder_t* create_data_holder(agent_t* agent) { return new impl_t(agent); }
