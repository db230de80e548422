#pragma once

// poll(2) for the whole of a wait. A signal cuts a poll short with EINTR whatever SA_RESTART says, and test processes
// get signals they never asked for: libFuzzer's timer, the SIGCHLD of a process manager under test. Taken as "nothing
// came", such a cut fails a test by chance on a loaded machine; here the poll is taken up again for the time left.

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace test_support_n {

// As poll(2), except that EINTR never ends the wait early: the result is 0 only when the whole wait passed. A
// negative wait waits without limit.
inline int poll_whole_wait(pollfd* fds, nfds_t count, int milliseconds) {
  using steady = std::chrono::steady_clock;
  const steady::time_point deadline = steady::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const int result = ::poll(fds, count, milliseconds);
    if (result >= 0 || errno != EINTR) return result;
    if (milliseconds < 0) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    milliseconds = left > 0 ? static_cast<int>(left) : 0;
  }
}

// Whether fd becomes readable (or hung up) within the wait.
inline bool readable_within(int fd, int milliseconds) {
  pollfd entry = {fd, POLLIN, 0};
  return poll_whole_wait(&entry, 1, milliseconds) == 1;
}

}  // namespace test_support_n
