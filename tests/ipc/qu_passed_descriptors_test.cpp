#include "ipc/qu_passed_descriptors.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "ipc/qu_unix_socket.h"
#include "tests/ipc/ipc_log_capture.h"

#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

using namespace quelt::ipc;
using quelt::base::QuTimeout;

namespace {

const QuTimeout kLong(5000, QuTimeout::kMilliseconds);
// How long the passed socket's close would wait: far above what a read or a close that let it go takes, short enough
// that a thread which does wait for it ends the test with a failure rather than a hang.
const int kLingerSeconds = 10;
const auto kAtOnce = std::chrono::seconds(2);

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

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

  // Whether the peer saw the connection reset or closed within the time-out.
  bool PeerSeesTheEnd(std::chrono::milliseconds timeout) const {
    struct pollfd watched = {peer, POLLRDHUP, 0};
    return poll(&watched, 1, static_cast<int>(timeout.count())) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
  }
};

// sendmsg of one byte with the descriptor; the errno, or 0 when it went.
int Pass(int over, int descriptor) {
  char byte = 'x';
  struct iovec vector = {&byte, 1};
  union {
    char bytes[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  struct msghdr message;
  std::memset(&message, 0, sizeof(message));
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof(control.bytes);
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  return sendmsg(over, &message, MSG_NOSIGNAL) == 1 ? 0 : errno;
}

bool WaitForNothingHeld() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (CloserHeld() != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return CloserHeld() == 0;
}

class passed_descriptors : public ::testing::Test {
 protected:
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
  struct case_t {
    const char* name;
    std::function<void(QuIPC& receiver, int over)> act;
  } cases[] = {
      {"a read of the connection",
       [](QuIPC& receiver, int) {
         char byte = 0;
         receiver.Receive(boost::asio::buffer(&byte, 1), kLong);
         EXPECT_EQ('x', byte);
       }},
      {"a read that waits for the byte",
       [](QuIPC& receiver, int over) {
         lingering_t later;
         std::thread sender([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           EXPECT_EQ(0, Pass(over, later.socket));
           close(later.socket);
           later.socket = -1;
         });
         char bytes[2] = {};
         receiver.Receive(boost::asio::buffer(bytes, 2), kLong);
         sender.join();
         EXPECT_EQ(std::string("xx"), std::string(bytes, 2));
         EXPECT_TRUE(later.PeerSeesTheEnd(std::chrono::seconds(5)));
       }},
      {"a close of the connection with the descriptor unread", [](QuIPC& receiver, int) { receiver.Close(); }},
      {"the library's own read on a socket pair",
       [](QuIPC&, int) {
         int pair[2];
         ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
         lingering_t other;
         ASSERT_EQ(0, Pass(pair[0], other.socket));
         close(other.socket);
         other.socket = -1;
         char byte = 0;
         std::size_t done = 0;
         asio_sync::error_code_t ec;
         EXPECT_TRUE(asio_sync::read_now(pair[1], boost::asio::buffer(&byte, 1), done, ec, true));
         EXPECT_FALSE(ec);
         EXPECT_TRUE(other.PeerSeesTheEnd(std::chrono::seconds(5)));
         close(pair[0]);
         close(pair[1]);
       }},
  };
  boost::shared_ptr<QuUnixSocket> listener = Listener();
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptors = OpenDescriptors();
    {
      auto pair = Connected(*listener);
      lingering_t lingering;
      ASSERT_EQ(0, Pass(pair.first->GetHandle(), lingering.socket));
      close(lingering.socket);  // the connection's queue holds the last reference now
      lingering.socket = -1;
      const auto start = std::chrono::steady_clock::now();
      c.act(*pair.second, pair.first->GetHandle());
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
      pair.second->Close();
      EXPECT_TRUE(lingering.PeerSeesTheEnd(std::chrono::seconds(5))) << "the passed socket was not reset";
    }
    EXPECT_TRUE(WaitForNothingHeld());
    EXPECT_EQ(descriptors, OpenDescriptors());
  }
}

TEST_F(passed_descriptors, without_the_kernels_refusal_a_listeners_close_does_not_wait_for_a_pending_connection) {
  PretendKernelLacksPassRights(true);
  boost::shared_ptr<QuUnixSocket> listener = Listener("pending");
  const int descriptors = OpenDescriptors() - 1;  // the listener is closed below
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
  EXPECT_EQ(descriptors, OpenDescriptors());
}

TEST_F(passed_descriptors, without_the_kernels_refusal_a_passed_unix_socket_carrying_one_is_let_go_too) {
  PretendKernelLacksPassRights(true);
  boost::shared_ptr<QuUnixSocket> listener = Listener();
  const int descriptors = OpenDescriptors();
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
  EXPECT_EQ(descriptors, OpenDescriptors());
}

}  // namespace
