#pragma once

// An agent_t with no subsystems of its own, for driving one subsystem through its steps in a unit test.

#include <atomic>

#include <boost/asio/io_service.hpp>

#include "agent/agent.h"

class fake_agent_t : public agent_t {
 public:
  explicit fake_agent_t(run_mode_t mode, bool enterprise = false) : mode_(mode), enterprise_(enterprise) {}

  // Makes the subsystem the agent's holder of T, as the real agent does for the subsystems it creates.
  template <class T>
  void attach(T* subsystem) {
    set_holder(subsystem);
  }

  boost::asio::io_service& io_service() override { return io_service_; }
  void run() override {}
  void drop_credentials() override {}
  void set_credentials(const std::string&, const std::string&) override {}
  void force_update_all() override {}
  void force_update_failed() override {}
  void export_config(const std::string&) override {}
  run_mode_t mode() const override { return mode_; }
  bool enterprise_mode() const override { return enterprise_; }
  bool check_passed() const override { return false; }
  bool reload_waiting() const override { return reload_waiting_; }
  // What reload_waiting answers; set by a test on any thread.
  void set_reload_waiting(bool waiting) { reload_waiting_ = waiting; }
  bool stop_asked() const override { return stop_asked_; }
  void set_stop_asked(bool asked) { stop_asked_ = asked; }

 private:
  boost::asio::io_service io_service_;
  run_mode_t mode_;
  bool enterprise_;
  std::atomic<bool> reload_waiting_{false};
  std::atomic<bool> stop_asked_{false};
};
