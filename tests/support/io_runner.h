#pragma once

// Runs an io_service on its own thread the way the agent's worker loop does: whatever leaves run() is caught,
// recorded and run() is entered again, until the runner is stopped.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>

#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support_n {

class io_runner_t {
 public:
  explicit io_runner_t(boost::asio::io_service& io) : io_(io), guard_(io.get_executor()) {
    thread_ = std::thread([this] { loop(); });
  }
  ~io_runner_t() { stop(); }
  io_runner_t(const io_runner_t&) = delete;
  io_runner_t& operator=(const io_runner_t&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // The texts of the exceptions that left run(), in order.
  std::vector<std::string> escaped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return escaped_;
  }

 private:
  void loop() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        record(e.what());
      } catch (...) {
        record("unknown exception");
      }
    }
  }
  void record(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    escaped_.push_back(text);
  }

  boost::asio::io_service& io_;
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> guard_;
  mutable std::mutex mutex_;
  std::vector<std::string> escaped_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace test_support_n
