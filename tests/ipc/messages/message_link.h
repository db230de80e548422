#pragma once

// Both ends of a real unix socket pair for the message classes: the near end is bound to DDP units as a session
// binds them, the far end is either a raw descriptor (to write a peer's exact bytes, or to close it) or a second
// unit (to run a client class against its server class).

#include <sys/socket.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "ipc/qu_ddp_unit.h"
#include "ipc/qu_time.h"
#include "ipc/qu_unix_socket.h"

inline std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// A value as the DDP unit encodes it: Int32 big-endian, String an Int32 length and the bytes.
inline std::string Int(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  return Bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>(v & 0xFF)});
}

inline std::string Str(const std::string& text) { return Int(static_cast<int32_t>(text.size())) + text; }

class message_link_t {
 public:
  message_link_t() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    near_ = Wrap(fds[0]);
    far_fd_ = fds[1];
  }
  ~message_link_t() {
    if (far_fd_ >= 0) close(far_fd_);
  }

  // A unit on the near end with a short deadline, so that a missing byte fails a test instead of hanging it.
  void Bind(quelt::ipc::QuPDU& unit) { BindTo(unit, near_); }

  // Hands the far descriptor to a connection of its own; raw access to it ends.
  void BindFar(quelt::ipc::QuPDU& unit) {
    if (!far_) {
      far_ = Wrap(far_fd_);
      far_fd_ = -1;
    }
    BindTo(unit, far_);
  }

  void FarWrite(const std::string& bytes) {
    if (write(far_fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("write");
    }
  }
  void FarStopWriting() { shutdown(far_fd_, SHUT_WR); }
  // What the far end has been sent, without waiting for more.
  std::string FarDrain() {
    std::string bytes;
    char piece[4096];
    ssize_t got;
    while ((got = recv(far_fd_, piece, sizeof(piece), MSG_DONTWAIT)) > 0) bytes.append(piece, got);
    return bytes;
  }

 private:
  boost::shared_ptr<quelt::ipc::QuUnixSocket> Wrap(int fd) {
    boost::shared_ptr<quelt::ipc::QuUnixSocket> connection(new quelt::ipc::QuUnixSocket(runner_));
    connection->Assign(fd);
    connection->SetLocalAddress(
        boost::shared_ptr<quelt::ipc::QuIpcAddress>(new quelt::ipc::QuUnixSocketAddress(std::string())));
    connection->SetRemoteAddress(
        boost::shared_ptr<quelt::ipc::QuIpcAddress>(new quelt::ipc::QuUnixSocketAddress("/peer.sock")));
    return connection;
  }
  static void BindTo(quelt::ipc::QuPDU& unit, const boost::shared_ptr<quelt::ipc::QuUnixSocket>& connection) {
    unit.SetConnection(connection);
    unit.SetDeadline(quelt::base::QuDeadline(quelt::base::QuTimeout(2, quelt::base::QuTimeout::kSeconds)));
  }

  boost::shared_ptr<quelt::ipc::io_service_runner_t> runner_ = quelt::ipc::io_service_runner_t::create();
  boost::shared_ptr<quelt::ipc::QuUnixSocket> near_;
  boost::shared_ptr<quelt::ipc::QuUnixSocket> far_;
  int far_fd_ = -1;
};
