// Agent-status requests (the 4-byte id, a 16-byte reply) from N closed-loop clients, each on its own unix-socket
// connection, served first by the library's server session on the server pool with the status server class, then
// by a minimal single-threaded epoll server of this file that answers the same 4 bytes with 16 fixed bytes. Each
// run measures a fixed window and reports requests/s, p50/p99 latency and how evenly the clients were served; the
// summary prints the library's figures beside the raw ones with their ratios. The library runs with the agent's 2
// worker threads and with 8.
//
// Two steps of the served request are also timed alone, each beside a plain system call on a socket pair, so that
// the summary can say where the time goes: receiving the 4-byte id through a connection while the bytes are already
// waiting (the connection's direct attempt on the calling thread settles it; only a socket that would block hands
// the rest to the I/O runner thread), and sending the 16-byte reply the same way.
// What the request costs beyond them is the pool's hand-over: the releasing worker's watch of its own connection,
// or its look at the oldest pooled connections for a waiting request, or, when none is waiting there, the maintain
// thread's poll, the worker's wake-up and the connection's return to the poll set.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/closed_loop.h"
#include "bench/library_status_server.h"
#include "ipc/messages/qu_status_messages.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_log.h"
#include "ipc/qu_unix_socket.h"
#include "ipc/session/qu_pool_server.h"
#include "ipc/session/qu_session.h"

namespace {

const char kRequest[4] = {0, 0, 0x20, 0x11};
const char kReply[16] = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 6};
const double kWindowSeconds = 2.0;

std::string SocketPath(const char* name) {
  return "/tmp/ipc_bench_" + std::to_string(getpid()) + "_" + name + ".sock";
}

// The reference: one thread, epoll, non-blocking sockets, 16 fixed bytes for every 4 bytes received.
class raw_server_t {
 public:
  explicit raw_server_t(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1024) != 0) {
      throw std::runtime_error("cannot listen");
    }
    path_ = path;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    ::pipe2(stop_, O_CLOEXEC | O_NONBLOCK);
    Watch(listener_);
    Watch(stop_[0]);
    thread_ = std::thread([this] { Run(); });
  }
  ~raw_server_t() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (auto& connection : pending_) ::close(connection.first);
    ::close(listener_);
    ::close(epoll_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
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
    char replies[16 * 1024];
    for (;;) {
      const int count = ::epoll_wait(epoll_, events, 256, -1);
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_[0]) return;
        if (fd == listener_) {
          for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) != -1;) {
            pending_[client] = 0;
            Watch(client);
          }
          continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
          ::close(fd);
          pending_.erase(fd);
          continue;
        }
        size_t& partial = pending_[fd];
        const size_t requests = (partial + static_cast<size_t>(got)) / 4;
        partial = (partial + static_cast<size_t>(got)) % 4;
        for (size_t r = 0; r < requests; ++r) std::memcpy(replies + 16 * r, kReply, 16);
        ::send(fd, replies, 16 * requests, MSG_NOSIGNAL);
      }
    }
  }

  std::string path_;
  int listener_ = -1;
  int epoll_ = -1;
  int stop_[2] = {-1, -1};
  std::map<int, size_t> pending_;  // bytes of an unfinished request per connection; the server thread's own
  std::thread thread_;
};

// N clients, each on its own connection, for the window; returns the rate and latency percentiles.
figures_t RunClients(const std::string& path, int clients) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot connect");
    }
    struct timeval tv = {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    fds.push_back(fd);
  }
  return run_closed_loop(fds, std::string(kRequest, 4), std::string(kReply, 16), kWindowSeconds);
}

void library_status(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  const std::string path = SocketPath("library");
  figures_t figures;
  for (auto _ : state) {
    library_status_server_t server(path, workers, 3, 6);
    figures = RunClients(path, clients);
  }
  Results()[Key("library", workers, clients)] = figures;
  Report(state, figures);
}

void raw_epoll_status(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const std::string path = SocketPath("raw");
  figures_t figures;
  for (auto _ : state) {
    raw_server_t server(path);
    figures = RunClients(path, clients);
  }
  Results()[Key("raw", 1, clients)] = figures;
  Report(state, figures);
}

const int kClients[] = {1, 16, 256};

// One end of a socket pair as a library connection on its own runner, the other end a plain descriptor.
class pair_t {
 public:
  pair_t() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    connection_.reset(new quelt::ipc::QuUnixSocket(runner_));
    connection_->Assign(fds[0]);
    raw_near_ = ::dup(fds[0]);
    far_ = fds[1];
  }
  ~pair_t() {
    connection_->Close();
    ::close(raw_near_);
    ::close(far_);
  }
  quelt::ipc::QuUnixSocket& connection() { return *connection_; }
  int raw_near() const { return raw_near_; }
  int far() const { return far_; }

 private:
  boost::shared_ptr<quelt::ipc::io_service_runner_t> runner_ = quelt::ipc::io_service_runner_t::create();
  boost::shared_ptr<quelt::ipc::QuUnixSocket> connection_;
  int raw_near_ = -1;
  int far_ = -1;
};

const quelt::base::QuTimeout kStepTimeout(5, quelt::base::QuTimeout::kSeconds);

void step_receive_id_through_connection(benchmark::State& state) {
  pair_t pair;
  char id[4];
  for (auto _ : state) {
    ::send(pair.far(), kRequest, 4, MSG_NOSIGNAL);
    pair.connection().Receive(boost::asio::mutable_buffer(id, 4), kStepTimeout);
  }
}

void step_receive_id_raw(benchmark::State& state) {
  pair_t pair;
  char id[4];
  for (auto _ : state) {
    ::send(pair.far(), kRequest, 4, MSG_NOSIGNAL);
    ::recv(pair.raw_near(), id, 4, MSG_WAITALL);
  }
}

void step_send_reply_through_connection(benchmark::State& state) {
  pair_t pair;
  char reply[16];
  for (auto _ : state) {
    pair.connection().Send(boost::asio::const_buffer(kReply, 16), kStepTimeout);
    ::recv(pair.far(), reply, 16, MSG_WAITALL);
  }
}

void step_send_reply_raw(benchmark::State& state) {
  pair_t pair;
  char reply[16];
  for (auto _ : state) {
    ::send(pair.raw_near(), kReply, 16, MSG_NOSIGNAL);
    ::recv(pair.far(), reply, 16, MSG_WAITALL);
  }
}

void PrintSummary() {
  std::printf("\n%-8s %-8s %12s %9s %9s %6s %8s | %12s %9s %9s %6s %8s | %10s %10s\n", "workers", "clients",
              "library/s", "p50us", "p99us", "share", "max ms", "raw/s", "p50us", "p99us", "share", "max ms",
              "rate ratio", "p99 ratio");
  for (int workers : {2, 8}) {
    for (int clients : kClients) {
      const figures_t lib = Results()[Key("library", workers, clients)];
      const figures_t raw = Results()[Key("raw", 1, clients)];
      std::printf("%-8d %-8d %12.0f %9.1f %9.1f %6.2f %8.1f | %12.0f %9.1f %9.1f %6.2f %8.1f | %10.2f %10.2f\n",
                  workers, clients, lib.rate, lib.p50_us, lib.p99_us, lib.share, lib.longest_ms, raw.rate, raw.p50_us,
                  raw.p99_us, raw.share, raw.longest_ms, raw.rate > 0 ? lib.rate / raw.rate : 0,
                  raw.p99_us > 0 ? lib.p99_us / raw.p99_us : 0);
    }
  }
  std::printf("goal at every row: rate ratio >= 0.50, p99 ratio <= 2.00 and share >= 0.50 (no client gets less than "
              "half the replies of the mean one)\n");
}

// The library's log at its configured "error": a debug line asked of Printf, which checks the level itself, costs the
// call and that check, nothing of the guard's.
void printf_disabled_level(benchmark::State& state) {
  int request = 0;
  for (auto _ : state) {
    ++request;
    quelt::ipc::GetLog().Printf(LogClass::kDebug, "request %d served in %d ms", request, request % 97);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  quelt::ipc::GetLog().Configure("/dev/null", "error", "Mail", false, false, std::string());
  for (int workers : {2, 8}) {
    for (int clients : kClients) {
      benchmark::RegisterBenchmark(("library_status/workers:" + std::to_string(workers)).c_str(), library_status)
          ->Args({workers, clients})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (int clients : kClients) {
    benchmark::RegisterBenchmark("raw_epoll_status", raw_epoll_status)
        ->Arg(clients)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("step_receive_id_through_connection", step_receive_id_through_connection)
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("step_receive_id_raw", step_receive_id_raw)->MinTime(1.0);
  benchmark::RegisterBenchmark("step_send_reply_through_connection", step_send_reply_through_connection)
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("step_send_reply_raw", step_send_reply_raw)->MinTime(1.0);
  benchmark::RegisterBenchmark("printf_disabled_level", printf_disabled_level)->MinTime(0.5);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
