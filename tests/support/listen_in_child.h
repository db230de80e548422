#pragma once

// A daemon's notice socket made inside a test process. The agent refuses a subscription to a socket that its own
// process listens on (the kernel names the listening process to the connecting side, SO_PEERCRED), and the process of
// a test stands for the agent. A daemon is another process: the kernel takes the listening process from the last
// listen(2) on the socket, so a child that calls listen on the test's bound socket, and ends at once, makes the socket
// a daemon's while the test keeps it and accepts on it.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support_n {

// fd: a bound unix stream socket, listening already or not. Throws std::runtime_error when the child's listen fails.
inline void listen_in_child(int fd, int backlog) {
  const pid_t child = ::fork();
  if (child == -1) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) ::_exit(::listen(fd, backlog) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("listen failed in the child process");
}

}  // namespace test_support_n
