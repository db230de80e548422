// The pool's building blocks: the control pipe, the ready-set poller, the maintain thread, the connect time-out
// from the environment, the address merge of Reopen, client connections, the waits and cancellation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/session/qu_control.h"
#include "ipc/session/qu_maintain_thread.h"
#include "ipc/session/qu_pool_client.h"
#include "ipc/session/qu_pool_persistent.h"
#include "ipc/session/qu_ready.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/paired_connection.h"
#include "tests/support/wait_until.h"

using namespace quelt::ipc;
using quelt::base::QuControl;
using quelt::base::QuDeadline;
using quelt::base::QuException;
using quelt::base::QuParameterError;
using quelt::base::QuThreadCanceled;
using quelt::base::QuTimedOut;
using quelt::base::QuTimeout;

namespace {

using test_support_n::wait_until;

typedef std::chrono::steady_clock clock_t_;

double SecondsSince(clock_t_::time_point start) {
  return std::chrono::duration<double>(clock_t_::now() - start).count();
}

// Looks without waiting. poll also counts a hang-up or an error, so the answer is true for those
// too, not only for waiting bytes.
bool Readable(int descriptor) {
  struct pollfd record = {descriptor, POLLIN, 0};
  return ::poll(&record, 1, 0) == 1;
}

// ---- in-flight counter

// The drainer frees the counter as soon as it sees the count at 0; the leaving thread must be done with every part
// of it by then (ASan and TSan see a late notify as a use after free).
TEST(ref_counter, a_drainer_may_free_the_counter_the_moment_the_last_user_leaves) {
  // The window between the last change of the count and the end of Leave is tiny, so the race is
  // tried 1000 times.
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    RefCounter* counter = new RefCounter;
    // Entered before the thread exists; otherwise the drain could find the count at 0 before the
    // leaver had even begun.
    counter->Enter();
    std::thread leaver([counter] { counter->Leave(); });
    // A deadline of zero turns this into a busy loop that notices the count reaching 0 as early as
    // possible. The delete comes before the join on purpose: joining first would let Leave finish
    // and hide a late access.
    while (!counter->TimedDrain(QuDeadline(QuTimeout(0, QuTimeout::kMilliseconds)))) {
    }
    delete counter;
    leaver.join();
  }
}

// ---- control pipe

TEST(control_pipe, only_the_newest_equal_command_is_coalesced) {
  ipc_log_capture_t log;
  QuControl control("(Test) PoolManager::GControl");
  // The second 0x102 equals the newest queued command and is dropped. After 0x10a the newest one
  // differs, so the third 0x102 is queued although an equal one still waits further ahead. Three
  // commands remain, read in the order they were set.
  control.Set(0x102);
  control.Set(0x102);
  EXPECT_TRUE(log.has("DEBUG QuControl((Test) PoolManager::GControl): skip sending 0x102: already in queue"));
  control.Set(0x10a);
  control.Set(0x102);
  EXPECT_EQ(0x102u, control.Read());
  EXPECT_EQ(0x10au, control.Read());
  EXPECT_EQ(0x102u, control.Read());
  // After the three reads the pipe has to be empty too. A byte left over by the dropped command
  // would wake a poll for a command that does not exist.
  EXPECT_FALSE(Readable(control.ReadHandle()));
}

TEST(control_pipe, read_on_an_empty_queue_and_after_clear_cancels_the_reader) {
  QuControl control("c");
  try {
    control.Read();
    FAIL() << "no exception";
  } catch (const QuThreadCanceled& error) {
    EXPECT_STREQ("QuPersistentPoolManager::Maintain terminate by emty queue: thread has been canceled", error.what());
  }
  control.Set(1);
  control.Set(2);
  // Clear has to empty the queue and the pipe together. A byte left in the pipe would keep the
  // handle readable while Read finds no command and cancels the reader.
  control.Clear();
  EXPECT_FALSE(Readable(control.ReadHandle()));
  EXPECT_THROW(control.Read(), QuThreadCanceled);
}

TEST(control_pipe, a_full_pipe_neither_blocks_nor_fails_and_the_ends_are_close_on_exec) {
  QuControl control("c");
  EXPECT_TRUE(::fcntl(control.ReadHandle(), F_GETFD) & FD_CLOEXEC);
  auto filled = std::async(std::launch::async, [&] {
    // The two commands alternate, so none equals the newest one and none is coalesced. 200000 of
    // them are more than a pipe holds by default on Linux (64 KiB), so the pipe does fill up.
    // Running this on another thread turns a blocked Set into a failed wait.
    for (unsigned i = 0; i < 200000; ++i) control.Set(i % 2 == 0 ? 0x102 : 0x10a);
  });
  ASSERT_EQ(std::future_status::ready, filled.wait_for(std::chrono::seconds(300))) << "Set blocked on a full pipe";
  filled.get();
  // Every queued command has its byte: reading them all empties the pipe exactly.
  unsigned read = 0;
  while (Readable(control.ReadHandle())) {
    control.Read();
    ++read;
  }
  // Guards against a hollow pass in which hardly anything was queued. The Read after it must
  // throw, which shows that no command was left behind without its byte.
  EXPECT_GT(read, 1000u);
  EXPECT_THROW(control.Read(), QuThreadCanceled);
}

// ---- ready-set poller

struct pipe_t {
  // fd[0] is the read end and fd[1] the write end. A test that closes an end itself sets it to -1,
  // so the destructor does not close that number again after it may have been reused.
  int fd[2];
  pipe_t() { EXPECT_EQ(0, ::pipe(fd)); }
  ~pipe_t() {
    for (int end : fd) {
      if (end != -1) ::close(end);
    }
  }
  void put() { EXPECT_EQ(1, ::write(fd[1], "x", 1)); }
};

// The loop serves every entry reported: one left out would wait behind an entry before it that stays ready.
TEST(select_ready, names_the_lowest_ready_entry_and_fills_every_entrys_events) {
  pipe_t a, b, c;
  b.put();
  c.put();
  // The first entry starts with revents 7 to show that an old value is overwritten with 0 even
  // when nothing happened on it. The result is a position in the list: a is silent, b and c are
  // ready, so it is 1.
  QuEventList entries = {{a.fd[0], POLLIN, 7, QuConnection()},
                         {b.fd[0], POLLIN, 0, QuConnection()},
                         {c.fd[0], POLLIN, 0, QuConnection()}};
  EXPECT_EQ(1u, SelectReady(entries, boost::posix_time::pos_infin));
  EXPECT_EQ(0, entries[0].revents);
  EXPECT_EQ(POLLIN, entries[1].revents);
  EXPECT_EQ(POLLIN, entries[2].revents);
}

TEST(select_ready, reports_a_hang_up_that_was_not_asked_for) {
  pipe_t a;
  ::close(a.fd[1]);
  a.fd[1] = -1;
  // No events are requested, yet poll reports POLLHUP regardless. With its write end closed the
  // pipe hangs up at once, so the 5 s limit is not reached.
  QuEventList entries = {{a.fd[0], 0, 0, QuConnection()}};
  EXPECT_EQ(0u, SelectReady(entries, boost::posix_time::seconds(5)));
  EXPECT_TRUE(entries[0].revents & POLLHUP);
}

TEST(select_ready, a_time_out_below_a_millisecond_does_not_block) {
  ipc_log_capture_t log;
  pipe_t a;
  QuEventList entries = {{a.fd[0], POLLIN, 0, QuConnection()}};
  const auto start = clock_t_::now();
  // 999 microseconds is less than the one millisecond that poll can count in, and must come out as
  // an immediate or very short wait, not as an endless one. The log still shows the time-out as it
  // was given.
  EXPECT_EQ(kSelectTimedOut, SelectReady(entries, boost::posix_time::microseconds(999)));
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_TRUE(log.has("DEBUG ::SelectReady: waiting for 1 connections is timed out (timeout=00:00:00.000999)"));
}

// A handler that does nothing is needed: an ignored signal would not interrupt the wait at all,
// and the default action of SIGUSR1 would end the process.
void Ignore(int) {}

TEST(select_ready, a_signal_during_the_wait_stays_invisible) {
  struct sigaction action = {};
  action.sa_handler = Ignore;
  struct sigaction old = {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old));
  pipe_t a;
  const pthread_t waiter = pthread_self();
  // The signal comes after 100 ms and the byte after 200 ms. SelectReady can return entry 0 only
  // if it goes on waiting after the interruption. The old handler is restored after the join, when
  // no signal can still be on its way.
  std::thread poker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(waiter, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a.put();
  });
  QuEventList entries = {{a.fd[0], POLLIN, 0, QuConnection()}};
  EXPECT_EQ(0u, SelectReady(entries, boost::posix_time::pos_infin));
  poker.join();
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(select_ready, an_empty_list_is_refused_with_the_fatal_line) {
  ipc_log_capture_t log;
  QuEventList entries;
  try {
    // With an infinite time-out and nothing to poll, the wait could never end, so the call has to
    // be refused up front.
    SelectReady(entries, boost::posix_time::pos_infin);
    FAIL() << "no exception";
  } catch (const QuParameterError& error) {
    EXPECT_STREQ("::SelectReady: the 'connections for waiting' parameter is invalid", error.what());
  }
  EXPECT_TRUE(log.has("FATAL ::SelectReady: nothing for waiting - control fd is invalid and not IPC descriptors"));
}

// ---- maintain thread

class scripted_pool_t : public QuIfMaintainedPool {
 public:
  // Replaces the pool's whole loop by one function, so that a test decides how Maintain ends: by a
  // cancellation, by an ordinary exception or by returning.
  explicit scripted_pool_t(std::function<void()> body) : body_(std::move(body)) {}
  void Maintain() override { body_(); }

 private:
  std::function<void()> body_;
};

TEST(maintain_thread, its_texts_for_a_cancelled_loop_a_failed_loop_and_a_null_pool) {
  ipc_log_capture_t log;
  {
    // The pool is declared before the thread and so outlives it. The inner block destroys the
    // thread object before the log is searched for the line its loop left behind.
    scripted_pool_t cancelled([] { throw QuThreadCanceled("x"); });
    QuMaintainThread thread(&cancelled, "(Client)");
  }
  EXPECT_TRUE(log.has("DEBUG QuMaintainThread: catch stop thread"));
  {
    scripted_pool_t failed([] { throw std::runtime_error("boom"); });
    QuMaintainThread thread(&failed, "(Server)");
  }
  EXPECT_TRUE(log.has("FATAL (Server) MaintainThread::run exception(boom)"));
  // A null pool is refused in the constructor, on the caller's thread, so the error can be caught
  // here and not only logged.
  try {
    QuMaintainThread thread(nullptr, "(Client)");
    FAIL() << "no exception";
  } catch (const QuParameterError& error) {
    EXPECT_STREQ("MaintainThread::ctor: the 'PoolManager' parameter is invalid", error.what());
  }
  EXPECT_TRUE(log.has("FATAL (Client) MaintainThread::ctor - maintained pool doesn't specified"));
}

// ---- connect time-out from the environment

TEST(connect_timeout, only_a_whole_decimal_number_within_int_is_taken) {
  // "1" means one second, 1000 ms. "-1" comes back as -1 and is not scaled to -1000, and "0" is a
  // valid value. "20000" seconds are cut to 14400 s, which is 14400000 ms, without a warning.
  // 2147483648 is one more than the largest int, so it falls back to 10 s with a warning, as text,
  // trailing characters and an empty value do.
  struct case_t {
    const char* value;
    int expected_ms;
    bool warned;
  };
  const case_t cases[] = {
      {nullptr, 10000, false}, {"1", 1000, false},   {"0", 0, false},          {"-1", -1, false},
      {"abc", 10000, true},    {"5x", 10000, true},  {"", 10000, true},        {"2147483648", 10000, true},
      {"99999999999999", 10000, true},               {"20000", 14400000, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    ipc_log_capture_t log;
    EXPECT_EQ(c.expected_ms, ConnectTimeoutFromEnvironment(c.value).AsUnit(QuTimeout::kMilliseconds));
    const std::string warning =
        std::string("WARN Pool: QU_CONNECT_TIMEOUT has invalid value '") + (c.value ? c.value : "") + "', 10 s used";
    // Checks both directions: rejected values have to be reported, and valid ones, like an unset
    // variable, must not be.
    EXPECT_EQ(c.warned, log.has(warning));
  }
}

// ---- a small persistent pool whose hooks the tests script

class probe_pool_t : public QuPersistentPoolManager {
 public:
  probe_pool_t() : QuPersistentPoolManager(QuIpcFactory::Instance()) { m_name = "(Probe)"; }
  // The maintain thread calls the hooks of this class, so it has to be stopped here, while they
  // and the members they use still exist. In the base destructor the derived part would already be
  // gone.
  ~probe_pool_t() override {
    if (m_keeper_ctl) StopMaintainer();
  }

  bool CancelThread(pthread_t thread) override { return RequestCancelation(thread); }
  // Gives the tests direct access to Sleep, which expects the caller to hold the lock. list_mutex_
  // serves only for that here.
  bool WaitForChange(const QuDeadline& deadline) override {
    boost::unique_lock<boost::mutex> lock(list_mutex_);
    return Sleep(deadline, lock);
  }
  // Only waits and then returns a null connection. Tests use it to bring a thread into _WaitReady,
  // where a cancellation reaches it as an exception.
  QuConnection GetReady(const QuDeadline& deadline) override {
    _WaitReady(deadline.TimeLeft());
    return QuConnection();
  }
  bool OpenPool(bool, bool) override { return true; }
  int ConnectionCount() override { return 0; }
  // Counts the cycle before it may throw, so failed cycles count as well. With fail_cycles at 3,
  // the fourth cycle is the first to get past this hook.
  void StartCycle() override {
    ++cycles;
    if (fail_cycles.load() > 0) {
      --fail_cycles;
      throw std::runtime_error("hook broke");
    }
  }
  bool AddWaitEntries(QuEventList&) override { return false; }
  void ProcessDonorEvent(QuEventEntry&) override {}
  // Notes the cycle that served the entry; the entry of failing_handle makes the hook throw after its note.
  void ProcessEstablishedPool(QuEventEntry& entry) override {
    {
      std::lock_guard<std::mutex> lock(served_mutex_);
      served_.emplace_back(entry.descriptor, cycles.load());
    }
    if (entry.descriptor == failing_handle.load()) throw std::runtime_error("hook broke on one entry");
  }
  bool IsWaitSliced() override { return false; }
  void OnAddressesAdded(const std::vector<std::string>& addresses) override { added = addresses; }
  void OnAddressesRemoved(const std::vector<std::string>& addresses) override { removed = addresses; }
  void WritePoolStatistics(std::ostream& out, int seconds) override {
    QuPersistentPoolManager::WritePoolStatistics(out, seconds);
  }
  // Statistics have to be switched on before the closes for them to show in the closed line. The
  // connections are created but never connected; closing n of them and one null connection has to
  // add exactly n.
  void Closed(int n) {
    ConnSettings settings;
    settings.statistics = true;
    SetConnSettings(settings);
    for (int i = 0; i < n; ++i) {
      QuPersistentPoolManager::CloseConnection(QuIpcFactory::Instance()->CreateIpc("", "local:/nonexistent/x"));
    }
    QuPersistentPoolManager::CloseConnection(QuConnection());  // nothing closed, nothing counted
  }
  // Puts a connection into the pooled list that the maintain loop polls.
  void Pool(const QuConnection& connection) {
    // The maintain loop reads the same list on its own thread, so the change is made under the
    // mutex of that list.
    boost::lock_guard<boost::mutex> lock(m_established_mutex);
    m_established.push_back(connection);
  }
  // Forgets what was served and counts cycles from 0 again; no maintain thread may run.
  void Forget() {
    std::lock_guard<std::mutex> lock(served_mutex_);
    served_.clear();
    cycles = 0;
  }
  // The cycle in which ProcessEstablishedPool first served the descriptor, or 0.
  int FirstServed(int handle) {
    std::lock_guard<std::mutex> lock(served_mutex_);
    // Entries are appended in the order served, so the first match is the earliest cycle.
    // StartCycle has raised the count to at least 1 by then, which leaves 0 free to mean never
    // served.
    for (const std::pair<int, int>& served : served_) {
      if (served.first == handle) return served.second;
    }
    return 0;
  }

  // These three are shared between the maintain thread and the test without a lock, hence atomic.
  // The address lists below are plain vectors: the test that uses them starts no maintain thread.
  std::atomic<int> cycles{0};
  std::atomic<int> fail_cycles{0};
  std::atomic<int> failing_handle{-1};
  std::vector<std::string> added;
  std::vector<std::string> removed;

 private:
  boost::mutex list_mutex_;
  std::mutex served_mutex_;
  std::vector<std::pair<int, int>> served_;  // guarded by served_mutex_: (descriptor, cycle)
};

typedef std::vector<std::string> list_t;

TEST(pool_reopen, merges_added_addresses_and_tells_the_hooks) {
  // In {"b", "d"} the new a, c and e end up in sorted places, giving a, b, c, d, e. In {"m", "a"},
  // which is not sorted, the stored order stays and b goes before m, the first entry that sorts
  // after it. An address given twice is neither added again nor reported.
  struct case_t {
    list_t stored;
    list_t given;
    list_t removed;
    list_t added;
    list_t result;
  };
  const case_t cases[] = {
      {{"a", "b"}, {"a", "b"}, {}, {}, {"a", "b"}},
      {{"a", "b"}, {"a", "a", "b"}, {}, {}, {"a", "b"}},
      {{"A", "B"}, {"B", "C"}, {"A"}, {"C"}, {"B", "C"}},
      {{"b", "d"}, {"b", "d", "a", "c", "e"}, {}, {"a", "c", "e"}, {"a", "b", "c", "d", "e"}},
      {{"x"}, {}, {"x"}, {}, {}},
      {{"m", "a"}, {"m", "a", "b"}, {}, {"b"}, {"b", "m", "a"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stored) + " -> " + ::testing::PrintToString(c.given));
    probe_pool_t pool;
    ASSERT_TRUE(pool.Open(c.stored, ConnSettings(), true));
    // The marker shows whether a hook ran at all. If nothing changes, neither hook may be called.
    pool.added = {"untouched"};
    pool.removed = {"untouched"};
    ASSERT_TRUE(pool.Reopen(c.given, ConnSettings(), true));
    // As soon as one of the two lists has an entry, both hooks are expected, even if the other
    // list is empty. Dropping "x" therefore also reports an empty list of added addresses.
    const bool same = c.removed.empty() && c.added.empty();
    EXPECT_EQ(same ? list_t{"untouched"} : c.removed, pool.removed);
    EXPECT_EQ(same ? list_t{"untouched"} : c.added, pool.added);
    EXPECT_EQ(c.result, *pool.Addresses());
  }
}

TEST(pool_statistics, a_block_has_its_header_and_the_closed_rate_and_starts_again) {
  ipc_log_capture_t log;
  probe_pool_t pool;
  pool.Closed(3);
  const std::string path = log.dir() / "stats";
  // The second call appends to the same file, so two blocks of 6 lines make 12. Counting starts
  // again after each block, so the closed line reads 3 in the first and 0 in the second.
  ASSERT_TRUE(pool.WriteStatistics(path));
  ASSERT_TRUE(pool.WriteStatistics(path));
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(12u, lines.size());
  for (size_t block : {0u, 6u}) {
    EXPECT_EQ(std::string(70, '='), lines[block]);
    EXPECT_EQ(0u, lines[block + 1].find("start:  "));
    EXPECT_EQ(0u, lines[block + 2].find("curr:   "));
    // The stamps count whole seconds: a run that crosses into the next second reads one.
    EXPECT_TRUE(lines[block + 3] == "period: 0d 0h 0m 0s" || lines[block + 3] == "period: 0d 0h 0m 1s")
        << lines[block + 3];
    EXPECT_EQ("", lines[block + 4]);
  }
  // The rate has to be 3 both for a period of 1 s and for one of 0 s, so a block written within
  // the same second must not divide by zero.
  EXPECT_EQ("closed: 3 (3 num/sec)", lines[5]);
  EXPECT_EQ("closed: 0 (0 num/sec)", lines[11]);
  EXPECT_TRUE(log.has("INFO Success append ipc statistic to " + path + " file"));
  // A file that cannot be opened gives false and an error line, not an exception.
  EXPECT_FALSE(pool.WriteStatistics(log.dir() / "missing/stats"));
  EXPECT_TRUE(log.has_containing("ERROR Error in open file " + (log.dir() / "missing/stats") + " for writing: "));
}

TEST(pool_maintain, a_failing_hook_is_logged_and_the_loop_goes_on) {
  ipc_log_capture_t log;
  probe_pool_t pool;
  pool.SetHookFailurePause(10);
  // The first three cycles throw. Reaching a fourth therefore shows that the loop survived each
  // failure, and the short pause set above keeps the test quick.
  pool.fail_cycles = 3;
  ASSERT_TRUE(pool.RunMaintainer());
  // Waits at most 500 x 10 ms = 5 s and ends as soon as the fourth cycle has started.
  for (int i = 0; i < 500 && pool.cycles < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(pool.cycles.load(), 4);
  const int before = pool.cycles;
  // Wakes the loop once more, to show that it still reacts to commands after the failures and is
  // not merely finishing an old cycle.
  pool.NotifyMaintainer();
  for (int i = 0; i < 500 && pool.cycles == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(pool.cycles.load(), before) << "the loop ended after a failed hook";
  EXPECT_TRUE(log.has("ERROR Maintain: pool hook failed - hook broke"));
  EXPECT_TRUE(pool.StopMaintainer());
  EXPECT_TRUE(log.has("DEBUG Maintain: got control command -> 0x101"));
  EXPECT_TRUE(log.has("DEBUG QuMaintainThread: catch stop thread"));
}

// Descriptors of the test's own, closed at the end of the scope.
struct descriptors_t {
  // Entries set to -1 are skipped, so a test can close a descriptor early and leave the rest to
  // the end of the scope.
  ~descriptors_t() {
    for (int fd : fds) {
      if (fd != -1) ::close(fd);
    }
  }
  std::vector<int> fds;
};

// Both pooled connections are readable before the loop starts, so its first poll reports both; the hook fails on
// the first one it serves. The same holds for a maintain thread started again after a stop, as a session closed and
// opened again starts one: what a stop leaves set must not cut the cycles of the next thread short.
TEST(pool_maintain, a_hook_failing_on_one_entry_costs_the_others_of_the_same_poll_nothing) {
  ipc_log_capture_t log;
  probe_pool_t pool;
  pool.SetHookFailurePause(10);
  int failing_pair[2] = {-1, -1};
  int other_pair[2] = {-1, -1};
  const QuConnection failing = PairedConnection(failing_pair);
  const QuConnection other = PairedConnection(other_pair);
  descriptors_t peers;
  peers.fds = {failing_pair[1], other_pair[1]};
  ASSERT_TRUE(failing && other);
  // The byte sent by each peer makes the pooled end readable. The hook never reads it, so both
  // connections are still readable when the loop is started a second time and the same
  // expectations hold for both rounds.
  for (int peer : peers.fds) ASSERT_EQ(1, ::write(peer, "x", 1));
  pool.failing_handle = failing->GetHandle();
  pool.Pool(failing);  // polled, and served, before the other
  pool.Pool(other);
  for (const char* start : {"the first maintain thread", "one started again after a stop"}) {
    SCOPED_TRACE(start);
    // Resets the cycle count while no maintain thread runs, so that cycle 1 below means the first
    // cycle of the thread about to start.
    pool.Forget();
    ASSERT_TRUE(pool.RunMaintainer());
    EXPECT_TRUE(wait_until([&] { return pool.FirstServed(other->GetHandle()) != 0; }))
        << "the entry after the failing one was never served";
    // Both have to show cycle 1. If the exception skipped the rest of the poll's entries, the
    // second connection would not be served before a later cycle.
    EXPECT_EQ(1, pool.FirstServed(failing->GetHandle()));
    EXPECT_EQ(1, pool.FirstServed(other->GetHandle())) << "served in a later cycle than the poll that reported it";
    EXPECT_TRUE(pool.StopMaintainer());
  }
  EXPECT_TRUE(log.has("ERROR Maintain: pool hook failed - hook broke on one entry"));
}

// The client pool pauses its maintain thread after each broken connection it serves. When many break at once and
// one poll reports them all, a stop must not wait out a pause for each: once the pool is cancelled the loop leaves
// the rest of that poll's entries and reads the stop in its next poll. The first connection breaks alone; the
// others break while the loop pauses for it, so that its next poll reports them together. The maintain thread is
// ended by its stop, or by the pool's destruction when no stop came first.
TEST(pool_maintain, a_stop_waits_out_one_broken_connections_pause_not_one_for_each) {
  // Eight connections break together. Waiting out all their pauses takes 8 x 0.5 = 4 s, while a
  // stop that waits only for the current one needs about 0.5 s. The limit used below, 8 / 2 x 0.5
  // = 2 s, lies clearly between the two.
  const int kTogether = 8;
  const double kPause = 0.5;  // the client pool's pause after a broken connection, left at its default
  using pool_t = std::unique_ptr<QuPersistentClientPoolManager>;
  const struct {
    const char* name;
    std::function<void(pool_t&)> stop;
  } cases[] = {
      {"a stop", [](pool_t& pool) { EXPECT_TRUE(pool->StopMaintainer()); }},
      {"the pool's destruction", [](pool_t& pool) { pool.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    // Counts the pauses by their log lines, one for each broken connection the loop has served so
    // far.
    const auto paused = [&] {
      int lines = 0;
      for (const std::string& line : log.lines()) {
        if (line.find(") make pause...") != std::string::npos) ++lines;
      }
      return lines;
    };
    const std::string path = log.dir() / "peer";
    descriptors_t own;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    own.fds.push_back(listener);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // Nobody accepts while Open runs, so all nine connects have to fit into the backlog to
    // complete; 4 x 9 = 36 leaves ample room.
    ASSERT_EQ(0, ::listen(listener, 4 * (kTogether + 1)));

    pool_t pool(new QuPersistentClientPoolManager(QuIpcFactory::Instance()));
    ConnSettings settings;
    settings.min_connections = kTogether + 1;
    settings.max_connections = kTogether + 1;
    ASSERT_TRUE(pool->Open({"local:" + path}, settings, true));
    ASSERT_EQ(kTogether + 1, pool->ConnectionCount());
    descriptors_t accepted;
    for (int i = 0; i < kTogether + 1; ++i) {
      accepted.fds.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_NE(-1, accepted.fds.back());
    }
    ASSERT_TRUE(pool->RunMaintainer());
    // The connections may break only after the loop has polled all nine of them, which the line
    // with e=9 confirms. Otherwise the later steps would not meet the situation under test.
    ASSERT_TRUE(wait_until([&] {
      return log.has_containing("has started for (d=0, e=" + std::to_string(kTogether + 1) + ",");
    })) << "the maintain loop never polled every connection";
    for (size_t i = 0; i < accepted.fds.size(); ++i) {
      ::close(accepted.fds[i]);
      accepted.fds[i] = -1;
      // Holds the other eight back until the loop has begun its pause for the first. They then
      // close within that pause and are reported by one poll.
      if (i == 0) {
        ASSERT_TRUE(wait_until([&] { return paused() == 1; })) << "the first broken connection was not seen";
      }
    }
    // The second pause line belongs to the first of the eight, so the stop arrives while that
    // pause is under way and the other seven are still to be served.
    ASSERT_TRUE(wait_until([&] { return paused() >= 2; })) << "the connections broken together were not seen";
    const auto start = clock_t_::now();
    c.stop(pool);
    const double stopped = SecondsSince(start);
    // One pause is owed, the one under way; waiting out those of the connections broken together takes twice this.
    EXPECT_LT(stopped, (kTogether / 2) * kPause)
        << "the stop waited out the pauses of " << paused() - 1 << " broken connections";
  }
}

TEST(pool_cancel, a_thread_that_is_not_waiting_is_cancelled_at_its_next_wait) {
  ipc_log_capture_t log;
  probe_pool_t pool;
  // Shortens the wait for an acknowledgement, because the worker is held back on purpose and
  // cannot give one.
  pool.SetCancelAcknowledgeWait(QuTimeout(300, QuTimeout::kMilliseconds));
  // A thread id of 0 names no thread, so there is nothing to wait for and the request succeeds.
  EXPECT_TRUE(pool.RequestCancelation(0));
  std::promise<pthread_t> id;
  std::promise<void> go;
  // Keeps the worker away from GetReady until the request has timed out. This makes certain that
  // the cancellation comes before the wait and not during it.
  std::shared_future<void> started = go.get_future().share();
  auto worker = std::async(std::launch::async, [&] {
    id.set_value(pthread_self());
    started.wait();
    try {
      pool.GetReady(QuDeadline(QuTimeout(10, QuTimeout::kSeconds)));
      return std::string("returned");
    } catch (const QuThreadCanceled& error) {
      return std::string(error.what());
    }
  });
  const pthread_t thread = id.get_future().get();
  const auto start = clock_t_::now();
  // False means only that nobody acknowledged in time; the request itself stays pending and hits
  // the worker at its next wait.
  EXPECT_FALSE(pool.RequestCancelation(thread));
  EXPECT_GE(SecondsSince(start), 0.25);
  EXPECT_TRUE(log.has("WARN a request for a cancelation of the " +
                      std::to_string(static_cast<unsigned long>(thread)) + " thread is timed out"));
  go.set_value();
  // The worker's own deadline is 10 s, so being done within 5 s means that the pending
  // cancellation ended its wait and not a time-out.
  ASSERT_EQ(std::future_status::ready, worker.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ("PP-Manager::GetReady: thread has been canceled", worker.get());
}

TEST(pool_cancel, the_default_acknowledge_wait_is_about_three_seconds) {
  ipc_log_capture_t log;
  probe_pool_t pool;
  const auto start = clock_t_::now();
  // The thread asks for its own cancellation and cannot acknowledge while it is inside the
  // request, so the full default wait passes. The GetReady that follows then finds the request
  // pending.
  EXPECT_FALSE(pool.RequestCancelation(pthread_self()));
  EXPECT_GE(SecondsSince(start), 2.9);
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_THROW(pool.GetReady(QuDeadline(QuTimeout(1, QuTimeout::kSeconds))), QuThreadCanceled);
}

TEST(pool_cancel, a_waiting_thread_with_a_full_thread_id_acknowledges_and_others_wait_on) {
  probe_pool_t pool;
  std::atomic<int> returned{0};
  std::promise<pthread_t> a_id;
  auto a = std::async(std::launch::async, [&] {
    a_id.set_value(pthread_self());
    // A wake-up meant for somebody else makes GetReady return normally, so this thread calls it
    // again until the cancellation arrives as an exception.
    for (;;) pool.GetReady(QuDeadline(QuTimeout(20, QuTimeout::kSeconds)));
  });
  auto b = std::async(std::launch::async, [&] {
    try {
      pool.GetReady(QuDeadline(QuTimeout(20, QuTimeout::kSeconds)));
      ++returned;
    } catch (const QuThreadCanceled&) {
    }
  });
  const pthread_t thread = a_id.get_future().get();
  // The id has to need more than 32 bits for this test to mean anything: only then would an id cut
  // to 32 bits somewhere in the pool fail to match its thread.
  EXPECT_GT(static_cast<unsigned long>(thread), 0xFFFFFFFFul) << "this platform's thread ids fit 32 bits";
  // Gives both threads time to reach their wait, so that the request meets a waiting thread that
  // can acknowledge it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(pool.RequestCancelation(thread));
  ASSERT_EQ(std::future_status::ready, a.wait_for(std::chrono::seconds(5)));
  EXPECT_THROW(a.get(), QuThreadCanceled);
  ASSERT_EQ(std::future_status::ready, b.wait_for(std::chrono::seconds(5)));
  // The request wakes b as well, but b is not its target: its GetReady returns without an
  // exception, long before its 20 s are over.
  EXPECT_EQ(1, returned.load()) << "the other waiter returns to look at its list";
}

TEST(pool_sleep, wake_up_all_waits_for_every_sleeper_and_the_count_stays_right) {
  ipc_log_capture_t log;
  probe_pool_t pool;
  // A sleeper that times out has to take itself off the count again. If it did not, WakeUpAll
  // would later log 4 sleeping threads instead of 3 and wait for one that has already left.
  EXPECT_THROW(pool.WaitForChange(QuDeadline(QuTimeout(50, QuTimeout::kMilliseconds))), QuTimedOut);
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 3; ++i) {
    sleepers.emplace_back([&] {
      if (pool.WaitForChange(QuDeadline(QuTimeout(20, QuTimeout::kSeconds)))) ++woken;
    });
  }
  // Lets all three threads fall asleep first, since WakeUpAll counts only those sleeping when it
  // is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pool.WakeUpAll();
  // A sleeper counts itself woken only after it left the pool, so the count is read after the joins; what WakeUpAll
  // itself saw is its last line, written under the lock that every leaving sleeper takes.
  EXPECT_TRUE(log.has("DEBUG WakeUpAll: some thread wake up: check it (m_sleep_num=0)"))
      << "WakeUpAll returned before every sleeper left";
  for (std::thread& t : sleepers) t.join();
  EXPECT_EQ(3, woken.load());
  EXPECT_TRUE(log.has("DEBUG WakeUpAll: num of sleeping threads = 3"));
  EXPECT_TRUE(log.has("DEBUG QuPersistentPoolManager::Sleep(): go out with signal 257"));
  const auto start = clock_t_::now();
  // With no sleeper left it has to return at once. A count that was too high would keep it waiting
  // here.
  pool.WakeUpAll();
  EXPECT_LT(SecondsSince(start), 1.0);
}

// ---- client connections

class listener_t {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back for spec(). The refusing kind also binds first, so that it gets a real port number, and
  // then closes the socket so that nothing listens there.
  explicit listener_t(bool accepting) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (accepting) {
      EXPECT_EQ(0, ::listen(fd_, 8));
    } else {
      ::close(fd_);  // the port is then refused
      fd_ = -1;
    }
  }
  ~listener_t() {
    if (fd_ != -1) ::close(fd_);
  }
  std::string spec() const { return "inet:" + std::to_string(port_) + "@127.0.0.1"; }

 private:
  int fd_;
  int port_;
};

TEST(pool_client_connection, tries_each_address_and_raises_the_last_failure) {
  ipc_log_capture_t log;
  listener_t refusing(false);
  listener_t accepting(true);
  probe_pool_t pool;
  // The refusing address comes first, so the connection can succeed only if a failure makes the
  // loop go on to the next address. That failure is logged and not raised.
  ASSERT_TRUE(pool.Open({refusing.spec(), accepting.spec()}, ConnSettings(), true));
  const QuConnection connection = Pool::CreateClientConnection(&pool);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_TRUE(log.has_containing("DEBUG Pool::CreateClientConnection - cannot create connection to " +
                                 refusing.spec() + " because attempt to create connection to " + refusing.spec() +
                                 " failed: "));
  EXPECT_TRUE(log.has_containing("DEBUG call connect to "));
  EXPECT_TRUE(log.has_containing("INFO Pool::CreateClientConnection - an established "));
  connection->Close();

  listener_t refusing_too(false);
  // Now both addresses refuse, so no attempt can succeed and the failure of the last one has to
  // reach the caller.
  ASSERT_TRUE(pool.Reopen({refusing.spec(), refusing_too.spec()}, ConnSettings(), true));
  try {
    Pool::CreateClientConnection(&pool);
    FAIL() << "no exception";
  } catch (const QuException&) {
    FAIL() << "not the plain logic error";
  } catch (const std::logic_error& error) {
    // Reopen merges the new address into a sorted place, so which one is tried last depends on the
    // port numbers. It is read from the pool instead of assumed.
    const std::string last = pool.Addresses()->back();
    EXPECT_EQ(0u, std::string(error.what()).find("attempt to create connection to " + last + " failed: "));
  }
  EXPECT_THROW(Pool::CreateClientConnection(nullptr), QuParameterError);
  EXPECT_TRUE(log.has("FATAL Pool::CreateClientConnection - null reference to a manager"));
}

}  // namespace
