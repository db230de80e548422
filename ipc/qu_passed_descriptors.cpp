#include "ipc/qu_passed_descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ipc/qu_exception.h"

#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83  // Linux 6.16; older headers lack it
#endif

namespace quelt {
namespace ipc {

namespace {

// SCM_MAX_FD: the most descriptors one sendmsg(2) may pass, and so the most one recvmsg(2) of a stream returns.
const std::size_t kMaxPassedPerMessage = 253;

// Threads that may wait in a close at once. A passed socket is closed without a wait: one of another family
// abortively, a unix one once its queue is let go the same way. A close waits only for a file a peer builds on
// purpose, such as one whose flush a user's FUSE daemon holds. Four let the closes behind three such waits go on,
// each costing only a stack. With all four waiting, what comes is queued up to kMaxHeld.
const std::size_t kMaxClosers = 4;

// Passed descriptors the closer holds at once. The agent's descriptor limit is 1,024 at the least, and the server
// pool's 256 connections, its listeners, logs and children must always find descriptors beside these. Each read that
// may take descriptors reserves room for a whole message first, under the closer's lock, and gives back what the
// message did not carry; so readers at once never take the closer past it. Without room, a read goes on only as far
// as no descriptor comes with it: a connection whose queue carries none is served and closed as ever, one that
// passes more is refused (ReceiveTaking fails with ENOBUFS) and its close leaves it to the closer.
const std::size_t kMaxHeld = 512;

// Room a closer thread's own read of a queue it drains reserves. Such a read may be held: a sender that kept a copy
// of the socket can turn its SO_OOBINLINE off between the closer's setsockopt and the read, which then drops the
// byte's message on the closer's thread, and more descriptors than the room have the kernel close the rest there;
// the read keeps its room, and the thread the passed socket it drains, until those closes end, which a user's own
// file can make never. So the room is small enough that all kMaxClosers held at once leave a whole message's room
// to the reads of the agent's connections, and every other closer thread its own. The descriptors a drained message
// carries beyond it are closed on the closer's thread, as a queue the closer has no room for is.
const std::size_t kCloserRoom = (kMaxHeld - kMaxPassedPerMessage) / kMaxClosers - 1;
static_assert(kMaxClosers * (1 + kCloserRoom) + kMaxPassedPerMessage <= kMaxHeld, "held closer reads fill the room");

// -1 before the probe, else whether the kernel has the option; a test may set 0.
std::atomic<int> g_kernel_refuses(-1);

bool ProbeKernel() {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe == -1) return false;
  const int off = 0;
  const bool refuses = ::setsockopt(probe, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof(off)) == 0;
  ::close(probe);
  return refuses;
}

// Has the socket's reads take a byte sent out of band in line, as a byte of the stream, with what it carries. Else a
// read that comes to the byte passes over it (stops before it, once it has read anything) and drops the message with
// its descriptors on the reading thread, and a read of the byte out of band (MSG_OOB) returns it without them, which
// the next read then drops. In line, what the kernel drops is only what the close of a socket whose queue was taken
// leaves: nothing. False when setsockopt failed (errno set).
bool TakeOutOfBandInLine(int descriptor) {
  const int on = 1;
  return ::setsockopt(descriptor, SOL_SOCKET, SO_OOBINLINE, &on, sizeof(on)) == 0;
}

// Where a read puts the sender's address and credentials, for a datagram socket that passes credentials
// (SO_PASSCRED: they then fill the room given them, and no descriptor takes it); absent for a stream.
struct sender_out_t {
  sockaddr* name;
  socklen_t* name_length;  // in: the room at name; out: the length of the sender's address
  struct ucred* credentials;
};

// recvmsg(2) with room for room descriptors, which it appends to passed, and, with a sender, its address and
// credentials. truncated: the kernel could not install them all (no room, or a full descriptor table) and closed
// the rest itself, on this thread and without a reset, before the call returned: nothing can take that back.
ssize_t ReceiveInto(int descriptor, void* data, std::size_t size, int flags, const sender_out_t* sender,
                    std::size_t room, std::vector<int>& passed, bool& truncated) {
  union {
    char bytes[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedPerMessage)];
    struct cmsghdr align;
  } control;
  struct iovec vector = {data, size};
  struct msghdr message;
  std::memset(&message, 0, sizeof(message));
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  // Exactly room: the space of an aligned header would fit one more where room is odd.
  message.msg_controllen = (sender != nullptr ? CMSG_SPACE(sizeof(struct ucred)) : 0) + CMSG_LEN(sizeof(int) * room);
  if (sender != nullptr) {
    message.msg_name = sender->name;
    message.msg_namelen = *sender->name_length;
  }
  const ssize_t received = ::recvmsg(descriptor, &message, flags | MSG_CMSG_CLOEXEC);
  truncated = false;
  if (received < 0) return received;
  truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  if (sender != nullptr) {
    *sender->name_length = message.msg_namelen;
    sender->credentials->uid = static_cast<uid_t>(-1);
  }
  for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET) continue;
    if (header->cmsg_type == SCM_CREDENTIALS && sender != nullptr &&
        header->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      std::memcpy(sender->credentials, CMSG_DATA(header), sizeof(struct ucred));
      continue;
    }
    if (header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* numbers = CMSG_DATA(header);
    for (std::size_t i = 0; i < count; ++i) {
      int number;
      std::memcpy(&number, numbers + i * sizeof(int), sizeof(int));
      passed.push_back(number);
    }
  }
  return received;
}

// A peek of what a read of up to size bytes would return; carries: whether descriptors come with it. No room for
// them is given, so the kernel installs none and only flags their presence (MSG_CTRUNC): a copy installed here would
// have to be closed, and a close runs the file's flush, which for a file a user's FUSE server holds waits. The kernel
// also flags the descriptors of the message just past a range that ends where a message ends; that errs towards a
// refusal, of a connection whose queue carries descriptors all the same. A datagram socket that passes credentials
// (credentials) gets room for them alone, which they fill, so that only descriptors flag a peek; any other room
// would have the kernel install them.
ssize_t PeekCarries(int descriptor, void* data, std::size_t size, int flags, bool credentials, bool& carries) {
  union {
    char bytes[CMSG_SPACE(sizeof(struct ucred))];
    struct cmsghdr align;
  } control;
  struct iovec vector = {data, size};
  struct msghdr message;
  std::memset(&message, 0, sizeof(message));
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  if (credentials) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
  }
  ssize_t peeked;
  while ((peeked = ::recvmsg(descriptor, &message, flags | MSG_PEEK)) < 0 && errno == EINTR) {
  }
  carries = peeked >= 0 && (message.msg_flags & MSG_CTRUNC) != 0;
  return peeked;
}

// The closer: a queue and up to kMaxClosers detached threads that empty it. Never destroyed: the process's exit
// must not wait for a thread held in a close.
class closer_t {
 public:
  static closer_t& instance() {
    static closer_t* const closer = new closer_t;
    return *closer;
  }

  // A read that may take descriptors, up to room of them: as recv(2), with what the read takes queued here. Refused
  // (-1, ENOBUFS, nothing read) when the closer has no room for them; truncated as ReceiveInto says.
  ssize_t read(int descriptor, void* data, std::size_t size, int flags, const sender_out_t* sender, std::size_t room,
               bool& truncated) {
    std::vector<int> passed;
    truncated = false;
    const bool reserved = reserve(room);
    if (!reserved) {
      bool carries = false;
      const ssize_t peeked = PeekCarries(descriptor, data, size, flags, sender != nullptr, carries);
      // An empty datagram peeks as 0 too: it is read below, so that it is taken off the queue with its sender.
      if (peeked < 0) return peeked;
      if (carries) {
        errno = ENOBUFS;
        return -1;
      }
      // Only this thread reads the socket, so these bytes are the ones peeked and no descriptor comes with them;
      // were one to, it would still go to the closer rather than to this thread's close.
      size = static_cast<std::size_t>(peeked);
    }
    const ssize_t received = ReceiveInto(descriptor, data, size, flags, sender, room, passed, truncated);
    const int error = errno;
    take_passed(passed, reserved ? room : 0);
    errno = error;
    return received;
  }

  std::size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

  void take_socket(int descriptor, const boost::shared_ptr<void>& admission) {
    take(std::vector<entry_t>{entry_t{descriptor, true, admission}}, 0);
  }

 private:
  struct entry_t {
    int descriptor;
    bool socket;  // a socket of the agent, closed drained; else a passed descriptor
    boost::shared_ptr<void> admission;
  };

  bool reserve(std::size_t room) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_passed_ + reserved_ + room > kMaxHeld) return false;
    reserved_ += room;
    return true;
  }

  // reserved: the room the numbers were read under, which is given back.
  void take_passed(const std::vector<int>& numbers, std::size_t reserved) {
    std::vector<entry_t> entries;
    for (int number : numbers) entries.push_back(entry_t{number, false, boost::shared_ptr<void>()});
    take(entries, reserved);
  }

  void take(const std::vector<entry_t>& entries, std::size_t reserved) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reserved_ -= reserved;
      if (entries.empty()) return;
      for (const entry_t& entry : entries) {
        queue_.push_back(entry);
        ++held_;
        if (!entry.socket) ++held_passed_;
      }
      if (queue_.size() > idle_ && threads_ < kMaxClosers) {
        ++threads_;
        start = true;
      }
      ready_.notify_all();
    }
    if (start) start_thread();
  }

  void start_thread() {
    try {
      std::thread(&closer_t::run, this).detach();
    } catch (const std::system_error&) {
      // The queued entries wait for a thread that runs, or for the next take to start one.
      std::lock_guard<std::mutex> lock(mutex_);
      --threads_;
    }
  }

  void run() {
    for (;;) {
      entry_t entry;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        entry = queue_.front();
        queue_.pop_front();
      }
      if (entry.socket) {
        close_drained(entry.descriptor);
      } else {
        let_go(entry.descriptor);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --held_;
        if (!entry.socket) --held_passed_;
      }
      entry.admission.reset();  // outside the lock: the census's own release runs here
    }
  }

  // Lets a passed descriptor go on this closer thread: a socket of another family is reset rather than left to
  // linger, so its close returns at once; a unix socket is shut down and what its queue carries is queued here in
  // turn, counted like the rest, so that no thread holds more than the entry in its hand however deep the nesting.
  void let_go(int descriptor) {
    int domain = 0;
    socklen_t length = sizeof(domain);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
      ::close(descriptor);
      return;
    }
    if (domain == AF_UNIX) {
      ::shutdown(descriptor, SHUT_RDWR);
      close_drained(descriptor);
      return;
    }
    const struct linger abortive = {1, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    ::close(descriptor);
  }

  // Takes what the queue of a socket, shut down already, carries and closes it. A listener's queue is its pending
  // connections, each with a queue of its own, taken one at a time; none comes after the shutdown. Each queue is
  // read with a byte out of band in line: a passed socket comes with whatever its sender left in it. A sender that
  // kept its own copy of the socket could still turn that off again between the setsockopt and the read, and the
  // read would then drop the byte's message on this thread: the kernel offers no read that takes it otherwise.
  void close_drained(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags != -1) ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      const int pending = ::accept4(descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (pending == -1 && errno == EINTR) continue;
      if (pending == -1) break;
      ::shutdown(pending, SHUT_RDWR);
      TakeOutOfBandInLine(pending);
      drain(pending);
      ::close(pending);
    }
    TakeOutOfBandInLine(descriptor);
    drain(descriptor);
    ::close(descriptor);
  }

  // Without room, a queue that carries descriptors is closed with them, and a message's descriptors beyond
  // kCloserRoom are closed by the read: the kernel lets them go on this closer thread as plain closes, which may
  // wait, rather than the closer holding more than kMaxHeld.
  void drain(int descriptor) {
    char bytes[4096];
    for (;;) {
      bool truncated;
      const ssize_t received = read(descriptor, bytes, sizeof(bytes), MSG_DONTWAIT, nullptr, kCloserRoom, truncated);
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<entry_t> queue_;      // guarded by mutex_
  std::size_t held_ = 0;           // guarded by mutex_; queued or in a thread's hand
  std::size_t held_passed_ = 0;    // guarded by mutex_; of held_, the passed descriptors
  std::size_t reserved_ = 0;       // guarded by mutex_; room reserved by reads under way
  std::size_t threads_ = 0;        // guarded by mutex_
  std::size_t idle_ = 0;           // guarded by mutex_; threads waiting for an entry
};

}  // namespace

bool KernelRefusesPassedDescriptors() {
  int known = g_kernel_refuses.load(std::memory_order_acquire);
  if (known == -1) {
    known = ProbeKernel() ? 1 : 0;
    int unknown = -1;
    if (!g_kernel_refuses.compare_exchange_strong(unknown, known)) known = unknown;
  }
  return known == 1;
}

void PretendKernelLacksPassRights(bool lacks) {
  g_kernel_refuses.store(lacks ? 0 : (ProbeKernel() ? 1 : 0), std::memory_order_release);
}

bool RefusePassedDescriptors(int descriptor) {
  if (!KernelRefusesPassedDescriptors()) {
    if (TakeOutOfBandInLine(descriptor)) return false;
    throw base::QuSystemError("setsockopt(SO_OOBINLINE)", errno);
  }
  const int off = 0;
  if (::setsockopt(descriptor, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof(off)) == 0) return true;
  throw base::QuSystemError("setsockopt(SO_PASSRIGHTS)", errno);
}

// A read whose descriptors did not all fit fails: the bytes it took belong to a connection that must be closed.
ssize_t ReceiveTaking(int descriptor, void* data, std::size_t size, int flags) {
  bool truncated;
  const ssize_t received =
      closer_t::instance().read(descriptor, data, size, flags, nullptr, kMaxPassedPerMessage, truncated);
  if (received > 0 && truncated) {
    errno = EMFILE;
    return -1;
  }
  return received;
}

// A datagram whose descriptors did not all fit is lost: its sender is not to be heard with part of what it sent.
ssize_t ReceiveFromTaking(int descriptor, void* data, std::size_t size, int flags, sockaddr* sender,
                          socklen_t& sender_length, struct ucred& credentials) {
  bool truncated;
  const sender_out_t out = {sender, &sender_length, &credentials};
  const ssize_t received =
      closer_t::instance().read(descriptor, data, size, flags, &out, kMaxPassedPerMessage, truncated);
  if (received >= 0 && truncated) {
    errno = EMFILE;
    return -1;
  }
  return received;
}

// The shutdown first: the peer can pass nothing after it, so once the queue is taken the close drops nothing. The
// queue is the peer's send buffer at most, and each read of it returns at once. RefusePassedDescriptors had the
// socket take a byte out of band in line; it is asked again for a socket that came by another way.
void CloseTaking(int descriptor, const boost::shared_ptr<void>& admission) {
  int listening = 0;
  socklen_t length = sizeof(listening);
  const bool listener = ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
  int type = 0;
  length = sizeof(type);
  const bool datagrams = ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
  ::shutdown(descriptor, SHUT_RDWR);
  TakeOutOfBandInLine(descriptor);
  closer_t& closer = closer_t::instance();
  if (listener || datagrams) {
    // A listener's pending connections are accepted and taken on the closer's thread. A datagram socket goes there
    // too: once shut down, its reads return 0 both for an empty datagram and for an empty queue, so no read here can
    // tell that the queue, and what it carries, is taken.
    closer.take_socket(descriptor, admission);
    return;
  }
  char bytes[4096];
  for (;;) {
    bool truncated;
    const ssize_t received =
        closer.read(descriptor, bytes, sizeof(bytes), MSG_DONTWAIT, nullptr, kMaxPassedPerMessage, truncated);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && errno == ENOBUFS) {
      // Its queue carries descriptors the closer has no room for: the closer's thread closes it, admission and all.
      closer.take_socket(descriptor, admission);
      return;
    }
    if (received <= 0) break;
  }
  ::close(descriptor);
}

void CloseUnixSocket(int descriptor) {
  if (KernelRefusesPassedDescriptors()) {
    ::close(descriptor);
    return;
  }
  CloseTaking(descriptor);
}

std::size_t CloserHeld() { return closer_t::instance().held(); }

}  // namespace ipc
}  // namespace quelt
