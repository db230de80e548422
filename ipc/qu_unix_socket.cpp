#include "ipc/qu_unix_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"

namespace quelt {
namespace ipc {

namespace {

const size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;  // 107: the field also holds the terminating NUL
const int kDefaultMode = 0770;

void Log(int level, const std::string& text) { GetLog().Write(level, text); }

bool IsSocketFile(const char* path) {
  struct stat status;
  return ::lstat(path, &status) == 0 && S_ISSOCK(status.st_mode);
}

// The kernel's diagnostics report a device in its own encoding (major in the bits above 20) or in the one stat(2)
// uses; either names the same device.
bool SameDevice(uint32_t reported, dev_t device) {
  return reported == device || reported == ((major(device) << 20) | minor(device));
}

struct BoundFile {
  uint32_t device;
  uint32_t inode;
};

// The files that unix-domain sockets (listening ones, with listening_only) are bound to, by the socket's own inode,
// as the kernel's socket diagnostics tell them: only the kernel knows which file a socket made, whatever the path
// names since. False with errno set when the diagnostics cannot be asked.
bool ReadBoundFiles(bool listening_only, std::map<uint32_t, BoundFile>& files) {
  const int channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (channel == -1) return false;
  struct {
    struct nlmsghdr header;
    struct unix_diag_req request;
  } message = {};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = listening_only ? (1u << TCP_LISTEN) : ~0u;
  message.request.udiag_show = UDIAG_SHOW_VFS;
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(channel, &message, sizeof(message), 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(message))) {
    const int error = errno;
    ::close(channel);
    errno = error;
    return false;
  }
  alignas(struct nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t length = ::recv(channel, buffer, sizeof(buffer), 0);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    int left = static_cast<int>(length);
    for (struct nlmsghdr* header = reinterpret_cast<struct nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        ::close(channel);
        return true;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        const struct nlmsgerr* failure = static_cast<const struct nlmsgerr*>(NLMSG_DATA(header));
        ::close(channel);
        errno = failure->error < 0 ? -failure->error : EPROTO;
        return false;
      }
      const struct unix_diag_msg* socket = static_cast<const struct unix_diag_msg*>(NLMSG_DATA(header));
      int attributes_left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*socket)));
      for (struct rtattr* attribute = reinterpret_cast<struct rtattr*>(const_cast<unix_diag_msg*>(socket) + 1);
           RTA_OK(attribute, attributes_left); attribute = RTA_NEXT(attribute, attributes_left)) {
        if (attribute->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(attribute) < sizeof(struct unix_diag_vfs)) continue;
        const struct unix_diag_vfs* vfs = static_cast<const struct unix_diag_vfs*>(RTA_DATA(attribute));
        files[socket->udiag_ino] = BoundFile{vfs->udiag_vfs_dev, vfs->udiag_vfs_ino};
      }
    }
  }
  const int error = errno;
  ::close(channel);
  errno = error != 0 ? error : EPROTO;
  return false;
}

// The inodes of this process's own sockets, from its descriptor table's names ("socket:[<inode>]"): read without
// touching a descriptor, which another thread may close and reuse meanwhile.
std::set<uint32_t> OwnSocketInodes() {
  std::set<uint32_t> inodes;
  DIR* table = ::opendir("/proc/self/fd");
  if (table == nullptr) return inodes;
  while (const struct dirent* entry = ::readdir(table)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    unsigned long inode = 0;
    if (length > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(static_cast<uint32_t>(inode));
  }
  ::closedir(table);
  return inodes;
}

// Opens the path without following a symbolic link and keeps it when it is one of the files; ENOTSOCK otherwise.
int OpenIfOneOf(const char* path, const std::vector<BoundFile>& files, QuSocketFileId* id) {
  const int descriptor = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor == -1) return -1;
  struct stat status;
  if (::fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode)) {
    for (const BoundFile& file : files) {
      if (file.inode != status.st_ino || !SameDevice(file.device, status.st_dev)) continue;
      if (id != nullptr) *id = QuSocketFileId{status.st_dev, status.st_ino};
      return descriptor;
    }
  }
  ::close(descriptor);
  errno = ENOTSOCK;
  return -1;
}

// The file the socket on the descriptor is bound to, opened as OpenOwnSocketFile does.
int OpenBoundFile(int socket, const char* path, QuSocketFileId* id) {
  struct stat status;
  if (::fstat(socket, &status) != 0) return -1;
  std::map<uint32_t, BoundFile> files;
  if (!ReadBoundFiles(false, files)) return -1;
  const auto found = files.find(static_cast<uint32_t>(status.st_ino));
  if (found == files.end()) {
    errno = ENOTSOCK;
    return -1;
  }
  return OpenIfOneOf(path, {found->second}, id);
}

}  // namespace

int OpenOwnSocketFile(const char* path, bool listening_only, QuSocketFileId* id) {
  std::map<uint32_t, BoundFile> files;
  if (!ReadBoundFiles(listening_only, files)) return -1;
  std::vector<BoundFile> own;
  for (const uint32_t inode : OwnSocketInodes()) {
    const auto found = files.find(inode);
    if (found != files.end()) own.push_back(found->second);
  }
  return OpenIfOneOf(path, own, id);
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
    ChMod(m_mode);
    m_bound = true;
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
  m_bound = true;
  ChMod(m_mode);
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

// A path is looked up anew at every call, and whoever may write to the socket's directory may have put anything
// there since the bind: a chmod by path would follow a symbolic link to any file.
bool QuUnixSocket::ChMod(int mode) {
  const int file = OpenBoundFile(GetHandle(), LocalUnixAddress()->GetPath(), &m_file);
  if (file == -1) throw base::QuSystemError("UnixSocket::ChMod ", errno);
  const bool changed = ChModOpened(file, static_cast<mode_t>(mode));
  const int error = errno;
  ::close(file);
  if (!changed) throw base::QuSystemError("UnixSocket::ChMod ", error);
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
