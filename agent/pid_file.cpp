#include "agent/pid_file.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include <boost/scoped_ptr.hpp>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/file_utils.h"
#include "quelt_paths.h"

const char pf_name[] = "Pid file manager";

namespace {

class impl_t : public pid_file_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent), content_(std::to_string(::getpid()) + "\n") {}

  // Takes or moves the lock; an unchanged path leaves file and lock alone. A failure keeps the earlier lock.
  void configure(const config_t& config) override {
    if (agent_->mode() == run_mode_t::check_only) return;
    std::string path;
    config.get_string_or("Agent/PidFile", path, QUELT_VAR_DIR "/run/quelt-agent.pid");
    if (lock_ && path == *path_) return;
    std::shared_ptr<const std::string> published = std::make_shared<const std::string>(path);
    lock_.reset(new agent_utils::flock_t(path, agent_utils::flock_t::create_and_remove));
    {
      std::lock_guard<std::mutex> lock(path_mutex_);
      path_.swap(published);
    }
    // In place, through the locked descriptor: a file replaced by rename would no longer carry the lock.
    lock_->write_in_place(content_);
  }

  // What the lock's destruction would do at a normal end.
  void end_forced() noexcept override {
    std::shared_ptr<const std::string> path;
    {
      std::lock_guard<std::mutex> lock(path_mutex_);
      path = path_;
    }
    if (path) ::unlink(path->c_str());
  }

  void set_content(const std::string& text) override {
    if (!lock_) return;
    content_ = text;
    lock_->write_in_place(content_);
  }

 private:
  agent_t* agent_;
  // The path of the locked file, published whole. A forced end may come beside a configure held in a write to the
  // file: it takes the path under the mutex, which configure, the only writer, takes only to publish it, and removes
  // the file with the mutex let go (the file system may hold the unlink), allocating nothing.
  std::mutex path_mutex_;
  std::shared_ptr<const std::string> path_;
  std::string content_;
  boost::scoped_ptr<agent_utils::flock_t> lock_;
};

}  // namespace

pid_file_t* create_pid_file(agent_t* agent) { return new impl_t(agent); }
