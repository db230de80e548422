// Small signal-raising commands (UNIXESCAN) handled by a ready server protocol client over loopback TCP -- text
// protocol layer, session, the client's dispatch, the handler and its signal -- beside the text protocol parser
// alone on the same command lines, fed in the 512-byte blocks the session reads. The benchmark's thread plays the
// server: it runs the handshake, then writes one batch of commands per iteration and waits until the client's
// signal has fired for each.

#include <benchmark/benchmark.h>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/text_protocol_layer.h"
#include "tests/net2/proto/proto_test_support.h"
#include "tests/support/io_runner.h"

namespace {

using net2::proto::a2s::client;

constexpr size_t batch_size = 2000;
constexpr size_t batch_count = 40;

// Numbered UNIXESCAN lines from `first` on, one batch per element.
std::vector<std::string> batches(uint32_t first) {
  std::vector<std::string> out;
  uint32_t seq = first;
  for (size_t b = 0; b < batch_count; ++b) {
    std::string bytes;
    for (size_t i = 0; i < batch_size; ++i) {
      bytes += std::to_string(seq++) + " UNIXESCAN /home/user/My%SDocuments " + std::to_string(i % 7) + "\r\n";
    }
    out.push_back(bytes);
  }
  return out;
}

using loopback::write_all;
using loopback::listen_loopback;

// Reads until a line ends; what the agent sent is not looked at.
void read_line(int fd, std::string& pending) {
  char buffer[512];
  while (pending.find("\r\n") == std::string::npos) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error("peer closed");
    pending.append(buffer, static_cast<size_t>(got));
  }
  pending.erase(0, pending.find("\r\n") + 2);
}

// A client made ready by a plain handshake that the benchmark's thread plays as the server. The requests the
// client sends once connected stay unanswered; they hold back nothing the server sends.
class ready_client_t {
 public:
  ready_client_t() : client_(client::create(io_)) {
    client_->on_unix_escan.connect([this](const std::string&) { handled.fetch_add(1, std::memory_order_release); });
    unsigned short port = 0;
    listener_ = listen_loopback(port);
    runner_.reset(new test_support_n::io_runner_t(io_));
    net2::proto::a2s::session_layer::connect_opts options;
    options.id = "agent-1";
    options.password = "pw";
    client_->async_connect("tcp/127.0.0.1:" + std::to_string(port), options);
    fd_ = ::accept(listener_, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string words;
    for (int w = 0; w < 24; ++w) words += " 1";
    std::string pending;
    const std::string handshake[] = {"0 PROTOCOL 2 18 AGENT\r\n", "1 SIGNATURE" + words + "\r\n", "2 CHALLENGE abc\r\n"};
    for (const std::string& line : handshake) {
      write_all(fd_, line);
      read_line(fd_, pending);
    }
    write_all(fd_, "3 AUTHORIZE OK 1234 abcd\r\n");
    while (!client_->is_ready()) std::this_thread::yield();
  }
  ~ready_client_t() {
    client_->session()->disconnect();
    runner_.reset();
    ::close(fd_);
    ::close(listener_);
  }
  int fd() const { return fd_; }

  std::atomic<size_t> handled{0};

 private:
  boost::asio::io_service io_;
  const boost::shared_ptr<client> client_;
  std::unique_ptr<test_support_n::io_runner_t> runner_;
  int listener_ = -1;
  int fd_ = -1;
};

void BM_client_unixescan(benchmark::State& state) {
  ready_client_t ready;
  const std::vector<std::string> commands = batches(4);
  size_t sent = 0;
  for (auto _ : state) {
    write_all(ready.fd(), commands[sent / batch_size]);
    sent += batch_size;
    while (ready.handled.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void BM_parser_unixescan(benchmark::State& state) {
  const std::vector<std::string> commands = batches(0);
  const boost::shared_ptr<net2::proto::text_protocol_layer> layer = net2::proto::text_protocol_layer::create(
      boost::make_shared<proto_test_n::recording_lower_t>(), net2::proto::text_protocol_layer_options());
  size_t parsed = 0;
  layer->sig_all_arrived.connect([&parsed](uint32_t, const std::string&, boost::optional<unsigned int>,
                                           const net2::proto::text_protocol_layer::params_range_t& params,
                                           std::vector<char>&) { parsed += params.size() != 0; });
  const size_t block = 512;
  size_t sent = 0;
  for (auto _ : state) {
    const std::string& bytes = commands[sent / batch_size];
    for (size_t at = 0; at < bytes.size(); at += block) {
      net2::request_queue data = net2::request_queue::request::wrap_const_buf(
          bytes.data() + at, std::min(block, bytes.size() - at), net2::request_queue::callback_t());
      layer->on_data_arrived(data);
    }
    sent += batch_size;
  }
  if (parsed != sent) state.SkipWithError("the parser lost commands");
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

BENCHMARK(BM_client_unixescan)->Iterations(batch_count)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_parser_unixescan)->Iterations(batch_count)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
