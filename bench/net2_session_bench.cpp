// PING -> PONG round trips through a ready a2s session (plain, zlib, zlib + GOST), beside a raw loopback TCP pair
// that exchanges the same bytes and compresses and enciphers them itself where the channel does. In both, the
// benchmark's thread plays the server with PING commands encoded in advance; it decodes the replies as they come.

#include <benchmark/benchmark.h>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kern/timestamp.h"
#include "net2/gost_filter.h"
#include "net2/proto/a2s/session_layer.h"
#include "net2/zlib_filter.h"
#include "tests/net2/queue_bytes.h"
#include "tests/support/io_runner.h"

namespace {

using net2::proto::a2s::session_layer;

constexpr size_t ping_count = 4096;

enum channel_t { plain = 0, zlib = 1, zlib_gost = 2 };

// One end's codec of a channel: outgoing bytes pass deflate then encipher, incoming decipher then inflate.
class codec_t {
 public:
  codec_t(channel_t channel, bool agent_side) {
    if (channel == plain) return;
    out_.push_back(boost::make_shared<net2::zlib_deflate_filter>());
    in_.push_back(boost::make_shared<net2::zlib_inflate_filter>());
    if (channel != zlib_gost) return;
    d_uint32_t synchro[2] = {0x1234, 0xabcd};
    out_.push_back(boost::make_shared<net2::gost_encrypt_filter>("pw", synchro, false));
    in_.insert(in_.begin(), boost::make_shared<net2::gost_decrypt_filter>("pw", synchro, false));
    (void)agent_side;
  }
  std::string encode(const std::string& plain_text) {
    net2::request_queue data = net2::request_queue::request::create_cloned(plain_text.data(), plain_text.size(), {});
    for (const boost::shared_ptr<net2::outcoming_filter>& filter : out_) {
      net2::request_queue out = filter->transform(data);
      out.push_back(filter->flush());
      data = std::move(out);
    }
    return net2_test_n::bytes_of(data);
  }
  std::string decode(const char* bytes, size_t size) {
    net2::request_queue data = net2::request_queue::request::create_cloned(bytes, size, {});
    for (const boost::shared_ptr<net2::incoming_filter>& filter : in_) data = filter->transform(data);
    return net2_test_n::bytes_of(data);
  }

 private:
  std::vector<boost::shared_ptr<net2::outcoming_filter>> out_;
  std::vector<boost::shared_ptr<net2::incoming_filter>> in_;
};

// Reads and decodes until one CR LF ends a line; returns the line.
std::string read_line(int fd, codec_t* codec, std::string& pending) {
  char buffer[512];
  for (;;) {
    const size_t end = pending.find("\r\n");
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      return line;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error("peer closed");
    pending += codec != nullptr ? codec->decode(buffer, static_cast<size_t>(got)) : std::string(buffer, got);
  }
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) throw std::runtime_error("write failed");
    done += static_cast<size_t>(wrote);
  }
}

int no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A listening socket on 127.0.0.1 and its port.
int listen_loopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1) != 0) {
    throw std::runtime_error("cannot listen");
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// The server's PING commands of one channel, numbered from `first`, each encoded in advance.
std::vector<std::string> pings(codec_t& codec, uint32_t first) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ping_count; ++i) out.push_back(codec.encode(std::to_string(first + i) + " PING x\r\n"));
  return out;
}

void round_trips(benchmark::State& state, int fd, codec_t& codec, uint32_t first) {
  const std::vector<std::string> encoded = pings(codec, first);
  std::string pending;
  size_t i = 0;
  for (auto _ : state) {
    if (i == encoded.size()) {
      state.SkipWithError("out of prepared commands");
      break;
    }
    write_all(fd, encoded[i++]);
    benchmark::DoNotOptimize(read_line(fd, &codec, pending));
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}

void BM_session_ping_pong(benchmark::State& state) {
  const channel_t channel = static_cast<channel_t>(state.range(0));
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  boost::asio::io_service io;
  const boost::shared_ptr<session_layer> session = session_layer::create(io);
  // Declared after the session: the io thread stops before the session goes.
  test_support_n::io_runner_t runner(io);
  session_layer::connect_opts options;
  options.id = "agent-1";
  options.password = "pw";
  options.newbie_name = "station";
  session->async_connect("tcp/127.0.0.1:" + std::to_string(port), options);
  const int fd = no_delay(::accept(listener, nullptr, nullptr));
  std::string pending;
  const char* caps[] = {"AGENT", "AGENT,COMP", "AGENT,COMP,CRYPT"};
  std::string words;
  for (int w = 0; w < 24; ++w) words += " 1";
  const std::vector<std::string> handshake = {"0 PROTOCOL 2 18 " + std::string(caps[channel]) + "\r\n",
                                              "1 SIGNATURE" + words + "\r\n", "2 CHALLENGE abc\r\n"};
  for (const std::string& line : handshake) {
    write_all(fd, line);
    read_line(fd, nullptr, pending);
  }
  write_all(fd, "3 AUTHORIZE OK 1234 abcd\r\n");
  while (!session->is_ready()) std::this_thread::yield();
  codec_t codec(channel, false);
  round_trips(state, fd, codec, 4);
  session->disconnect();
  ::close(fd);
  ::close(listener);
}

// The agent's side done by hand: read, decode, find the line, answer PONG with the ticks, encode, write.
void BM_raw_ping_pong(benchmark::State& state) {
  const channel_t channel = static_cast<channel_t>(state.range(0));
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  std::thread agent([channel, port] {
    const int fd = no_delay(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    codec_t codec(channel, true);
    std::string pending;
    try {
      for (uint32_t seq = 0;; ++seq) {
        const std::string line = read_line(fd, &codec, pending);
        const std::string text = line.substr(line.find(" PING ") + 6);
        write_all(fd, codec.encode(std::to_string(seq) + " PONG " + text + " " +
                                   std::to_string(timestamp_t().ticks) + "\r\n"));
      }
    } catch (const std::exception&) {
    }
    ::close(fd);
  });
  const int fd = no_delay(::accept(listener, nullptr, nullptr));
  codec_t codec(channel, false);
  round_trips(state, fd, codec, 0);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  agent.join();
  ::close(listener);
}

BENCHMARK(BM_session_ping_pong)->Arg(plain)->Arg(zlib)->Arg(zlib_gost)->Iterations(ping_count)->UseRealTime();
BENCHMARK(BM_raw_ping_pong)->Arg(plain)->Arg(zlib)->Arg(zlib_gost)->Iterations(ping_count)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
