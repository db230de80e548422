/*
 * Parses component configuration files, caches each one's parameters under its path and emits one
 * merged configuration per group of components that share a file set. A full pass empties the
 * cache and publishes the groups of every rule file; a pass for one component publishes only the
 * groups touched by files whose modification time moved. Both read first and publish second, under
 * one mutex, because publishing takes parameters from the cache alone.
 */
#include "agent/file_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "agent/agent.h"
#include "agent/amc_data.h"
#include "agent/comp_config_parser.h"
#include "agent/file_utils.h"
#include "agent/log_mgr.h"

const char fr_name[] = "Config file reader";

namespace {

// The read bit of access(2), as check_path expects it.
constexpr int read_access = 4;

constexpr int warning_level = 2;

time_t last_write_time(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) throw std::runtime_error(path + ": " + strerror(errno));
  return status.st_mtime;
}

// One configuration file as last read; time 0 means not parsed.
struct file_entry_t {
  time_t time = 0;
  app_config_t params;
};

typedef std::set<std::string> paths_t;

class impl_t : public file_reader_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {
    paths_t files;
    amc_data()->rule_files(files);
    // Declared before the lock, so it is destroyed after the mutex is released.
    const log_after_unlock_t lines;
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Forgetting the stored times forces every file to be parsed again, even an unchanged one.
    cache_.clear();
    read_files(files);
    publish(files);
  }

  void read_component_config(uint32_t app_id, const ci_string& component) override {
    paths_t files;
    amc_data()->component_files(app_id, component, files);
    const log_after_unlock_t lines;
    boost::lock_guard<boost::mutex> lock(mutex_);
    publish(read_files(files));
  }

 private:
  amc_data_t* amc_data() const { return agent_->holder<amc_data_t>(); }

  // Parses every file whose last-write time changed; returns those paths. A failing file leaves the cache.
  paths_t read_files(const paths_t& files) {
    paths_t changed;
    for (const std::string& path : files) {
      file_entry_t& entry = cache_[path];
      try {
        check_path(path, read_access, false);
        // Taken before parsing, so a later time set by a write during the parse differs from the
        // stored one and causes another read.
        const time_t time = last_write_time(path);
        if (time == entry.time) continue;
        changed.insert(path);
        entry.params.clear();
        const rule_map_t rules = amc_data()->file_rules(path);
        comp_config::parse_file(path, &rules, true, &entry.params);
        entry.time = time;
      } catch (const std::exception& e) {
        // Without an entry the file is tried again next time, and publish_group withholds the
        // configuration of every group that needs it.
        cache_.erase(path);
        agent_log(warning_level, "[Config file reader] Cannot read config file %s: %s", path.c_str(), e.what());
      }
    }
    return changed;
  }

  // Components with identical file sets form one group and get one configuration: the union of their files.
  void publish(const paths_t& paths) {
    // Keyed by the whole file set: components using {a, b} share one group, while one using only
    // {a} gets its own. A component reached through both files is still listed once.
    std::map<paths_t, std::set<app_comp_id_t>> groups;
    for (const std::string& path : paths) {
      for (const app_comp_id_t& id : amc_data()->components_by_file(path)) {
        paths_t files;
        amc_data()->component_files(id.app_id, id.component, files);
        groups[files].insert(id);
      }
    }
    for (const auto& group : groups) publish_group(group.first, group.second);
  }

  void publish_group(const paths_t& files, const std::set<app_comp_id_t>& components) {
    app_config_t config;
    bool failed = false;
    for (const std::string& path : files) {
      const auto entry = cache_.find(path);
      if (entry == cache_.end()) {
        agent_log(warning_level,
                  "[Config file reader] Will not set configs for %s as a result of failure reading config file %s",
                  component_list(components).c_str(), path.c_str());
        failed = true;
        // Going on logs every unreadable file of the group, not just the first.
        continue;
      }
      config.update(entry->second.params);
    }
    if (!failed) config_read(components, config);
  }

  static std::string component_list(const std::set<app_comp_id_t>& components) {
    std::string list;
    for (const app_comp_id_t& id : components) {
      list += std::to_string(id.app_id) + "/" + to_plain_string(id.component) + ", ";
    }
    return list;
  }

  agent_t* agent_;
  boost::mutex mutex_;
  std::map<std::string, file_entry_t> cache_;  // guarded by mutex_
};

}  // namespace

file_reader_t* create_file_reader(agent_t* agent) { return new impl_t(agent); }
