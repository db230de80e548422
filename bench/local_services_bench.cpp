// The local services under load, each beside a reference measured in the same run.
//
// Requests: K closed-loop fake daemons (1, 8, 64), each on its own unix-socket connection, loop one request kind for
// a fixed window against the real standalone quelt-agent (a child of this program, in a temporary directory) with
// Server/Threads 2 and 8: the agent status (0x2011) and the configuration difference (0x2003 kind 3, empty after the
// connection's first whole configuration). Beside them, in-process: the same IPC library serving its status message
// from a constant handler with as many worker threads (the library's own cost), and a plain single-threaded epoll
// server echoing a 4-byte ping (the socket's cost). Each run reports requests/s, p50/p99 latency and how evenly the
// daemons were served (see closed_loop.h); the summary gives the agent's figures as ratios to the raw ping-pong.
//
// Change notices: the client keeper (in process, with a data holder of this file) holds 1,000 connections that each
// fetched the configuration and subscribed; one changed configuration is announced to it. Measured: the time until
// the last of the 1,000 notices has arrived, and how long the keeper lock was held, seen as the longest wait of a
// probe thread that takes the lock in a loop meanwhile. Reference: a plain loop writing 4 bytes to 1,000 connected
// sockets, timed to the last arrival the same way.
//
// Usage: local_services_bench [benchmark flags]; the agent binary is the one built beside it.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "agent/amc_data.h"
#include "bench/closed_loop.h"
#include "bench/library_status_server.h"
#include "agent/client_keeper.h"
#include "agent/config.h"
#include "agent/data_holder.h"
#include "ipc/messages/qu_status_messages.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_log.h"
#include "ipc/session/qu_pool_server.h"
#include "ipc/session/qu_session.h"
#include "tests/agent/fake_agent.h"
#include "tests/support/listen_in_child.h"

namespace {

typedef std::chrono::steady_clock steady_t;

const double kWindowSeconds = 2.0;
const int kDaemons[] = {1, 8, 64};
const int kWorkers[] = {2, 8};
const int kSubscribers = 1000;
const int kChanges = 20;

const std::string kStatusRequest("\0\0\x20\x11", 4);
const std::string kPing("ping", 4);

// ---- small helpers --------------------------------------------------------------------------------------------------

std::string Int32(uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  return std::string(bytes, 4);
}

std::string Text(const std::string& text) { return Int32(static_cast<uint32_t>(text.size())) + text; }

std::string ConfigRequest(uint32_t kind) { return Int32(0x2003) + Int32(kind) + Int32(7) + Text("daemon") + Int32(0); }

uint32_t ReadInt32(int fd) {
  unsigned char bytes[4];
  if (::recv(fd, bytes, 4, MSG_WAITALL) != 4) throw std::runtime_error("a reply was cut");
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// Reads a whole configuration reply; returns its number of pairs.
uint32_t ReadConfigReply(int fd) {
  if (ReadInt32(fd) != 2 || ReadInt32(fd) != 1) throw std::runtime_error("the configuration request failed");
  const uint32_t count = ReadInt32(fd);
  for (uint32_t i = 0; i < 2 * count; ++i) {
    std::string text(ReadInt32(fd), '\0');
    if (!text.empty() && ::recv(fd, &text[0], text.size(), MSG_WAITALL) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("a configuration text was cut");
    }
  }
  return count;
}

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + path);
  }
  struct timeval tv = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

int Listen(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("cannot listen at " + path);
  }
  return fd;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

class temp_dir_t {
 public:
  temp_dir_t() {
    char name[] = "/tmp/local_services_bench_XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("cannot make a temporary directory");
    path_ = name;
  }
  ~temp_dir_t() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- closed-loop daemons ------------------------------------------------------------------------------------------

// `daemons` connections, each first prepared once (not timed), then looping request and the reply's bytes for the
// window; every reply is compared with the expected one.
figures_t RunDaemons(const std::string& path, int daemons, const std::string& request, const std::string& reply,
                     void (*prepare)(int fd) = nullptr) {
  std::vector<int> fds;
  for (int i = 0; i < daemons; ++i) fds.push_back(Connect(path));
  if (prepare) {
    for (int fd : fds) prepare(fd);
  }
  return run_closed_loop(fds, request, reply, kWindowSeconds);
}

// ---- the real agent -------------------------------------------------------------------------------------------------

// The standalone agent with Server/Threads `workers`, logging errors only, serving application 7 with one component
// whose file has two parameters.
class agent_run_t {
 public:
  explicit agent_run_t(int workers) {
    for (const char* sub : {"/cache", "/run", "/ipc", "/amc", "/etc"}) ::mkdir((dir_.path() + sub).c_str(), 0755);
    const std::string conf = dir_.path() + "/etc/daemon.conf";
    WriteFile(conf, "[Main]\nLevel = 1\nMode = fast\n");
    WriteFile(dir_.path() + "/amc/suite.amc",
              "application daemon id 7 conffile " + conf + " components daemon Main endcomponents endapplication\n");
    address_ = dir_.path() + "/ipc/.agent";
    WriteFile(dir_.path() + "/agent.conf",
              "[EnterpriseMode]\nUseEnterpriseMode = no\nCacheDir = " + dir_.path() + "/cache\n"
              "[Agent]\nPidFile = " + dir_.path() + "/run/quelt-agent.pid\nMetaConfigDir = " + dir_.path() +
              "/amc\nMonitorAddress = local:" + dir_.path() + "/ipc/.monitor\nUseMonitor = no\n"
              "[Server]\nAddress = local:" + address_ + "\nThreads = " + std::to_string(workers) + "\n"
              "[Logging]\nFileName = " + dir_.path() + "/agent.log\nLevel = error\nIPCLevel = error\n");
    Spawn();
  }
  ~agent_run_t() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(output_);
  }
  const std::string& address() const { return address_; }

 private:
  // Waits for the start byte the agent writes to its standard output.
  void Spawn() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string config = dir_.path() + "/agent.conf";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 1);
      ::execl(QUELT_AGENT_BINARY, QUELT_AGENT_BINARY, "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    output_ = pipe_fds[0];
    char started = 0;
    if (::read(output_, &started, 1) != 1 || started != ' ') {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ::close(output_);
      throw std::runtime_error("the agent did not start; see " + dir_.path() + "/agent.log");
    }
  }

  temp_dir_t dir_;
  std::string address_;
  pid_t pid_ = -1;
  int output_ = -1;
};

const std::string kStatusReply = Int32(2) + Int32(1) + Int32(1) + Int32(0);
const std::string kEmptyDifference = Int32(2) + Int32(1) + Int32(0);

void FetchWholeConfig(int fd) {
  const std::string request = ConfigRequest(1);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
      ReadConfigReply(fd) != 2) {
    throw std::runtime_error("the whole configuration did not come");
  }
}

void agent_requests(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int daemons = static_cast<int>(state.range(1));
  const bool config = state.range(2) != 0;
  figures_t figures;
  for (auto _ : state) {
    agent_run_t agent(workers);
    figures = config ? RunDaemons(agent.address(), daemons, ConfigRequest(3), kEmptyDifference, FetchWholeConfig)
                     : RunDaemons(agent.address(), daemons, kStatusRequest, kStatusReply);
  }
  Results()[Key(config ? "agent_config" : "agent_status", workers, daemons)] = figures;
  Report(state, figures);
}

// ---- the library's trivial message --------------------------------------------------------------------------------

void library_status(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int daemons = static_cast<int>(state.range(1));
  temp_dir_t dir;
  figures_t figures;
  for (auto _ : state) {
    library_status_server_t server(dir.path() + "/library.sock", workers, 1, 0);
    figures = RunDaemons(dir.path() + "/library.sock", daemons, kStatusRequest, kStatusReply);
  }
  Results()[Key("library", workers, daemons)] = figures;
  Report(state, figures);
}

// ---- raw ping-pong --------------------------------------------------------------------------------------------------

// One thread, epoll, every byte received sent back.
class echo_server_t {
 public:
  explicit echo_server_t(const std::string& path) : listener_(Listen(path, 1024)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    Watch(listener_);
    Watch(stop_[0]);
    thread_ = std::thread([this] { Run(); });
  }
  ~echo_server_t() {
    if (::write(stop_[1], "x", 1) != 1) std::fprintf(stderr, "cannot stop the echo server\n");
    thread_.join();
    for (int fd : clients_) ::close(fd);
    for (int fd : {listener_, epoll_, stop_[0], stop_[1]}) ::close(fd);
  }

 private:
  void Watch(int fd) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void Run() {
    struct epoll_event events[256];
    char buffer[4096];
    for (;;) {
      const int count = ::epoll_wait(epoll_, events, 256, -1);
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_[0]) return;
        if (fd == listener_) {
          const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client == -1) continue;
          clients_.push_back(client);
          Watch(client);
          continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) ::send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
        if (got == 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
  }

  int listener_;
  int epoll_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> clients_;  // the server thread's own
  std::thread thread_;
};

void raw_ping_pong(benchmark::State& state) {
  const int daemons = static_cast<int>(state.range(0));
  temp_dir_t dir;
  figures_t figures;
  for (auto _ : state) {
    echo_server_t server(dir.path() + "/echo.sock");
    figures = RunDaemons(dir.path() + "/echo.sock", daemons, kPing, kPing);
  }
  Results()[Key("raw", 1, daemons)] = figures;
  Report(state, figures);
}

// ---- 1,000 subscribers --------------------------------------------------------------------------------------------

// One configuration, replaced whole by the bench; handed out as held, without a copy.
class bench_holder_t : public data_holder_t {
 public:
  void configure(const config_t&) override {}
  boost::shared_ptr<const app_config_t> config(uint32_t, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
  }
  void set_config(uint32_t, const std::string&, const app_config_t& parameters) override { replace(parameters); }
  boost::shared_ptr<const rights_t> rights() override { return boost::make_shared<const rights_t>(); }
  void clear() override {}
  bool is_complete() override { return true; }
  void report_missing() override {}
  void load_from_cache() override {}
  void set_empty_monitor_configs() override {}
  void export_config(uint32_t) override {}

  void replace(const app_config_t& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = boost::make_shared<const app_config_t>(config);
  }

 private:
  std::mutex mutex_;
  boost::shared_ptr<const app_config_t> config_ = boost::make_shared<const app_config_t>();
};

app_config_t LevelConfig(int level) {
  app_config_t config;
  config["Main/Level"] = std::to_string(level);
  config["Main/Mode"] = "fast";
  return config;
}

// The daemons' ends of the notice sockets: the time the last of `count` 4-byte notices has arrived.
class notice_sink_t {
 public:
  explicit notice_sink_t(const std::vector<int>& fds) : fds_(fds), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (size_t i = 0; i < fds_.size(); ++i) {
      struct epoll_event event = {};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fds_[i], &event);
    }
  }
  ~notice_sink_t() { ::close(epoll_); }

  // Blocks until every socket has delivered 4 bytes.
  steady_t::time_point WaitForAll() {
    std::vector<int> got(fds_.size(), 0);
    size_t complete = 0;
    struct epoll_event events[256];
    while (complete < fds_.size()) {
      const int count = ::epoll_wait(epoll_, events, 256, 10000);
      if (count <= 0) throw std::runtime_error("notices stopped coming");
      for (int i = 0; i < count; ++i) {
        const size_t index = events[i].data.u64;
        char buffer[64];
        const ssize_t n = ::recv(fds_[index], buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) continue;
        got[index] += static_cast<int>(n);
        if (got[index] == 4) ++complete;
      }
    }
    return steady_t::now();
  }

 private:
  std::vector<int> fds_;
  int epoll_;
};

struct notice_figures_t {
  double last_notice_us = 0;
  double lock_hold_us = 0;
};

// 1,000 connections of the keeper, each with the configuration fetched and a subscription whose far end is kept
// here; plus, for the reference, 1,000 plain connected pairs.
class subscribers_t {
 public:
  subscribers_t() : agent_(run_mode_t::daemon, false) {
    RaiseDescriptorLimit();
    WriteFile(dir_.path() + "/suite.amc",
              "application daemon id 7 components daemon Main endcomponents endapplication\n");
    amc_.reset(create_amc_data(&agent_));
    config_t config;
    config.set_param("Agent/MetaConfigDir", "bench", dir_.path());
    amc_->configure(config);
    agent_.attach<amc_data_t>(amc_.get());
    agent_.attach<data_holder_t>(&holder_);
    holder_.replace(LevelConfig(1));
    keeper_.reset(create_client_keeper(&agent_));
    Subscribe();
    MakePlainPairs();
  }
  ~subscribers_t() {
    for (int fd : daemon_ends_) ::close(fd);
    for (int fd : plain_near_) ::close(fd);
    for (int fd : plain_far_) ::close(fd);
  }

  // One changed configuration announced to the keeper, with a probe thread taking the keeper lock meanwhile.
  notice_figures_t Change(int level) {
    holder_.replace(LevelConfig(level));
    notice_sink_t sink(daemon_ends_);
    std::atomic<bool> stop{false};
    std::atomic<bool> probing{false};
    float longest_us = 0;
    std::thread probe([&] {
      stat_source_t source;
      probing = true;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto before = steady_t::now();
        keeper_->get_stat_source(kProbeConnection, source);
        longest_us = std::max(longest_us,
                              std::chrono::duration<float, std::micro>(steady_t::now() - before).count());
      }
    });
    while (!probing) std::this_thread::yield();
    std::set<app_comp_id_t> changed;
    changed.insert(app_comp_id_t{7, to_ci_string("daemon")});
    const auto start = steady_t::now();
    std::thread announcer([&] { keeper_->handle_configs_changed(changed); });
    const auto last = sink.WaitForAll();
    announcer.join();
    stop = true;
    probe.join();
    return notice_figures_t{std::chrono::duration<double, std::micro>(last - start).count(), longest_us};
  }

  // The reference: 4 bytes written in a plain loop to 1,000 connected sockets.
  double PlainLoop() {
    notice_sink_t sink(plain_far_);
    const uint32_t code = htonl(1);
    const auto start = steady_t::now();
    std::thread writer([&] {
      for (int fd : plain_near_) {
        if (::write(fd, &code, 4) != 4) std::fprintf(stderr, "a plain write failed\n");
      }
    });
    const auto last = sink.WaitForAll();
    writer.join();
    return std::chrono::duration<double, std::micro>(last - start).count();
  }

 private:
  static const int kProbeConnection = kSubscribers + 1;

  static void RaiseDescriptorLimit() {
    struct rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4 * kSubscribers + 64) throw std::runtime_error("too few descriptors allowed");
  }

  // Every subscription connects to one listener of this program, whose accepted ends stand for the daemons.
  void Subscribe() {
    const std::string path = dir_.path() + "/notice.sock";
    const int listener = Listen(path, kSubscribers);
    test_support_n::listen_in_child(listener, kSubscribers);  // a daemon's socket, not one of the agent's own
    std::thread acceptor([&] {
      for (int i = 0; i < kSubscribers; ++i) daemon_ends_.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    });
    for (int conn = 1; conn <= kSubscribers; ++conn) {
      keeper_->client_connected(conn);
      keeper_->get_config(conn, 7, "daemon", false, 0);
      keeper_->subscribe(conn, path, peer_credentials_t::of_this_process());
    }
    acceptor.join();
    ::close(listener);
    // Bound to a run of its own, the probe's source is found without a log line.
    keeper_->client_connected(kProbeConnection);
    keeper_->identify_client(kProbeConnection, 7, 1, "probe", "probe");
  }

  void MakePlainPairs() {
    for (int i = 0; i < kSubscribers; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
      plain_near_.push_back(fds[0]);
      plain_far_.push_back(fds[1]);
    }
  }

  temp_dir_t dir_;
  fake_agent_t agent_;
  bench_holder_t holder_;
  boost::intrusive_ptr<amc_data_t> amc_;
  boost::intrusive_ptr<client_keeper_t> keeper_;
  std::vector<int> daemon_ends_;
  std::vector<int> plain_near_;
  std::vector<int> plain_far_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct change_results_t {
  double last_notice_us = 0;
  double lock_hold_us = 0;
  double plain_us = 0;
};

change_results_t& ChangeResults() {
  static change_results_t results;
  return results;
}

// The keeper's change and the plain loop alternate, kChanges times each; the medians are kept.
void one_change_to_1000_subscribers(benchmark::State& state) {
  std::vector<double> keeper, held, plain;
  for (auto _ : state) {
    subscribers_t subscribers;
    for (int i = 0; i < kChanges; ++i) {
      const notice_figures_t figures = subscribers.Change(i + 2);
      keeper.push_back(figures.last_notice_us);
      held.push_back(figures.lock_hold_us);
      plain.push_back(subscribers.PlainLoop());
    }
  }
  ChangeResults() = change_results_t{Median(keeper), Median(held), Median(plain)};
  state.counters["last_notice_us"] = ChangeResults().last_notice_us;
  state.counters["lock_hold_us"] = ChangeResults().lock_hold_us;
  state.counters["plain_loop_us"] = ChangeResults().plain_us;
}

// ---- summary --------------------------------------------------------------------------------------------------------

void PrintSummary() {
  std::printf("\n%-13s %-7s %-7s %10s %8s %8s %6s %8s | %10s %8s %8s %6s %8s | %9s %9s\n", "request", "threads",
              "daemons", "agent/s", "p50us", "p99us", "share", "max ms", "raw/s", "p50us", "p99us", "share", "max ms",
              "rate/raw", "p99/raw");
  for (const char* kind : {"agent_status", "agent_config", "library"}) {
    for (int workers : kWorkers) {
      for (int daemons : kDaemons) {
        const figures_t ours = Results()[Key(kind, workers, daemons)];
        const figures_t raw = Results()[Key("raw", 1, daemons)];
        std::printf("%-13s %-7d %-7d %10.0f %8.1f %8.1f %6.2f %8.1f | %10.0f %8.1f %8.1f %6.2f %8.1f | %9.2f %9.2f\n",
                    kind, workers, daemons, ours.rate, ours.p50_us, ours.p99_us, ours.share, ours.longest_ms, raw.rate,
                    raw.p50_us, raw.p99_us, raw.share, raw.longest_ms, raw.rate > 0 ? ours.rate / raw.rate : 0,
                    raw.p99_us > 0 ? ours.p99_us / raw.p99_us : 0);
      }
    }
  }
  std::printf("goal for the agent status (0x2011): rate/raw >= 0.50, p99/raw <= 2.00 and share >= 0.50 (no daemon "
              "gets less than half the replies of the mean one)\n");
  const change_results_t& change = ChangeResults();
  std::printf("\none change, %d subscribers (medians of %d): last notice %.0f us, keeper lock held %.0f us; "
              "plain loop of 4-byte writes: last arrival %.0f us; ratio %.2f (goal <= 2.00)\n",
              kSubscribers, kChanges, change.last_notice_us, change.lock_hold_us, change.plain_us,
              change.plain_us > 0 ? change.last_notice_us / change.plain_us : 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  quelt::ipc::GetLog().Configure("/dev/null", "error", "Mail", false, false, std::string());
  for (int config = 0; config <= 1; ++config) {
    for (int workers : kWorkers) {
      for (int daemons : kDaemons) {
        benchmark::RegisterBenchmark(config ? "agent_config_difference" : "agent_status", agent_requests)
            ->Args({workers, daemons, config})
            ->ArgNames({"threads", "daemons", "config"})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  for (int workers : kWorkers) {
    for (int daemons : kDaemons) {
      benchmark::RegisterBenchmark("library_status", library_status)
          ->Args({workers, daemons})
          ->ArgNames({"threads", "daemons"})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (int daemons : kDaemons) {
    benchmark::RegisterBenchmark("raw_ping_pong", raw_ping_pong)
        ->Arg(daemons)
        ->ArgName("daemons")
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("one_change_to_1000_subscribers", one_change_to_1000_subscribers)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
