#pragma once

// A fake agent with a started, real process manager and an io_service run on two threads of the test, as the
// agent's workers run it: enough for the subsystems that start child programs. Also the helpers that such tests
// share: waiting for a condition, reading a file, and the fake enterprise scanner's behaviour directory.

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/intrusive_ptr.hpp>

#include "agent/config.h"
#include "agent/process.h"
#include "fake_agent.h"
#include "quelt_paths.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace process_rig_n {

const auto patience = std::chrono::seconds(20);

inline bool wait_until(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(patience)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string read_file(const std::string& path) {
  std::ifstream stream(path.c_str(), std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

inline bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

// True while the process exists and is not a zombie.
inline bool alive(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Where the build installed the fake scanner; empty when the compiled path is outside the build tree (an ordinary
// build, whose scanner path is the system's).
inline std::string fake_escan_path() {
  const std::string path = QUELT_ESCAN;
  const std::string build = std::string(QUELT_TEST_BINARY_DIR) + "/";
  return path.compare(0, build.size(), build) == 0 && exists(path) ? path : std::string();
}

// A behaviour directory of the fake scanner; the scanners started after its construction use it (children inherit
// the variable naming it).
class escan_dir_t {
 public:
  escan_dir_t() { ::setenv("QUELT_FAKE_ESCAN_DIR", dir.path().c_str(), 1); }

  std::string path(const std::string& name) const { return dir / name; }
  std::string file(const std::string& name) const { return read_file(path(name)); }
  bool has(const std::string& name) const { return exists(path(name)); }
  void flag(const std::string& name) const { dir.write(name, ""); }
  void unflag(const std::string& name) const { std::remove(path(name).c_str()); }
  bool wait_file(const std::string& name) const {
    return wait_until([&] { return has(name); });
  }
  int pid() const { return std::atoi(file("pid").c_str()); }

  test_support_n::temp_dir_t dir;
};

class rig_t {
 public:
  rig_t() : agent(run_mode_t::daemon, true), work_(new boost::asio::io_service::work(agent.io_service())) {
    log = install_capture_logger();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { agent.io_service().run(); });
    process_mgr.reset(create_process_mgr(&agent));
    agent.attach<process_mgr_t>(process_mgr.get());
    process_mgr->configure(config);
    process_mgr->set_started(true);
  }

  ~rig_t() {
    process_mgr->stop();
    work_.reset();
    for (std::thread& thread : threads_) thread.join();
  }

  bool logged(const std::string& text) const { return count_logged(text) > 0; }
  size_t count_logged(const std::string& text) const {
    const std::vector<std::string> texts = log->texts();
    return std::count(texts.begin(), texts.end(), text);
  }
  bool wait_logged(const std::string& text) const {
    return wait_until([&] { return logged(text); });
  }

  // Runs the action while every io thread is parked, as the agent's reload configures: nothing posted runs beside
  // it. Whatever the action throws passes through once the threads are let go.
  void with_workers_parked(const std::function<void()>& action) {
    std::unique_lock<std::mutex> lock(park_mutex_);
    parked_ = 0;
    let_go_ = false;
    for (size_t i = 0; i < threads_.size(); ++i) agent.io_service().post([this] { park(); });
    park_changed_.wait(lock, [this] { return parked_ == threads_.size(); });
    lock.unlock();
    std::exception_ptr thrown;
    try {
      action();
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    let_go_ = true;
    park_changed_.notify_all();
    park_changed_.wait(lock, [this] { return parked_ == 0; });
    if (thrown) std::rethrow_exception(thrown);
  }

  test_support_n::temp_dir_t dir;
  escan_dir_t escan;
  fake_agent_t agent;
  config_t config;
  capture_logger_t* log = nullptr;
  boost::intrusive_ptr<process_mgr_t> process_mgr;

 private:
  void park() {
    std::unique_lock<std::mutex> lock(park_mutex_);
    ++parked_;
    park_changed_.notify_all();
    park_changed_.wait(lock, [this] { return let_go_; });
    --parked_;
    park_changed_.notify_all();
  }

  std::unique_ptr<boost::asio::io_service::work> work_;
  std::vector<std::thread> threads_;
  std::mutex park_mutex_;
  std::condition_variable park_changed_;
  size_t parked_ = 0;    // guarded by park_mutex_
  bool let_go_ = false;  // guarded by park_mutex_
};

}  // namespace process_rig_n
