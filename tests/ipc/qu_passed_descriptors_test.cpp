#include "ipc/qu_passed_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/qu_unix_socket.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/support/descriptors.h"
#include "tests/support/passed_descriptors.h"
#include "tests/support/wait_until.h"

#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

using namespace quelt::ipc;
using quelt::base::QuTimeout;
using test_support_n::lingering_t;
using test_support_n::open_descriptors;
using test_support_n::PassAll;

namespace {

using test_support_n::wait_until;

const QuTimeout kLong(5000, QuTimeout::kMilliseconds);
const auto kAtOnce = std::chrono::seconds(2);

int Pass(int over, int descriptor, int flags = 0) { return PassAll(over, std::vector<int>{descriptor}, flags); }

bool WaitForNothingHeld() {
  return wait_until([] { return CloserHeld() == 0; });
}

// Whether thread tid of this process sits in poll(2) now, as the kernel reports its system call ("running" else).
bool InPoll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Whether a descriptor of this process still refers to the socket with this inode.
bool SocketOpen(ino_t inode) {
  const std::string name = "socket:[" + std::to_string(inode) + "]";
  for (const std::string& entry : test_support_n::entries_of("/proc/self/fd")) {
    char target[64];
    const ssize_t length = readlink(("/proc/self/fd/" + entry).c_str(), target, sizeof(target));
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == name) return true;
  }
  return false;
}

// Hands the descriptors to the closer the way a read of a connection does. The test's own copies are closed while
// the sent message still holds them, so that the closer holds their last references.
void HandToCloser(const std::vector<int>& descriptors) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  for (std::size_t at = 0; at < descriptors.size(); at += 253) {
    const std::vector<int> part(descriptors.begin() + at, descriptors.begin() + std::min(descriptors.size(), at + 253));
    ASSERT_EQ(0, PassAll(pair[0], part));
    for (int descriptor : part) close(descriptor);
    char byte = 0;
    ASSERT_EQ(1, ReceiveTaking(pair[1], &byte, 1, MSG_DONTWAIT)) << strerror(errno);
  }
  close(pair[0]);
  close(pair[1]);
}

std::vector<int> NullFiles(std::size_t count) {
  std::vector<int> files;
  for (std::size_t i = 0; i < count; ++i) files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  return files;
}

// Pipes whose last close waits until Release(): a thread writes to each from a page that is not there yet, and the
// kernel holds the pipe's lock across the copy while the page's fault waits for this object's answer (userfaultfd);
// the read end's final close takes that lock, so it waits too. Such a close is what a user's own FUSE file can make
// the closer's threads do, without a file system to mount. Needs root (a userfaultfd that takes the kernel's faults).
class held_closes_t {
 public:
  explicit held_closes_t(std::size_t count) : count_(count) {
    faults_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (faults_ == -1) return;
    struct uffdio_api api;
    std::memset(&api, 0, sizeof(api));
    api.api = UFFD_API;
    if (ioctl(faults_, UFFDIO_API, &api) != 0) return;
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* pages = mmap(nullptr, page_ * count_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return;
    pages_ = static_cast<char*>(pages);
    struct uffdio_register region;
    std::memset(&region, 0, sizeof(region));
    region.range.start = reinterpret_cast<unsigned long>(pages_);
    region.range.len = page_ * count_;
    region.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(faults_, UFFDIO_REGISTER, &region) != 0) return;
    for (std::size_t i = 0; i < count_; ++i) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return;
      reading_.push_back(ends[0]);
      writing_.push_back(ends[1]);
      char* const from = pages_ + i * page_;
      writers_.emplace_back([from, ends] { (void)!write(ends[1], from, 1); });
    }
    // Each writer is in its fault, the pipe's lock held, once the fault is reported.
    std::size_t reported = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reported < count_ && std::chrono::steady_clock::now() < end) {
      struct pollfd watched = {faults_, POLLIN, 0};
      if (poll(&watched, 1, 100) != 1) continue;
      struct uffd_msg message;
      if (read(faults_, &message, sizeof(message)) == sizeof(message) && message.event == UFFD_EVENT_PAGEFAULT) {
        ++reported;
      }
    }
    usable_ = reported == count_;
  }

  ~held_closes_t() {
    Release();
    for (int descriptor : reading_) {
      if (descriptor != -1) close(descriptor);
    }
    for (int descriptor : writing_) close(descriptor);
    if (pages_ != nullptr) munmap(pages_, page_ * count_);
    if (faults_ != -1) close(faults_);
  }

  bool usable() const { return usable_; }

  // The read end of pipe i, for the caller to pass and close.
  int TakeReadEnd(std::size_t i) {
    const int descriptor = reading_[i];
    reading_[i] = -1;
    return descriptor;
  }

  // Answers the faults: the writers finish, and with them the closes that wait.
  void Release() {
    if (pages_ != nullptr && !released_) {
      struct uffdio_zeropage zero;
      std::memset(&zero, 0, sizeof(zero));
      zero.range.start = reinterpret_cast<unsigned long>(pages_);
      zero.range.len = page_ * count_;
      ioctl(faults_, UFFDIO_ZEROPAGE, &zero);
      released_ = true;
    }
    for (std::thread& writer : writers_) {
      if (writer.joinable()) writer.join();
    }
  }

 private:
  const std::size_t count_;
  int faults_ = -1;
  std::size_t page_ = 0;
  char* pages_ = nullptr;
  std::vector<int> reading_;
  std::vector<int> writing_;
  std::vector<std::thread> writers_;
  bool usable_ = false;
  bool released_ = false;
};

class passed_descriptors : public ::testing::Test {
 protected:
  // A test's listener, closed as its body ends, may be left to the closer, whose thread closes it a moment later:
  // the next test counts descriptors only once it has.
  void SetUp() override { ASSERT_TRUE(WaitForNothingHeld()); }
  void TearDown() override { PretendKernelLacksPassRights(false); }

  boost::shared_ptr<QuIpcAddress> Address(const std::string& spec) {
    boost::shared_ptr<QuIpcAddress> address(new QuUnixSocketAddress(spec));
    EXPECT_TRUE(address->Parse());
    return address;
  }

  std::string Spec(const std::string& name = "agent") const { return "local:" + (log_.dir() / name); }

  boost::shared_ptr<QuUnixSocket> Listener(const std::string& name = "agent") {
    boost::shared_ptr<QuUnixSocket> listener(new QuUnixSocket(runner_));
    listener->SetLocalAddress(Address(Spec(name)));
    listener->SetRemoteAddress(Address("local:"));
    listener->SetServer(true);
    listener->Create();
    listener->Listen(8);
    return listener;
  }

  // The library's client and the connection its listener accepted for it.
  std::pair<boost::shared_ptr<QuUnixSocket>, boost::shared_ptr<QuIPC>> Connected(QuUnixSocket& listener) {
    std::future<boost::shared_ptr<QuIPC>> accepted =
        std::async(std::launch::async, [&listener] { return listener.Accept(8, kLong); });
    boost::shared_ptr<QuUnixSocket> client(new QuUnixSocket(runner_));
    client->SetLocalAddress(Address("local:"));
    client->SetRemoteAddress(Address(Spec()));
    client->Connect(kLong);
    return {client, accepted.get()};
  }

  ipc_log_capture_t log_;
  boost::shared_ptr<io_service_runner_t> runner_ = io_service_runner_t::create();
};

TEST_F(passed_descriptors, every_unix_socket_of_the_library_refuses_a_passed_descriptor) {
  if (!KernelRefusesPassedDescriptors()) GTEST_SKIP() << "the kernel cannot refuse passed descriptors (before 6.16)";
  boost::shared_ptr<QuUnixSocket> listener = Listener();
  auto pair = Connected(*listener);
  // A peer that passes before the server has accepted it: the socket it meets inherits the listener's refusal.
  const int early = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const std::string path = Spec().substr(6);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(0, connect(early, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  lingering_t lingering;
  struct case_t {
    const char* name;
    int from;
    int to;
  } cases[] = {
      {"to the accepted connection", pair.first->GetHandle(), pair.second->GetHandle()},
      {"to the library's client", pair.second->GetHandle(), pair.first->GetHandle()},
      {"to a connection not yet accepted", early, -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EPERM, Pass(c.from, lingering.socket));
    if (c.to == -1) continue;
    int value = -1;
    socklen_t length = sizeof(value);
    ASSERT_EQ(0, getsockopt(c.to, SOL_SOCKET, SO_PASSRIGHTS, &value, &length));
    EXPECT_EQ(0, value);
  }
  close(early);
}

// On a kernel that cannot refuse them (pretended here), the reads and the closes take the descriptors and the closer
// lets them go: the thread that reads or closes returns at once, and the passed socket is reset, not left to linger.
TEST_F(passed_descriptors, without_the_kernels_refusal_no_read_or_close_waits_for_a_passed_descriptor) {
  PretendKernelLacksPassRights(true);
  // Each case acts on the receiving end; a second socket it passed is returned, so that its end is checked after
  // the timed part, within a bound of its own.
  struct case_t {
    const char* name;
    std::function<std::shared_ptr<lingering_t>(QuIPC& receiver, int over)> act;
  } cases[] = {
      {"a read of the connection",
       [](QuIPC& receiver, int) {
         char byte = 0;
         receiver.Receive(boost::asio::buffer(&byte, 1), kLong);
         EXPECT_EQ('x', byte);
         return std::shared_ptr<lingering_t>();
       }},
      {"a read that waits for the byte",
       [](QuIPC& receiver, int over) {
         std::shared_ptr<lingering_t> later = std::make_shared<lingering_t>();
         const pid_t receiving = static_cast<pid_t>(syscall(SYS_gettid));
         std::thread sender([&] {
           // Sent once the read, the first byte taken, polls for the second: the poll's path is the one tried.
           EXPECT_TRUE(wait_until([receiving] { return InPoll(receiving); })) << "the read never polled";
           EXPECT_EQ(0, Pass(over, later->socket));
           close(later->socket);
           later->socket = -1;
         });
         char bytes[2] = {};
         receiver.Receive(boost::asio::buffer(bytes, 2), kLong);
         sender.join();
         EXPECT_EQ(std::string("xx"), std::string(bytes, 2));
         return later;
       }},
      {"a close of the connection with the descriptor unread",
       [](QuIPC& receiver, int) {
         receiver.Close();
         return std::shared_ptr<lingering_t>();
       }},
      {"the library's own read on a socket pair",
       [](QuIPC&, int) {
         int pair[2];
         std::shared_ptr<lingering_t> other = std::make_shared<lingering_t>();
         EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
         EXPECT_EQ(0, Pass(pair[0], other->socket));
         close(other->socket);
         other->socket = -1;
         char byte = 0;
         std::size_t done = 0;
         asio_sync::error_code_t ec;
         EXPECT_TRUE(asio_sync::read_now(pair[1], boost::asio::buffer(&byte, 1), done, ec, true));
         EXPECT_FALSE(ec);
         close(pair[0]);
         close(pair[1]);
         return other;
       }},
  };
  boost::shared_ptr<QuUnixSocket> listener = Listener();
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t descriptors = open_descriptors();
    {
      auto pair = Connected(*listener);
      lingering_t lingering;
      ASSERT_EQ(0, Pass(pair.first->GetHandle(), lingering.socket));
      close(lingering.socket);  // the connection's queue holds the last reference now
      lingering.socket = -1;
      const auto start = std::chrono::steady_clock::now();
      std::shared_ptr<lingering_t> other = c.act(*pair.second, pair.first->GetHandle());
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
      if (other) {
        EXPECT_TRUE(other->PeerSeesTheEnd(std::chrono::seconds(5))) << "the second passed socket was not reset";
      }
      pair.second->Close();
      EXPECT_TRUE(lingering.PeerSeesTheEnd(std::chrono::seconds(5))) << "the passed socket was not reset";
    }
    EXPECT_TRUE(WaitForNothingHeld());
    EXPECT_EQ(descriptors, open_descriptors());
  }
}

TEST_F(passed_descriptors, without_the_kernels_refusal_a_listeners_close_does_not_wait_for_a_pending_connection) {
  PretendKernelLacksPassRights(true);
  boost::shared_ptr<QuUnixSocket> listener = Listener("pending");
  const std::size_t descriptors = open_descriptors() - 1;  // the listener is closed below
  {
    const int pending = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, Spec("pending").substr(6).c_str());
    ASSERT_EQ(0, connect(pending, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    lingering_t lingering;
    ASSERT_EQ(0, Pass(pending, lingering.socket));
    close(lingering.socket);
    lingering.socket = -1;
    close(pending);  // the connection not yet accepted holds the last reference
    const auto start = std::chrono::steady_clock::now();
    listener->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    EXPECT_TRUE(lingering.PeerSeesTheEnd(std::chrono::seconds(5))) << "the passed socket was not reset";
  }
  EXPECT_TRUE(WaitForNothingHeld());
  EXPECT_EQ(descriptors, open_descriptors());
}

TEST_F(passed_descriptors, without_the_kernels_refusal_a_passed_unix_socket_carrying_one_is_let_go_too) {
  PretendKernelLacksPassRights(true);
  boost::shared_ptr<QuUnixSocket> listener = Listener();
  const std::size_t descriptors = open_descriptors();
  {
    auto pair = Connected(*listener);
    lingering_t lingering;
    int carrier[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier));
    ASSERT_EQ(0, Pass(carrier[0], lingering.socket));
    close(lingering.socket);
    lingering.socket = -1;
    ASSERT_EQ(0, Pass(pair.first->GetHandle(), carrier[1]));
    close(carrier[0]);
    close(carrier[1]);  // the connection's queue holds the carrier, whose queue holds the lingering socket
    const auto start = std::chrono::steady_clock::now();
    char byte = 0;
    pair.second->Receive(boost::asio::buffer(&byte, 1), kLong);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    EXPECT_TRUE(lingering.PeerSeesTheEnd(std::chrono::seconds(5))) << "the carried socket was not reset";
  }
  EXPECT_TRUE(WaitForNothingHeld());
  EXPECT_EQ(descriptors, open_descriptors());
}

// A read of a unix socket that does not take a byte out of band in line passes over it and drops what it carries,
// on the reading thread, and a close drops what the queue holds. Without the kernel's refusal, wherever the library
// reads or closes a unix socket (its closer's drains too), the byte comes in line with its descriptors and the
// closer lets them go, reset: no thread waits, the closer's own not either.
TEST_F(passed_descriptors, without_the_kernels_refusal_a_byte_out_of_band_brings_what_it_carries_to_the_closer) {
  PretendKernelLacksPassRights(true);
  {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const bool taken = send(pair[0], "!", 1, MSG_OOB) == 1;
    close(pair[0]);
    close(pair[1]);
    if (!taken) GTEST_SKIP() << "this kernel refuses MSG_OOB on unix stream sockets";
  }
  // place puts the socket to pass on a byte out of band, somewhere behind the connection's sending end over; act
  // then reads or closes what the case names. own: a unix socket of the library's own that a case makes.
  int own = -1;
  struct case_t {
    const char* name;
    std::function<void(int over, int passed)> place;
    std::function<void(QuIPC& receiver)> act;
  } cases[] = {
      {"a read of the connection", [](int over, int passed) { ASSERT_EQ(0, Pass(over, passed, MSG_OOB)); },
       [](QuIPC& receiver) {
         char byte = 0;
         receiver.Receive(boost::asio::buffer(&byte, 1), kLong);
         EXPECT_EQ('x', byte);
       }},
      {"a read that stops at the mark and goes on past it",
       [](int over, int passed) {
         ASSERT_EQ(1, send(over, "y", 1, MSG_NOSIGNAL));
         ASSERT_EQ(0, Pass(over, passed, MSG_OOB));
       },
       [](QuIPC& receiver) {
         char bytes[2] = {};
         receiver.Receive(boost::asio::buffer(bytes, 2), kLong);
         EXPECT_EQ(std::string("yx"), std::string(bytes, 2));
       }},
      {"a close of the connection with the byte unread",
       [](int over, int passed) {
         ASSERT_EQ(1, send(over, "y", 1, MSG_NOSIGNAL));
         ASSERT_EQ(0, Pass(over, passed, MSG_OOB));
       },
       [](QuIPC& receiver) { receiver.Close(); }},
      {"a close of a unix socket the library made, as a notice socket",
       [&own](int, int passed) {
         int pair[2];
         ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
         EXPECT_FALSE(RefusePassedDescriptors(pair[1]));
         ASSERT_EQ(0, Pass(pair[0], passed, MSG_OOB));
         close(pair[0]);
         own = pair[1];
       },
       [&own](QuIPC&) { CloseUnixSocket(own); }},
      {"the closer's drain of a unix socket passed in line, with the byte in its own queue",
       [](int over, int passed) {
         int carrier[2];
         ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier));
         ASSERT_EQ(0, Pass(carrier[0], passed, MSG_OOB));
         ASSERT_EQ(0, Pass(over, carrier[1]));
         close(carrier[0]);
         close(carrier[1]);
       },
       [](QuIPC& receiver) {
         char byte = 0;
         receiver.Receive(boost::asio::buffer(&byte, 1), kLong);
       }},
      {"the closer's drain of a listener passed in line, with the byte in a pending connection's queue",
       [](int over, int passed) {
         const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         struct sockaddr_un address;
         std::memset(&address, 0, sizeof(address));
         address.sun_family = AF_UNIX;  // an abstract name of the kernel's choosing
         ASSERT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)));
         ASSERT_EQ(0, listen(listening, 1));
         socklen_t length = sizeof(address);
         ASSERT_EQ(0, getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length));
         const int pending = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_EQ(0, connect(pending, reinterpret_cast<sockaddr*>(&address), length));
         ASSERT_EQ(0, Pass(pending, passed, MSG_OOB));
         ASSERT_EQ(0, Pass(over, listening));
         close(pending);
         close(listening);
       },
       [](QuIPC& receiver) {
         char byte = 0;
         receiver.Receive(boost::asio::buffer(&byte, 1), kLong);
       }},
  };
  boost::shared_ptr<QuUnixSocket> listener = Listener();
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t descriptors = open_descriptors();
    {
      auto pair = Connected(*listener);
      lingering_t lingering;
      c.place(pair.first->GetHandle(), lingering.socket);
      close(lingering.socket);  // what the case passed holds the last reference now
      lingering.socket = -1;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_NO_THROW(c.act(*pair.second));
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
      pair.second->Close();
      EXPECT_TRUE(lingering.PeerSeesTheEnd(std::chrono::seconds(5))) << "the passed socket was not reset";
    }
    EXPECT_TRUE(WaitForNothingHeld());
    EXPECT_EQ(descriptors, open_descriptors());
  }
}

// The closer's threads all held in closes that wait, and its queue full: a connection whose queue carries no
// descriptor is still read and closed on the spot, while one that passes more is refused and its close left to the
// closer. The closes here wait on a pipe's lock, as they would on a user's own FUSE file.
TEST_F(passed_descriptors, a_full_closer_refuses_only_the_connections_that_pass_more) {
  PretendKernelLacksPassRights(true);
  boost::shared_ptr<QuUnixSocket> listener = Listener();
  const std::size_t descriptors = open_descriptors();
  {
    held_closes_t held(4);  // the closer's threads
    if (!held.usable()) GTEST_SKIP() << "no userfaultfd that takes the kernel's faults (needs root)";
    auto honest = Connected(*listener);
    auto passing = Connected(*listener);
    for (std::size_t i = 0; i < 4; ++i) HandToCloser({held.TakeReadEnd(i)});
    HandToCloser(NullFiles(256));  // four in the threads' hands and 256 queued: no room for one more message's 253
    ASSERT_EQ(260u, CloserHeld());

    char byte = 'h';
    ASSERT_EQ(1, send(honest.first->GetHandle(), &byte, 1, MSG_NOSIGNAL));
    byte = 0;
    EXPECT_NO_THROW(honest.second->Receive(boost::asio::buffer(&byte, 1), kLong));
    EXPECT_EQ('h', byte);
    struct stat status;
    ASSERT_EQ(0, fstat(honest.second->GetHandle(), &status));
    honest.second->Close();
    EXPECT_FALSE(SocketOpen(status.st_ino)) << "the honest connection's socket was left to the closer";

    const std::vector<int> passed = NullFiles(1);
    ASSERT_EQ(0, PassAll(passing.first->GetHandle(), passed));
    close(passed[0]);
    EXPECT_THROW(passing.second->Receive(boost::asio::buffer(&byte, 1), kLong), std::exception);
    EXPECT_EQ(260u, CloserHeld()) << "the refused read took descriptors";
    passing.second->Close();
    EXPECT_EQ(261u, CloserHeld()) << "the passing connection's socket was not left to the closer";
    held.Release();
    EXPECT_TRUE(WaitForNothingHeld());
  }
  EXPECT_EQ(descriptors, open_descriptors());
}

// What a passed unix socket carries is counted in the closer's bound, however deep: a closer thread that lets the
// carrier go queues what it finds rather than holding it while it lets each go itself.
TEST_F(passed_descriptors, what_a_passed_unix_socket_carries_is_counted_in_the_closers_bound) {
  PretendKernelLacksPassRights(true);
  const std::size_t descriptors = open_descriptors();
  {
    held_closes_t held(4);
    if (!held.usable()) GTEST_SKIP() << "no userfaultfd that takes the kernel's faults (needs root)";
    for (std::size_t i = 0; i < 3; ++i) HandToCloser({held.TakeReadEnd(i)});  // one thread of four left
    int carrier[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier));
    std::vector<int> carried = NullFiles(10);
    carried.insert(carried.begin(), held.TakeReadEnd(3));
    ASSERT_EQ(0, PassAll(carrier[0], carried));
    for (int descriptor : carried) close(descriptor);
    close(carrier[0]);
    HandToCloser({carrier[1]});
    // Three held, and the carrier's eleven once the last thread has taken its queue: it then waits in the first.
    EXPECT_TRUE(wait_until([] { return CloserHeld() == 14; })) << "the closer holds " << CloserHeld();
    held.Release();
    EXPECT_TRUE(WaitForNothingHeld());
  }
  EXPECT_EQ(descriptors, open_descriptors());
}

// Whether at least count threads of this process are in recvmsg(2) now, held ones in the closes it ends with too.
bool ThreadsInRecvmsg(std::size_t count) {
  std::size_t found = 0;
  for (const std::string& task : test_support_n::entries_of("/proc/self/task")) {
    std::ifstream file("/proc/self/task/" + task + "/syscall");
    long number = -1;
    if (file >> number && number == SYS_recvmsg) ++found;
  }
  return found >= count;
}

// A closer thread's drain read may be held inside the kernel (a passed socket's sender turned its SO_OOBINLINE off
// meanwhile, or the message carried more than the read has room for) and keeps its room while it is. All four held
// so, the read of a connection still finds room for a whole message: it is taken, not refused as a broken peer.
TEST_F(passed_descriptors, closer_threads_held_in_their_drain_reads_keep_no_room_from_the_reads_of_connections) {
  PretendKernelLacksPassRights(true);
  const std::size_t descriptors = open_descriptors();
  {
    held_closes_t held(4);
    if (!held.usable()) GTEST_SKIP() << "no userfaultfd that takes the kernel's faults (needs root)";
    for (std::size_t i = 0; i < 4; ++i) {
      // One message of the 63 files a drain read has room for, and past them a pipe end whose close the read then
      // waits in.
      int carrier[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier));
      std::vector<int> carried = NullFiles(63);
      carried.push_back(held.TakeReadEnd(i));
      ASSERT_EQ(0, PassAll(carrier[0], carried));
      for (int descriptor : carried) close(descriptor);
      close(carrier[0]);
      HandToCloser({carrier[1]});
    }
    ASSERT_TRUE(wait_until([] { return ThreadsInRecvmsg(4); })) << "the closer's threads are not held in reads";

    HandToCloser(NullFiles(253));  // a connection's read of a full message still finds room
    held.Release();
    EXPECT_TRUE(WaitForNothingHeld());
  }
  EXPECT_EQ(descriptors, open_descriptors());
}

// A datagram socket bound to an abstract name of the kernel's choosing, taking its senders' credentials; its name in
// address and length.
int CredentialedDatagrams(struct sockaddr_un& address, socklen_t& length) {
  const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  RefusePassedDescriptors(receiver);
  const int on = 1;
  setsockopt(receiver, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t));
  length = sizeof(address);
  getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  return receiver;
}

// An empty datagram reads as 0, as a stream's end does: a read that took it for the end would leave it queued, and
// the socket readable for ever, with no sender told; a close that stopped at it would let what the datagrams behind
// it carry go on the closing thread.
TEST_F(passed_descriptors, without_the_kernels_refusal_an_empty_datagram_is_read_as_one_and_the_close_leaves_nothing) {
  PretendKernelLacksPassRights(true);
  const std::size_t descriptors = open_descriptors();
  {
    held_closes_t held(5);  // the closer's four threads, and one close for a datagram to carry
    if (!held.usable()) GTEST_SKIP() << "no userfaultfd that takes the kernel's faults (needs root)";
    struct sockaddr_un address;
    socklen_t length;
    const int receiver = CredentialedDatagrams(address, length);
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto to = reinterpret_cast<sockaddr*>(&address);
    for (std::size_t i = 0; i < 4; ++i) HandToCloser({held.TakeReadEnd(i)});
    HandToCloser(NullFiles(256));  // no room for a read's 253: it peeks first
    for (const char* text : {"", "answer"}) {
      ASSERT_EQ(static_cast<ssize_t>(std::strlen(text)), sendto(sender, text, std::strlen(text), 0, to, length));
    }
    char bytes[16] = {};
    struct sockaddr_un from;
    for (const std::string expected : {"", "answer"}) {
      socklen_t from_length = sizeof(from);
      struct ucred credentials = {};
      EXPECT_EQ(static_cast<ssize_t>(expected.size()),
                ReceiveFromTaking(receiver, bytes, sizeof(bytes), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                  from_length, credentials))
          << strerror(errno);
      EXPECT_EQ(getpid(), credentials.pid) << "the datagram " << testing::PrintToString(expected) << " was not read";
    }

    ASSERT_EQ(0, sendto(sender, "", 0, 0, to, length));
    const int carried = held.TakeReadEnd(4);
    ASSERT_EQ(0, test_support_n::SendWithDescriptors(sender, "x", {carried}, 0, to, length));
    close(carried);  // the datagram holds the last reference
    std::atomic<bool> closed{false};
    std::thread closing([&] {
      CloseUnixSocket(receiver);
      closed = true;
    });
    const auto start = std::chrono::steady_clock::now();
    while (!closed && std::chrono::steady_clock::now() - start < kAtOnce) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed) << "the close waited for what a datagram behind an empty one carried";
    held.Release();
    closing.join();
    close(sender);
    EXPECT_TRUE(WaitForNothingHeld());
  }
  EXPECT_EQ(descriptors, open_descriptors());
}

// A datagram socket that passes credentials: each datagram read with its sender's address and user, whether the
// kernel refuses what is passed with it or the read takes it for the closer, which resets the passed socket.
TEST_F(passed_descriptors, a_datagrams_sender_is_told_and_what_it_passes_never_reaches_the_reading_thread) {
  for (const bool lacks : {false, true}) {
    SCOPED_TRACE(lacks ? "as on a kernel without the refusal" : "as the kernel is");
    PretendKernelLacksPassRights(lacks);
    const std::size_t descriptors = open_descriptors();
    {
      const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const bool refuses = RefusePassedDescriptors(receiver);
      EXPECT_EQ(!lacks && KernelRefusesPassedDescriptors(), refuses);
      const int on = 1;
      ASSERT_EQ(0, setsockopt(receiver, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)));
      struct sockaddr_un address;
      std::memset(&address, 0, sizeof(address));
      address.sun_family = AF_UNIX;  // abstract names of the kernel's choosing
      ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)));
      socklen_t length = sizeof(address);
      ASSERT_EQ(0, getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length));
      const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un own;
      std::memset(&own, 0, sizeof(own));
      own.sun_family = AF_UNIX;
      ASSERT_EQ(0, bind(sender, reinterpret_cast<sockaddr*>(&own), sizeof(sa_family_t)));
      socklen_t own_length = sizeof(own);
      ASSERT_EQ(0, getsockname(sender, reinterpret_cast<sockaddr*>(&own), &own_length));

      lingering_t lingering;
      const int sent = test_support_n::SendWithDescriptors(sender, "answer", {lingering.socket}, 0,
                                                           reinterpret_cast<sockaddr*>(&address), length);
      if (refuses) {
        EXPECT_EQ(EPERM, sent);
        ASSERT_EQ(6, sendto(sender, "answer", 6, 0, reinterpret_cast<sockaddr*>(&address), length));
      } else {
        ASSERT_EQ(0, sent) << strerror(sent);
        lingering.CloseOwnCopy();  // the datagram holds the last reference
      }
      char bytes[16] = {};
      struct sockaddr_un from;
      socklen_t from_length = sizeof(from);
      struct ucred credentials = {};
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(6, ReceiveFromTaking(receiver, bytes, sizeof(bytes), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                     from_length, credentials))
          << strerror(errno);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
      EXPECT_EQ("answer", std::string(bytes));
      EXPECT_EQ(own_length, from_length);
      EXPECT_EQ(0, std::memcmp(&own, &from, own_length));
      EXPECT_EQ(getuid(), credentials.uid);
      EXPECT_EQ(getpid(), credentials.pid);
      if (!refuses) {
        EXPECT_TRUE(lingering.PeerSeesTheEnd(std::chrono::seconds(5))) << "the passed socket was not reset";
      }
      close(sender);
      CloseUnixSocket(receiver);
    }
    EXPECT_TRUE(WaitForNothingHeld());
    EXPECT_EQ(descriptors, open_descriptors());
  }
}

}  // namespace
