#pragma once

// Helpers of the file-layer tests: a scratch directory, whole-file access without the code under test, a child
// process for limits that must not hit the test runner, and a scoped capture of what is logged.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kern/logger.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace file_layer_test {

using test_support_n::entries_of;

// A scratch directory in the build tree.
class temp_dir_t : public test_support_n::temp_dir_t {
public:
  temp_dir_t() : test_support_n::temp_dir_t(QUELT_TEST_BINARY_DIR) {}
};

// Works in another directory for the life of the object.
class scoped_chdir_t {
public:
  explicit scoped_chdir_t(const std::string& path) {
    char* current = getcwd(nullptr, 0);
    previous_ = current != nullptr ? current : "/";
    free(current);
    changed_ = chdir(path.c_str()) == 0;
  }
  ~scoped_chdir_t() {
    if (chdir(previous_.c_str()) != 0) chdir("/");
  }
  scoped_chdir_t(const scoped_chdir_t&) = delete;
  scoped_chdir_t& operator=(const scoped_chdir_t&) = delete;
  bool changed() const { return changed_; }

private:
  std::string previous_;
  bool changed_;
};

// Sets a umask for the life of the object.
class scoped_umask_t {
public:
  explicit scoped_umask_t(mode_t mask) : previous_(umask(mask)) {}
  ~scoped_umask_t() { umask(previous_); }

private:
  mode_t previous_;
};

inline void write_bytes(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline mode_t mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The lowest descriptor of this process open on path, or -1.
inline int descriptor_of(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return -1;
  std::string wanted = real;
  free(real);
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == wanted) return fd;
  }
  return -1;
}

// Bytes that zlib cannot compress, so that compressed and plain sizes stay close.
inline std::string incompressible(size_t size) {
  std::string bytes(size, '\0');
  unsigned state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 23);
  }
  return bytes;
}

// Runs body in a child whose files may grow to at most max_file_size bytes (writes beyond fail with EFBIG);
// returns the child's exit status, or -1 when it did not exit normally.
inline int run_with_file_size_limit(rlim_t max_file_size, const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {max_file_size, max_file_size};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Publishes a fresh capturing logger for the life of the object and puts the previous one back afterwards; the
// capturing logger is then retired, not deleted, as another thread may still be inside it.
class scoped_capture_t {
public:
  scoped_capture_t() : logger_(new ::capture_logger_t), previous_(if_logger_t::Log.exchange(logger_)) {}
  ~scoped_capture_t() {
    if_logger_t::Log.exchange(previous_);
    if_logger_t::Log.retire(logger_);
  }
  scoped_capture_t(const scoped_capture_t&) = delete;
  scoped_capture_t& operator=(const scoped_capture_t&) = delete;

  std::vector<std::pair<int, std::string>> lines() const {
    std::vector<std::pair<int, std::string>> out;
    for (const ::capture_logger_t::line_t& line : logger_->lines()) out.emplace_back(line.level, line.text);
    return out;
  }

private:
  ::capture_logger_t* logger_;
  if_logger_t* previous_;
};

}  // namespace file_layer_test
