// The server protocol client and its session over a real loopback TCP connection, the input playing the server.
//
// Input: one selector byte, then the server's byte stream as plain text. The selector picks
//   bits 0-2  what the client awaits once connected: 0 its own requests (RIGHTS, CONFIG, INSTALLLIST, SCHEDULE in
//             turn), 1 TIME, 2 SRS_UPDATE into a file, 3 SRS_UPDATE into a mapped file, 4 ACCEPTED, 5 CONFIGACCEPTED,
//             6 ENVIRONMENTACCEPTED, 7 nothing;
//   bits 3-4  how the stream is written: whole, one byte per write, or one line per write;
//   bit 5     the agent registers as a new station instead of logging in.
// The harness switches compression and encryption on in the stream where the agent does (compression after the
// PROTOCOL line for a server below 2.2, both after AUTHORIZE OK from 2.2 on, with the password "pw" and the two
// words of that line), so the handshake handlers (PROTOCOL, SIGNATURE, AUTHORIZE, GOTIT, CHALLENGE, PING, VIOLATION)
// and the reply handlers all see server input, with the filters changing mid-stream.
//
// Findings besides crashes and sanitizer reports: a violation the agent raises, or an exception that leaves the
// io_service, with a text none of its parsers and handlers document, and an agent that does not close the connection
// once the server has ended its side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/iostreams/device/mapped_file.hpp>
#include <boost/make_shared.hpp>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/commands.h"
#include "net2/proto/text_protocol_layer.h"
#include "tests/net2/proto/a2s/channel_codec.h"
#include "tests/support/poll_wait.h"

namespace {

using net2::proto::a2s::client;
using net2::proto::a2s::session_layer;

const char violation_format[] = "[Layer/A2SSession] %s: Will disconnect due to violation %s";

// Every text a violation of the agent may carry: the command parser's, the inflate filter's, the handshake
// machine's and the handlers' own.
const std::initializer_list<const char*> documented = {
    // the command parser and its body sinks
    "cannot convert sequence number ", "invalid sequence number ", "command header exceed maximum header size",
    "didn`t got \\n symbol after \\r after command", "empty request without even command name",
    "didn`t got \\r after command body", "didn`t got \\n after \\r after command body",
    "command body exceed maximum body size", "body piece does not fit into mapped file",
    // the parameter decoder and the base library's number reader, whose errors pass through unchanged
    "single % at end: ", "single char after %: ", "invalid quoted string ", "empty string", "illegal char ",
    "no exponent present in string ", "scanned number ", "too long scanned number ", "number \"", "invalid symbol ",
    // the filters
    "ZLIB inflation filter: ",
    // the session
    "server protocol is too ancient", "incompatible compression settings", "incompatible crypting settings",
    "Unexpected transition. Event: ", "this server does not support ", "error during processing ",
    "invalid parameters in ", "need 24 words in signature", "unknown parameters in ",
    "AUTHORIZE: OK requires 2 parameters", "expected authorization response code",
    "invalid server response, expected OK, newbie or goaway", "not enough params for AUTHORIZE goaway",
    // the client
    "unknown command ", "unexpected ", "invalid number of parameters in ", "invalid number \"", "invalid ",
    "error in ", "bad TIME command params", "cannot convert first two CONFIG parameters to numbers", "body of "};

// Checks the text of every violation the agent raises; everything else is formatted away.
class violation_checker_t : public if_logger_t {
 public:
  violation_checker_t() { set_level(12); }
  void log(int level, const char* format, va_list args) override {
    if (level != 1 || std::strcmp(format, violation_format) != 0) return;
    va_list copy;
    va_copy(copy, args);
    va_arg(copy, const char*);
    const std::string text = va_arg(copy, const char*);
    va_end(copy);
    if (!fuzz_n::starts_with_any(std::runtime_error(text), documented)) {
      fuzz_n::finding("violation with an undocumented text: " + text);
    }
  }
  size_t write(const char*) override { return 0; }
};

// One io_service for the run, on a thread of its own that, like the agent's worker loop, enters run() again after
// an exception. The transport passes a receive handler's error on after it has dropped the connection, so what
// leaves run() must be a documented violation. Never destroyed; its thread is ended and joined at exit, before the
// logger it writes to goes (an exit handler registered after the logger was made runs before its destruction): the
// last input's connection may still be taken down on it when the process ends.
struct running_io_t {
  boost::asio::io_service service;
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work{service.get_executor()};
  std::thread thread;

  void serve() {
    for (;;) {
      try {
        service.run();
        return;
      } catch (const std::exception& e) {
        if (!fuzz_n::starts_with_any(e, documented)) {
          fuzz_n::finding(std::string("undocumented exception out of the io_service: ") + e.what());
        }
      }
    }
  }
  void end() {
    work.reset();
    service.stop();
    thread.join();
  }
};

running_io_t& running_io() {
  static running_io_t* const running = [] {
    running_io_t* made = new running_io_t;
    made->thread = std::thread([made] { made->serve(); });
    std::atexit([] { running_io().end(); });
    return made;
  }();
  return *running;
}

boost::asio::io_service& io() { return running_io().service; }

// The listening socket of the harness on 127.0.0.1, and its port.
int listener(uint16_t& port) {
  static uint16_t bound = 0;
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      fuzz_n::finding("cannot listen on the loopback");
    }
    bound = ntohs(address.sin_port);
    return s;
  }();
  port = bound;
  return fd;
}

// The place of the bodies that go to a file, made once and removed when the process ends, so that replays leave
// nothing behind. Never freed: the io thread may still write there while the process ends.
const std::string& scratch_dir() {
  static const std::string* const dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/client_dispatch.XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) fuzz_n::finding("cannot make a scratch directory");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return new std::string(pattern);
  }();
  return *dir;
}

boost::shared_ptr<net2::proto::text_protocol_layer::writer_iface> body_writer(bool mapped) {
  typedef net2::proto::text_protocol_layer tpl;
  if (!mapped) return boost::make_shared<tpl::file_writer>((scratch_dir() + "/body").c_str(), false);
  boost::iostreams::mapped_file_params params(scratch_dir() + "/mapped");
  params.flags = boost::iostreams::mapped_file::readwrite;
  params.new_file_size = 64;
  return boost::make_shared<tpl::mapped_file_writer>(boost::make_shared<boost::iostreams::mapped_file>(params), 8);
}

client::cmd_ptr awaited_command(unsigned kind) {
  const net2::proto::a2s::completion_t ignore = [](net2::proto::a2s::cmd_outcome) {};
  namespace commands = net2::proto::a2s::commands;
  switch (kind) {
    case 1:
      return commands::time_sync::create();
    case 2:
    case 3:
      return commands::update_download::create("10-qltbases", 5, -1, {'1'}, body_writer(kind == 3), ignore);
    case 4:
      return commands::statistics("s", ignore);
    case 5:
      return commands::save_config(30, "c", ignore);
    case 6:
      return commands::environment("e", "f", ignore);
    default:
      return client::cmd_ptr();
  }
}

// The words of a line, split at blanks.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t blank = line.find(' ', at);
    const size_t end = blank == std::string::npos ? line.size() : blank;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// A capability word in the list, compared as the session compares it: case-insensitively.
bool has_word(std::string list, const std::string& word) {
  for (char& c : list) c = c == ',' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& item : words_of(list)) {
    if (item == word) return true;
  }
  return false;
}

// The server's side of the stream: each line after the one that switches a filter on goes through the same filter.
class server_stream_t {
 public:
  // The next piece of the plain stream in wire form; a piece may end in the middle of a line.
  std::string encode(const std::string& plain) {
    std::string wire;
    for (char c : plain) {
      line_ += c;
      pending_ += c;
      if (c != '\n') continue;
      wire += codec_ ? codec_->encode(pending_) : pending_;
      pending_.clear();
      switch_after(line_);
      line_.clear();
    }
    if (!pending_.empty()) wire += codec_ ? codec_->encode(pending_) : pending_;
    pending_.clear();
    return wire;
  }

 private:
  void switch_after(const std::string& line) {
    std::vector<std::string> words = words_of(line.substr(0, line.find('\r')));
    if (words.size() < 2) return;
    if (words[1] == "PROTOCOL" && words.size() >= 5) {
      older_ = words[2] == "2" && (words[3] == "1" || words[3] == "0");
      compress_ = has_word(words[4], "COMP");
      crypt_ = has_word(words[4], "CRYPT");
      if (older_ && compress_ && !codec_) {
        codec_.reset(new session_test_n::channel_codec_t);
        codec_->compress();
      }
      return;
    }
    if (words[1] != "AUTHORIZE" || words.size() < 5 || words[2] != "OK") return;
    if (!codec_) codec_.reset(new session_test_n::channel_codec_t);
    if (!older_ && compress_) codec_->compress();
    if (crypt_) {
      codec_->encipher("pw", static_cast<d_uint32_t>(std::strtoul(words[3].c_str(), nullptr, 16)),
                       static_cast<d_uint32_t>(std::strtoul(words[4].c_str(), nullptr, 16)));
    }
  }

  std::string line_;
  std::string pending_;
  bool older_ = false;
  bool compress_ = false;
  bool crypt_ = false;
  std::unique_ptr<session_test_n::channel_codec_t> codec_;
};

void write_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the agent closed first
    sent += static_cast<size_t>(n);
  }
}

// Cuts the stream as the selector says.
std::vector<std::string> pieces_of(const std::string& stream, unsigned delivery) {
  std::vector<std::string> pieces;
  if (delivery == 1) {
    for (char c : stream) pieces.emplace_back(1, c);
    return pieces;
  }
  if (delivery != 2) return {stream};
  size_t at = 0;
  while (at < stream.size()) {
    const size_t end = stream.find('\n', at);
    const size_t stop = end == std::string::npos ? stream.size() : end + 1;
    pieces.push_back(stream.substr(at, stop - at));
    at = stop;
  }
  return pieces;
}

// Reads until the agent closes; false when it does not within the time.
bool drain_until_closed(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!test_support_n::readable_within(fd, 20)) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (if_logger_t::Log.replace(new violation_checker_t), true);
  (void)ready;
  if (size == 0) return 0;
  const unsigned awaited = data[0] & 7;
  const unsigned delivery = (data[0] >> 3) & 3;
  const bool newbie = (data[0] & 0x20) != 0;
  const std::string stream = fuzz_n::text_of(data + 1, size - 1);

  uint16_t port = 0;
  const int listening = listener(port);
  client::durations limits;
  limits.session.violation_grace = boost::posix_time::milliseconds(100);
  limits.stop_delay = std::chrono::milliseconds(100);
  const boost::shared_ptr<client> agent = client::create(io(), limits);
  if (awaited != 0) agent->on_connect_result.disconnect_all_slots();
  const client::cmd_ptr command = awaited_command(awaited);
  if (command) {
    const boost::weak_ptr<client> weak = agent;
    agent->session()->on_connect_result.connect([weak, command](net2::proto::a2s::connection_errors code, const char*) {
      const boost::shared_ptr<client> self = weak.lock();
      if (self && code == net2::proto::a2s::conn_err_none) self->process_async_cmd(command);
    });
  }
  session_layer::connect_opts options;
  options.newbie_name = "station";
  if (newbie) {
    options.newbie_id = "nid-1";
  } else {
    options.id = "agent-1";
    options.password = "pw";
  }
  agent->async_connect("tcp/127.0.0.1:" + std::to_string(port), options);
  if (!test_support_n::readable_within(listening, 2000)) fuzz_n::finding("the agent did not connect");
  const int server = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) fuzz_n::finding("cannot accept the agent");

  server_stream_t encoder;
  for (const std::string& piece : pieces_of(stream, delivery)) write_all(server, encoder.encode(piece));
  ::shutdown(server, SHUT_WR);
  const bool closed = drain_until_closed(server);
  ::close(server);
  if (!closed) fuzz_n::finding("the agent kept the connection after the server ended it");
  agent->session()->disconnect();
  return 0;
}
