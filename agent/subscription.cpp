#include "agent/subscription.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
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

// Root and the agent's own user connect with the agent's rights: such a peer could reach whatever the agent can
// by other means anyway, and the agent may lack the capabilities to take another user's rights.
bool keeps_agents_rights(const peer_credentials_t& peer) { return peer.uid == 0 || peer.uid == ::geteuid(); }

std::vector<gid_t> own_groups() {
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? count : 0);
  if (count > 0 && ::getgroups(count, groups.data()) != count) throw std::runtime_error("getgroups failed");
  return groups;
}

// glibc's wrappers of setgroups, setresuid and setresgid change the ids of every thread of the process (they make
// each thread repeat the call); the system calls change only the calling thread's.
int set_thread_groups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}
int set_thread_uids(uid_t real, uid_t effective, uid_t saved) {
  return static_cast<int>(::syscall(SYS_setresuid, real, effective, saved));
}
int set_thread_gids(gid_t real, gid_t effective, gid_t saved) {
  return static_cast<int>(::syscall(SYS_setresgid, real, effective, saved));
}

const uid_t unchanged_uid = static_cast<uid_t>(-1);
const gid_t unchanged_gid = static_cast<gid_t>(-1);

// setfsuid and setfsgid tell no failure but by the value that stays in force: an invalid id changes nothing and
// gives that value back.
uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(unchanged_uid)); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(unchanged_gid)); }

// The capability sets of the calling thread (pid 0 names it, for capget and capset alike).
struct thread_capabilities_t {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};

  bool get() { return ::syscall(SYS_capget, &header, data) == 0; }
  bool set() { return ::syscall(SYS_capset, &header, data) == 0; }
};

// For its life the calling thread is the peer as the kernel names a connection's peer: its effective and file-system
// uid and gid and its supplementary groups are the peer's, and it has no capability in effect. Path lookups and the
// connect are then checked against the peer's rights, and the listener's SO_PEERCRED and SO_PEERGROUPS name the peer,
// not root. The real and saved ids stay the agent's, so the peer may not signal the thread (the kernel compares the
// sender's ids with the target's real and saved ones), and the thread takes its effective ids back without any
// capability. Its permitted capabilities stay too, which keeps the peer from tracing it or changing its nice value,
// policy or CPUs meanwhile (the kernel asks CAP_SYS_NICE or CAP_SYS_PTRACE of a caller whose permitted set lacks some
// of the target's). A change of the effective ids makes the process undumpable (unless fs.suid_dumpable says
// otherwise), which keeps its /proc files root's. The socket was made before, with the agent's rights. Every id and
// capability is set for this thread only and put back on every way out; a thread that cannot get its own rights back
// ends the process, since it would go on serving with a local user's rights.
class peer_rights_t {
 public:
  explicit peer_rights_t(const peer_credentials_t& peer)
      : fsuid_(current_fsuid()), fsgid_(current_fsgid()), groups_(own_groups()) {
    if (::getresuid(&ruid_, &euid_, &suid_) != 0) refuse("getresuid", std::strerror(errno));
    if (::getresgid(&rgid_, &egid_, &sgid_) != 0) refuse("getresgid", std::strerror(errno));
    if (!capabilities_.get()) refuse("capget", std::strerror(errno));
    if (set_thread_groups(peer.groups) != 0) refuse("setgroups", std::strerror(errno));
    groups_changed_ = true;
    if (set_thread_gids(unchanged_gid, peer.gid, way_back(rgid_, egid_, sgid_)) != 0) {
      refuse("setresgid", std::strerror(errno));
    }
    gids_changed_ = true;
    // Taken last: a uid other than 0 takes away the capabilities that the calls above need.
    if (set_thread_uids(unchanged_uid, peer.uid, way_back(ruid_, euid_, suid_)) != 0) {
      refuse("setresuid", std::strerror(errno));
    }
    uids_changed_ = true;
    // The kernel clears the effective set itself when the effective uid leaves 0, unless the process's securebits
    // say otherwise (SECBIT_NO_SETUID_FIXUP), and then the peer would lend itself root's rights.
    thread_capabilities_t none = capabilities_;
    for (__user_cap_data_struct& word : none.data) word.effective = 0;
    if (!none.set()) refuse("capset", std::strerror(errno));
  }
  ~peer_rights_t() { restore(); }

  peer_rights_t(const peer_rights_t&) = delete;
  peer_rights_t& operator=(const peer_rights_t&) = delete;

 private:
  // The saved id to hold while the effective one is the peer's: unchanged when the real or saved id already lets the
  // thread take its effective id back, else the effective id itself.
  template <typename id_t>
  static id_t way_back(id_t real, id_t effective, id_t saved) {
    return real == effective || saved == effective ? static_cast<id_t>(-1) : effective;
  }

  [[noreturn]] void refuse(const char* call, const std::string& reason) {
    restore();
    throw subscription_refused_t(std::string("the agent cannot take the peer's rights (") + call + ": " + reason +
                                 ")");
  }

  // A serving thread left with a peer's rights would serve every later request with them: the process ends instead,
  // with a line straight to its standard error, since the log may hold its lines until a lock is let go. The
  // effective uid comes back first (the real or saved uid allows it), then the capabilities the rest needs.
  void restore() {
    const errno_keeper_t keep;
    if (uids_changed_) {
      if (set_thread_uids(unchanged_uid, euid_, unchanged_uid) != 0) end("its user ids");
      if (!capabilities_.set()) end("its capabilities");
      if (set_thread_uids(ruid_, euid_, suid_) != 0) end("its user ids");
    }
    if (gids_changed_ && set_thread_gids(rgid_, egid_, sgid_) != 0) end("its group ids");
    if (groups_changed_ && set_thread_groups(groups_) != 0) end("its groups");
    ::setfsuid(fsuid_);
    ::setfsgid(fsgid_);
    if (current_fsuid() != fsuid_ || current_fsgid() != fsgid_) end("its file system ids");
  }

  [[noreturn]] static void end(const char* what) {
    std::fprintf(stderr, "[Client keeper] A thread cannot take back %s after a subscription's connect: ending\n", what);
    std::abort();
  }

  const uid_t fsuid_;
  const gid_t fsgid_;
  uid_t ruid_ = 0, euid_ = 0, suid_ = 0;
  gid_t rgid_ = 0, egid_ = 0, sgid_ = 0;
  thread_capabilities_t capabilities_;
  const std::vector<gid_t> groups_;
  bool groups_changed_ = false;
  bool gids_changed_ = false;
  bool uids_changed_ = false;
};

// A non-blocking connect of a Unix socket either completes at once or fails: EAGAIN (the listener's backlog is
// full) and EINPROGRESS count as failures like any other, so that no caller ever waits for a daemon. 0 or the error.
int connect_by_name(int fd, const std::string& name) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

// The path's file, looked up by the calling thread without following a magic link of /proc (ELOOP then): the agent's
// own /proc/self/cwd, /proc/thread-self/..., /proc/<agent>/cwd or /proc/self/fd/<a directory it holds> lead its
// threads past the permissions of every directory above what they name, which the peer's own lookup would meet; so
// does any link the peer plants that points there. -1 with errno on failure.
int open_without_magic_links(const std::string& path) {
  open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// The connect goes to the very file that the lookup found, through its descriptor: a rename or a new link put there
// meanwhile changes nothing. 0 or the error.
int connect_as_looked_up(int fd, const std::string& path) {
  const fd_holder_t found(open_without_magic_links(path));
  if (found.get() == -1) return errno;
  return connect_by_name(fd, "/proc/self/fd/" + std::to_string(found.get()));
}

// Under a peer's rights, the path is looked up and connected as the peer would itself, and a lookup or connect that
// they do not permit is the peer's refusal.
void connect_socket(int fd, const std::string& path, const peer_credentials_t& subscriber) {
  const bool as_peer = !keeps_agents_rights(subscriber);
  int error = 0;
  {
    std::optional<peer_rights_t> rights;
    if (as_peer) rights.emplace(subscriber);
    error = as_peer ? connect_as_looked_up(fd, path) : connect_by_name(fd, path);
  }
  if (error == 0) return;
  if (as_peer && (error == EACCES || error == EPERM)) {
    throw subscription_refused_t(std::string("the peer may not connect to it (") + std::strerror(error) + ")");
  }
  if (as_peer && error == ELOOP) {
    throw subscription_refused_t(std::string("its path runs through a link of the agent's /proc or too many links (") +
                                 std::strerror(error) + ")");
  }
  if (as_peer && error == ENOSYS) {
    throw subscription_refused_t("the kernel cannot look the path up without the agent's /proc links (openat2: " +
                                 std::string(std::strerror(error)) + ")");
  }
  throw std::runtime_error(std::string("failed to connect socket: ") + std::strerror(error) + " at path \"" + path +
                           "\"");
}

// A notice that carries the subscriber's credentials (SCM_CREDENTIALS) when there are any: the kernel would otherwise
// attach the writing thread's, root's, for a listener that asks for them (SO_PASSCRED). Sending another user's ids
// takes CAP_SETUID and CAP_SETGID, which the agent has whenever it could connect with that user's rights.
ssize_t send_code(int fd, const unsigned char (&bytes)[code_size], const std::optional<ucred>& credentials) {
  iovec piece = {const_cast<unsigned char*>(bytes), code_size};
  msghdr message = {};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))] = {};
  if (credentials) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    std::memcpy(CMSG_DATA(header), &*credentials, sizeof(ucred));
  }
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

// What each notice of a subscription says of its writer: nothing of its own for root and the agent's user, whose
// connection is the agent's; the agent's process and the subscriber's ids for any other user, as its connection does.
std::optional<ucred> notice_credentials(const peer_credentials_t& subscriber) {
  if (keeps_agents_rights(subscriber)) return std::nullopt;
  return ucred{::getpid(), subscriber.uid, subscriber.gid};
}

// The process that listens at the other end is named by the kernel, whatever path or link led there: notices to a
// socket of the agent's own would make it hold connections to itself for a local user, counted nowhere.
void refuse_own_socket(int fd) {
  ucred listener = {};
  socklen_t length = sizeof listener;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &length) != 0) {
    throw subscription_refused_t(std::string("the kernel names no owner of the socket (") + std::strerror(errno) +
                                 ")");
  }
  if (listener.pid == ::getpid()) throw subscription_refused_t("it is the agent's own socket");
}

int connect_to(const std::string& path, const peer_credentials_t& subscriber) {
  if (path.size() > max_path_length) throw std::runtime_error("Socket path is too long");
  fd_holder_t holder(open_socket());
  connect_socket(holder.get(), path, subscriber);
  refuse_own_socket(holder.get());
  return holder.release();
}

// SO_PEERGROUPS gives ERANGE and the size it needs when the room given is too small.
bool read_peer_groups(int fd, std::vector<gid_t>& groups) {
  groups.resize(32);
  for (;;) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return true;
    }
    if (errno != ERANGE || length <= groups.size() * sizeof(gid_t)) return false;
    groups.resize(length / sizeof(gid_t));
  }
}

}  // namespace

peer_credentials_t peer_credentials_t::of_connection(int fd) {
  peer_credentials_t peer;
  sockaddr_storage local;
  socklen_t local_length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 || local.ss_family != AF_UNIX) {
    return peer;
  }
  ucred credentials = {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return peer;
  if (!read_peer_groups(fd, peer.groups)) return peer;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  peer.pid = credentials.pid;
  peer.known = true;
  return peer;
}

peer_credentials_t peer_credentials_t::of_this_process() {
  peer_credentials_t peer;
  peer.uid = ::geteuid();
  peer.gid = ::getegid();
  peer.pid = ::getpid();
  peer.groups = own_groups();
  peer.known = true;
  return peer;
}

std::string peer_credentials_t::text() const {
  if (!known) return "unknown (no kernel credentials)";
  return "uid " + std::to_string(uid) + ", pid " + std::to_string(pid);
}

subscription_t::subscription_t(const std::string& path, const peer_credentials_t& subscriber,
                               const boost::shared_ptr<void>& admission)
    : fd_(-1), path_(path), credentials_(notice_credentials(subscriber)), admission_(admission) {
  fd_ = connect_to(path_, subscriber);
  agent_log(log_debug2, "Subscription %s opened", Printable(path_).c_str());
}

subscription_t::subscription_t(const std::string& path)
    : subscription_t(path, peer_credentials_t::of_this_process()) {}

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
  const ssize_t written = retry_on_eintr([&] { return send_code(fd_, bytes, credentials_); });
  if (written == static_cast<ssize_t>(code_size)) return true;
  close_dead(written == -1 ? std::strerror(errno) : "short write");
  admission_.reset();
  return false;
}

void subscription_t::close_dead(const std::string& reason) {
  quelt::ipc::CloseUnixSocket(fd_);
  fd_ = -1;
  agent_log(log_debug2, "Socket %s is dead (%s). Subscription is closed", Printable(path_).c_str(),
            reason.c_str());
  path_.clear();
}
