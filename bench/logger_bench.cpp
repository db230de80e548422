// Log lines per second through the file logger at an enabled level, and the cost of a call at a disabled level,
// beside plain fprintf to a file (buffered, and flushed per line as the logger writes each line at once).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kern/file_logger.h"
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

void file_logger_enabled(benchmark::State& state) {
  published_file_logger_t published("enabled.log");
  if (!published.ok()) state.SkipWithError("cannot open the log file");
  int request = 0;
  for (auto _ : state) {
    ++request;
    if (if_logger_t::Log && if_logger_t::Log->is_enabled(4))
      if_logger_t::Log->info("[Server] request %d served in %d ms", request, request % 97);
  }
  state.SetItemsProcessed(state.iterations());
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

// The reference: the same line through fprintf, flushed after each line when flush_each is set.
void fprintf_lines(benchmark::State& state, const char* name, bool flush_each) {
  const std::string path = scratch_path(name);
  FILE* file = fopen(path.c_str(), "a");
  if (!file) state.SkipWithError("cannot open the file");
  int request = 0;
  for (auto _ : state) {
    ++request;
    fprintf(file, "[Server] request %d served in %d ms\n", request, request % 97);
    if (flush_each) fflush(file);
  }
  if (file) fclose(file);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}

void fprintf_buffered(benchmark::State& state) { fprintf_lines(state, "fprintf.log", false); }
BENCHMARK(fprintf_buffered);

void fprintf_flushed_per_line(benchmark::State& state) { fprintf_lines(state, "fprintf_flushed.log", true); }
BENCHMARK(fprintf_flushed_per_line);

}  // namespace

BENCHMARK_MAIN();
