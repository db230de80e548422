#ifndef QUELT_BENCH_CLOSED_LOOP_H
#define QUELT_BENCH_CLOSED_LOOP_H

// Closed-loop clients of the local-socket benchmarks: each connection sends its request and waits for the whole reply
// before the next, for a fixed window; the figures are the rate and latency percentiles over all of them, kept by key
// so that a summary can print a run beside its reference.
//
// Percentiles over all requests cannot show a client the server leaves out: it sends one request in the window while
// the others send hundreds, so it barely counts, and the fewer clients the server really serves, the lower everyone
// else's latency. The share (the fewest replies one client got over the mean per client) and the longest single wait
// show it.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct figures_t {
  double rate = 0;
  double p50_us = 0;
  double p99_us = 0;
  double share = 0;  // the fewest replies of one client over the mean per client; 1 when all got the same
  double longest_ms = 0;
};

// Loops request and reply on every descriptor for `window_seconds` and closes them; every reply is compared with the
// expected one.
inline figures_t run_closed_loop(const std::vector<int>& fds, const std::string& request, const std::string& reply,
                                 double window_seconds) {
  typedef std::chrono::steady_clock steady;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::vector<float>> latencies(fds.size());
  std::vector<std::thread> threads;
  const auto start = steady::now();
  for (size_t i = 0; i < fds.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string got(reply.size(), '\0');
      latencies[i].reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto sent = steady::now();
        if (::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            ::recv(fds[i], &got[0], got.size(), MSG_WAITALL) != static_cast<ssize_t>(got.size()) || got != reply) {
          failed = true;
          return;
        }
        latencies[i].push_back(std::chrono::duration<float, std::micro>(steady::now() - sent).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(window_seconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(steady::now() - start).count();
  for (int fd : fds) ::close(fd);
  if (failed) throw std::runtime_error("a reply was missing or wrong");
  std::vector<float> all;
  size_t fewest = SIZE_MAX;
  for (const auto& one : latencies) {
    all.insert(all.end(), one.begin(), one.end());
    fewest = std::min(fewest, one.size());
  }
  figures_t figures;
  if (all.empty()) return figures;
  std::sort(all.begin(), all.end());
  figures.rate = static_cast<double>(all.size()) / seconds;
  figures.p50_us = all[all.size() / 2];
  figures.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  figures.share = static_cast<double>(fewest) * static_cast<double>(fds.size()) / static_cast<double>(all.size());
  figures.longest_ms = all.back() / 1000;
  return figures;
}

inline std::map<std::string, figures_t>& Results() {
  static std::map<std::string, figures_t> results;
  return results;
}

inline std::string Key(const std::string& server, int workers, int clients) {
  return server + "/" + std::to_string(workers) + "/" + std::to_string(clients);
}

inline void Report(benchmark::State& state, const figures_t& figures) {
  state.counters["req_per_s"] = figures.rate;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  state.counters["share"] = figures.share;
  state.counters["longest_ms"] = figures.longest_ms;
}

#endif  // QUELT_BENCH_CLOSED_LOOP_H
