/*
 * Runs the Python server as a child and turns its printed output into a list of lines that tests
 * can search and wait on. Construction spawns the child, starts the reader thread and waits for
 * the "port" line. The reader appends finished lines under the mutex and signals the condition
 * variable on which find() and wait_for() sleep. Since lines are only ever appended, a position
 * taken from size() stays valid and marks where to look for later output.
 */
#include "tests/peers/fake_server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace peers {

namespace {

// Resetting to -1 makes a second call harmless; otherwise it could close a descriptor number that
// has since been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

const std::chrono::seconds exit_limit(20);

bool reaped_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is no child left to wait for, so it
    // counts as gone.
    if (reaped == pid || (reaped < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The server's start and its control answers are waited for well past what they need on an idle machine: Python's
// start-up takes seconds when every core is busy, and a pushed 100 MB body, read by a sanitized client, has taken
// over thirty. A success costs no extra wait; the limit stays well inside a test's own time-out.
constexpr std::chrono::milliseconds answer_limit(120000);

}  // namespace

fake_server_process_t::fake_server_process_t(const std::vector<std::string>& args) {
  spawn(args);
  reader_ = std::thread([this] { read_output(); });
  const std::string first = wait_for([](const std::string&) { return true; }, 0, answer_limit);
  if (!starts_with(first, "port ")) {
    // The destructor does not run when a constructor throws, so the child and the reader thread
    // must be ended here. The text in first is empty if the child exited or stayed quiet until the
    // limit.
    shut_down();
    throw std::runtime_error("the fake server did not start listening: " + first);
  }
  port_ = static_cast<unsigned short>(std::stoul(first.substr(5)));
}

void fake_server_process_t::spawn(const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own control input open. The dup2 actions below create descriptors 0 and 1 without that flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the control pipe");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::runtime_error("cannot make the output pipe");
  }
  std::vector<std::string> argv_text = {"python3", QUELT_TEST_SOURCE_DIR "/tests/peers/fake_server.py", "--listen",
                                        "127.0.0.1", "--control"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change or go away before the spawn call.
  for (std::string& arg : argv_text) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // Returns an error number instead of setting errno, hence strerror(spawned) below.
  const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The parent keeps just these two ends. As its copy of the output's write end is closed, the
  // reader can see the end of output when the child goes.
  control_fd_ = to_child[1];
  output_fd_ = from_child[0];
  if (spawned != 0) {
    pid_ = -1;
    close_fd(control_fd_);
    close_fd(output_fd_);
    throw std::runtime_error(std::string("cannot start the fake server: ") + std::strerror(spawned));
  }
}

fake_server_process_t::~fake_server_process_t() { shut_down(); }

// The order matters: the child must be gone for the reader to meet the end of output, and the
// reader must be joined before its descriptor is closed.
void fake_server_process_t::shut_down() {
  close_fd(control_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!reaped_within(pid_, exit_limit)) {
      // A server that outlives its SIGTERM would hold the test until CTest's time-out, with nothing said.
      ::kill(pid_, SIGKILL);
      reaped_within(pid_, exit_limit);
      std::fprintf(stderr, "the fake central server did not end within %lld s of SIGTERM\n",
                   static_cast<long long>(exit_limit.count()));
      std::abort();
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  close_fd(output_fd_);
}

bool fake_server_process_t::control(const std::string& line) {
  const std::string ok = "ok " + line;
  // Taken before the write, so that the answer cannot slip past and an earlier "ok" for the same
  // line is not mistaken for it. With 7 lines printed, the search starts at position 7.
  const size_t from = size();
  const std::string text = line + "\n";
  if (::write(control_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  const std::string answer =
      wait_for([&ok](const std::string& printed) { return printed == ok || starts_with(printed, "error "); }, from,
               answer_limit);
  return answer == ok;
}

size_t fake_server_process_t::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::vector<std::string> fake_server_process_t::lines(size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The min() makes a position past the end give an empty list.
  return std::vector<std::string>(lines_.begin() + static_cast<long>(std::min(from, lines_.size())), lines_.end());
}

std::vector<std::string> fake_server_process_t::commands(int connection) const {
  // The closing blank keeps connection 1 from also matching "app 12 ...".
  const std::string prefix = "app " + std::to_string(connection) + " ";
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    if (starts_with(line, prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::vector<std::string> fake_server_process_t::all_commands() const {
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    if (starts_with(line, "app ")) out.push_back(line.substr(4));
  }
  return out;
}

size_t fake_server_process_t::count(const std::string& line) const {
  const std::vector<std::string> printed = lines();
  return static_cast<size_t>(std::count(printed.begin(), printed.end(), line));
}

size_t fake_server_process_t::errors() const {
  const std::vector<std::string> printed = lines();
  return static_cast<size_t>(
      std::count_if(printed.begin(), printed.end(), [](const std::string& line) { return starts_with(line, "error "); }));
}

// Calls match with mutex_ held, so match must not call back into methods that lock it, such as
// size() or lines(). One deadline covers the whole search, so unrelated lines do not prolong it.
size_t fake_server_process_t::find(const line_match_t& match, size_t from, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  for (size_t at = from;; ++at) {
    while (at >= lines_.size()) {
      // Tested only when no line is left to look at, so the last lines before the end can still
      // match.
      if (ended_) return std::string::npos;
      // The wait releases the lock and lines_ may grow meanwhile, which is why its size is checked
      // again even after a time-out.
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && at >= lines_.size()) {
        return std::string::npos;
      }
    }
    if (match(lines_[at])) return at;
  }
}

std::string fake_server_process_t::wait_for(const line_match_t& match, size_t from,
                                            std::chrono::milliseconds limit) const {
  const size_t at = find(match, from, limit);
  // Reading the line after find() has released the lock works because lines are never removed. A
  // matched empty line looks the same as no match.
  return at == std::string::npos ? std::string() : lines(at).front();
}

bool fake_server_process_t::wait_for(const predicate_t& predicate, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs under mutex_ as well. The end of the output does not cut this wait short,
  // unlike in find().
  return changed_.wait_for(lock, limit, [&] { return predicate(lines_); });
}

bool fake_server_process_t::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    // One last check, in case the condition came true during the final sleep. No lock is held
    // here, so the condition may call count() or lines().
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void fake_server_process_t::read_output() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Only the new bytes are searched, and the finished lines leave in one erase: a long line arriving in many
    // reads then costs its length once, not once per read.
    size_t start = 0;
    // Bytes kept from earlier reads hold no newline, so the search begins behind them. With "ab"
    // kept and "c\nd" read, it starts at 2, finds the newline at 3, adds "abc" and keeps "d".
    size_t end = partial_.size();
    partial_.append(buffer, static_cast<size_t>(got));
    while ((end = partial_.find('\n', end)) != std::string::npos) {
      add_line(partial_.substr(start, end - start));
      start = ++end;
    }
    partial_.erase(0, start);
  }
  // Wakes the waiters so that find() gives up at once instead of sitting out its limit. Text after
  // the last newline is not added as a line.
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void fake_server_process_t::add_line(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
  // Several threads may be waiting for different lines, so all are woken to check.
  changed_.notify_all();
}

}  // namespace peers
