/*
 * Checks that readable_within keeps waiting after a signal has interrupted its poll. A second
 * thread sends the signal after 100 ms and, 100 ms later, either writes a byte or does nothing.
 * The result and the elapsed time show whether the wait went on.
 */
#include "tests/support/poll_wait.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The body can be empty, but the handler must exist: by default SIGUSR1 ends the process, and an
// ignored signal would not interrupt the poll.
void ignore_signal(int) {}

// Any handler cuts short a poll of the thread that the signal reaches: poll(2) fails with EINTR after a handler ran,
// SA_RESTART or not.
class interrupting_handler_t {
 public:
  interrupting_handler_t() {
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~interrupting_handler_t() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_;
};

TEST(poll_whole_wait, a_signal_during_the_wait_is_not_taken_for_its_end) {
  struct case_t {
    const char* name;
    bool data_comes;
    int wait_ms;
    bool readable;
  };
  const case_t cases[] = {
      {"data after the signal", true, 10000, true},
      {"no data at all", false, 400, false},
  };
  const interrupting_handler_t handler;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(0, ::pipe(pipe_fds));
    // Taken outside the lambda, where pthread_self would name the helper thread instead.
    const pthread_t poller = pthread_self();
    std::thread other([&] {
      std::this_thread::sleep_for(milliseconds(100));
      pthread_kill(poller, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(100));
      if (c.data_comes) {
        EXPECT_EQ(1, ::write(pipe_fds[1], "x", 1));
      }
    });
    const steady_clock::time_point start = steady_clock::now();
    EXPECT_EQ(c.readable, test_support_n::readable_within(pipe_fds[0], c.wait_ms));
    const auto waited = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
    // The helper uses the pipe and locals by reference, so it must finish before they go.
    other.join();
    if (!c.readable) {
      EXPECT_GE(waited, c.wait_ms);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
}

}  // namespace
