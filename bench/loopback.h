#ifndef QUELT_BENCH_LOOPBACK_H
#define QUELT_BENCH_LOOPBACK_H

// Plain loopback TCP for the benchmarks' own peers and raw references: blocking sockets, CR LF framed lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace loopback {

// Reads blocks of at most Block bytes, each handed to append(pending, bytes, count), until one CR LF ends a line in
// `pending`; returns the line.
template <size_t Block, class Append>
inline std::string read_line_with(int fd, std::string& pending, Append append) {
  char buffer[Block];
  for (;;) {
    // Searched before reading, so a line already buffered returns without blocking: after "1
    // A\r\n2 B\r\n" arrives in one block, the second call finds "2 B" here. Searching from the
    // start also finds a CR LF split between two blocks.
    const size_t end = pending.find("\r\n");
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      return line;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Zero is the end of the stream; an unfinished line stays in `pending`.
    if (got <= 0) throw std::runtime_error("peer closed");
    append(pending, buffer, static_cast<size_t>(got));
  }
}

inline std::string read_line(int fd, std::string& pending) {
  return read_line_with<4096>(fd, pending,
                              [](std::string& to, const char* bytes, size_t count) { to.append(bytes, count); });
}

inline void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part: if 6 of 10 bytes go, the next pass sends 4 from offset 6.
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) throw std::runtime_error("write failed");
    done += static_cast<size_t>(wrote);
  }
}

// Without Nagle's algorithm a short line leaves at once; returning fd lets the call wrap socket()
// or accept().
inline int no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline int listen_loopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind choose a free one, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1) != 0) {
    throw std::runtime_error("cannot listen");
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

inline int connect_loopback(unsigned short port) {
  const int fd = no_delay(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

}  // namespace loopback

#endif  // QUELT_BENCH_LOOPBACK_H
