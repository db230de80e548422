#pragma once

// tests/peers/fake_server.py as a child process of the test, driven through its control lines: it listens on
// 127.0.0.1, its output lines are collected as they come, and control() returns once the server has taken a line.
// The child is ended (SIGTERM) when the object goes.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support_n {

class fake_server_child_t {
 public:
  // Extra command-line options of the server, e.g. {"--version", "2.9"}.
  explicit fake_server_child_t(const std::vector<std::string>& options) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {"python3", QUELT_TEST_SOURCE_DIR "/tests/peers/fake_server.py", "--listen",
                                     "127.0.0.1", "--control"};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    control_ = fdopen(to_child[1], "w");
    output_ = fdopen(from_child[0], "r");
    reader_ = std::thread([this] { read_lines(); });
    const std::string first = wait_for("port [0-9]+");
    if (first.empty()) throw std::runtime_error("the fake server did not start");
    port_ = std::stoi(first.substr(5));
  }

  ~fake_server_child_t() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(control_);
    reader_.join();
    std::fclose(output_);
  }

  fake_server_child_t(const fake_server_child_t&) = delete;
  fake_server_child_t& operator=(const fake_server_child_t&) = delete;

  int port() const { return port_; }

  // Sends a control line; true once the server printed "ok <line>", false on its "error ..." or a time-out. The
  // lines it printed meanwhile stay for wait_for.
  bool control(const std::string& line) {
    size_t from = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      from = lines_.size();
    }
    std::fprintf(control_, "%s\n", line.c_str());
    std::fflush(control_);
    const std::string quoted = std::regex_replace(line, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
    return !find(from, "ok " + quoted, "error .*", std::chrono::seconds(10)).empty();
  }

  // The first line after those found by earlier waits that matches the pattern as a whole; empty on time-out or
  // when a line matches the failure pattern first.
  std::string wait_for(const std::string& pattern, const std::string& failure = std::string(),
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return find(next_, pattern, failure, limit);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void read_lines() {
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, output_) != nullptr) {
      std::string line(buffer);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::string find(size_t& from, const std::string& pattern, const std::string& failure,
                   std::chrono::milliseconds limit) {
    const std::regex wanted(pattern);
    const std::regex refused(failure.empty() ? std::string("(?!)") : failure);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; from < lines_.size(); ++from) {
        if (std::regex_match(lines_[from], refused)) return std::string();
        if (std::regex_match(lines_[from], wanted)) return lines_[from++];
      }
      if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::string();
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  FILE* control_ = nullptr;
  FILE* output_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  size_t next_ = 0;                 // guarded by mutex_; where wait_for goes on
  bool ended_ = false;              // guarded by mutex_
};

}  // namespace test_support_n
