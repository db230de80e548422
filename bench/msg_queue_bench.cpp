// One enqueue of the message queue with the server away, at backlogs of 0, 10k and 100k records, beside a plain loop
// doing the file work the queue cannot avoid: append the bytes the queue appends to its journal per enqueue and sync
// them, and, whenever the journal outgrows the item by the queue's own rule, write an item of the queue's size to a
// temporary file, sync it, rename it over the item, sync the directory and cut the journal. Both run the same number
// of enqueues, enough for at least one compaction at every backlog, so that its cost is amortised as in a long run.
// The ratio queue / plain is the cost of everything else: the archive texts, the scrambling, the locks.
//
// Reports per second through queue, client and session to a peer of our own that acknowledges each at once, beside
// a raw ping-pong of the same framed lines over loopback (raw_reports). The queue keeps its items in a temporary
// cache directory with a working journal, as the agent does, so every report is stored when its enqueue returns and
// its delivery is written to the journal after the peer's answer. An enqueue returns only once its record is synced
// (a few hundred microseconds on a disk), where a raw report takes some 15: from one thread, accepting and delivering
// is bound by the disk, not by the sending path. So the timed loops are:
//   queue_reports              delivery of accepted reports: 512 reports are accepted with the peer holding its
//                              answers (not timed), then the peer answers and the loop times until all 512 are
//                              acknowledged. This is the goal's figure beside raw_reports.
//   queue_accept_and_deliver   the whole way, enqueue to acknowledgement, with 1 and with 8 threads enqueueing at
//                              once (as several daemons do); concurrent enqueues share their syncs.
// The client runs on one io thread; the benchmark's own threads sleep while they wait for the peer. The reports
// benchmarks need an unprivileged user, as the agent does (the cache creates no items under root):
//   sh tests/run_unprivileged.sh <build>/bench/msg_queue_bench

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/archive/text_oarchive.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/deque.hpp>

#include "agent/config.h"
#include "agent/connector.h"
#include "agent/hq_cache.h"
#include "agent/msg_queue.h"
#include "agent/msg_queue_journal.h"
#include "agent/msg_queue_records.h"
#include "agent/protected_file.h"
#include "bench/loopback.h"
#include "net2/proto/a2s/client.h"
#include "tests/agent/fake_agent.h"
#include "tests/support/io_runner.h"

namespace {

const char statistics_text[] = "0f6c2b9e-1d2a-4c55-9d1e-7a0b3c4d5e6f 3 120 0 0 0 0 0 0 0 0 0 0 0 0 user";

void check(bool ok) {
  if (!ok) throw std::runtime_error("file operation failed");
}

// The connector as far as the queue needs it: a client that never connects.
class offline_connector_t : public connector_t {
 public:
  explicit offline_connector_t(boost::asio::io_service& io) : client_(net2::proto::a2s::client::create(io)) {}
  void configure(const config_t&) override {}
  boost::shared_ptr<net2::proto::a2s::client> client() const override { return client_; }
  status_code status() const override { return status_not_connected; }
  void stop_reconnecting() override {}
  void send_installed(const std::string&) override {}
  void request_config(uint32_t) override {}
  void send_virus_bases(const std::string&) override {}
  void send_base_status(const std::string&) override {}
  void send_agent_status(const std::string&) override {}

 private:
  boost::shared_ptr<net2::proto::a2s::client> client_;
};

// A directory under $TMPDIR (or /tmp), removed with its content.
class temp_dir_t {
 public:
  temp_dir_t() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quelt-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern + "/";
  }
  ~temp_dir_t() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
  }
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;

  // Ends in '/'.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temporary cache directory whose "stat-queue" holds the backlog, and a queue that loaded it.
class bench_queue_t {
 public:
  explicit bench_queue_t(size_t backlog) : path_(dir_.path()) {
    std::deque<boost::intrusive_ptr<stat_cmd_t>> records;
    for (size_t i = 0; i < backlog; ++i) records.push_back(new statistics_cmd_t(statistics_text));
    std::ostringstream text;
    {
      boost::archive::text_oarchive archive(text);
      archive << records;
    }
    // Written here with the directory's key: under root the cache rewrites items but creates none.
    struct stat info;
    check(::stat(path_.c_str(), &info) == 0);
    store_protected_file(path_ + "stat-queue", std::to_string(static_cast<uint32_t>(info.st_ino)), text.str());
    // Under root the queue creates no journal either; an empty one is what a stopped agent would have left.
    const int journal = ::open((path_ + "stat-queue.journal").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    check(journal >= 0 && ::close(journal) == 0);
    config_t config;
    config.set_param("EnterpriseMode/CacheDir", "bench", path_);
    connector_.reset(new offline_connector_t(agent_.io_service()));
    cache_.reset(create_cache(&agent_));
    queue_.reset(create_msg_queue(&agent_));
    agent_.attach<connector_t>(connector_.get());
    agent_.attach<cache_t>(cache_.get());
    agent_.attach<msg_queue_t>(queue_.get());
    cache_->configure(config);
    queue_->init();
    queue_->configure(config);
  }
  msg_queue_t& queue() { return *queue_; }
  const std::string& path() const { return path_; }
  off_t item_size() const {
    struct stat info;
    return ::stat((path_ + "stat-queue").c_str(), &info) == 0 ? info.st_size : 0;
  }

 private:
  temp_dir_t dir_;
  const std::string path_;
  fake_agent_t agent_{run_mode_t::daemon, true};
  boost::intrusive_ptr<connector_t> connector_;
  boost::intrusive_ptr<cache_t> cache_;
  boost::intrusive_ptr<msg_queue_t> queue_;
};

ino_t inode_of(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The archive text bytes one more statistics record adds to the queue's item.
uint64_t item_bytes_per_record() {
  std::deque<boost::intrusive_ptr<stat_cmd_t>> records;
  for (int i = 0; i < 1000; ++i) records.push_back(new statistics_cmd_t(statistics_text));
  std::ostringstream text;
  {
    boost::archive::text_oarchive archive(text);
    archive << records;
  }
  return text.str().size() / 1000;
}

// The queue's file work done plainly, by the queue's rule: a frame appended and synced per enqueue (the base frame
// first in an empty journal); when the journal would outgrow the item as last written (and the floor), the item of
// the queue's current size is written instead and the journal cut.
class plain_store_t {
 public:
  plain_store_t(const std::string& dir, uint64_t item_text_bytes)
      : dir_(dir + "plain/"), item_text_bytes_(item_text_bytes), compacted_text_bytes_(item_text_bytes) {
    check(::mkdir(dir_.c_str(), 0700) == 0);
    journal_ = ::open((dir_ + "journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    check(journal_ >= 0);
  }
  ~plain_store_t() { ::close(journal_); }

  void enqueue(const std::string& frame, const std::string& base, uint64_t record_bytes) {
    item_text_bytes_ += record_bytes;
    if (journal_bytes_ + frame.size() > std::max(compacted_text_bytes_, journal_floor)) {
      compact();
      return;
    }
    if (journal_bytes_ == 0) append(base);
    append(frame);
    check(::fdatasync(journal_) == 0);
  }

  int compactions = 0;

 private:
  void append(const std::string& bytes) {
    check(::write(journal_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    journal_bytes_ += bytes.size();
  }

  // The protected item is its text and the 32-character digest.
  void compact() {
    const std::string bytes(item_text_bytes_ + 32, 'x');
    const std::string temporary = dir_ + "item.tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    check(::fsync(fd) == 0 && ::close(fd) == 0);
    check(::rename(temporary.c_str(), (dir_ + "item").c_str()) == 0);
    const int directory = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(directory >= 0 && ::fsync(directory) == 0 && ::close(directory) == 0);
    check(::ftruncate(journal_, 0) == 0 && ::fdatasync(journal_) == 0);
    journal_bytes_ = 0;
    compacted_text_bytes_ = item_text_bytes_;
    ++compactions;
  }

  const std::string dir_;
  uint64_t item_text_bytes_;
  uint64_t compacted_text_bytes_;
  uint64_t journal_bytes_ = 0;
  int journal_ = -1;
};

// The queue and the plain store take turns in blocks, so that both see the same load on a shared machine.
void enqueue_against_plain(benchmark::State& state) {
  constexpr int block = 100;
  const size_t backlog = static_cast<size_t>(state.range(0));
  bench_queue_t bench(backlog);
  const uint64_t item_text_bytes = static_cast<uint64_t>(bench.item_size()) - 32;
  const uint64_t record_bytes = item_bytes_per_record();
  const std::string frame(journal_frame("", added_entry(new statistics_cmd_t(statistics_text))).size(), 'x');
  const std::string base(journal_frame("", base_entry(std::string())).size(), 'x');
  // One compaction cycle at this backlog and a fifth more, in whole blocks.
  const uint64_t cycle = std::max(item_text_bytes, journal_floor) / frame.size() + 1;
  const int enqueues = static_cast<int>(std::max<uint64_t>(2000, (cycle * 6 / 5 + block - 1) / block * block));
  plain_store_t plain(bench.path(), item_text_bytes);

  std::chrono::nanoseconds queue_time(0), plain_time(0);
  int queue_compactions = 0;
  for (auto _ : state) {
    for (int done = 0; done < enqueues; done += block) {
      const ino_t item_before = inode_of(bench.path() + "stat-queue");
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < block; ++i) bench.queue().add_statistics(statistics_text);
      queue_time += std::chrono::steady_clock::now() - start;
      queue_compactions += inode_of(bench.path() + "stat-queue") != item_before ? 1 : 0;
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < block; ++i) plain.enqueue(frame, base, record_bytes);
      plain_time += std::chrono::steady_clock::now() - start;
    }
  }
  const double queue_us = std::chrono::duration<double, std::micro>(queue_time).count() / enqueues;
  const double plain_us = std::chrono::duration<double, std::micro>(plain_time).count() / enqueues;
  state.counters["enqueues"] = enqueues;
  state.counters["queue_us"] = queue_us;
  state.counters["plain_us"] = plain_us;
  state.counters["ratio"] = queue_us / plain_us;
  state.counters["queue_compactions"] = queue_compactions;
  state.counters["plain_compactions"] = plain.compactions;
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

// ---- reports per second ----

constexpr size_t batch = 512;

using loopback::read_line;
using loopback::write_all;
using loopback::no_delay;
using loopback::listen_loopback;

// What the peer shares with the benchmark: the reports it acknowledged, and whether it holds its answers. Waiters
// sleep rather than spin beside the threads being measured.
class peer_state_t {
 public:
  void acknowledge() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++acknowledged_;
    }
    changed_.notify_all();
  }
  void wait_acknowledged(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return acknowledged_ >= count; });
  }
  void hold(bool held) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  void wait_released() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t acknowledged_ = 0;  // guarded by mutex_
  bool held_ = false;        // guarded by mutex_
};

// The server's side after the handshake: answers the requests every connection begins with and acknowledges every
// STATISTICS at once, counting them; while the state holds the answers, the answer to a STATISTICS waits.
void serve(int fd, peer_state_t* state) {
  std::string pending;
  try {
    for (uint32_t seq = 4;; ++seq) {
      const std::string line = read_line(fd, pending);
      const size_t name_at = line.find(' ') + 1;
      const std::string name = line.substr(name_at, line.find(' ', name_at) - name_at);
      std::string answer;
      if (name == "STATISTICS") answer = "ACCEPTED";
      if (name == "GETRIGHTS") answer = "RIGHTS 0";
      if (name == "GETCONFIG") answer = "CONFIG 1 30";
      if (name == "GETINSTALL") answer = "INSTALLLIST";
      if (name == "GETMYSCHEDULE") answer = "SCHEDULE %Z";
      if (name == "PING") answer = "PONG " + line.substr(line.find("PING ") + 5);
      if (answer.empty()) {
        --seq;
        continue;
      }
      if (name == "STATISTICS") state->wait_released();
      write_all(fd, std::to_string(seq) + " " + answer + "\r\n");
      if (name == "STATISTICS") state->acknowledge();
    }
  } catch (const std::exception&) {
  }
}

// A queue over a temporary cache directory (journal and all, as in the agent) whose client is connected to the peer
// above over loopback TCP, on a plain channel.
class connected_queue_t {
 public:
  connected_queue_t() {
    connector_.reset(new offline_connector_t(agent_.io_service()));
    cache_.reset(create_cache(&agent_));
    queue_.reset(create_msg_queue(&agent_));
    agent_.attach<connector_t>(connector_.get());
    agent_.attach<cache_t>(cache_.get());
    agent_.attach<msg_queue_t>(queue_.get());
    config_t config;
    config.set_param("EnterpriseMode/CacheDir", "bench", dir_.path());
    cache_->configure(config);
    queue_->init();
    queue_->configure(config);
    unsigned short port = 0;
    listener_ = listen_loopback(port);
    runner_.reset(new test_support_n::io_runner_t(agent_.io_service()));
    net2::proto::a2s::session_layer::connect_opts options;
    options.id = "agent-1";
    options.password = "pw";
    options.compression = false;
    options.crypting = false;
    connector_->client()->async_connect("tcp/127.0.0.1:" + std::to_string(port), options);
    fd_ = no_delay(::accept(listener_, nullptr, nullptr));
    std::string words;
    for (int w = 0; w < 24; ++w) words += " 1";
    std::string pending;
    for (const std::string& line : {std::string("0 PROTOCOL 2 18 AGENT\r\n"), "1 SIGNATURE" + words + "\r\n",
                                    std::string("2 CHALLENGE abc\r\n")}) {
      write_all(fd_, line);
      read_line(fd_, pending);
    }
    write_all(fd_, "3 AUTHORIZE OK 1234 abcd\r\n");
    server_ = std::thread(serve, fd_, &peer);
    while (!connector_->client()->is_ready()) std::this_thread::yield();
  }
  ~connected_queue_t() {
    peer.hold(false);
    queue_->stop();
    connector_->client()->disconnect();
    ::shutdown(fd_, SHUT_RDWR);
    server_.join();
    runner_.reset();
    ::close(fd_);
    ::close(listener_);
  }

  // Enqueues count reports from that many threads at once and returns when every enqueue has.
  void accept(size_t count, size_t threads) {
    std::vector<std::thread> producers;
    for (size_t t = 0; t < threads; ++t) {
      producers.emplace_back([this, count, threads, t] {
        for (size_t i = t; i < count; i += threads) queue_->add_statistics(statistics_text);
      });
    }
    for (std::thread& producer : producers) producer.join();
  }

  peer_state_t peer;

 private:
  temp_dir_t dir_;
  fake_agent_t agent_{run_mode_t::daemon, true};
  boost::intrusive_ptr<connector_t> connector_;
  boost::intrusive_ptr<cache_t> cache_;
  boost::intrusive_ptr<msg_queue_t> queue_;
  std::unique_ptr<test_support_n::io_runner_t> runner_;
  int listener_ = -1;
  int fd_ = -1;
  std::thread server_;
};

// The cache directory would hold items that root created, which the agent refuses to make.
bool skipped_under_root(benchmark::State& state) {
  if (::geteuid() != 0) return false;
  state.SkipWithError("run as an unprivileged user (tests/run_unprivileged.sh), as the agent runs");
  return true;
}

// Delivery of accepted reports: the batch is stored while the peer holds its answers (the first report waits with
// the peer), then timed from the peer's release to its last acknowledgement.
void queue_reports(benchmark::State& state) {
  if (skipped_under_root(state)) return;
  connected_queue_t connected;
  size_t queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    connected.peer.hold(true);
    connected.accept(batch, 1);
    queued += batch;
    state.ResumeTiming();
    connected.peer.hold(false);
    connected.peer.wait_acknowledged(queued);
  }
  state.SetItemsProcessed(static_cast<int64_t>(queued));
}

// From the first enqueue to the last acknowledgement, with state.range(0) threads enqueueing.
void queue_accept_and_deliver(benchmark::State& state) {
  if (skipped_under_root(state)) return;
  connected_queue_t connected;
  size_t queued = 0;
  for (auto _ : state) {
    connected.accept(batch, static_cast<size_t>(state.range(0)));
    queued += batch;
    connected.peer.wait_acknowledged(queued);
  }
  state.SetItemsProcessed(static_cast<int64_t>(queued));
}

// The same framed lines, STATISTICS out and ACCEPTED back, between two plain sockets.
void raw_reports(benchmark::State& state) {
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  peer_state_t peer;
  std::thread server([&] {
    const int fd = no_delay(::accept(listener, nullptr, nullptr));
    serve(fd, &peer);
    ::close(fd);
  });
  const int fd = no_delay(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  const std::string stamp = "20240102030405678";
  std::string pending;
  uint32_t seq = 0;
  size_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) {
      write_all(fd, std::to_string(seq++) + " STATISTICS " + stamp + " " + statistics_text + "\r\n");
      benchmark::DoNotOptimize(read_line(fd, pending));
    }
    sent += batch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
  ::close(listener);
}

}  // namespace

BENCHMARK(enqueue_against_plain)->Arg(0)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(queue_reports)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_accept_and_deliver)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_reports)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
