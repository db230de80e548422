#pragma once

// The fake central server (tests/peers/fake_server.py) as a child process listening on 127.0.0.1, for C++ tests that
// drive the real client stack against it. Its control input is a pipe the test writes control lines to; every line
// it prints is collected by a reader thread. The child ends with the object.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class fake_server_process_t {
 public:
  // script: the path of fake_server.py; args: its options besides --listen and --control (version, capabilities,
  // rules, credentials). Throws std::runtime_error when the server does not start listening.
  fake_server_process_t(const std::string& script, const std::vector<std::string>& args);
  ~fake_server_process_t();
  fake_server_process_t(const fake_server_process_t&) = delete;
  fake_server_process_t& operator=(const fake_server_process_t&) = delete;

  unsigned short port() const { return port_; }

  // Sends a control line and waits until the server has acted on it; false when it refused the line or did not
  // answer in time.
  bool control(const std::string& line);

  // Every line printed so far, the first ("port P") included.
  std::vector<std::string> lines() const;
  // The command lines received on connection number `connection` (from 1), without their sequence numbers.
  std::vector<std::string> commands(int connection) const;
  // The command lines received on every connection, each prefixed by its connection number and a blank.
  std::vector<std::string> all_commands() const;
  size_t count(const std::string& line) const;
  // The number of "error <text>" lines: control lines refused, or what the agent sent broke the server's rules.
  size_t errors() const;

  // Polls the condition until it holds or the time is up; returns its last answer.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  void read_output();
  void shut_down();

  pid_t pid_ = -1;
  int control_fd_ = -1;
  int output_fd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::string partial_;             // only the reader thread
  std::thread reader_;
};

}  // namespace peers
