#pragma once

// The fake central server (tests/peers/fake_server.py) as a child process listening on 127.0.0.1, for C++ tests that
// drive the real client stack against it. Its control input is a pipe the test writes control lines to; every line
// it prints is collected by a reader thread. The child ends with the object.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class fake_server_process_t {
 public:
  // Accepts or refuses one printed line.
  typedef std::function<bool(const std::string&)> line_match_t;
  // Decides on everything printed so far.
  typedef std::function<bool(const std::vector<std::string>&)> predicate_t;

  // args: the server's options besides --listen and --control (version, capabilities, rules, credentials). Throws
  // std::runtime_error when the server does not start listening.
  explicit fake_server_process_t(const std::vector<std::string>& args);
  ~fake_server_process_t();
  fake_server_process_t(const fake_server_process_t&) = delete;
  fake_server_process_t& operator=(const fake_server_process_t&) = delete;

  unsigned short port() const { return port_; }
  // The address as the client's connect takes it.
  std::string address() const { return "tcp/127.0.0.1:" + std::to_string(port_); }

  // Sends a control line and waits until the server has acted on it; false when it refused the line (or printed
  // another error first) or did not answer in time. A refused line is a broken test: the caller checks.
  [[nodiscard]] bool control(const std::string& line);

  // The number of lines printed so far: a position for lines() and wait_for() to start from.
  size_t size() const;
  // Every line printed from position `from` on, the first ("port P") at position 0.
  std::vector<std::string> lines(size_t from = 0) const;
  // The command lines received on connection number `connection` (from 1), without their sequence numbers.
  std::vector<std::string> commands(int connection) const;
  // The command lines received on every connection, each prefixed by its connection number and a blank.
  std::vector<std::string> all_commands() const;
  size_t count(const std::string& line) const;
  // The number of "error <text>" lines: control lines refused, or what the agent sent broke the server's rules.
  size_t errors() const;

  // The position of the first line at `from` or later that `match` accepts, waiting for it; npos after the time-out
  // or once the server's output has ended.
  size_t find(const line_match_t& match, size_t from = 0,
              std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  // The line find() finds; empty when it finds none.
  std::string wait_for(const line_match_t& match, size_t from = 0,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  // Waits until the predicate holds for the lines printed so far; returns its last answer.
  bool wait_for(const predicate_t& predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

  // Polls the condition until it holds or the time is up; returns its last answer.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  void spawn(const std::vector<std::string>& args);
  void read_output();
  void add_line(std::string line);
  void shut_down();

  pid_t pid_ = -1;
  int control_fd_ = -1;
  int output_fd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_; the output pipe reached its end
  std::string partial_;             // only the reader thread
  std::thread reader_;
};

}  // namespace peers
