#pragma once

// Peers that pass descriptors (SCM_RIGHTS), and a descriptor whose last close waits: what a hostile local user hands
// a unix socket of the agent.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace test_support_n {

// How long the passed socket's close would wait: far above what a read or a close that let it go takes, short enough
// that a thread which does wait for it ends the test with a failure rather than a hang.
const int kLingerSeconds = 10;

// A loopback TCP socket whose close lingers: SO_LINGER on, a full send buffer, and a peer that never reads.
struct lingering_t {
  int listener = -1;
  int peer = -1;      // the end that never reads; it sees a reset once the socket is closed abortively
  int socket = -1;    // the one to pass

  lingering_t() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, listen(listener, 1));
    EXPECT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    EXPECT_EQ(0, connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const struct linger lingers = {1, kLingerSeconds};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &lingers, sizeof(lingers));
    char chunk[65536] = {};
    while (send(socket, chunk, sizeof(chunk), MSG_DONTWAIT) > 0) {
    }
  }
  ~lingering_t() {
    if (socket != -1) {
      const struct linger abortive = {1, 0};  // a copy never passed is the test's own to drop
      setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
      close(socket);
    }
    close(peer);
    close(listener);
  }

  // Closes the test's copy once it went, so that what it was passed to holds the last reference.
  void CloseOwnCopy() {
    close(socket);
    socket = -1;
  }

  // Whether the peer saw the connection reset or closed within the time-out.
  bool PeerSeesTheEnd(std::chrono::milliseconds timeout) const {
    struct pollfd watched = {peer, POLLRDHUP, 0};
    return poll(&watched, 1, static_cast<int>(timeout.count())) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
  }
};

// sendmsg of the bytes with the descriptors (253 at most), to the address where one is given (a datagram); the
// errno, or 0 when it went.
inline int SendWithDescriptors(int over, const std::string& bytes, const std::vector<int>& descriptors, int flags = 0,
                               const sockaddr* to = nullptr, socklen_t to_length = 0) {
  struct iovec vector = {const_cast<char*>(bytes.data()), bytes.size()};
  union {
    char bytes[CMSG_SPACE(sizeof(int) * 253)];
    struct cmsghdr align;
  } control;
  struct msghdr message;
  std::memset(&message, 0, sizeof(message));
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = to_length;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
  std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  return sendmsg(over, &message, MSG_NOSIGNAL | flags) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
}

// One byte with the descriptors, out of band with MSG_OOB in flags.
inline int PassAll(int over, const std::vector<int>& descriptors, int flags = 0) {
  return SendWithDescriptors(over, "x", descriptors, flags);
}

}  // namespace test_support_n
