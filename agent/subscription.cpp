#include "agent/subscription.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>

#include "agent/log_mgr.h"
#include "ipc/qu_log.h"
#include "ipc/qu_passed_descriptors.h"
#include "kern/fs.h"
#include "kern/kernel.h"

namespace {

// The socket path is the one a daemon asked for; it reaches a log line only through this.
using quelt::ipc::Printable;

const int log_debug2 = 11;
const size_t code_size = 4;

// The longest path that fits sun_path with its terminating NUL.
const size_t max_path_length = sizeof(sockaddr_un::sun_path) - 1;

// The code as an unsigned 32-bit number in network byte order.
void put_code(uint32_t code, unsigned char (&bytes)[code_size]) {
  for (size_t i = 0; i < code_size; ++i) bytes[i] = static_cast<unsigned char>(code >> (8 * (code_size - 1 - i)));
}

// The daemon's end may pass descriptors, which a close would drop on the closing thread: the socket refuses them
// before it connects, or its close takes them (CloseUnixSocket).
int open_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) throw std::runtime_error(std::string("failed to create socket: ") + std::strerror(errno));
  try {
    quelt::ipc::RefusePassedDescriptors(fd);
  } catch (const std::exception& error) {
    ::close(fd);
    throw std::runtime_error(std::string("failed to create socket: ") + error.what());
  }
  return fd;
}

// A non-blocking connect of a Unix socket either completes at once or fails: EAGAIN (the listener's backlog is
// full) and EINPROGRESS count as failures like any other, so that no caller ever waits for a daemon.
void connect_socket(int fd, const std::string& path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
  throw std::runtime_error(std::string("failed to connect socket: ") + std::strerror(errno) + " at path \"" + path +
                           "\"");
}

int connect_to(const std::string& path) {
  if (path.size() > max_path_length) throw std::runtime_error("Socket path is too long");
  fd_holder_t holder(open_socket());
  connect_socket(holder.get(), path);
  return holder.release();
}

}  // namespace

subscription_t::subscription_t(const std::string& path) : fd_(-1), path_(path) {
  fd_ = connect_to(path_);
  agent_log(log_debug2, "Subscription %s opened", Printable(path_).c_str());
}

subscription_t::~subscription_t() {
  if (fd_ != -1) quelt::ipc::CloseUnixSocket(fd_);
  agent_log(log_debug2, "Subscription %s closed", Printable(path_).c_str());
}

void subscription_t::add_event(event_type_t event) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  pending_.insert(event);
}

void subscription_t::notify() {
  const log_after_unlock_t lines;
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (fd_ == -1) return;
  for (event_type_t event : pending_) {
    if (!write_event(event)) break;
  }
  pending_.clear();
}

int subscription_t::fd() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return fd_;
}

std::string subscription_t::path() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return path_;
}

bool subscription_t::write_event(event_type_t event) {
  agent_log(log_debug2, "Subscription notification: socket %s, event %d", Printable(path_).c_str(),
            static_cast<int>(event));
  unsigned char bytes[code_size];
  put_code(event, bytes);
  const ssize_t written = retry_on_eintr([&] { return ::send(fd_, bytes, code_size, MSG_NOSIGNAL); });
  if (written == static_cast<ssize_t>(code_size)) return true;
  close_dead(written == -1 ? std::strerror(errno) : "short write");
  return false;
}

void subscription_t::close_dead(const std::string& reason) {
  quelt::ipc::CloseUnixSocket(fd_);
  fd_ = -1;
  agent_log(log_debug2, "Socket %s is dead (%s). Subscription is closed", Printable(path_).c_str(),
            reason.c_str());
  path_.clear();
}
