#include "agent/hq_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/connector.h"
#include "agent/file_utils.h"
#include "agent/log_mgr.h"
#include "agent/protected_file.h"
#include "quelt_paths.h"

const char cache_name[] = "Cache manager";
const char queue_cleared_item[] = "queue-cleared";

namespace {

const char cache_dir_key[] = "EnterpriseMode/CacheDir";
const char default_cache_dir[] = QUELT_VAR_DIR "/agent";

// The server's data besides the message queue and the application configurations, in the order they are dropped.
const char* const server_items[] = {"rights", "start-schedule", "end-schedule", "periodic-schedule"};
// The message queue's items and their journals, dropped after the items above.
const char* const queue_items[] = {"conf-queue",         "stat-queue",         "jobx-queue",
                                   "conf-queue.journal", "stat-queue.journal", "jobx-queue.journal"};

// The names the atomic writes of kern/fs give their temporary files.
const char temp_file_prefix[] = ".quelt-tmp.";

// Where the cache lives and how its items are keyed; computed whole by configure, then swapped in at once.
struct location_t {
  std::string cache_dir;  // ends in "/"
  std::string lock_path;
  std::string dir_key;  // the directory's inode number, 32 bits, in decimal
};

std::string read_cache_dir(const config_t& config) {
  std::string dir;
  config.get_string_or(cache_dir_key, dir, default_cache_dir);
  if (dir.empty()) config.throw_error("parameter shoud contain path", cache_dir_key);
  if (dir.back() != '/') dir += '/';
  return dir;
}

bool file_exists(const std::string& path) { return boost::filesystem::exists(boost::filesystem::path(path)); }

// As check_path would find it: stat, following links, fails because nothing is there.
bool nothing_at(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

class impl_t : public cache_t {
 public:
  impl_t(agent_t* agent, std::chrono::milliseconds lock_wait)
      : agent_(agent),
        as_root_(::geteuid() == 0),
        lock_wait_(lock_wait),
        item_keys_{{"pwd", "c0ffe9a1"}, {"registry", "71c0ab5e3"}} {}

  void init() override {
    connector_t* connector = agent_->holder<connector_t>();
    if (connector == nullptr) return;
    connector->on_drop_server_data.connect([this] { drop_server_data(); });
  }

  // Every check runs before anything changes, so a reload that fails leaves the cache where it was.
  void configure(const config_t& config) override {
    location_t next;
    next.cache_dir = read_cache_dir(config);
    check_path(next.cache_dir, 7, true);
    agent_log(11, "[Cache] Cache directory: %s", next.cache_dir.c_str());
    next.lock_path = next.cache_dir + "lock";
    {
      agent_utils::flock_t probe(next.lock_path, agent_utils::flock_t::create, lock_wait_);
      if (!check_only()) remove_leftover_temp_files(next.cache_dir);
    }
    next.dir_key = dir_key_text(next.cache_dir);

    std::lock_guard<std::mutex> guard(mutex_);
    location_ = next;
  }

  void load(const std::string& name, std::string& text) override {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string path = location_.cache_dir + name;
    agent_log(11, "[Cache] Load \"%s\"", path.c_str());
    const agent_utils::flock_t lock = take_lock_file();
    if (nothing_at(path)) throw cache_item_missing_t(path);
    check_path(path, 6, false);
    text = load_protected_file(path, key_of(name));
  }

  void store(const std::string& name, const std::string& text) override {
    if (check_only()) return;
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string path = location_.cache_dir + name;
    const agent_utils::flock_t lock = take_lock_file();
    if (as_root_ && !file_exists(path)) refuse_under_root(name);
    agent_log(11, "[Cache] Store \"%s\"", path.c_str());
    store_protected_file(path, key_of(name), text);
  }

  void set_aside(const std::string& name) override {
    if (check_only()) return;
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string path = location_.cache_dir + name;
    const agent_utils::flock_t lock = take_lock_file();
    agent_log(11, "[Cache] Set aside \"%s\"", path.c_str());
    if (std::rename(path.c_str(), (path + ".bad").c_str()) != 0) {
      throw std::runtime_error("Cannot rename \"" + path + "\" aside: " + std::strerror(errno));
    }
    sync_directory_of(location_.cache_dir);
  }

  void remove(const std::string& name) override {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> guard(mutex_);
    const agent_utils::flock_t lock = take_lock_file();
    delete_item(name);
  }

  void drop_server_data() override {
    if (check_only()) return;
    agent_log(11, "[Cache] Will drop server sensitive data.");
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> guard(mutex_);
    const agent_utils::flock_t lock = take_lock_file();
    for (const char* name : server_items) delete_item(name);
    if (queue_goes_with_the_data()) {
      for (const char* name : queue_items) delete_item(name);
    }
    drop_app_configs();
  }

 private:
  bool check_only() const { return agent_->mode() == run_mode_t::check_only; }

  // The stored queue goes with the identity it was queued under. With no login stored, no identity has logged in
  // to queue anything; with the queue marked cleared, none has logged in since the drop that cleared it. Either
  // way the queue holds what was accepted after a drop, for the station's next identity, and it stays through
  // further drops and restarts until that identity logs in. The export run, beside a daemon on the same
  // directory, leaves the daemon's queue alone. Called with mutex_ and the lock file held.
  bool queue_goes_with_the_data() const {
    return agent_->mode() != run_mode_t::export_config && file_exists(location_.cache_dir + "pwd") &&
           !file_exists(location_.cache_dir + queue_cleared_item);
  }

  const std::string& key_of(const std::string& name) const {
    const auto fixed = item_keys_.find(name);
    return fixed != item_keys_.end() ? fixed->second : location_.dir_key;
  }

  // The lock file stays on disk: deleting it would let a process that opened the old file and one that creates a
  // new one hold "the" lock at the same time. Called with mutex_ held.
  agent_utils::flock_t take_lock_file() const {
    return agent_utils::flock_t(location_.lock_path, agent_utils::flock_t::create, lock_wait_);
  }

  [[noreturn]] void refuse_under_root(const std::string& name) const {
    const std::string text = "Will not create file \"" + name +
                             "\" under root to avoid access problems, run agent under appropriate user account";
    agent_log(1, "[Cache] %s", text.c_str());
    throw std::runtime_error(text);
  }

  // Called with mutex_ and the lock file held.
  void delete_item(const std::string& name) const {
    if (check_only()) return;
    agent_log(11, "[Cache] Drop \"%s\"", name.c_str());
    if (boost::filesystem::remove(boost::filesystem::path(location_.cache_dir + name))) {
      sync_directory_of(location_.cache_dir);
    }
  }

  // Every application's configuration goes, whatever its id. Called with mutex_ and the lock file held.
  void drop_app_configs() const {
    bool dropped = false;
    for (boost::filesystem::directory_iterator it(location_.cache_dir), end; it != end; ++it) {
      const std::string path = location_.cache_dir + it->path().filename().string();
      if (!boost::algorithm::iends_with(path, ".conf")) continue;
      agent_log(11, "[Cache] Drop \"%s\"", path.c_str());
      dropped = boost::filesystem::remove(it->path()) || dropped;
    }
    if (dropped) sync_directory_of(location_.cache_dir);
  }

  // A write of an item goes through a temporary file renamed over the item; one killed in between leaves the
  // temporary file behind. Every write holds the lock file, so with it held none of them is anyone's work in
  // progress.
  static void remove_leftover_temp_files(const std::string& cache_dir) {
    bool removed = false;
    for (boost::filesystem::directory_iterator it(cache_dir), end; it != end; ++it) {
      const std::string name = it->path().filename().string();
      if (!boost::algorithm::starts_with(name, temp_file_prefix)) continue;
      agent_log(11, "[Cache] Drop \"%s\"", (cache_dir + name).c_str());
      removed = boost::filesystem::remove(it->path()) || removed;
    }
    if (removed) sync_directory_of(cache_dir);
  }

  agent_t* const agent_;
  const bool as_root_;  // the effective user was root when the object was made
  const std::chrono::milliseconds lock_wait_;
  const std::map<std::string, std::string> item_keys_;  // fixed key texts by item name

  mutable std::mutex mutex_;  // orders the operations of this process before they take the lock file
  location_t location_;       // guarded by mutex_
};

}  // namespace

cache_t* create_cache(agent_t* agent) { return create_cache(agent, std::chrono::seconds(5)); }

cache_t* create_cache(agent_t* agent, std::chrono::milliseconds lock_wait) { return new impl_t(agent, lock_wait); }

std::string dir_key_text(const std::string& cache_dir) {
  return std::to_string(static_cast<uint32_t>(file_inode(cache_dir)));
}

std::string app_config_cache_name(uint32_t app_id) { return std::to_string(app_id) + ".conf"; }
