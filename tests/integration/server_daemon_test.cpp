// The local IPC server in the real quelt-agent: its addresses, pid file, socket modes, worker threads, reload and
// stop, with the test playing the daemons over loopback and Unix sockets in a temporary directory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"

namespace {

using harness::agent_config_t;
using harness::agent_process_t;
using harness::temp_dir_t;
using std::chrono::seconds;

// A port of the loopback that was free a moment ago.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : -1;
}

// A connected socket to the address (a Unix socket path, or a loopback port); -1 when nobody accepts.
// A connect the agent's listener never takes (its backlog full) fails after ten seconds instead of holding the test.
int connect_unix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  close(fd);
  return -1;
}

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  close(fd);
  return -1;
}

bool accepts(int fd) {
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The agent-status request and the standalone agent's answer to it.
const char kStatusRequest[4] = {0, 0, 0x20, 0x11};
const char kStatusAnswer[16] = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};

// One status request on the connection; false when the whole answer does not come within the connection's time-out.
bool status_answered(int fd) {
  char got[sizeof(kStatusAnswer)];
  return send(fd, kStatusRequest, sizeof(kStatusRequest), MSG_NOSIGNAL) == sizeof(kStatusRequest) &&
         recv(fd, got, sizeof(got), MSG_WAITALL) == sizeof(got) && std::memcmp(got, kStatusAnswer, sizeof(got)) == 0;
}

void set_receive_timeout(int fd, seconds timeout) {
  struct timeval limit = {static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

// Daemons that each send the next status request as soon as the last is answered, on connections of their own, so
// that every serving thread of the agent is always busy and connections keep coming back to its pool. They connect
// one after another, each while those before it are already at work. Each keeps how many answers the others got
// while it waited for its first one (until the agent accepts its connection, its request waits unread): counted in
// answers rather than time, the wait does not grow with a slow machine.
class busy_daemons_t {
 public:
  busy_daemons_t(const std::string& path, int count) : first_waits_(static_cast<size_t>(count)) {
    for (auto& wait : first_waits_) wait = kUnanswered;
    for (size_t i = 0; i < first_waits_.size(); ++i) {
      const int fd = connect_unix(path);
      if (fd < 0) break;
      set_receive_timeout(fd, seconds(10));
      fds_.push_back(fd);
      threads_.emplace_back([this, i, fd] {
        const size_t before = answers_;
        if (!status_answered(fd)) return;
        first_waits_[i] = answers_++ - before;
        while (!stop_ && status_answered(fd)) ++answers_;
      });
    }
  }
  ~busy_daemons_t() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    for (int fd : fds_) close(fd);
  }
  size_t connected() const { return fds_.size(); }
  bool all_answered() const {
    return std::none_of(first_waits_.begin(), first_waits_.begin() + static_cast<long>(fds_.size()),
                        [](const std::atomic<size_t>& wait) { return wait == kUnanswered; });
  }
  // The most answers the others got while one daemon waited for its first.
  size_t longest_first_wait() const {
    size_t longest = 0;
    for (const auto& wait : first_waits_) longest = std::max(longest, wait == kUnanswered ? 0 : wait.load());
    return longest;
  }

 private:
  static constexpr size_t kUnanswered = SIZE_MAX;
  std::vector<int> fds_;
  std::atomic<size_t> answers_{0};
  std::vector<std::atomic<size_t>> first_waits_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

unsigned mode_of(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

class server_daemon_test : public ::testing::Test {
 protected:
  server_daemon_test() : config(dir, false), config_path(dir / "agent.conf"), pid_path(dir / "run/quelt-agent.pid") {}

  void start() {
    config.write(config_path);
    agent.reset(new agent_process_t({"-c", config_path}));
    ASSERT_TRUE(agent_process_t::wait_until([this] { return agent->out() == " "; }, seconds(20)))
        << "no start report; log:\n"
        << log();
  }

  std::string log() const { return harness::read_file(dir / "agent.log"); }
  size_t count(const std::string& text) const { return harness::lines_with(log(), text).size(); }
  bool log_has(const std::string& text, size_t times = 1) const {
    return agent_process_t::wait_until([&] { return count(text) >= times; }, seconds(20));
  }

  void stop() {
    agent->signal(SIGTERM);
    ASSERT_TRUE(agent->wait_exit(seconds(20))) << "agent did not end";
    EXPECT_EQ(0, agent->exit_status());
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "agent log:\n%s\n", log().c_str());
  }

  temp_dir_t dir;
  agent_config_t config;
  std::string config_path;
  std::string pid_path;
  std::unique_ptr<agent_process_t> agent;
};

TEST_F(server_daemon_test, listens_on_a_socket_and_a_port_and_publishes_both_in_the_pid_file) {
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string socket_path = dir / "a.sock";
  config.set("Server", "Address", "local:" + socket_path + ", inet:" + std::to_string(port) + "@127.0.0.1");
  start();

  EXPECT_EQ(std::to_string(agent->pid()) + "\n" + socket_path + "\n127.0.0.1:" + std::to_string(port) + "\n",
            harness::read_file(pid_path));
  EXPECT_EQ(0666u, mode_of(socket_path));
  EXPECT_TRUE(accepts(connect_unix(socket_path)));
  EXPECT_TRUE(accepts(connect_loopback(port)));
  ASSERT_TRUE(log_has("[Server] Thread started.", 2));
  EXPECT_EQ(1u, count("agent.server-0 DEBUG [Server] Thread started."));
  EXPECT_EQ(1u, count("agent.server-1 DEBUG [Server] Thread started."));
  stop();
}

TEST_F(server_daemon_test, only_a_lower_case_local_socket_is_opened_to_everyone) {
  struct case_t {
    const char* prefix;
    bool open_to_all;
  };
  const case_t cases[] = {{"local:", true}, {"unix:", false}, {"LOCAL:", false}};
  int index = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string socket_path = dir / ("mode" + std::to_string(++index) + ".sock");
    config.set("Server", "Address", c.prefix + socket_path);
    start();
    EXPECT_EQ(std::to_string(agent->pid()) + "\n" + socket_path + "\n", harness::read_file(pid_path));
    EXPECT_EQ(c.open_to_all, mode_of(socket_path) == 0666u) << std::oct << mode_of(socket_path);
    EXPECT_TRUE(accepts(connect_unix(socket_path)));
    stop();
  }
}

TEST_F(server_daemon_test, a_bad_thread_count_warns_and_gives_two_workers) {
  struct case_t {
    const char* value;
    const char* warning;
  };
  const case_t cases[] = {
      {"0", "at parameter \"Server/Threads\": Value \"0\" out of range. Default value (2) used."},
      {"257", "at parameter \"Server/Threads\": Value \"257\" out of range. Default value (2) used."},
      {"many", "bad lexical cast"},
      {"3, 4", "at parameter \"Server/Threads\": Multiple values are not allowed. Default value (2) used."},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.value);
    harness::write_file(dir / "agent.log", "");
    config.set("Server", "Threads", c.value);
    start();
    EXPECT_TRUE(log_has(c.warning));
    EXPECT_EQ(1u, count(". Default value (2) used."));
    ASSERT_TRUE(log_has("[Server] Thread started.", 2));
    stop();
    EXPECT_EQ(2u, count("[Server] Thread started."));
  }
}

TEST_F(server_daemon_test, a_bad_address_fails_the_start_with_its_reason) {
  struct case_t {
    std::string spec;
    std::string reason;
  };
  const std::string bare = dir / "bare.sock";
  const case_t cases[] = {
      {bare, "Cannot resolve address <" + bare + "> - no protocol specified"},
      {"inet:8080", "Cannot find port delimited by '@' in server address <8080>"},
      {"tcp:x", "Unknown protocol: tcp"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.spec);
    config.set("Server", "Address", c.spec);
    config.write(config_path);
    const harness::result_t run = harness::run_agent({"-c", config_path});
    EXPECT_EQ(1, run.exit_status);
    EXPECT_EQ(1u, count("[Agent] Failed to start subsystem Server: " + c.reason));
    EXPECT_FALSE(harness::file_exists(bare));
  }
}

// The daemon stays connected to the address that the reload drops: the re-open closes its connection while the
// server is paused.
TEST_F(server_daemon_test, sighup_with_new_addresses_reopens_and_rewrites_the_pid_file_without_new_threads) {
  const std::string first = dir / "a.sock";
  const std::string second = dir / "b.sock";
  config.set("Server", "Address", "local:" + first);
  start();
  ASSERT_TRUE(log_has("[Server] Thread started.", 2));
  const int daemon = connect_unix(first);
  ASSERT_GE(daemon, 0);

  config.set("Server", "Address", "local:" + second);
  config.set("Server", "Threads", "4");
  config.write(config_path);
  agent->signal(SIGHUP);
  const std::string expected = std::to_string(agent->pid()) + "\n" + second + "\n";
  ASSERT_TRUE(log_has("[Server] Server session resumed"));
  EXPECT_TRUE(agent_process_t::wait_until([&] { return harness::read_file(pid_path) == expected; }, seconds(10)));
  EXPECT_TRUE(accepts(connect_unix(second)));
  EXPECT_FALSE(accepts(connect_unix(first)));
  EXPECT_EQ(0666u, mode_of(second));
  EXPECT_EQ(1u, count("[Server] Server session paused"));
  close(daemon);
  stop();
  EXPECT_EQ(2u, count("[Server] Thread started."));
}

TEST_F(server_daemon_test, sigterm_stops_each_idle_worker_and_then_all) {
  start();
  ASSERT_TRUE(log_has("[Server] Thread started.", 2));
  stop();
  EXPECT_EQ(1u, count("[Server] Stopping threads"));
  EXPECT_EQ(2u, count("[Server] Thread stopped"));
  EXPECT_EQ(1u, count("[Server] Stopped all threads"));
  const std::string log_text = log();
  EXPECT_LT(log_text.rfind("[Server] Thread stopped"), log_text.find("[Server] Stopped all threads"));
}

// Another process listens on a configured socket path: the bind there fails, and the agent leaves that socket's mode
// and file alone, while its own socket at the next address is opened to everyone.
TEST_F(server_daemon_test, a_socket_another_process_listens_on_keeps_its_mode) {
  const std::string taken = dir / "taken.sock";
  const std::string own = dir / "own.sock";
  const int other = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, taken.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(other, 4));
  ASSERT_EQ(0, chmod(taken.c_str(), 0600));
  config.set("Server", "Address", "local:" + taken + ", local:" + own);
  start();
  EXPECT_EQ(0600u, mode_of(taken)) << std::oct << mode_of(taken);
  EXPECT_EQ(0666u, mode_of(own)) << std::oct << mode_of(own);
  EXPECT_TRUE(log_has("[Server] Failed to set socket permissions: " + taken + " is not a socket the server bound"));
  stop();
  EXPECT_EQ(0600u, mode_of(taken)) << "the other process's socket file is gone or changed";
  close(other);
}

// Serving threads that release connections without pause keep the pool's own wake-ups coming; the listener and the
// pooled connections behind them are still served in the next turn, so each daemon that connects under that load is
// answered at once. Served one ready entry a cycle, the listener waited as long as the load lasted where the cores
// let the threads release without pause (more cores than serving threads); on two cores the fault does not show.
TEST_F(server_daemon_test, a_daemon_that_connects_while_busy_daemons_hold_every_thread_is_answered_at_once) {
  const std::string socket_path = dir / "busy.sock";
  config.set("Server", "Address", "local:" + socket_path);
  config.set("Server", "Threads", "8");
  config.set("Logging", "Level", "error");
  start();
  {
    busy_daemons_t busy(socket_path, 128);
    ASSERT_EQ(128u, busy.connected());
    ASSERT_TRUE(agent_process_t::wait_until([&] { return busy.all_answered(); }, seconds(10)))
        << "a busy daemon had no answer within 10 s";
    // Served in turn, a newcomer waits some rounds of answers to the daemons before it (a few dozen where threads
    // outnumber the cores); left behind the listener until the load ends, for a thousand rounds and more.
    EXPECT_LT(busy.longest_first_wait(), 200 * busy.connected());
  }
  stop();
}

}  // namespace
