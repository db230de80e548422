#include "agent/hq_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "agent/config.h"
#include "agent/file_utils.h"
#include "kern/logger.h"
#include "quelt_paths.h"

const char cache_name[] = "Cache manager";

namespace {

const char cache_dir_key[] = "EnterpriseMode/CacheDir";

std::string read_cache_dir(const config_t& config) {
  const std::string default_dir = QUELT_VAR_DIR "/agent";
  std::string dir;
  config.get_string_or(cache_dir_key, dir, default_dir);
  if (dir.empty()) config.throw_error("parameter shoud contain path", cache_dir_key);
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Items are not scrambled yet and hold credentials: a new item file is made readable by its owner only. An existing
// file keeps its mode (save_file preserves it); any failure here is left for save_file to report.
void create_private_if_missing(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor >= 0) ::close(descriptor);
}

void log_debug2(const char* format, const std::string& text) {
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(11)) if_logger_t::Log->debug2(format, text.c_str());
}

// Guards the directory and its files against the agent's other threads; the lock file guards them against other
// processes.
class impl_t : public cache_t {
 public:
  impl_t() = default;

  void configure(const config_t& config) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string dir = read_cache_dir(config);
    check_path(dir, 7, true);
    log_debug2("[Cache] Cache directory: %s", dir);
    cache_dir_ = dir;
    agent_utils::flock_t lock(lock_path(), agent_utils::flock_t::create_and_remove);
  }

  void store(const std::string& item, const std::string& text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string path = cache_dir_ + item;
    log_debug2("[Cache] Store \"%s\"", path);
    agent_utils::flock_t lock(lock_path(), agent_utils::flock_t::create_and_remove);
    create_private_if_missing(path);
    save_file(path, text);
  }

  void load(const std::string& item, std::string& payload) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string path = cache_dir_ + item;
    log_debug2("[Cache] Load \"%s\"", path);
    agent_utils::flock_t lock(lock_path(), agent_utils::flock_t::create_and_remove);
    payload = load_file(path);
  }

  void remove(const std::string& item) override {
    std::lock_guard<std::mutex> guard(mutex_);
    agent_utils::flock_t lock(lock_path(), agent_utils::flock_t::create_and_remove);
    log_debug2("[Cache] Drop \"%s\"", item);
    const std::string path = cache_dir_ + item;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error("Failed to remove file " + path + ": " + std::strerror(errno));
    }
  }

 private:
  std::string lock_path() const { return cache_dir_ + "lock"; }

  std::mutex mutex_;
  std::string cache_dir_;  // guarded by mutex_; ends with "/" once configured
};

}  // namespace

cache_t* create_cache(agent_t*) { return new impl_t; }
