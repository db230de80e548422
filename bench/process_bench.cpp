// Starting /bin/true through the process manager, with and without reading its output, beside posix_spawn and a
// plain fork+execv+waitpid loop, at a descriptor limit of 1024, of 1048576 and of the hard limit as found (argument
// 0; for a machine whose hard limit cannot be raised to 1048576). Closing the inherited descriptors in the child
// must cost the same at every limit.
//
// Counters: spawns_per_s; block_us, the caller's time in create_process; status_us, the time from the call to the
// status handler (for the references: to the end of waitpid). BM_paired alternates blocks of starts through the
// manager with blocks of posix_spawn, so that a changing load on the machine hits both alike, and reports
// manager_us, posix_spawn_us (start to status, per spawn) and their ratio.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agent/config.h"
#include "agent/process.h"
#include "tests/agent/fake_agent.h"

extern char** environ;

namespace {

typedef std::chrono::steady_clock clock_type;

const char program[] = "/bin/true";
const std::vector<process::desc_action_t> plan = {process::desc_close, process::desc_connect,
                                                  process::desc_connect};

// Sets RLIMIT_NOFILE (soft and, when needed, hard) for one benchmark run and restores it afterwards.
class descriptor_limit_t {
 public:
  // 0 stands for the hard limit.
  explicit descriptor_limit_t(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit wanted = saved_;
    wanted.rlim_cur = limit == 0 ? saved_.rlim_max : limit;
    if (wanted.rlim_max < wanted.rlim_cur) wanted.rlim_max = wanted.rlim_cur;
    applied_ = ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
  }
  ~descriptor_limit_t() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  bool applied() const { return applied_; }

 private:
  rlimit saved_;
  bool applied_ = false;
};

// A started process manager on a fake agent whose io_service runs on two threads. Only one may exist at a time:
// its launcher reaps every child of the process, so the references run without one.
class manager_t {
 public:
  manager_t() : agent_(run_mode_t::daemon, true), work_(new boost::asio::io_service::work(agent_.io_service())) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { agent_.io_service().run(); });
    mgr_.reset(create_process_mgr(&agent_));
    mgr_->configure(config_t());
    mgr_->set_started(true);
  }
  ~manager_t() {
    mgr_->stop();
    work_.reset();
    for (std::thread& thread : threads_) thread.join();
  }

  process_mgr_t& mgr() { return *mgr_; }

  // Stopped, no child of the process is reaped by the manager, so waitpid may be used.
  void stop() {
    mgr_->stop();
    mgr_->set_started(false);
  }
  void restart() {
    mgr_->configure(config_t());
    mgr_->set_started(true);
  }

 private:
  fake_agent_t agent_;
  std::unique_ptr<boost::asio::io_service::work> work_;
  std::vector<std::thread> threads_;
  boost::intrusive_ptr<process_mgr_t> mgr_;
};

// Waits for one status handler call.
class status_wait_t {
 public:
  process::handler_t handler() {
    return [this](const process::status_t&) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_one();
    };
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;  // guarded by mutex_
};

double micros(clock_type::duration span) { return std::chrono::duration<double, std::micro>(span).count(); }

void set_counters(benchmark::State& state, double block_us, double status_us) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["spawns_per_s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
  state.counters["block_us"] = block_us / runs;
  state.counters["status_us"] = status_us / runs;
}

bool limit_or_skip(benchmark::State& state, const descriptor_limit_t& limit) {
  state.SetLabel("RLIMIT_NOFILE " + std::to_string(::getdtablesize()));
  if (limit.applied()) return true;
  state.SkipWithError("the hard descriptor limit cannot be raised that far");
  return false;
}

void run_manager(benchmark::State& state, bool read_output) {
  const descriptor_limit_t limit(state.range(0));
  if (!limit_or_skip(state, limit)) return;
  manager_t manager;
  double block_us = 0;
  double status_us = 0;
  for (auto _ : state) {
    status_wait_t status;
    const clock_type::time_point start = clock_type::now();
    boost::shared_ptr<process::process_t> child = manager.mgr().create_process(program, {}, plan, status.handler());
    const clock_type::time_point started = clock_type::now();
    if (read_output) manager.mgr().read_output(child, {1, 2}, [](const std::string&) {});
    status.wait();
    const clock_type::time_point ended = clock_type::now();
    block_us += micros(started - start);
    status_us += micros(ended - start);
  }
  set_counters(state, block_us, status_us);
}

// Start to status handler of one start through the manager, in microseconds.
double manager_spawn(process_mgr_t& mgr, bool read_output) {
  status_wait_t status;
  const clock_type::time_point start = clock_type::now();
  boost::shared_ptr<process::process_t> child = mgr.create_process(program, {}, plan, status.handler());
  if (read_output) mgr.read_output(child, {1, 2}, [](const std::string&) {});
  status.wait();
  return micros(clock_type::now() - start);
}

// Start to end of waitpid of one posix_spawn, in microseconds; negative when it failed.
double reference_spawn() {
  char* const argv[] = {const_cast<char*>(program), nullptr};
  const clock_type::time_point start = clock_type::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return micros(clock_type::now() - start);
}

void BM_paired(benchmark::State& state) {
  const descriptor_limit_t limit(state.range(0));
  if (!limit_or_skip(state, limit)) return;
  const bool read_output = state.range(1) != 0;
  const int block = 10;
  manager_t manager;
  double manager_us = 0;
  double reference_us = 0;
  for (auto _ : state) {
    for (int i = 0; i < block; ++i) manager_us += manager_spawn(manager.mgr(), read_output);
    manager.stop();
    for (int i = 0; i < block; ++i) {
      const double spent = reference_spawn();
      if (spent < 0) {
        state.SkipWithError("posix_spawn failed");
        return;
      }
      reference_us += spent;
    }
    manager.restart();
  }
  const double spawns = static_cast<double>(state.iterations()) * block;
  state.counters["manager_us"] = manager_us / spawns;
  state.counters["posix_spawn_us"] = reference_us / spawns;
  state.counters["ratio"] = manager_us / reference_us;
}

void BM_create_process(benchmark::State& state) { run_manager(state, false); }
void BM_create_process_read_output(benchmark::State& state) { run_manager(state, true); }

void BM_posix_spawn(benchmark::State& state) {
  const descriptor_limit_t limit(state.range(0));
  if (!limit_or_skip(state, limit)) return;
  char* const argv[] = {const_cast<char*>(program), nullptr};
  double block_us = 0;
  double status_us = 0;
  for (auto _ : state) {
    const clock_type::time_point start = clock_type::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    const clock_type::time_point started = clock_type::now();
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    block_us += micros(started - start);
    status_us += micros(clock_type::now() - start);
  }
  set_counters(state, block_us, status_us);
}

void BM_fork_execv(benchmark::State& state) {
  const descriptor_limit_t limit(state.range(0));
  if (!limit_or_skip(state, limit)) return;
  char* const argv[] = {const_cast<char*>(program), nullptr};
  double block_us = 0;
  double status_us = 0;
  for (auto _ : state) {
    const clock_type::time_point start = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(program, argv);
      ::_exit(127);
    }
    const clock_type::time_point started = clock_type::now();
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    block_us += micros(started - start);
    status_us += micros(clock_type::now() - start);
  }
  set_counters(state, block_us, status_us);
}

void limits(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1024)->Arg(1048576)->Arg(0)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
      benchmark::kMicrosecond);
}

BENCHMARK(BM_create_process)->Apply(limits);
BENCHMARK(BM_create_process_read_output)->Apply(limits);
BENCHMARK(BM_posix_spawn)->Apply(limits);
BENCHMARK(BM_fork_execv)->Apply(limits);
BENCHMARK(BM_paired)
    ->ArgsProduct({{1024, 1048576, 0}, {0, 1}})
    ->ArgNames({"limit", "read_output"})
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
