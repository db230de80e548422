// A ready a2s session (plain, zlib, zlib + GOST) beside a raw loopback TCP pair that exchanges the same bytes and
// compresses and enciphers them itself where the channel does: PING -> PONG round trips, and a 64 MiB body received
// into memory or a file_writer (the raw side in 512-byte reads, and in 64 KiB reads for comparison). The
// benchmark's thread plays the server with commands encoded in advance; it decodes the replies as they come.

#include <benchmark/benchmark.h>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "kern/timestamp.h"
#include "net2/proto/a2s/session_layer.h"
#include "net2/proto/cmd_builder.h"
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

// Reads and decodes in 512-byte reads until one CR LF ends a line; returns the line.
std::string read_line(int fd, session_test_n::channel_codec_t* codec, std::string& pending) {
  return loopback::read_line_with<512>(fd, pending, [codec](std::string& to, const char* bytes, size_t count) {
    to += codec != nullptr ? codec->decode(bytes, count) : std::string(bytes, count);
  });
}

using loopback::write_all;
using loopback::no_delay;
using loopback::listen_loopback;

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

// A session made ready over loopback TCP by a handshake the benchmark's thread plays as the server.
class ready_session_t {
 public:
  explicit ready_session_t(channel_t channel) : session_(session_layer::create(io_)) {
    unsigned short port = 0;
    listener_ = listen_loopback(port);
    runner_.reset(new test_support_n::io_runner_t(io_));
    session_layer::connect_opts options;
    options.id = "agent-1";
    options.password = "pw";
    options.newbie_name = "station";
    session_->async_connect("tcp/127.0.0.1:" + std::to_string(port), options);
    fd_ = no_delay(::accept(listener_, nullptr, nullptr));
    std::string pending;
    const char* caps[] = {"AGENT", "AGENT,COMP", "AGENT,COMP,CRYPT"};
    std::string words;
    for (int w = 0; w < 24; ++w) words += " 1";
    const std::vector<std::string> handshake = {"0 PROTOCOL 2 18 " + std::string(caps[channel]) + "\r\n",
                                                "1 SIGNATURE" + words + "\r\n", "2 CHALLENGE abc\r\n"};
    for (const std::string& line : handshake) {
      write_all(fd_, line);
      read_line(fd_, nullptr, pending);
    }
    write_all(fd_, "3 AUTHORIZE OK 1234 abcd\r\n");
    while (!session_->is_ready()) std::this_thread::yield();
  }
  // The io thread stops before the session goes.
  ~ready_session_t() {
    session_->disconnect();
    runner_.reset();
    ::close(fd_);
    ::close(listener_);
  }
  int fd() const { return fd_; }
  session_layer& session() { return *session_; }

 private:
  boost::asio::io_service io_;
  const boost::shared_ptr<session_layer> session_;
  std::unique_ptr<test_support_n::io_runner_t> runner_;
  int listener_ = -1;
  int fd_ = -1;
};

void BM_session_ping_pong(benchmark::State& state) {
  const channel_t channel = static_cast<channel_t>(state.range(0));
  ready_session_t ready(channel);
  session_test_n::channel_codec_t codec = codec_for(channel);
  round_trips(state, ready.fd(), codec, 4);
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

// ---- a 64 MiB body ----

constexpr size_t body_size = 64 * 1024 * 1024;
enum sink_t { to_memory = 0, to_file = 1 };

// Text of words and numbers: compressible about as configuration bodies are.
const std::string& body_text() {
  static const std::string text = [] {
    std::string out;
    out.reserve(body_size);
    uint32_t x = 12345;
    static const char* words[] = {"Scanner", "Mail", "Action=Quarantine", "Path=/home", "yes", "no", "Level"};
    while (out.size() < body_size) {
      x = x * 1103515245u + 12345u;
      out += words[(x >> 16) % 7];
      out += std::to_string(x % 1000);
      out += (x & 1) ? "\n" : " ";
    }
    out.resize(body_size);
    return out;
  }();
  return text;
}

// The server's commands carrying the body, numbered from `first`, each encoded in advance.
std::vector<std::string> body_commands(session_test_n::channel_codec_t& codec, uint32_t first, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    net2::proto::cmd_builder command("CONFIG", true);
    std::string body = body_text();
    command.params(std::string("app"), net2::proto::cmd_builder::quote_escape).bodyD(body);
    out.push_back(codec.encode(std::to_string(first + i) + " " + net2_test_n::bytes_of(command.get())));
  }
  return out;
}

constexpr size_t body_rounds = 3;

void body_rounds_of(benchmark::State& state, int fd, session_test_n::channel_codec_t& codec, uint32_t first) {
  const std::vector<std::string> commands = body_commands(codec, first, body_rounds);
  std::string pending;
  size_t i = 0;
  for (auto _ : state) {
    write_all(fd, commands[i++]);
    benchmark::DoNotOptimize(read_line(fd, &codec, pending));
  }
  state.SetBytesProcessed(static_cast<int64_t>(i * body_size));
}

std::string scratch_file() { return "/tmp/net2_session_bench." + std::to_string(::getpid()); }

// The session receives the body into memory or, through a file_writer set at its header, into a file; the agent
// answers ACCEPTED once the command is complete.
void BM_session_body(benchmark::State& state) {
  const channel_t channel = static_cast<channel_t>(state.range(0));
  const sink_t sink = static_cast<sink_t>(state.range(1));
  ready_session_t ready(channel);
  session_layer& session = ready.session();
  const std::string path = scratch_file();
  session.sig_header_arrived.connect(
      [&](uint32_t, const std::string&, boost::optional<unsigned int>, const session_layer::params_range_t&) {
        if (sink == to_file) {
          session.set_body_writer(boost::make_shared<net2::proto::text_protocol_layer::file_writer>(path.c_str(), false));
        }
      });
  session.sig_all_arrived.connect([&](uint32_t, const std::string&, boost::optional<unsigned int>,
                                      const session_layer::params_range_t&, std::vector<char>& body) {
    benchmark::DoNotOptimize(body.data());
    net2::proto::cmd_builder accepted("ACCEPTED", false);
    session.async_send(accepted.get());
  });
  session_test_n::channel_codec_t codec = codec_for(channel);
  body_rounds_of(state, ready.fd(), codec, 4);
  ::unlink(path.c_str());
}

// The same by hand: reads of `read_size` bytes, decoded, the header line found, the body collected into memory or
// written to a file, then ACCEPTED.
void raw_body_agent(channel_t channel, sink_t sink, size_t read_size, unsigned short port) {
  const int fd = no_delay(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  session_test_n::channel_codec_t codec = codec_for(channel);
  std::vector<char> buffer(read_size);
  std::string pending;
  const std::string path = scratch_file() + ".raw";
  for (uint32_t seq = 0;; ++seq) {
    size_t end = std::string::npos;
    while ((end = pending.find("\r\n")) == std::string::npos) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return;
      }
      pending += codec.decode(buffer.data(), static_cast<size_t>(got));
    }
    const size_t marker = pending.find(" T");
    const size_t length = std::stoul(pending.substr(marker + 2, 9));
    std::string body = pending.substr(end + 2);
    std::FILE* file = sink == to_file ? std::fopen(path.c_str(), "w+b") : nullptr;
    std::vector<char> memory;
    const auto keep = [&](const char* bytes, size_t size) {
      if (file != nullptr) {
        std::fwrite(bytes, 1, size, file);
      } else {
        memory.insert(memory.end(), bytes, bytes + size);
      }
    };
    keep(body.data(), std::min(body.size(), length));
    size_t have = body.size();
    while (have < length + 2) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      const std::string plain = codec.decode(buffer.data(), static_cast<size_t>(got));
      if (have < length) keep(plain.data(), std::min(plain.size(), length - have));
      have += plain.size();
    }
    if (file != nullptr) std::fclose(file);
    pending.clear();
    write_all(fd, codec.encode(std::to_string(seq) + " ACCEPTED\r\n"));
  }
}

void BM_raw_body(benchmark::State& state) {
  const channel_t channel = static_cast<channel_t>(state.range(0));
  const sink_t sink = static_cast<sink_t>(state.range(1));
  const size_t read_size = static_cast<size_t>(state.range(2));
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  std::thread agent(raw_body_agent, channel, sink, read_size, port);
  const int fd = no_delay(::accept(listener, nullptr, nullptr));
  session_test_n::channel_codec_t codec = codec_for(channel);
  body_rounds_of(state, fd, codec, 0);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  agent.join();
  ::close(listener);
}

BENCHMARK(BM_session_body)->ArgsProduct({{plain, zlib, zlib_gost}, {to_memory, to_file}})
    ->Iterations(body_rounds)->UseRealTime();
BENCHMARK(BM_raw_body)->ArgsProduct({{plain, zlib, zlib_gost}, {to_memory, to_file}, {512, 65536}})
    ->Iterations(body_rounds)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
