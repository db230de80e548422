#pragma once

// The Python fake central server (tests/peers/fake_server.py) as a child process of a C++ test: started with
// --control on loopback, its output lines collected by a reader thread, control lines written to its standard input
// and acknowledged. Stopped (SIGTERM, then waited for) when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace a2s_test_n {

class fake_server_process_t {
 public:
  explicit fake_server_process_t(const std::vector<std::string>& options) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"python3", std::string(QUELT_TEST_SOURCE_DIR) + "/tests/peers/fake_server.py",
                                     "--listen", "127.0.0.1", "--control"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    control_ = fdopen(to_child[1], "w");
    output_ = fdopen(from_child[0], "r");
    reader_ = std::thread([this] { read_lines(); });
    const std::string first = wait_for([](const std::string& line) { return line.rfind("port ", 0) == 0; });
    if (first.empty()) throw std::runtime_error("the fake server printed no port");
    port_ = std::stoi(first.substr(5));
  }

  ~fake_server_process_t() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(control_);
    reader_.join();
    std::fclose(output_);
  }

  fake_server_process_t(const fake_server_process_t&) = delete;
  fake_server_process_t& operator=(const fake_server_process_t&) = delete;

  int port() const { return port_; }

  // Writes a control line and waits for the server to acknowledge it; false on an error line or a time-out.
  bool control(const std::string& line) {
    const size_t from = size();
    std::fprintf(control_, "%s\n", line.c_str());
    std::fflush(control_);
    const std::string answer = wait_for(
        [&line](const std::string& out) { return out == "ok " + line || out.rfind("error ", 0) == 0; }, from);
    return answer == "ok " + line;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

  std::vector<std::string> lines(size_t from = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::string>(lines_.begin() + static_cast<long>(std::min(from, lines_.size())), lines_.end());
  }

  // The first line from position `from` on that matches; empty after the time-out.
  std::string wait_for(const std::function<bool(const std::string&)>& match, size_t from = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t at = from;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; at < lines_.size(); ++at) {
        if (match(lines_[at])) return lines_[at];
      }
      if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::string();
    }
  }

 private:
  void read_lines() {
    char buffer[4096];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, output_) != nullptr) {
      line += buffer;
      if (line.empty() || line.back() != '\n') continue;
      line.pop_back();
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      line.clear();
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::FILE* control_ = nullptr;
  std::FILE* output_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
  std::thread reader_;
};

}  // namespace a2s_test_n
