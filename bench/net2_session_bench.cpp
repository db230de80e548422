// PING -> PONG round trips through a ready a2s session (plain, zlib, zlib + GOST), beside a raw loopback TCP pair
// that exchanges the same bytes and compresses and enciphers them itself where the channel does. In both, the
// benchmark's thread plays the server with PING commands encoded in advance; it decodes the replies as they come.

#include <benchmark/benchmark.h>

#include <boost/asio/io_service.hpp>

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
#include "net2/proto/a2s/session_layer.h"
#include "tests/net2/proto/a2s/channel_codec.h"
#include "tests/support/io_runner.h"

namespace {

using net2::proto::a2s::session_layer;

constexpr size_t ping_count = 4096;

enum channel_t { plain = 0, zlib = 1, zlib_gost = 2 };

// One end of a channel: the server's codec serves the agent's end too, as both directions are alike.
session_test_n::channel_codec_t codec_for(channel_t channel) {
  session_test_n::channel_codec_t codec;
  if (channel != plain) codec.compress();
  if (channel == zlib_gost) codec.encipher("pw", 0x1234, 0xabcd);
  return codec;
}

// Reads and decodes until one CR LF ends a line; returns the line.
std::string read_line(int fd, session_test_n::channel_codec_t* codec, std::string& pending) {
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
std::vector<std::string> pings(session_test_n::channel_codec_t& codec, uint32_t first) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ping_count; ++i) out.push_back(codec.encode(std::to_string(first + i) + " PING x\r\n"));
  return out;
}

void round_trips(benchmark::State& state, int fd, session_test_n::channel_codec_t& codec, uint32_t first) {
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
  session_test_n::channel_codec_t codec = codec_for(channel);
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
    session_test_n::channel_codec_t codec = codec_for(channel);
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
  session_test_n::channel_codec_t codec = codec_for(channel);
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
