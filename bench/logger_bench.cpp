// Log lines per second through the file logger at an enabled level, and the cost of a call at a disabled level,
// beside a hand-written loop that makes the same line from the same calls and writes it the same way.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "kern/file_logger.h"
#include "kern/kernel.h"
#include "kern/log_guard.h"
#include "kern/logger.h"

namespace {

std::string scratch_path(const char* name) {
  return std::string("/tmp/logger_bench_") + std::to_string(getpid()) + "_" + name;
}

// A file logger published as the process-wide logger for one benchmark, removed with its file afterwards.
class published_file_logger_t {
 public:
  explicit published_file_logger_t(const char* name) : path_(scratch_path(name)) {
    file_logger_t* logger = new file_logger_t;
    ok_ = logger->init(path_, "none");
    if_logger_t::Log.replace(logger);
  }
  ~published_file_logger_t() {
    if_logger_t::Log.replace(nullptr);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_;
};

// A clock on which an hour passes between two readings: the guard's budget of a call site is full at every line, so
// a row measures the way of a line that is written, the guard's step included.
int64_t hour_a_reading() {
  static std::atomic<int64_t> now{0};
  return now += 3600LL * 1000 * 1000 * 1000;
}

void file_logger_enabled(benchmark::State& state) {
  log_guard_n::set_clock(&hour_a_reading);
  published_file_logger_t published("enabled.log");
  if (!published.ok()) state.SkipWithError("cannot open the log file");
  int request = 0;
  for (auto _ : state) {
    ++request;
    if (if_logger_t::Log && if_logger_t::Log->is_enabled(4))
      if_logger_t::Log->info("[Server] request %d served in %d ms", request, request % 97);
  }
  state.SetItemsProcessed(state.iterations());
  log_guard_n::set_clock(nullptr);
}
BENCHMARK(file_logger_enabled);

void file_logger_disabled_level(benchmark::State& state) {
  published_file_logger_t published("disabled.log");
  if (!published.ok()) state.SkipWithError("cannot open the log file");
  int request = 0;
  for (auto _ : state) {
    ++request;
    if (if_logger_t::Log && if_logger_t::Log->is_enabled(9))
      if_logger_t::Log->debug("[Server] request %d served in %d ms", request, request % 97);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(file_logger_disabled_level);

// A disabled level the way most callers of the family meet it: debug() called without asking is_enabled first, so the
// row holds what the call costs before its level is found off (nothing of the guard's may come before that check).
void file_logger_disabled_debug_unasked(benchmark::State& state) {
  published_file_logger_t published("unasked.log");
  if (!published.ok()) state.SkipWithError("cannot open the log file");
  const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
  int request = 0;
  for (auto _ : state) {
    ++request;
    logger->debug("[Server] request %d served in %d ms", request, request % 97);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(file_logger_disabled_debug_unasked);

// The logger's header, made the way it makes it: the clock, the local time, the process and thread ids asked of the
// kernel each time, and the thread name.
int header_into(char* out, size_t size) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  return snprintf(out, size, "%04d%02d%02d.%02d%02d%02d.%02d %3s [%5lu %05lu] %-6s ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_usec / 10000), "inf", static_cast<unsigned long>(syscall(SYS_getpid)),
                  static_cast<unsigned long>(syscall(SYS_gettid)) % 100000, kern_n::current_thread_name());
}

// The reference: the same line through one write(2) on a descriptor opened for appending, and, like the file
// logger, a clock reading per line and an fstat of the file once a second.
void write_lines(benchmark::State& state) {
  const std::string path = scratch_path("write.log");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) state.SkipWithError("cannot open the file");
  char line[512];
  int request = 0;
  time_t next_check = 0;
  for (auto _ : state) {
    ++request;
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (now.tv_sec >= next_check) {
      next_check = now.tv_sec + 1;
      struct stat info;
      fstat(fd, &info);
    }
    int length = header_into(line, sizeof line);
    length += snprintf(line + length, sizeof line - length, "[Server] request %d served in %d ms\n", request,
                       request % 97);
    benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(length)));
  }
  if (fd >= 0) close(fd);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(write_lines);

}  // namespace

BENCHMARK_MAIN();
