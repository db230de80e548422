/*
 * Starts the server script in a child process and turns its output into a growing list of lines
 * that tests can wait on. The constructor returns only after the first line has given the port, so
 * address() is usable from then on. A reader thread appends lines under mutex_ and signals
 * changed_; control() and wait_for() sleep on that signal, while received() filters a snapshot.
 * The destructor ends the child first, because its exit is what lets the reader finish.
 */
#pragma once

// tests/peers/fake_server.py as a child process for tests that connect a real server protocol client: started on
// loopback with control lines on its standard input, its output lines collected by a thread.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class fake_server_process_t {
 public:
  typedef std::function<bool(const std::vector<std::string>&)> predicate_t;

  // Extra options as fake_server.py takes them; "--listen 127.0.0.1 --control" come first.
  explicit fake_server_process_t(const std::vector<std::string>& options) {
    // The first pipe carries control lines to the child's input, the second its output back; index
    // 0 is the reading end of each.
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must not keep in[1], or it would hold its own input open and never see its end.
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      std::vector<std::string> args = {"python3", QUELT_TEST_SOURCE_DIR "/tests/peers/fake_server.py", "--listen",
                                       "127.0.0.1", "--control"};
      args.insert(args.end(), options.begin(), options.end());
      // The pointers refer to the strings in args, which must not change between here and execvp.
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      // Reached only when execvp fails; _exit skips the exit handlers and stdio buffers copied
      // from the test process.
      _exit(127);
    }
    close(in[0]);
    // Were this copy of the writing end left open, the reader would never get end of file and the
    // destructor's join would hang.
    close(out[1]);
    control_fd_ = in[1];
    out_fd_ = out[0];
    // Started in the body, when out_fd_ is set and the mutex, condition and list declared after
    // reader_ already exist.
    reader_ = std::thread([this] { read_lines(); });
    std::string port_line;
    if (!wait_for([&](const std::vector<std::string>& lines) {
          if (lines.empty()) return false;
          port_line = lines.front();
          return true;
        })) {
      throw std::runtime_error("the fake server did not start");
    }
    if (port_line.compare(0, 5, "port ") != 0) throw std::runtime_error("fake server: " + port_line);
    port_ = port_line.substr(5);
  }

  ~fake_server_process_t() {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child and so ensures its output is closed before the join; out_fd_ is closed last
    // because the reader uses it until then.
    waitpid(pid_, &status, 0);
    close(control_fd_);
    reader_.join();
    close(out_fd_);
  }

  fake_server_process_t(const fake_server_process_t&) = delete;
  fake_server_process_t& operator=(const fake_server_process_t&) = delete;

  std::string address() const { return "tcp/127.0.0.1:" + port_; }

  // Sends a control line and waits for its acknowledgement.
  void control(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(control_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the fake server");
    }
    if (!wait_for([&](const std::vector<std::string>& lines) { return contains(lines, "ok " + line); })) {
      throw std::runtime_error("the fake server did not take \"" + line + "\"");
    }
  }

  bool wait_for(const predicate_t& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, so it must use the list it is given; calling lines() or
    // received() from it would deadlock. On timeout the result is the predicate's last answer.
    return changed_.wait_for(lock, timeout, [&] { return predicate(lines_); });
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // The application-phase commands the server received with the given name, as "app C NAME ..." lines.
  std::vector<std::string> received(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      // In "app 3 PING x" the search from index 4 finds the space at 5, and the name is compared
      // from 6 together with its trailing space, so "PINGS" does not match "PING".
      const size_t space = line.find(' ', 4);
      if (line.compare(0, 4, "app ") == 0 && space != std::string::npos &&
          line.compare(space + 1, name.size() + 1, name + " ") == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

  static bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  void read_lines() {
    // Holds an unfinished line between reads: after "port 4000\nok" the first line is stored and
    // "ok" waits for the rest.
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(pending.substr(0, end));
        }
        changed_.notify_all();
        pending.erase(0, end + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int control_fd_ = -1;
  int out_fd_ = -1;
  std::string port_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
};
