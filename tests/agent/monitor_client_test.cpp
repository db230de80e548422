// The monitor client against a fake monitor: a Unix socket of the test that records every byte it receives.

#include "agent/monitor_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "tests/agent/fake_agent.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace {

using peers::stream_peer_t;

const char refusal[] = "[Monitor client] Will not reload components, monitor support is disabled";

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text += static_cast<char>(value);
  return text;
}

class monitor_client_test : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = install_capture_logger();
    set_up(config_);
  }

  // Every key of the monitor client, valid; warnings are collected.
  void set_up(config_t& config) {
    config.set_warning_handler([this](const std::string& text) { warnings_.push_back(text); });
    config.set_param("Agent/UseMonitor", "test", "yes");
    config.set_param("Agent/MonitorAddress", "test", "local:" + monitor_path_);
    config.set_param("Agent/MonitorResponseTime", "test", "5");
  }

  void make_client(run_mode_t mode = run_mode_t::daemon) {
    agent_.reset(new fake_agent_t(mode));
    client_.reset(create_monitor_client(agent_.get()));
    client_->configure(config_);
  }

  size_t count(int level, const std::string& prefix) const {
    size_t found = 0;
    for (const capture_logger_t::line_t& line : log_->lines()) {
      if (line.level == level && line.text.compare(0, prefix.size(), prefix) == 0) ++found;
    }
    return found;
  }

  bool received(stream_peer_t& monitor, const std::string& expected) {
    return stream_peer_t::wait_until([&] { return monitor.received().size() >= expected.size(); }) &&
           monitor.received() == expected;
  }

  test_support_n::temp_dir_t dir_;
  const std::string monitor_path_ = dir_ / "monitor.sock";
  capture_logger_t* log_ = nullptr;
  config_t config_;
  std::vector<std::string> warnings_;
  std::unique_ptr<fake_agent_t> agent_;
  boost::intrusive_ptr<monitor_client_t> client_;
};

TEST_F(monitor_client_test, a_reload_request_carries_the_pids_in_ascending_order) {
  stream_peer_t monitor(monitor_path_, stream_peer_t::silent, true);
  make_client();
  client_->reload_components({42, 7});
  EXPECT_TRUE(received(monitor, bytes({0, 0, 0x20, 0x08, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0x2A})));
  EXPECT_EQ(1u, count(11, "[Monitor client] Will ask to reload pids: 7, 42, "));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(monitor_client_test, a_monitor_missing_at_configuration_is_opened_by_the_first_reload) {
  make_client();
  EXPECT_EQ(1u, count(1, "[Monitor client] Monitor connection error: "));
  stream_peer_t monitor(monitor_path_, stream_peer_t::silent, true);
  client_->reload_components({5});
  EXPECT_TRUE(received(monitor, bytes({0, 0, 0x20, 0x08, 0, 0, 0, 1, 0, 0, 0, 5})));
  EXPECT_EQ(1u, count(1, "[Monitor client] Monitor connection error: "));
  EXPECT_EQ(0u, count(2, refusal));
}

TEST_F(monitor_client_test, with_no_monitor_to_be_had_a_reload_is_refused) {
  make_client();
  client_->reload_components({5});
  EXPECT_EQ(2u, count(1, "[Monitor client] Monitor connection error: "));
  EXPECT_EQ(1u, count(2, refusal));
}

// The monitor is a peer, and a reload waits on none: its configure neither connects to the new address nor closes the
// old session; the next reload request does both.
TEST_F(monitor_client_test, a_reload_retires_the_session_and_the_next_request_opens_one_on_the_new_address) {
  stream_peer_t old_monitor(monitor_path_, stream_peer_t::silent, true);
  make_client();
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return old_monitor.open_connections() == 1; }));
  client_->set_started(true);
  const std::string new_path = dir_ / "new-monitor.sock";
  stream_peer_t new_monitor(new_path, stream_peer_t::silent, true);
  config_.set_param("Agent/MonitorAddress", "test", "local:" + new_path);
  client_->configure(config_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0u, new_monitor.accepted());
  EXPECT_EQ(1u, old_monitor.open_connections());

  client_->reload_components({3});
  EXPECT_TRUE(received(new_monitor, bytes({0, 0, 0x20, 0x08, 0, 0, 0, 1, 0, 0, 0, 3})));
  EXPECT_TRUE(stream_peer_t::wait_until([&] { return old_monitor.open_connections() == 0; }));
  EXPECT_EQ("", old_monitor.received());
  EXPECT_EQ(0u, count(1, "[Monitor client] Monitor connection error: "));
}

TEST_F(monitor_client_test, a_reload_outside_daemon_mode_or_without_the_monitor_sends_nothing) {
  struct case_t {
    const char* name;
    const char* use_monitor;
    run_mode_t mode;
  };
  const case_t cases[] = {
      {"monitor not used", "no", run_mode_t::daemon},
      {"check-only run", "yes", run_mode_t::check_only},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    stream_peer_t monitor(monitor_path_, stream_peer_t::silent, true);
    log_ = install_capture_logger();
    config_.set_param("Agent/UseMonitor", "test", c.use_monitor);
    make_client(c.mode);
    client_->reload_components({42, 7});
    EXPECT_EQ(1u, count(2, refusal));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ("", monitor.received());
    client_.reset();
  }
}

TEST_F(monitor_client_test, bad_settings_warn_and_take_their_defaults) {
  struct case_t {
    const char* key;
    const char* value;
    std::string warning;
  };
  const case_t cases[] = {
      {"Agent/MonitorResponseTime", "0",
       "in test at parameter \"Agent/MonitorResponseTime\": Value \"0\" out of range. Default value (5) used."},
      {"Agent/MonitorResponseTime", "3601",
       "in test at parameter \"Agent/MonitorResponseTime\": Value \"3601\" out of range. Default value (5) used."},
      {"Agent/UseMonitor", "perhaps", "at parameter \"Agent/UseMonitor\""},
  };
  stream_peer_t monitor(monitor_path_, stream_peer_t::silent, true);
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.value);
    config_t config;
    set_up(config);
    config.set_param(c.key, "test", c.value);
    warnings_.clear();
    config_ = config;
    make_client();
    ASSERT_EQ(1u, warnings_.size());
    EXPECT_NE(std::string::npos, warnings_[0].find(c.warning)) << warnings_[0];
  }
  // The monitor stays in use with the default of a bad "Agent/UseMonitor".
  EXPECT_NE(std::string::npos, warnings_[0].find(". Default value (1) used.")) << warnings_[0];
  client_->reload_components({1});
  EXPECT_TRUE(stream_peer_t::wait_until([&] { return monitor.received().size() >= 12; }));
}

// The start report goes to standard output whatever "Agent/UseMonitor" says; a closed output is an error.
TEST_F(monitor_client_test, start_reports_are_single_bytes_on_standard_output) {
  config_.set_param("Agent/UseMonitor", "test", "no");
  make_client();
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  const int saved = dup(STDOUT_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);
  client_->report_started();
  client_->report_error();
  close(STDOUT_FILENO);
  std::string error;
  try {
    client_->report_started();
  } catch (const std::domain_error& e) {
    error = e.what();
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(pipe_fds[1]);
  char got[4] = {};
  EXPECT_EQ(2, read(pipe_fds[0], got, sizeof(got)));
  close(pipe_fds[0]);
  EXPECT_EQ(" E", std::string(got, 2));
  EXPECT_EQ("error incommunicate with monitor: Bad file descriptor", error);
}

}  // namespace
