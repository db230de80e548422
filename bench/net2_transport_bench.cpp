// 64 MiB received over loopback TCP through the transport layer's TCP back end (512-byte reads, a buffer per read,
// the sink called per block) beside a raw asio read loop on the same kind of socket with 512-byte and 64 KiB
// reads. A sender thread writes the bytes as fast as the socket takes them.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "net2/transport_layer.h"

namespace {

constexpr size_t total = size_t(64) << 20;

typedef boost::asio::ip::tcp tcp;

// Accepts one connection on 127.0.0.1 and writes `total` bytes to it from its own thread.
class sender_t {
 public:
  sender_t() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      const std::vector<char> chunk(size_t(64) << 10, 'x');
      for (size_t sent = 0; sent < total; sent += chunk.size()) boost::asio::write(socket, boost::asio::buffer(chunk));
    });
  }
  ~sender_t() { thread_.join(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  boost::asio::io_service io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class counting_sink : public net2::transport_layer_events {
 public:
  explicit counting_sink(boost::asio::io_service& io) : io_(io) {}
  void on_connected(const boost::system::error_code&) override {}
  void on_disconnected() override {}
  void on_data_arrived(net2::request_queue& data) override {
    received_ += data.data_size();
    if (received_ >= total) io_.stop();
  }

 private:
  boost::asio::io_service& io_;
  size_t received_ = 0;
};

void transport_layer_512(benchmark::State& state) {
  for (auto _ : state) {
    sender_t sender;
    boost::asio::io_service io;
    const auto sink = boost::make_shared<counting_sink>(io);
    const auto layer = net2::transport_layer::create(io, net2::transport_layer_options());
    layer->set_events(sink);
    layer->async_connect(sender.endpoint());
    io.run();
    layer->disconnect();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void raw_asio_read_loop(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  std::vector<char> buffer(block);
  for (auto _ : state) {
    sender_t sender;
    boost::asio::io_service io;
    tcp::socket socket(io);
    socket.connect(sender.endpoint());
    size_t received = 0;
    std::function<void(const boost::system::error_code&, size_t)> on_read;
    on_read = [&](const boost::system::error_code& error, size_t n) {
      received += n;
      if (error || received >= total) return;
      socket.async_read_some(boost::asio::buffer(buffer), on_read);
    };
    socket.async_read_some(boost::asio::buffer(buffer), on_read);
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

}  // namespace

BENCHMARK(transport_layer_512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(raw_asio_read_loop)->Arg(512)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
