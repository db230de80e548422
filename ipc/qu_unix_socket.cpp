#include "ipc/qu_unix_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"
#include "kern/log_guard.h"

namespace quelt {
namespace ipc {

namespace {

const size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;  // 107: the field also holds the terminating NUL
const int kDefaultMode = 0770;

// Writes for its caller: the line's budget is the caller's place.
void Log(int level, const std::string& text, log_guard_n::site_t place = log_guard_n::here()) {
  GetLog().Write(level, text, place);
}

bool IsSocketFile(const char* path) {
  struct stat status;
  return ::lstat(path, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Throws the error of a failed chmod, after closing the descriptor either way.
void ChModAndClose(int file, int mode) {
  const bool changed = ChModOpened(file, static_cast<mode_t>(mode));
  const int error = errno;
  ::close(file);
  if (!changed) throw base::QuSystemError("UnixSocket::ChMod ", error);
}

}  // namespace

// The path is opened without following a link at its end, and what it names must be a socket: a link a user put
// there, or a file of another kind, is never taken for the socket just bound.
int OpenSocketFile(const char* path, QuSocketFileId* id) {
  const int descriptor = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor == -1) return -1;
  struct stat status;
  if (::fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode)) {
    if (id != nullptr) *id = QuSocketFileId{status.st_dev, status.st_ino};
    return descriptor;
  }
  ::close(descriptor);
  errno = ENOTSOCK;
  return -1;
}

bool ChModOpened(int descriptor, mode_t mode) {
  return ::chmod(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), mode) == 0;
}

QuUnixSocketAddress::QuUnixSocketAddress(const std::string& spec) : QuSocketAddress(spec, kUnixDomain) {
  SetPath(std::string());
}

QuUnixSocketAddress::QuUnixSocketAddress(const QuIpcAddress* other) : QuSocketAddress(std::string(), 0) {
  SetPath(std::string());
  const QuUnixSocketAddress* unix_other = dynamic_cast<const QuUnixSocketAddress*>(other);
  if (unix_other == nullptr || unix_other->GetDomain() != kUnixDomain) return;
  m_spec = unix_other->m_spec;
  m_domain = unix_other->m_domain;
  SetPath(unix_other->m_path);
}

QuUnixSocketAddress::~QuUnixSocketAddress() = default;

void QuUnixSocketAddress::SetPath(const std::string& path) {
  if (path.size() > kMaxPath) throw boost::system::system_error(boost::asio::error::name_too_long);
  std::memset(&m_endpoint, 0, sizeof(m_endpoint));
  m_endpoint.sun_family = AF_UNIX;
  std::memcpy(m_endpoint.sun_path, path.data(), path.size());
  m_path = path;
}

void QuUnixSocketAddress::SetFromRaw(const struct sockaddr_un& raw, socklen_t length) {
  const size_t field = length > 2 ? std::min<size_t>(length - 2, sizeof(raw.sun_path)) : 0;
  SetPath(std::string(raw.sun_path, strnlen(raw.sun_path, field)));
}

bool QuUnixSocketAddress::Parse() {
  size_t start = 0;
  if (m_spec.compare(0, 6, "local:") == 0) {
    start = 6;
  } else if (m_spec.compare(0, 5, "unix:") == 0) {
    start = 5;
  } else {
    if (GetLog().IsDebug()) {
      Log(LogClass::kDebug,
          "UnixSocketAddress::Parse(" + m_spec + ") failed - specifiers 'unix:' or 'local:' were not found");
    }
    return false;
  }
  SetPath(m_spec.substr(start));
  m_domain = kUnixDomain;
  return true;
}

bool QuUnixSocketAddress::UpdateSpec() {
  m_spec = "local:" + m_path;
  return true;
}

QuIpcAddress* QuUnixSocketAddress::Clone() const { return new QuUnixSocketAddress(this); }

bool QuUnixSocketAddress::ReadLocalName(int handle) {
  struct sockaddr_un raw;
  socklen_t length = sizeof(raw);
  if (::getsockname(handle, reinterpret_cast<struct sockaddr*>(&raw), &length) != 0) {
    const int error = errno;
    if (GetLog().IsWarn()) {
      Log(LogClass::kWarn, std::string("GetLocalSocketAddress: cannot get local name: ") + std::strerror(error));
    }
    return false;
  }
  SetFromRaw(raw, length);
  return UpdateSpec();
}

bool QuUnixSocketAddress::ReadRemoteName(int handle) {
  struct sockaddr_un raw;
  socklen_t length = sizeof(raw);
  if (::getpeername(handle, reinterpret_cast<struct sockaddr*>(&raw), &length) != 0) {
    if (GetLog().IsWarn()) {
      Log(LogClass::kWarn, "GetRemoteSocketAddress: can`t get remote name because socket does not connected");
    }
    return false;
  }
  SetFromRaw(raw, length);
  return UpdateSpec();
}

bool QuUnixSocketAddress::SetFromSockaddr(const void* address, int length) {
  struct sockaddr_un raw;
  std::memset(&raw, 0, sizeof(raw));
  const size_t copied = length > 0 ? std::min<size_t>(length, sizeof(raw)) : 0;
  std::memcpy(&raw, address, copied);
  SetFromRaw(raw, static_cast<socklen_t>(copied));
  return UpdateSpec();
}

const struct sockaddr* QuUnixSocketAddress::GetSockaddr() const {
  return reinterpret_cast<const struct sockaddr*>(&m_endpoint);
}

boost::asio::local::stream_protocol::endpoint QuUnixSocketAddress::Endpoint() const {
  return boost::asio::local::stream_protocol::endpoint(m_path);
}

QuUnixSocket::QuUnixSocket(const boost::shared_ptr<io_service_runner_t>& runner)
    : QuSocket(runner), m_bound(false), m_mode(kDefaultMode), m_file{0, 0} {}

QuUnixSocket::~QuUnixSocket() { RemoveSocketFile(); }

boost::shared_ptr<QuUnixSocketAddress> QuUnixSocket::LocalUnixAddress() const {
  return boost::dynamic_pointer_cast<QuUnixSocketAddress>(GetLocalAddress());
}

bool QuUnixSocket::Create() {
  OpenDescriptor(AF_UNIX, 0, "UnixSocket::Create");
  try {
    ApplyOptions();
    const boost::shared_ptr<QuUnixSocketAddress> local = LocalUnixAddress();
    if (IsServer() && local && local->GetDomain() == kUnixDomain) Bind();
  } catch (const base::QuSystemError& error) {
    if (GetLog().IsError()) Log(LogClass::kError, "unix-socket create " + Description() + " failed: " + error.what());
    Close();
    throw;
  }
  return true;
}

void QuUnixSocket::Bind() {
  const boost::shared_ptr<QuUnixSocketAddress> local = LocalUnixAddress();
  if (::bind(GetHandle(), local->GetSockaddr(), local->GetSockaddrLength()) == 0) {
    TakeBoundFile();
    return;
  }
  const int error = errno;
  // Only a socket file that refuses connections is a leftover; anything else at the path is not ours to remove.
  if (error == EADDRINUSE && IsSocketFile(local->GetPath())) {
    if (!IsStalled()) {
      if (GetLog().IsError())
        Log(LogClass::kError, "unix-socket create " + Description() + " - somebody uses this socket");
    } else if (RebindStalled()) {
      return;
    }
  }
  throw base::QuSystemError("UnixSocket::Create", error);
}

bool QuUnixSocket::RebindStalled() {
  const boost::shared_ptr<QuUnixSocketAddress> local = LocalUnixAddress();
  if (::unlink(local->GetPath()) != 0) return false;
  if (::bind(GetHandle(), local->GetSockaddr(), local->GetSockaddrLength()) != 0) return false;
  if (GetLog().IsWarn()) {
    Log(LogClass::kWarn,
        "UnixSocket::Create a listening " + Description() + " stalled socket has been removed and binded");
  }
  TakeBoundFile();
  return true;
}

bool QuUnixSocket::IsStalled() {
  boost::shared_ptr<QuUnixSocket> probe(new QuUnixSocket(GetRunner()));
  probe->SetLocalAddress(boost::shared_ptr<QuIpcAddress>(new QuUnixSocketAddress(std::string())));
  probe->SetRemoteAddress(boost::shared_ptr<QuIpcAddress>(new QuUnixSocketAddress(GetLocalAddress().get())));
  probe->InheritOptions(*this);
  try {
    probe->Connect(base::QuTimeout(250, base::QuTimeout::kMilliseconds));
    if (GetLog().IsDebug()) {
      Log(LogClass::kDebug,
          "UnixSocket::IsStalled " + Description() + " successfully connected so somebody uses this socket");
    }
    return false;
  } catch (const base::QuTimedOut& error) {
    if (GetLog().IsWarn()) {
      Log(LogClass::kWarn, "UnixSocket::IsStalled " + Description() + " cannot connect to this socket (" +
                               error.what() + ") - probably the socket is used");
    }
    return false;
  } catch (const base::QuSystemError& error) {
    if (error.Errno() != ECONNREFUSED) {
      if (GetLog().IsWarn()) {
        Log(LogClass::kWarn,
            "UnixSocket::IsStalled " + Description() + " cannot check this socket (" + error.what() + ")");
      }
      return false;
    }
    if (GetLog().IsInfo()) {
      Log(LogClass::kInfo,
          "UnixSocket::IsStalled " + Description() + " stalled socket has been detected (" + error.what() + ")");
    }
    return true;
  }
}

boost::shared_ptr<QuIPC> QuUnixSocket::CloneEmpty() const {
  return CloneEmptyAs<QuUnixSocket, QuUnixSocketAddress>();
}

void QuUnixSocket::Close() {
  RemoveSocketFile();
  QuSocket::Close();
}

// Only the file: once it is gone no connect finds the socket, whereas a shutdown would also wake every poll of the
// listener as if it were broken, and fail the accept of a connect that came just before.
void QuUnixSocket::StopListening() { RemoveSocketFile(); }

bool QuUnixSocket::GetLocalSocketAddress() {
  if (!GetLocalAddress()) SetLocalAddress(boost::shared_ptr<QuIpcAddress>(new QuUnixSocketAddress(std::string())));
  return QuSocket::GetLocalSocketAddress();
}

bool QuUnixSocket::GetRemoteSocketAddress() {
  if (!GetRemoteAddress()) SetRemoteAddress(boost::shared_ptr<QuIpcAddress>(new QuUnixSocketAddress(std::string())));
  return QuSocket::GetRemoteSocketAddress();
}

// Right after the bind the path names the file it made, unless someone replaced that meanwhile: a link or another
// kind of file put there is neither taken nor given the mode. The owner is not asked: a file system may report its
// own (a FUSE or network mount), and a socket another user put there is that user's to open to all anyway.
// An open that fails all the same (no descriptor left, say) leaves the socket bound to a file that the create's
// failure must remove: the socket file at the path is taken by its lstat then, so that the close removes it.
void QuUnixSocket::TakeBoundFile() {
  const char* path = LocalUnixAddress()->GetPath();
  const int file = OpenSocketFile(path, &m_file);
  if (file == -1) {
    const int error = errno;
    struct stat status;
    if (::lstat(path, &status) == 0 && S_ISSOCK(status.st_mode)) {
      m_file = QuSocketFileId{status.st_dev, status.st_ino};
      m_bound = true;
    }
    throw base::QuSystemError("UnixSocket::ChMod ", error);
  }
  m_bound = true;
  ChModAndClose(file, m_mode);
}

bool QuUnixSocket::BoundFile(QuSocketFileId& id) const {
  if (!m_bound) return false;
  id = m_file;
  return true;
}

// The path is looked up anew at every call, and whoever may write to the socket's directory may have put anything
// there since the bind: a chmod by path would follow a symbolic link to any file.

bool QuUnixSocket::ChMod(int mode) {
  QuSocketFileId id{};
  const int file = OpenSocketFile(LocalUnixAddress()->GetPath(), &id);
  if (file == -1) throw base::QuSystemError("UnixSocket::ChMod ", errno);
  if (!m_bound || id.device != m_file.device || id.inode != m_file.inode) {
    ::close(file);
    throw base::QuSystemError("UnixSocket::ChMod ", ENOTSOCK);
  }
  ChModAndClose(file, mode);
  return true;
}

void QuUnixSocket::RemoveSocketFile() {
  const boost::shared_ptr<QuUnixSocketAddress> local = LocalUnixAddress();
  if (!m_bound || !local) return;
  struct stat status;
  // Gone, or another socket's since: a later bind of the path made it, and it is not this one's to remove.
  if (::lstat(local->GetPath(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_dev != m_file.device ||
      status.st_ino != m_file.inode) {
    m_bound = false;
    return;
  }
  if (::unlink(local->GetPath()) == 0) {
    m_bound = false;
    return;
  }
  const int error = errno;
  if (GetLog().IsError()) {
    Log(LogClass::kError, std::string("unix-socket unlink(") + local->GetPath() + "): " + std::strerror(error));
  }
}

}  // namespace ipc
}  // namespace quelt
