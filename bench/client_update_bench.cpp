// A download through the server protocol client: ARQ_UPDATE answered by one SRS_UPDATE whose 64 MiB body the
// client streams into the download's writer (plain channel: no cipher, no compression), beside a raw loopback TCP
// pair whose reader copies the same bytes into the same kind of writer, in 512-byte and in 64 KiB reads. The
// benchmark's thread plays the server on both sides.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/commands.h"
#include "tests/support/io_runner.h"

namespace {

using net2::proto::a2s::client;

// The one size that the announcement, the writer's buffer and the throughput figure share. Change
// it here alone, or the writer refuses the body or the byte count goes wrong.
constexpr size_t body_size = 64 * 1024 * 1024;
// A fixed count, so the library does not search for one: 4 rounds move 256 MiB through the socket.
constexpr size_t rounds = 4;

// Built on the first call and kept; both benchmarks fetch it before their timed loop, so
// generating it is not measured.
const std::string& body_bytes() {
  static const std::string bytes = [] {
    std::string out(body_size, '\0');
    uint32_t x = 12345;
    for (char& c : out) {
      // A fixed seed gives the same bytes on every run. The multiplication wraps modulo 2^32, and
      // the top byte is taken because the low bits of such a generator repeat quickly.
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return out;
  }();
  return bytes;
}

// The updater's writer as the benchmark sees it: the bytes land in memory allocated once.
class buffer_writer_t : public net2::proto::text_protocol_layer::writer_iface {
 public:
  // The vector zeroes its bytes, so the memory has already been touched before the timed copies.
  buffer_writer_t() : buffer_(body_size) {}
  void append_impl(const char* data, size_t size) override {
    // used_ stays at or below the buffer's size, so the subtraction cannot wrap, while used_ +
    // size could.
    if (size > buffer_.size() - used_) throw std::runtime_error("more body than announced");
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
  }
  // Moves the position back and keeps the memory; the next body overwrites the old one without an
  // allocation.
  void rewind() { used_ = 0; }
  size_t used() const { return used_; }

 private:
  std::vector<char> buffer_;
  size_t used_ = 0;
};

// A stream socket may take part of the data, so this repeats from where the last write stopped.
// Any result of zero or less, an interrupted call included, ends in the exception.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote <= 0) throw std::runtime_error("write failed");
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
}

void write_all(int fd, const std::string& bytes) { write_all(fd, bytes.data(), bytes.size()); }

using loopback::no_delay;
using loopback::listen_loopback;

// The caller owns the returned descriptor. The address and port go into the structure in network
// byte order.
int connect_loopback(unsigned short port) {
  const int fd = no_delay(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  return fd;
}

// The server's reading of what the agent sends: lines, and the bodies they announce skipped.
class agent_lines_t {
 public:
  explicit agent_lines_t(int fd) : fd_(fd) {}

  // Returns one line without its CRLF. Bytes read beyond it stay in pending_ for the next call.
  std::string next() {
    for (;;) {
      const size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        // Has to follow the erase: skip_body counts from the front of pending_, which now is the
        // first byte of the body.
        skip_body(line);
        return line;
      }
      fill();
    }
  }

  // Drops lines until one has the name after a space, as in "0 ACK_RANGE 0 r0". It blocks until
  // such a line comes or the peer closes.
  std::string next_named(const std::string& name) {
    for (;;) {
      const std::string line = next();
      if (line.find(" " + name) != std::string::npos) return line;
    }
  }

 private:
  // Makes one read and appends what came. Throwing at end of stream is what ends the waiting loops
  // of next and skip_body.
  void fill() {
    char buffer[4096];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error("the agent closed");
    pending_.append(buffer, static_cast<size_t>(got));
  }
  void skip_body(const std::string& line) {
    const size_t marker = line.find(" T");
    if (marker == std::string::npos || line.find(' ') > marker) return;
    // stoul stops at the first character that is no digit, so "T10 1 r0:10" gives 10; the 2 covers
    // the CRLF that closes the body, and 12 bytes are dropped.
    const size_t length = std::stoul(line.substr(marker + 2)) + 2;
    while (pending_.size() < length) fill();
    pending_.erase(0, length);
  }

  int fd_;
  std::string pending_;
};

// The SRS_UPDATE that answers a download with the whole body in one range, then the body.
std::string srs_update(uint32_t seq) {
  // For seq 4 the line is "4 SRS_UPDATE T67108864 1 r0:67108864 s67108864". The caller still has
  // to send the body and its closing CRLF.
  const std::string size = std::to_string(body_size);
  return std::to_string(seq) + " SRS_UPDATE T" + size + " 1 r0:" + size + " s" + size + "\r\n";
}

void BM_client_srs_update_into_writer(benchmark::State& state) {
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  boost::asio::io_service io;
  const boost::shared_ptr<client> agent = client::create(io);
  agent->on_connect_result.disconnect_all_slots();  // its own requests would hold the command machine
  std::unique_ptr<test_support_n::io_runner_t> runner(new test_support_n::io_runner_t(io));
  net2::proto::a2s::session_layer::connect_opts options;
  options.id = "agent-1";
  options.password = "pw";
  // Returns without waiting for the exchange; this thread must now accept and play the server. The
  // listener already exists, so a connection made before accept waits in its queue.
  agent->async_connect("tcp/127.0.0.1:" + std::to_string(port), options);
  const int fd = no_delay(::accept(listener, nullptr, nullptr));
  agent_lines_t lines(fd);
  std::string words;
  for (int w = 0; w < 24; ++w) words += " 1";
  // A scripted login: after each of the first three lines one agent line is awaited. The numbers 0
  // to 3 used here are why seq starts at 4.
  write_all(fd, "0 PROTOCOL 2 18 AGENT\r\n");
  lines.next();
  write_all(fd, "1 SIGNATURE" + words + "\r\n");
  lines.next();
  write_all(fd, "2 CHALLENGE abc\r\n");
  lines.next();
  write_all(fd, "3 AUTHORIZE OK 1234 abcd\r\n");
  const auto writer = boost::make_shared<buffer_writer_t>();
  const std::string& body = body_bytes();
  uint32_t seq = 4;
  size_t completed = 0;
  for (auto _ : state) {
    // The callback holds a reference to this local, so the round must not end before the callback
    // has run; the wait on done below ensures that.
    std::atomic<bool> done{false};
    // Must come before the command is issued, since from then on the client may append from the
    // runner's thread.
    writer->rewind();
    agent->process_async_cmd(net2::proto::a2s::commands::update_download::create(
        "10-qltbases", 1, 0, {}, writer, [&done](net2::proto::a2s::cmd_outcome) { done = true; }));
    // The answer may go out only after the request; other lines the agent sends first are passed
    // over.
    lines.next_named("ARQ_UPDATE");
    write_all(fd, srs_update(seq++));
    write_all(fd, body.data(), body.size());
    write_all(fd, "\r\n");
    // The acknowledgement and the callback are separate events, so both are awaited. Seeing done
    // set also makes the writer's count, written on the other thread, visible here.
    lines.next_named("ACK_RANGE");
    while (!done) std::this_thread::yield();
    if (writer->used() != body_size) state.SkipWithError("the writer did not get the whole body");
    ++completed;
  }
  state.SetBytesProcessed(static_cast<int64_t>(completed * body_size));
  agent->disconnect();
  runner.reset();
  ::close(fd);
  ::close(listener);
}

// The reference: the agent's end reads the header line, copies the body into the writer in reads of `read_size`
// bytes and acknowledges it.
void raw_agent(unsigned short port, size_t read_size, buffer_writer_t* writer) {
  const int fd = connect_loopback(port);
  // This size is what the two runs vary; the buffer serves both the header and the body reads.
  std::vector<char> buffer(read_size);
  std::string pending;
  // The loop has no exit of its own: the benchmark closing its socket makes read fail, and the
  // exception leads to the close below.
  try {
    for (uint32_t seq = 0;; ++seq) {
      size_t end = std::string::npos;
      while ((end = pending.find("\r\n")) == std::string::npos) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) throw std::runtime_error("closed");
        pending.append(buffer.data(), static_cast<size_t>(got));
      }
      const size_t length = std::stoul(pending.substr(pending.find(" T") + 2));
      writer->rewind();
      // Body bytes may arrive together with the header. With the CRLF at 46, a full 512-byte read
      // leaves 512 - 46 - 2 = 464 of them, and a read of the header alone leaves 0.
      const size_t first = std::min(pending.size() - end - 2, length);
      writer->append_impl(pending.data() + end + 2, first);
      // Counts body and closing CRLF together, so the loop runs to length + 2.
      size_t have = pending.size() - end - 2;
      while (have < length + 2) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) throw std::runtime_error("closed");
        const size_t size = static_cast<size_t>(got);
        // The minimum keeps the closing CRLF out of the writer, and the test keeps length - have
        // from wrapping once the body is complete.
        if (have < length) writer->append_impl(buffer.data(), std::min(size, length - have));
        have += size;
      }
      // Nothing of the next round can be in here: the server sends the next header after it has
      // read the acknowledgement.
      pending.clear();
      write_all(fd, std::to_string(seq) + " ACK_RANGE 0 r0\r\n");
    }
  } catch (const std::exception&) {
  }
  ::close(fd);
}

void BM_raw_socket_into_writer(benchmark::State& state) {
  const size_t read_size = static_cast<size_t>(state.range(0));
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  // The agent thread holds a pointer to this local, so the thread must be joined before the
  // function returns.
  buffer_writer_t writer;
  std::thread agent(raw_agent, port, read_size, &writer);
  const int fd = no_delay(::accept(listener, nullptr, nullptr));
  agent_lines_t lines(fd);
  const std::string& body = body_bytes();
  uint32_t seq = 0;
  size_t completed = 0;
  for (auto _ : state) {
    write_all(fd, srs_update(seq++));
    write_all(fd, body.data(), body.size());
    write_all(fd, "\r\n");
    lines.next_named("ACK_RANGE");
    // Read without a lock: the agent acknowledges after its last append and leaves the writer
    // alone until the next header.
    if (writer.used() != body_size) state.SkipWithError("the writer did not get the whole body");
    ++completed;
  }
  state.SetBytesProcessed(static_cast<int64_t>(completed * body_size));
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // The shutdown above wakes the agent from its blocking read; without an end of stream this join
  // would wait forever.
  agent.join();
  ::close(listener);
}

// Wall-clock time is used because much of the work runs on another thread, which this thread's CPU
// time would miss.
BENCHMARK(BM_client_srs_update_into_writer)->Iterations(rounds)->UseRealTime();
BENCHMARK(BM_raw_socket_into_writer)->Arg(512)->Arg(65536)->Iterations(rounds)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
