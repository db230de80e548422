/*
 * Tests blocking reads and writes with a time-out, built on asio, and the direct attempts that try
 * to finish without waiting. The fixture registers one end of a socket pair with an
 * io_service_runner_t and keeps the other as a plain descriptor, so a test can send, stay silent
 * or close at a chosen moment, often from a helper thread. The main concern is which result wins
 * when data, expiry, cancellation and a closing peer meet. Later tests also count SIGPIPE, which a
 * write to a closed peer must not raise.
 */
#include "ipc/qu_asio_sync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::pos_infin;

// One end of a socket pair registered with the runner, the other a plain descriptor the test writes to.
class socket_pair_t : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    // descriptor_ owns this end from here on and closes it; peer_ stays with the test, which has
    // to close it itself.
    descriptor_.assign(fds[0]);
    peer_ = fds[1];
  }
  void TearDown() override {
    // ClosePeer leaves -1 behind, so a test that has already closed the peer does not close the
    // same number twice.
    if (peer_ != -1) close(peer_);
  }

  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }

  asio_sync::error_code_t Read(size_t size, const boost::posix_time::time_duration& timeout,
                               const asio_sync::periodical_func_t& periodical = asio_sync::periodical_func_t(),
                               const boost::posix_time::time_duration& period = boost::posix_time::seconds(1)) {
    // Sets the length and clears the bytes, so data left from an earlier read cannot pass for a
    // new result.
    buffer_.assign(size, 0);
    // The asio buffer only points at buffer_. The vector is a member and is not resized until the
    // next Read, so the pointer stays good for the whole operation.
    const boost::asio::mutable_buffer buffer(buffer_.data(), buffer_.size());
    asio_sync::error_code_t ec;
    asio_sync::run_op(ec, descriptor_, asio_sync::op_read(buffer), timeout, periodical, period);
    return ec;
  }

  // Must be declared before descriptor_, which is built from this runner's io_service and has to
  // be destroyed first.
  boost::shared_ptr<quelt::ipc::io_service_runner_t> runner_ = quelt::ipc::io_service_runner_t::create();
  boost::asio::posix::stream_descriptor descriptor_{runner_->io_service()};
  int peer_ = -1;
  std::vector<char> buffer_;
};

TEST_F(socket_pair_t, outcomes_of_a_timed_read) {
  enum action_t { kNothing, kWriteFirst, kWriteLater, kCancelLater };
  struct case_t {
    const char* name;
    boost::posix_time::time_duration timeout;
    action_t action;
    // The error number the read should end with, 0 meaning success.
    int expected;
    // Lower bound on the time spent, set a little under the real delay to allow for clock
    // differences: 90 for a time-out of 100 ms, 150 for an action after 200 ms.
    int min_ms;
  } cases[] = {
      {"completes before expiry", milliseconds(5000), kWriteFirst, 0, 0},
      {"times out", milliseconds(100), kNothing, ETIMEDOUT, 90},
      {"zero time-out", milliseconds(0), kNothing, ETIMEDOUT, 0},
      {"cancelled by another thread", milliseconds(10000), kCancelLater, ECANCELED, 150},
      {"cancelled without a timer", boost::posix_time::time_duration(pos_infin), kCancelLater, ECANCELED, 150},
      {"infinite waits for late data", boost::posix_time::time_duration(pos_infin), kWriteLater, 0, 150},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.action == kWriteFirst) {
      ASSERT_EQ(4, write(peer_, "abcd", 4));
    }
    std::thread helper([&] {
      if (c.action != kWriteLater && c.action != kCancelLater) return;
      // Gives the main thread time to be waiting inside Read before the write or the cancel
      // happens.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.action == kWriteLater) {
        EXPECT_EQ(4, write(peer_, "abcd", 4));
      } else {
        descriptor_.cancel();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const asio_sync::error_code_t ec = Read(4, c.timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The helper uses c and the fixture by reference, so it must end before the next case begins.
    helper.join();
    EXPECT_EQ(c.expected, ec.value()) << ec.message();
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.min_ms));
    // Half the 10 s time-out of the cancelled case, so passing shows that the cancel ended the
    // wait and not the timer.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    if (c.expected == 0) {
      EXPECT_EQ("abcd", std::string(buffer_.begin(), buffer_.end()));
    }
  }
}

TEST_F(socket_pair_t, read_from_a_closed_peer_is_never_reported_as_success) {
  ClosePeer();
  int ends_of_stream = 0;
  // With a zero time-out the timer and the end of stream race each other. Either error is
  // acceptable, but success never is, as no byte was sent; many rounds give both orders a chance
  // to occur.
  for (int i = 0; i < 300; ++i) {
    const asio_sync::error_code_t ec = Read(4, milliseconds(0));
    ASSERT_TRUE(ec) << "iteration " << i;
    if (ec == boost::asio::error::eof) ++ends_of_stream;
  }
  // Guards the loop itself: had the timer won each time, the end of stream would not have been
  // tested at all.
  EXPECT_GT(ends_of_stream, 0);
  // Without a timer only the end of stream can finish the read.
  EXPECT_EQ(boost::asio::error::eof, Read(4, pos_infin));
}

// The timer's handler ran first and cancelled the read, but the read's end of stream was already queued: its
// handler must keep that code, or the call reports a read that never happened as success.
TEST(set_ec_and_cancel_item, late_completion_keeps_its_own_code) {
  // The context is never run. The test calls the completion step by hand with a prepared state,
  // which fixes an order of events that real timing would produce only now and then.
  boost::asio::io_context context;
  boost::asio::deadline_timer timer(context);
  boost::shared_ptr<asio_sync::zero_ref_notifier_t> notifier = asio_sync::zero_ref_notifier_t::create();
  struct case_t {
    asio_sync::error_code_t late;
    // Only operation_aborted turns into a time-out, because that is how the read ends when the
    // timer's cancel really stopped it. Other codes, success included, describe what the read
    // itself did and are kept.
    asio_sync::error_code_t result;
  } cases[] = {
      {boost::asio::error::eof, boost::asio::error::eof},
      {boost::asio::error::connection_reset, boost::asio::error::connection_reset},
      {asio_sync::error_code_t(), asio_sync::error_code_t()},
      {boost::asio::error::operation_aborted, asio_sync::error_code_t(ETIMEDOUT, boost::system::system_category())},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.late.message());
    boost::optional<asio_sync::error_code_t> ec_op;
    // An engaged optional holding no error stands for a timer that ran to its expiry.
    boost::optional<asio_sync::error_code_t> ec_tm = asio_sync::error_code_t();
    bool cancelled = true;  // the timer's handler came first
    asio_sync::set_ec_and_cancel_item(ec_op, c.late, timer, cancelled, notifier->get_notify_pair());
    EXPECT_EQ(c.result, asio_sync::detail::result_of(ec_op, ec_tm, true));
  }
}

TEST_F(socket_pair_t, periodical_function_runs_once_per_period_until_the_call_ends) {
  // Atomic, because the periodical function need not run on the thread that reads the counter.
  std::atomic<int> calls(0);
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(1, write(peer_, "x", 1));
  });
  const asio_sync::error_code_t ec = Read(
      1, pos_infin, [&calls] { ++calls; }, milliseconds(50));
  writer.join();
  EXPECT_FALSE(ec);
  // 400 ms of waiting at a period of 50 ms allows about 8 calls; asking for 3 leaves room for a
  // loaded machine.
  EXPECT_GE(calls.load(), 3);

  calls = 0;
  // The byte is there before the read starts, so the call ends well within the first period of 2 s
  // and the function must not run at all.
  ASSERT_EQ(1, write(peer_, "y", 1));
  EXPECT_FALSE(Read(
      1, milliseconds(5000), [&calls] { ++calls; }, boost::posix_time::seconds(2)));
  EXPECT_EQ(0, calls.load());
}

TEST(io_service_runner, destroy_of_null_does_nothing_and_waits_for_pending_work) {
  quelt::ipc::io_service_runner_t::destroy(nullptr);
  std::atomic<bool> ran(false);
  {
    boost::shared_ptr<quelt::ipc::io_service_runner_t> runner = quelt::ipc::io_service_runner_t::create();
    // The runner leaves scope right after this post. Its destruction has to wait for the handler,
    // or ran would still be false below; ran is declared outside the scope because the handler
    // writes to it by reference.
    boost::asio::post(runner->io_service(), [&ran] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ran = true;
    });
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace

// The direct attempts settle only what needs no waiting; everything else must reach the waited operation untouched.
TEST_F(socket_pair_t, direct_read_settles_only_what_needs_no_wait) {
  struct case_t {
    const char* name;
    std::string sent;
    bool close_peer;
    // The attempt's return value. True means the outcome is final and ec holds it; false means a
    // wait is still needed, with done telling how many bytes have already been taken.
    bool settled;
    size_t done;
    asio_sync::error_code_t ec;
  };
  const case_t cases[] = {
      {"whole request waiting", "abcd", false, true, 4, asio_sync::error_code_t()},
      {"part waiting", "ab", false, false, 2, asio_sync::error_code_t()},
      {"nothing waiting", "", false, false, 0, asio_sync::error_code_t()},
      {"peer gone after a part", "ab", true, true, 2, boost::asio::error::eof},
      {"peer gone", "", true, true, 0, boost::asio::error::eof},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture serves all cases, so each one replaces its socket pair. The old descriptor must
    // be closed first, since assign refuses one that is already open, and TearDown closes the old
    // peer before SetUp overwrites peer_.
    descriptor_.close();
    TearDown();
    SetUp();
    ASSERT_EQ(static_cast<ssize_t>(c.sent.size()), write(peer_, c.sent.data(), c.sent.size()));
    // Bytes sent before the close stay readable, so the "ab" case first yields 2 bytes and then
    // the end of stream.
    if (c.close_peer) ClosePeer();
    char buffer[4] = {};
    size_t done = 0;
    asio_sync::error_code_t ec;
    EXPECT_EQ(c.settled, asio_sync::read_now(descriptor_.native_handle(), boost::asio::buffer(buffer), done, ec));
    EXPECT_EQ(c.done, done);
    if (c.settled) {
      EXPECT_EQ(c.ec, ec);
    }
    EXPECT_EQ(c.sent, std::string(buffer, done));
  }
}

TEST_F(socket_pair_t, direct_read_continues_where_an_earlier_part_ended_and_skips_a_closed_descriptor) {
  ASSERT_EQ(2, write(peer_, "cd", 2));
  char buffer[4] = {'a', 'b', 0, 0};
  // Starts with 2 bytes counted as done, so "cd" must land behind "ab" without overwriting it, and
  // only 2 more bytes are wanted.
  size_t done = 2;
  asio_sync::error_code_t ec;
  EXPECT_TRUE(asio_sync::read_now(descriptor_.native_handle(), boost::asio::buffer(buffer), done, ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ("abcd", std::string(buffer, 4));
  done = 0;
  // A descriptor of -1 is left unsettled rather than reported as an error here, and done does not
  // move.
  EXPECT_FALSE(asio_sync::read_now(-1, boost::asio::buffer(buffer), done, ec));
  EXPECT_FALSE(asio_sync::write_now(-1, boost::asio::buffer(buffer), done, ec));
  EXPECT_EQ(0u, done);
}

// Written from a signal handler, hence an atomic at file scope.
std::atomic<int> sigpipes{0};
void count_sigpipe(int) { ++sigpipes; }

// Counts the SIGPIPEs the process receives while it lives, instead of letting one end it.
class sigpipe_count_t {
 public:
  // Saves the former action for the destructor to put back. The counter is cleared for each
  // object, so earlier signals do not count.
  sigpipe_count_t() {
    struct sigaction counting = {};
    counting.sa_handler = count_sigpipe;
    sigaction(SIGPIPE, &counting, &old_);
    sigpipes = 0;
  }
  ~sigpipe_count_t() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ = {};
};

TEST_F(socket_pair_t, direct_write_stops_at_a_full_socket_and_reports_a_gone_peer) {
  // 16 << 20 is 16777216 bytes, chosen to exceed what the socket takes while nobody reads.
  std::vector<char> big(16 << 20, 'x');
  size_t done = 0;
  asio_sync::error_code_t ec;
  EXPECT_FALSE(asio_sync::write_now(descriptor_.native_handle(), boost::asio::buffer(big), done, ec));
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, big.size());

  ClosePeer();
  const sigpipe_count_t counted;
  // A new write from the start, since the bytes accepted earlier no longer matter. With the peer
  // gone the attempt is final and gives EPIPE.
  done = 0;
  EXPECT_TRUE(asio_sync::write_now(descriptor_.native_handle(), boost::asio::buffer(big), done, ec));
  EXPECT_EQ(asio_sync::error_code_t(EPIPE, boost::system::system_category()), ec);
  EXPECT_EQ(0, sigpipes.load()) << "a peer's close raised SIGPIPE";
}

// A peer that stops reading and then goes while the write waits for room.
TEST_F(socket_pair_t, a_waited_write_to_a_peer_that_goes_fails_with_epipe_and_raises_no_sigpipe) {
  const sigpipe_count_t counted;
  std::vector<char> big(16 << 20, 'x');
  // The peer goes once the socket has no room left, so that the write is the waited one, not the direct attempt.
  const int writer = descriptor_.native_handle();
  std::thread peer([this, writer] {
    struct pollfd room = {writer, POLLOUT, 0};
    // The zero time-out makes poll report only the present state. It keeps seeing room until the
    // write has filled the socket; then poll returns 0 and the loop ends.
    while (poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      room.revents = 0;
    }
    ClosePeer();
  });
  asio_sync::error_code_t ec;
  // The 10 s limit only keeps a failure from hanging the test; the expected end is the peer's
  // close.
  asio_sync::run_op(ec, descriptor_, asio_sync::op_write(boost::asio::buffer(big)), milliseconds(10000),
                    asio_sync::periodical_func_t(), boost::posix_time::seconds(1));
  // The thread changes peer_ through ClosePeer, so it must be finished before TearDown looks at
  // that member.
  peer.join();
  EXPECT_EQ(asio_sync::error_code_t(EPIPE, boost::system::system_category()), ec);
  EXPECT_EQ(0, sigpipes.load()) << "a peer's close raised SIGPIPE";
}
