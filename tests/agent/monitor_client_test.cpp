// The monitor client against a fake monitor: a Unix socket of the test that records every byte it receives, or
// one that holds what it is sent.

#include "agent/monitor_client.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "ipc/qu_peer_log_limit.h"
#include "tests/agent/fake_agent.h"
#include "tests/peers/full_accept_queue.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace {

using peers::full_accept_queue_t;
using peers::stream_peer_t;

const char refusal[] = "[Monitor client] Will not reload components, monitor support is disabled";
const char stopped_refusal[] = "[Monitor client] Will not reload components, the agent stops";

// How long a request may take once nothing waits on the monitor any more; far below what the monitor held it for
// before: a connect's 10 s, the response time's 5 s.
const auto no_wait_bound = std::chrono::seconds(2);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A monitor that takes connections into its queue and never reads: the test accepts and closes them.
class mute_monitor_t {
 public:
  explicit mute_monitor_t(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, ::listen(fd_, 4));
  }
  ~mute_monitor_t() {
    if (accepted_ != -1) ::close(accepted_);
    ::close(fd_);
  }
  void accept_one() { accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Bytes the accepted connection holds unread.
  int unread() const {
    int bytes = 0;
    return ::ioctl(accepted_, FIONREAD, &bytes) == 0 ? bytes : -1;
  }

 private:
  int fd_;
  int accepted_ = -1;
};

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

  // A started client whose monitor address is now the given one, with no session open.
  void make_started_client_for(const std::string& address) {
    make_client();
    client_->set_started(true);
    config_.set_param("Agent/MonitorAddress", "test", address);
    client_->configure(config_);
  }

  // A reload request runs on a thread of its own; once it waits on the monitor (under_way), the stop must end it
  // within the bound and log the line its end gives. A request after the stop is refused at once.
  void expect_the_stop_to_end(const std::set<int>& pids, const std::function<bool()>& under_way,
                              const std::string& ended_line) {
    std::future<void> request = std::async(std::launch::async, [&] { client_->reload_components(pids); });
    ASSERT_TRUE(stream_peer_t::wait_until(under_way)) << "the request never waited on the monitor";
    const auto stop_began = std::chrono::steady_clock::now();
    client_->stop();
    EXPECT_EQ(std::future_status::ready, request.wait_for(no_wait_bound))
        << "the request still waits on the monitor after the stop";
    request.wait();
    std::fprintf(stderr, "the request ended %.2f s after the stop\n", seconds_since(stop_began));
    EXPECT_EQ(1u, count(1, ended_line));
    const size_t refused = count(2, stopped_refusal);
    const auto refused_at = std::chrono::steady_clock::now();
    client_->reload_components({9});
    EXPECT_LT(seconds_since(refused_at), 1.0);
    EXPECT_EQ(refused + 1, count(2, stopped_refusal));
    EXPECT_EQ(0u, count(2, refusal));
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

// The monitor is a peer, and a stop waits on none: neither a connect that a full accept queue holds nor a request
// the monitor does not read.
TEST_F(monitor_client_test, the_stop_ends_a_connect_the_monitor_holds) {
  full_accept_queue_t monitor;
  monitor.fill();
  make_started_client_for(monitor.spec());
  expect_the_stop_to_end({1}, [&] { return monitor.held_connects() == 1; },
                         "[Monitor client] Monitor connection error: cannot connect to " + monitor.spec());
}

TEST_F(monitor_client_test, the_stop_ends_a_request_the_monitor_never_reads) {
  mute_monitor_t monitor(monitor_path_);
  make_client();
  monitor.accept_one();
  // More than the socket holds: the request waits for the monitor to read.
  std::set<int> pids;
  for (int pid = 1; pid <= 200000; ++pid) pids.insert(pid);
  expect_the_stop_to_end(pids, [&] { return monitor.unread() > 0; },
                         "[Monitor client] Failed to reload components: ");
}

// A session's close joins its maintain thread, which may be in a connect that the old monitor holds: the request
// that replaces the session does not wait for it.
TEST_F(monitor_client_test, a_retired_session_closes_without_waiting_for_its_monitor) {
  full_accept_queue_t old_monitor;
  config_.set_param("Agent/MonitorAddress", "test", old_monitor.spec());
  make_client();
  const int taken = old_monitor.accept_one();
  old_monitor.fill();
  ::close(taken);
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return old_monitor.held_connects() == 1; }))
      << "the session did not connect again";
  stream_peer_t new_monitor(monitor_path_, stream_peer_t::silent, true);
  client_->set_started(true);
  config_.set_param("Agent/MonitorAddress", "test", "local:" + monitor_path_);
  client_->configure(config_);
  const auto start = std::chrono::steady_clock::now();
  client_->reload_components({3});
  const double took = seconds_since(start);
  EXPECT_LT(took, std::chrono::duration<double>(no_wait_bound).count()) << "the old session's close waited";
  EXPECT_TRUE(received(new_monitor, bytes({0, 0, 0x20, 0x08, 0, 0, 0, 1, 0, 0, 0, 3})));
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

// Each store of an outdated configuration by a user's daemon asks for a reload: the refusal is that user's to cause
// (here a peer of no known user), a burst of it and then no more than its budget lets through.
TEST_F(monitor_client_test, refusals_that_a_users_stores_cause_are_limited_for_that_user) {
  log_ = install_capture_logger();
  config_.set_param("Agent/UseMonitor", "test", "no");
  make_client(run_mode_t::daemon);
  for (int i = 0; i < 200; ++i) client_->reload_components({42});
  // The burst is the process's: refusals of the tests before may have taken some of it.
  EXPECT_LE(count(2, refusal), quelt::ipc::QuPeerLogLimit::kBurst);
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
