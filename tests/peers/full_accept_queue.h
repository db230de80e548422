#pragma once

// A TCP listener on loopback that accepts only when the test says so. Once its accept queue is full (fill), the
// kernel drops every further SYN, and a connect to it waits until its own time-out: a peer that holds a connect.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace peers {

class full_accept_queue_t {
 public:
  // Listening with a backlog of 0, which one queued connection fills.
  full_accept_queue_t() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    struct sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (listener_ == -1 || ::bind(listener_, as_sockaddr(address), sizeof(address)) != 0 ||
        ::getsockname(listener_, as_sockaddr(address), &length) != 0 || ::listen(listener_, 0) != 0) {
      throw std::runtime_error("full_accept_queue_t: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~full_accept_queue_t() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  full_accept_queue_t(const full_accept_queue_t&) = delete;
  full_accept_queue_t& operator=(const full_accept_queue_t&) = delete;

  std::string spec() const { return "inet:" + std::to_string(port_) + "@127.0.0.1"; }

  // Queues a connection of its own, which fills the queue; the queue must have room.
  void fill() {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = loopback(port_);
    if (filler == -1 || ::connect(filler, as_sockaddr(address), sizeof(address)) != 0) {
      if (filler != -1) ::close(filler);
      throw std::runtime_error("full_accept_queue_t: the filler did not connect");
    }
    fillers_.push_back(filler);
  }

  // Takes the oldest queued connection, waiting for one; the caller owns the descriptor.
  int accept_one() { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

  // The connects to the listener whose SYN the full queue holds unanswered (sockets of this network namespace in
  // SYN_SENT towards its port).
  size_t held_connects() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    size_t held = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::string::size_type colon = remote.find(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port_ && state == "02") ++held;
    }
    return held;
  }

 private:
  static struct sockaddr_in loopback(unsigned short port) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  static struct sockaddr* as_sockaddr(struct sockaddr_in& address) { return reinterpret_cast<sockaddr*>(&address); }

  int listener_;
  unsigned short port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace peers
