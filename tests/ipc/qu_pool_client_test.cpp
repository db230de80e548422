// The client pool against a peer of the test that accepts on a unix path: growth on demand, idle expiry,
// replacement of dropped connections, statistics, reopening after Close.

#include "ipc/session/qu_pool_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/peers/full_accept_queue.h"
#include "tests/support/wait_until.h"

using namespace quelt::ipc;
using quelt::base::QuDeadline;
using quelt::base::QuNeedRecall;
using quelt::base::QuThreadCanceled;
using quelt::base::QuTimedOut;
using quelt::base::QuTimeout;

namespace {

using test_support_n::wait_until;

typedef std::chrono::steady_clock steady_t;

// How long a wait may go on once the pool's waits for its peer are cut; far below what the peer holds it for.
const auto kCutBound = std::chrono::seconds(2);

// Ignoring SIGPIPE during static initialization makes a write to a connection whose other end is
// already gone fail with EPIPE. With the default action the signal would end the whole test
// process.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Accepts on a unix path and keeps every accepted descriptor until told to drop or write to them.
class peer_t {
 public:
  // Binding and listening finish before the thread starts, so a pool can connect as soon as the
  // constructor returns: connects queue in the backlog of 16 until Run accepts them. The path must
  // not exist yet, or bind fails.
  explicit peer_t(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, ::listen(fd_, 16));
    thread_ = std::thread([this] { Run(); });
  }
  // The thread sees stop_ after at most one 20 ms poll. Joining before the closes means that Run
  // never polls a closed descriptor and that accepted_ can be read here without the mutex.
  ~peer_t() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int fd : accepted_) ::close(fd);
  }
  // Entries are never removed, so this counts every connection accepted so far, not the open ones.
  // After one drop and one replacement it reads 2, which is what the tests wait for.
  int accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(accepted_.size());
  }
  // Shuts the socket down but leaves its descriptor in accepted_, so the count does not shrink and
  // the destructor still closes it exactly once. At least one connection must have been accepted,
  // which is why callers first wait for accepted() to reach 1.
  void DropFirst() {
    std::lock_guard<std::mutex> lock(mutex_);
    ::shutdown(accepted_.front(), SHUT_RDWR);
  }
  // Sends a byte that no request asked for, which makes the pool's end readable while the
  // connection is idle. Like DropFirst, it needs a connection that was already accepted.
  void WriteToFirst() {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(1, ::write(accepted_.front(), "!", 1));
  }

 private:
  void Run() {
    while (!stop_) {
      // The short poll lets the loop look at stop_ about every 20 ms; a blocking accept would hang
      // the join in the destructor. The mutex is taken only for the push, so accepted() never
      // waits for a connection to arrive.
      struct pollfd record = {fd_, POLLIN, 0};
      if (::poll(&record, 1, 20) != 1) continue;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd == -1) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      accepted_.push_back(fd);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> accepted_;  // guarded by mutex_
};

class client_pool_test : public ::testing::Test {
 protected:
  client_pool_test() : peer_(log_.dir() / "monitor"), spec_("local:" + (log_.dir() / "monitor")) {}
  // Stops the maintain thread only if Open got as far as starting one. A test that stops it itself
  // must clear running_, or it would be stopped a second time here.
  ~client_pool_test() override {
    if (running_) pool_.StopMaintainer();
  }

  // An ASSERT in a helper leaves only the helper, so the test body goes on after a failure here.
  // That is why running_ is set last: it stays false if the open or the start of the maintain
  // thread failed.
  void Open(unsigned min, unsigned max, unsigned idle = 0, bool statistics = false) {
    ConnSettings settings;
    settings.min_connections = min;
    settings.max_connections = max;
    settings.idle_timeout = idle;
    settings.statistics = statistics;
    pool_.SetBrokenPause(50);
    ASSERT_TRUE(pool_.Open({spec_}, settings, true));
    ASSERT_TRUE(pool_.RunMaintainer());
    running_ = true;
  }


  QuDeadline In(int seconds) { return QuDeadline(QuTimeout(seconds, QuTimeout::kSeconds)); }

  // The order of the members matters. The directory of log_ is needed to build peer_ and spec_,
  // and the peer listens before any pool opens. Destruction runs the other way, so the pool goes
  // while its peer and the log still exist.
  ipc_log_capture_t log_;
  peer_t peer_;
  std::string spec_;
  QuPersistentClientPoolManager pool_{QuIpcFactory::Instance()};
  bool running_ = false;
};

// The first connection is kept, so the second request finds nothing idle and the pool has to grow
// from 1 to 2, still below its maximum of 3.
TEST_F(client_pool_test, grows_on_demand_up_to_the_maximum) {
  Open(1, 3);
  const QuConnection first = pool_.GetReady(In(5));
  ASSERT_TRUE(first);
  const QuConnection second = pool_.GetReady(In(5));
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(log_.has("INFO QuPersistentClientPoolManager: request for new connection (1/1/3)"));
  // The peer accepts on its own thread, so its count may lag behind GetReady and has to be waited
  // for.
  EXPECT_TRUE(wait_until([&] { return peer_.accepted() == 2; }));
  pool_.ReleaseConnection(first);
  pool_.ReleaseConnection(second);
}

TEST_F(client_pool_test, with_one_connection_allowed_a_second_request_waits_for_the_first) {
  Open(1, 1);
  const QuConnection first = pool_.GetReady(In(5));
  ASSERT_TRUE(first);
  // The only connection is out and the maximum is 1, so this request has to run out its second and
  // must not ask for another connection, which the missing log line confirms.
  EXPECT_THROW(pool_.GetReady(In(1)), QuTimedOut);
  EXPECT_FALSE(log_.has_containing("request for new connection"));
  pool_.ReleaseConnection(first);
  // Getting the same connection back shows that a release makes it available again instead of
  // replacing it.
  EXPECT_EQ(first, pool_.GetReady(In(5)));
  pool_.ReleaseConnection(first);
}

// With minimum and maximum both 1, a replacement is possible only if the pool stops counting the
// dropped connection. No request is made before the second accept, so the maintain thread alone
// has to notice the drop and connect again.
TEST_F(client_pool_test, a_dropped_idle_connection_is_replaced) {
  Open(1, 1);
  ASSERT_TRUE(wait_until([&] { return peer_.accepted() == 1; }));
  peer_.DropFirst();
  EXPECT_TRUE(wait_until([&] { return peer_.accepted() == 2; }));
  EXPECT_TRUE(log_.has_containing(" has been broken/closed on server side (poll revent=0x"));
  const QuConnection connection = pool_.GetReady(In(5));
  ASSERT_TRUE(connection);
  pool_.ReleaseConnection(connection);
}

TEST_F(client_pool_test, unsolicited_bytes_on_an_idle_connection_close_it_without_spinning) {
  Open(1, 1);
  ASSERT_TRUE(wait_until([&] { return peer_.accepted() == 1; }));
  peer_.WriteToFirst();
  EXPECT_TRUE(wait_until([&] { return peer_.accepted() == 2; }));
  // If the unread byte kept the loop awake, 300 ms would be enough to pile up far more than 50
  // cycles. Each "has started for" line in the log counts as one cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t cycles = 0;
  for (const std::string& line : log_.lines()) {
    if (line.find("has started for") != std::string::npos) ++cycles;
  }
  EXPECT_LT(cycles, 50u) << "the maintain thread spun on a readable idle connection";
}

TEST_F(client_pool_test, a_connection_beyond_the_minimum_idles_out_but_the_minimum_stays) {
  Open(1, 3, 1);
  const QuConnection first = pool_.GetReady(In(5));
  const QuConnection second = pool_.GetReady(In(5));
  ASSERT_TRUE(first && second);
  // Makes the second connection due at once instead of after the idle time-out given to Open. It
  // is set while the test still holds the connection, before the release exposes it to the
  // maintain thread.
  second->RefreshIdleDeadline(0);
  pool_.ReleaseConnection(first);
  pool_.ReleaseConnection(second);
  EXPECT_TRUE(wait_until([&] { return log_.has_containing("INFO Remove by timeout "); }));
  EXPECT_TRUE(wait_until([&] { return pool_.ConnectionCount() == 1; }));
  // The count reaching 1 is not enough, since the last connection could still expire or be
  // replaced a moment later. The second look after 300 ms covers that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1, pool_.ConnectionCount()) << "the minimum connection idled out or was replaced";
}

TEST_F(client_pool_test, an_idled_out_connection_leaves_the_count_of_handed_out_ones_alone) {
  Open(1, 3, 1);
  const QuConnection held = pool_.GetReady(In(5));
  const QuConnection idle = pool_.GetReady(In(5));
  ASSERT_TRUE(held && idle);
  idle->RefreshIdleDeadline(0);
  pool_.ReleaseConnection(idle);
  ASSERT_TRUE(wait_until([&] { return log_.has_containing("INFO Remove by timeout "); }));
  // Asks for another cycle, so that the log gets a cycle line written after the expiry; the older
  // ones say nothing about the count afterwards.
  pool_.NotifyMaintainer();
  EXPECT_TRUE(wait_until([&] {
    const std::vector<std::string> lines = log_.lines();
    // Searches from the newest line back and lets the first cycle line found decide. An older line
    // with a=1 therefore cannot hide a wrong count in the latest cycle.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (line->find("has started for") != std::string::npos) return line->find(", a=1,") != std::string::npos;
    }
    return false;
  })) << "the held connection is no longer counted as handed out";
  pool_.ReleaseConnection(held);
}

TEST_F(client_pool_test, close_and_open_connect_again) {
  Open(1, 1);
  ASSERT_TRUE(wait_until([&] { return peer_.accepted() == 1; }));
  // The maintain thread is stopped before Close, and running_ is cleared at once so that a failing
  // assertion below does not lead to a second stop in the destructor.
  pool_.StopMaintainer();
  running_ = false;
  ASSERT_TRUE(pool_.Close());
  EXPECT_EQ(0, pool_.ConnectionCount());
  Open(1, 1);
  const QuConnection connection = pool_.GetReady(In(5));
  ASSERT_TRUE(connection) << "the pool waited for a connection it still counted";
  // The peer still counts the connection from before Close, so the new one brings its total to 2.
  EXPECT_TRUE(wait_until([&] { return peer_.accepted() == 2; }));
  pool_.ReleaseConnection(connection);
}

// GetReady as a session calls it: again after a change of the pool's state.
QuConnection GetReadyAsASession(QuPersistentClientPoolManager& pool, const QuDeadline& deadline) {
  // Only QuNeedRecall leads to another try; a time-out or a cancellation leaves the loop. Each try
  // gets the same deadline, so repeated state changes do not extend the total wait.
  for (;;) {
    try {
      return pool.GetReady(deadline);
    } catch (const QuNeedRecall&) {
    }
  }
}

TEST_F(client_pool_test, the_cut_ends_a_wait_for_a_connection_and_refuses_later_ones) {
  Open(1, 1);
  const QuConnection held = pool_.GetReady(In(5));
  ASSERT_TRUE(held);
  std::future<void> waiting = std::async(std::launch::async, [&] { GetReadyAsASession(pool_, In(30)); });
  // The log line proves that the other thread has reached its wait, so the cut hits a waiting
  // request and not one that has yet to start.
  ASSERT_TRUE(wait_until([&] { return log_.has_containing("_WaitReady: num="); })) << "GetReady never waited";
  pool_.CutPeerWaits();
  // Waiting with a bound keeps apart a request ended by the cut and one that runs to its 30 s
  // deadline. Calling get() straight away would accept a late end as well.
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(kCutBound)) << "GetReady still waits after the cut";
  EXPECT_THROW(waiting.get(), QuThreadCanceled);
  // An idle connection is no longer handed out either.
  pool_.ReleaseConnection(held);
  EXPECT_THROW(pool_.GetReady(In(5)), QuThreadCanceled);
}

TEST_F(client_pool_test, the_cut_reaches_the_waits_of_a_connection_handed_out) {
  Open(1, 1);
  const QuConnection connection = pool_.GetReady(In(5));
  ASSERT_TRUE(connection);
  std::future<void> receiving = std::async(std::launch::async, [&] {
    char byte = 0;
    connection->Receive(boost::asio::mutable_buffer(&byte, 1), QuTimeout(30, QuTimeout::kSeconds));
  });
  // Nothing is awaited before the cut, so it may come before the receive starts to wait or during
  // the wait. Either way the receive has to end with QuIpcErrorCut, since the peer never sends a
  // byte.
  pool_.CutPeerWaits();
  ASSERT_EQ(std::future_status::ready, receiving.wait_for(kCutBound)) << "the receive still waits after the cut";
  EXPECT_THROW(receiving.get(), QuIpcErrorCut);
  pool_.CloseConnection(connection);
}

TEST_F(client_pool_test, statistics_lines) {
  Open(1, 2, 0, true);
  const QuConnection first = pool_.GetReady(In(5));
  const QuConnection second = pool_.GetReady(In(5));
  pool_.ReleaseConnection(first);
  pool_.ReleaseConnection(second);
  const std::string path = log_.dir() / "stat";
  ASSERT_TRUE(pool_.WriteStatistics(path));
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(12u, lines.size());
  // With nothing closed the rate is 0 whatever the elapsed time, so the whole line can be
  // compared. Lines with a non-zero count are checked only up to the parenthesis, because their
  // rate depends on timing. Of the 2 created, one comes from Open and one from the second request.
  EXPECT_EQ("closed: 0 (0 num/sec)", lines[5]);
  EXPECT_EQ(0u, lines[6].find("total created = 2 ("));
  EXPECT_EQ(0u, lines[7].find("created on request = 1 ("));
  EXPECT_EQ("closed by timeout = 0 (0 num/sec)", lines[8]);
  EXPECT_EQ("avg number = 1.5", lines[9]);
  EXPECT_EQ(0u, lines[10].find("max cre = 2 est="));
  EXPECT_EQ("current = 2", lines[11]);
}

TEST(client_pool_connect, the_connect_time_out_comes_from_the_environment) {
  ipc_log_capture_t log;
  peers::full_accept_queue_t peer;
  // A full accept queue leaves the connect pending instead of refused, so only the time-out can
  // end it.
  peer.fill();
  // The variable is set just around the constructor and removed before Open, so the test passes
  // only if the pool takes the value when it is built.
  ASSERT_EQ(0, ::setenv("QU_CONNECT_TIMEOUT", "1", 1));
  QuPersistentClientPoolManager pool(QuIpcFactory::Instance());
  ::unsetenv("QU_CONNECT_TIMEOUT");
  ConnSettings settings;
  settings.min_connections = 1;
  settings.max_connections = 1;
  const auto start = steady_t::now();
  EXPECT_TRUE(pool.Open({peer.spec()}, settings, true)) << "an unreachable peer does not fail the open";
  const double seconds = std::chrono::duration<double>(steady_t::now() - start).count();
  // The bounds enclose the configured 1 s and stay well below the 10 s used when the variable is
  // unset, so falling back to the default would fail here.
  EXPECT_GT(seconds, 0.8);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(0, pool.ConnectionCount());
  EXPECT_TRUE(log.has_containing("DEBUG CreateDonorPool:attempt to create connection to " + peer.spec() + " failed: "));
}

// A connect that a full accept queue holds ends at the cut, and the pool opens without a connection.
TEST(client_pool_connect, the_cut_ends_a_connect_the_peer_holds) {
  ipc_log_capture_t log;
  peers::full_accept_queue_t peer;
  peer.fill();
  QuPersistentClientPoolManager pool(QuIpcFactory::Instance());
  ConnSettings settings;
  settings.min_connections = 1;
  settings.max_connections = 1;
  // Open blocks in its connect, so it runs on a second thread while this one waits until the peer
  // holds the connect and then cuts it. No time-out is configured here; the default of 10 s lies
  // far beyond kCutBound and cannot be mistaken for the cut.
  std::future<bool> opening = std::async(std::launch::async, [&] { return pool.Open({peer.spec()}, settings, true); });
  ASSERT_TRUE(wait_until([&] { return peer.held_connects() == 1; })) << "the open never connected";
  pool.CutPeerWaits();
  ASSERT_EQ(std::future_status::ready, opening.wait_for(kCutBound)) << "the connect still waits after the cut";
  EXPECT_TRUE(opening.get());
  EXPECT_EQ(0, pool.ConnectionCount());
  EXPECT_TRUE(log.has_containing(" - its wait for the peer was cut"));
}

}  // namespace
