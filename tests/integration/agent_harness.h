#pragma once

// The integration tests' harness: a temporary directory, a configuration that points every path into it, and the
// real quelt-agent binary started as a child with its standard streams on pipes.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace harness {

using test_support_n::temp_dir_t;

// The agent's configuration as sections of "name = value" lines, written out as a file.
class agent_config_t {
 public:
  // Standalone or enterprise mode, pid file, cache directory, log file (level debug) and IPC address in dir. In
  // enterprise mode also the test server's public key (tests/peers/test_server.pub, copied into dir), as the central
  // server a loopback port of this process that takes connections and never answers, and in the cache the login,
  // key digest and registration id of a station that server knows (tests/peers/known_station.py).
  agent_config_t(const temp_dir_t& dir, bool enterprise);

  void set(const std::string& section, const std::string& name, const std::string& value);
  void erase(const std::string& section, const std::string& name);
  std::string text() const;
  void write(const std::string& path) const;

 private:
  void set_known_station(const temp_dir_t& dir);

  std::map<std::string, std::map<std::string, std::string>> sections_;
};

struct result_t {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// One run of quelt-agent; the child is killed when the object goes while it still runs.
class agent_process_t {
 public:
  explicit agent_process_t(const std::vector<std::string>& args, const std::string& input = std::string());
  ~agent_process_t();
  agent_process_t(const agent_process_t&) = delete;
  agent_process_t& operator=(const agent_process_t&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  std::string out() const;
  std::string err() const;
  // Polls until the predicate holds or the time-out passes; returns the predicate's last answer.
  static bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
  // Waits for the child's end; returns false on time-out (the child is then killed).
  bool wait_exit(std::chrono::milliseconds timeout);
  int exit_status() const { return exit_status_; }
  bool running();

 private:
  void read_outputs();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int exit_status_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  std::string out_;  // guarded by mutex_
  std::string err_;  // guarded by mutex_
  std::thread reader_;
};

struct terminal_result_t {
  int exit_status = -1;
  std::string output;    // standard output and error, both on the terminal
  bool echo_on = false;  // the terminal's echo flag once the agent has ended
};

// Runs the agent with a pseudo-terminal as its standard streams; the input is typed at once (a "\x04" at a line's
// start ends the input).
terminal_result_t run_on_terminal(const std::vector<std::string>& args, const std::string& input);

// While it lives, every agent this process starts runs as the unprivileged user "nobody" through setpriv, when the
// tests run as root (as in CI), and the directory is handed to that user. The cache refuses to create items as root.
class unprivileged_runs_t {
 public:
  explicit unprivileged_runs_t(const temp_dir_t& dir);
  ~unprivileged_runs_t();
  unprivileged_runs_t(const unprivileged_runs_t&) = delete;
  unprivileged_runs_t& operator=(const unprivileged_runs_t&) = delete;
};

// The payload of a cache item, read by the independent decoder tests/peers/cache_items.py; throws when the item is
// missing or damaged.
std::string decode_cache_item(const std::string& cache_dir, const std::string& name);

std::string agent_binary();
// Runs to completion (at most the time-out) and returns status and outputs.
result_t run_agent(const std::vector<std::string>& args, const std::string& input = std::string(),
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// The lines of the text holding the pattern, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& pattern);
// The suite's common ini file, which enterprise runs read from its compiled (test build) path; made empty if missing.
void ensure_common_ini();

}  // namespace harness
