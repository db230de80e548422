// 10 MiB sent over loopback TCP through the transformation layer's async_send (64 KiB requests, cut into 512-byte
// pieces, one batch at a time) plain, through zlib, and through zlib then GOST, beside a raw asio sender on the same
// kind of socket that writes the same 512-byte batches one at a time, deflating and enciphering each batch itself
// for the filtered variants. The raw sender with 64 KiB writes shows the limit of the fixed batch size. A reader
// thread drains the socket in every case. Beside the real time, sender_cpu_ms is the sending thread's own CPU time
// per 10 MiB (user and system), the steadier figure when other work shares the cores.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <time.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "crypto/gost_crypto.h"
#include "net2/gost_filter.h"
#include "net2/transformation_layer.h"
#include "net2/zlib_filter.h"

namespace {

constexpr size_t total = size_t(10) << 20;
constexpr size_t request_size = size_t(64) << 10;
constexpr size_t batch_size = 512;

typedef boost::asio::ip::tcp tcp;
enum filters_t { plain, zlib_only, zlib_gost };

const std::string& payload() {
  static const std::string text = [] {
    std::string out;
    out.reserve(total);
    for (unsigned i = 0; out.size() < total; ++i) {
      out += "VIRUS EVENT " + std::to_string(i * 7919 % 100003) + " /home/user/file\n";
    }
    out.resize(total);
    return out;
  }();
  return text;
}

// Accepts one connection on 127.0.0.1 and reads everything until the end of the stream.
class reader_t {
 public:
  reader_t() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      std::vector<char> buffer(size_t(64) << 10);
      boost::system::error_code error;
      while (!error) socket.read_some(boost::asio::buffer(buffer), error);
    });
  }
  ~reader_t() { thread_.join(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  boost::asio::io_service io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// One io_service thread, as the agent's worker.
class io_thread_t {
 public:
  io_thread_t() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~io_thread_t() {
    guard_.reset();
    io.stop();
    thread_.join();
  }

  // CPU time the thread has used, user and system, in seconds. On a machine whose cores are all busy the real time
  // mostly measures the share the scheduler gives, so the sending thread's own time is shown beside it.
  double cpu_seconds() {
    std::promise<double> result;
    boost::asio::post(io, [&result] {
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      result.set_value(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
    });
    return result.get_future().get();
  }

  boost::asio::io_service io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> guard_;
  std::thread thread_;
};

// The sending thread's CPU time per 10 MiB, in milliseconds.
void report_sender_cpu(benchmark::State& state, double seconds) {
  state.counters["sender_cpu_ms"] = 1e3 * seconds / static_cast<double>(state.iterations());
}

class connect_sink : public net2::transformation_layer_events {
 public:
  void on_connected(const boost::system::error_code& error) override { connected.set_value(!error); }
  void on_disconnected() override {}
  void on_data_arrived(net2::request_queue&) override {}
  void on_violation(const char*) override {}
  std::promise<bool> connected;
};

void add_filters(net2::transformation_layer& layer, filters_t filters) {
  if (filters == plain) return;
  layer.add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>());
  if (filters == zlib_only) return;
  d_uint32_t synchro[2] = {0x01234567, 0x89abcdef};
  layer.add_outcoming_filter(boost::make_shared<net2::gost_encrypt_filter>("station password", synchro, false));
}

void transformation_layer_send(benchmark::State& state, filters_t filters) {
  const std::string& data = payload();
  io_thread_t worker;
  reader_t reader;
  const auto sink = boost::make_shared<connect_sink>();
  boost::shared_ptr<net2::transformation_layer> layer =
      net2::transformation_layer::create(worker.io, net2::transformation_layer_options());
  layer->set_events(sink);
  layer->async_connect("tcp/127.0.0.1:" + std::to_string(reader.endpoint().port()));
  if (!sink->connected.get_future().get()) {
    state.SkipWithError("cannot connect");
    return;
  }
  add_filters(*layer, filters);
  const double cpu_before = worker.cpu_seconds();
  for (auto _ : state) {
    std::promise<void> done;
    std::atomic<size_t> left{total / request_size};
    // Queued from the io_service's thread, as the layers above send.
    boost::asio::post(worker.io, [&] {
      for (size_t at = 0; at < total; at += request_size) {
        layer->async_send(net2::request_queue::request::wrap_const_buf(data.data() + at, request_size, [&](bool) {
          if (--left == 0) done.set_value();
        }));
      }
    });
    done.get_future().wait();
  }
  report_sender_cpu(state, worker.cpu_seconds() - cpu_before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  layer.reset();
}

// Writes the payload in batches, one at a time, each as the layer would build it: plain, 512 bytes; filtered,
// 512-byte pieces deflated until the output reaches 512 bytes, then a sync flush and the cipher over the batch.
class raw_sender_t {
 public:
  raw_sender_t(tcp::socket& socket, filters_t filters, size_t plain_batch)
      : socket_(socket), filters_(filters), plain_batch_(plain_batch) {
    std::memset(&stream_, 0, sizeof stream_);
    deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    const char key[] = "station password";
    cipher_.set_key(key, sizeof key - 1);
    const d_uint32_t gamma[2] = {1, 2};
    cipher_.set_iv(gamma);
  }
  ~raw_sender_t() { deflateEnd(&stream_); }

  void send_all(std::promise<void>& done) {
    done_ = &done;
    at_ = 0;
    next();
  }

 private:
  void next() {
    if (at_ == total) {
      done_->set_value();
      return;
    }
    build();
    boost::asio::async_write(socket_, boost::asio::buffer(batch_), [this](const boost::system::error_code&, size_t) {
      next();
    });
  }

  void build() {
    const std::string& data = payload();
    if (filters_ == plain) {
      const size_t length = std::min(plain_batch_, total - at_);
      batch_.assign(data.data() + at_, data.data() + at_ + length);
      at_ += length;
      return;
    }
    batch_.clear();
    while (at_ < total && batch_.size() < batch_size) {
      const size_t length = std::min(batch_size, total - at_);
      deflate_into(data.data() + at_, length, Z_NO_FLUSH);
      at_ += length;
    }
    deflate_into(nullptr, 0, Z_SYNC_FLUSH);
    if (filters_ == zlib_gost) {
      unsigned char* bytes = reinterpret_cast<unsigned char*>(batch_.data());
      cipher_.cfb_b_encrypt(bytes, bytes, batch_.size());
    }
  }

  void deflate_into(const char* input, size_t length, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    stream_.avail_in = static_cast<uInt>(length);
    Bytef area[4096];
    do {
      stream_.next_out = area;
      stream_.avail_out = sizeof area;
      deflate(&stream_, flush);
      batch_.insert(batch_.end(), area, area + (sizeof area - stream_.avail_out));
    } while (stream_.avail_out == 0);
  }

  tcp::socket& socket_;
  const filters_t filters_;
  const size_t plain_batch_;
  z_stream stream_;
  gost_crypto_t cipher_;
  std::vector<char> batch_;
  size_t at_ = 0;
  std::promise<void>* done_ = nullptr;
};

void raw_send(benchmark::State& state, filters_t filters, size_t plain_batch) {
  io_thread_t worker;
  reader_t reader;
  tcp::socket socket(worker.io);
  socket.connect(reader.endpoint());
  socket.set_option(tcp::no_delay(true));
  raw_sender_t sender(socket, filters, plain_batch);
  const double cpu_before = worker.cpu_seconds();
  for (auto _ : state) {
    std::promise<void> done;
    boost::asio::post(worker.io, [&] { sender.send_all(done); });
    done.get_future().wait();
  }
  report_sender_cpu(state, worker.cpu_seconds() - cpu_before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  boost::asio::post(worker.io, [&] { socket.close(); });
  std::promise<void> closed;
  boost::asio::post(worker.io, [&] { closed.set_value(); });
  closed.get_future().wait();
}

void layer_plain(benchmark::State& state) { transformation_layer_send(state, plain); }
void raw_plain_512(benchmark::State& state) { raw_send(state, plain, batch_size); }
void layer_zlib(benchmark::State& state) { transformation_layer_send(state, zlib_only); }
void raw_zlib_512(benchmark::State& state) { raw_send(state, zlib_only, batch_size); }
void layer_zlib_gost(benchmark::State& state) { transformation_layer_send(state, zlib_gost); }
void raw_zlib_gost_512(benchmark::State& state) { raw_send(state, zlib_gost, batch_size); }
void raw_plain_64k(benchmark::State& state) { raw_send(state, plain, size_t(64) << 10); }

}  // namespace

BENCHMARK(layer_plain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_plain_512)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(layer_zlib)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_zlib_512)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(layer_zlib_gost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_zlib_gost_512)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_plain_64k)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
