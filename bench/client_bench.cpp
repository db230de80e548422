// Reports that await the server's reply, sent through the server protocol client and a ready a2s session (cipher and
// compression off), beside a raw loopback TCP pair that exchanges the same framed lines. One peer function plays the
// server for both: it answers every line at once. The client's reports go the way the message queue sends them: each
// completion hands in the next report, so one is in flight at a time.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/commands.h"
#include "net2/proto/cmd_handler_base.h"
#include "tests/support/io_runner.h"

namespace {

using namespace net2::proto::a2s;

constexpr size_t chain_length = 256;

using loopback::read_line;
using loopback::write_all;
using loopback::no_delay;
using loopback::listen_loopback;
using loopback::connect_loopback;

// The benchmark's own reply: like the acknowledgement of a report, it ends the wait for the awaited command.
class bench_reply_t : public net2::proto::cmd_handler_base<bench_reply_t, client, false> {
 public:
  static const char* command_name() { return "BENCHREPLY"; }

 private:
  void impl_execute() override { app_->got_reply(tag()); }
};

// The server's side after the handshake: every command line that awaits a reply is answered at once, numbered
// from `seq`; the others are read and left. Ends when the agent closes.
void serve(int fd, uint32_t seq, std::atomic<size_t>& answered) {
  static const std::set<std::string> awaiting = {"STATISTICS", "GETRIGHTS", "GETCONFIG", "GETINSTALL",
                                                 "GETMYSCHEDULE"};
  std::string pending;
  try {
    for (;;) {
      const std::string line = read_line(fd, pending);
      const size_t name_at = line.find(' ') + 1;
      if (awaiting.count(line.substr(name_at, line.find(' ', name_at) - name_at)) == 0) continue;
      write_all(fd, std::to_string(seq++) + " BENCHREPLY\r\n");
      ++answered;
    }
  } catch (const std::exception&) {
  }
}

// A client logged in over loopback TCP by a handshake the benchmark's thread plays as the server; then a peer
// thread serves the connection. Ready once the requests every login brings have been answered.
class ready_client_t {
 public:
  ready_client_t() : client_(client::create(io_)) {
    unsigned short port = 0;
    listener_ = listen_loopback(port);
    runner_.reset(new test_support_n::io_runner_t(io_));
    session_layer::connect_opts options;
    options.id = "agent-1";
    options.password = "pw";
    options.newbie_name = "station";
    client_->async_connect("tcp/127.0.0.1:" + std::to_string(port), options);
    fd_ = no_delay(::accept(listener_, nullptr, nullptr));
    std::string pending;
    std::string words;
    for (int w = 0; w < 24; ++w) words += " 1";
    const std::vector<std::string> handshake = {"0 PROTOCOL 2 18 AGENT\r\n", "1 SIGNATURE" + words + "\r\n",
                                                "2 CHALLENGE abc\r\n"};
    for (const std::string& line : handshake) {
      write_all(fd_, line);
      read_line(fd_, pending);
    }
    write_all(fd_, "3 AUTHORIZE OK 1234 abcd\r\n");
    peer_ = std::thread([this] { serve(fd_, 4, answered_); });
    while (answered_ < 4) std::this_thread::yield();
  }
  ~ready_client_t() {
    client_->session()->disconnect();
    ::shutdown(fd_, SHUT_RDWR);
    peer_.join();
    runner_.reset();
    ::close(fd_);
    ::close(listener_);
  }
  client& get() { return *client_; }

 private:
  boost::asio::io_service io_;
  const boost::shared_ptr<client> client_;
  std::unique_ptr<test_support_n::io_runner_t> runner_;
  int listener_ = -1;
  int fd_ = -1;
  std::atomic<size_t> answered_{0};
  std::thread peer_;
};

// Sends `count` reports one after another, each handed in by the completion of the one before, as the message
// queue does; wait() returns once the last has completed.
class report_chain_t {
 public:
  report_chain_t(client& c, size_t count) : client_(c), left_(count) {}

  void next(cmd_outcome outcome) {
    if (outcome != cmd_outcome::delivered) failed_ = true;
    if (left_ == 0 || failed_) {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      done_.notify_one();
      return;
    }
    --left_;
    client_.process_async_cmd(commands::statistics("x", [this](cmd_outcome o) { next(o); }));
  }
  // False when a report was not delivered.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return finished_; });
    return !failed_;
  }

 private:
  client& client_;
  size_t left_;  // only the thread of the current completion
  bool failed_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;  // guarded by mutex_
};

void BM_client_reports(benchmark::State& state) {
  ready_client_t ready;
  for (auto _ : state) {
    report_chain_t chain(ready.get(), chain_length);
    chain.next(cmd_outcome::delivered);
    if (!chain.wait()) {
      state.SkipWithError("a report was not delivered");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chain_length));
}

// The same lines exchanged by hand: write one report, read its answer.
void BM_raw_reports(benchmark::State& state) {
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  const int agent = connect_loopback(port);
  const int server = no_delay(::accept(listener, nullptr, nullptr));
  std::atomic<size_t> answered{0};
  std::thread peer([&] { serve(server, 0, answered); });
  std::string pending;
  uint32_t seq = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < chain_length; ++i) {
      write_all(agent, std::to_string(seq++) + " STATISTICS x\r\n");
      benchmark::DoNotOptimize(read_line(agent, pending));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chain_length));
  ::shutdown(agent, SHUT_RDWR);
  peer.join();
  ::close(agent);
  ::close(server);
  ::close(listener);
}

BENCHMARK(BM_client_reports)->UseRealTime();
BENCHMARK(BM_raw_reports)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
