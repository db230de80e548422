/*
 * Exercises a Unix-domain stream socket class against the real kernel: connecting and accepting,
 * sending and receiving with time-outs, the texts of descriptions, errors and log lines, and who
 * creates, changes and removes the socket file. The base fixture opens a listener at a path in the
 * log capture's directory and pairs a client with the connection accepted for it; many tests work
 * on such a pair. A derived fixture adds helpers that put other files at the path. A listener must
 * be marked as a server before it is created, and a pair must be made while no older connection
 * waits on the listener.
 */
#include "ipc/qu_unix_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "ipc/qu_exception.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/support/descriptors.h"

using namespace quelt::ipc;
using quelt::base::QuSystemError;
using quelt::base::QuTimedOut;
using quelt::base::QuTimeout;

namespace {

// Bound for waits that are expected to succeed: after five seconds a lost byte or wake-up ends in
// a failed test and not in a hang. Tests that want a time-out pass a short one of their own.
const QuTimeout kLong(5000, QuTimeout::kMilliseconds);

// Parses the spec before handing the address out. The check is not fatal: a spec that fails to
// parse marks the test as failed, and the address is still returned.
boost::shared_ptr<QuIpcAddress> Address(const std::string& spec) {
  boost::shared_ptr<QuIpcAddress> address(new QuUnixSocketAddress(spec));
  EXPECT_TRUE(address->Parse());
  return address;
}

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A file that cannot be opened reads as an empty string, so comparing the result with a known text
// also proves that the file is there.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Leaves a socket file at path that nobody listens on, as a process that died would.
void LeaveStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)));
  // Closing the descriptor does not remove the name that bind made. With no listening socket
  // behind the file, a later connect to it is refused, which is the state the callers want.
  close(fd);
}

// gtest builds a new fixture for each test, so descriptors, runner and captured log lines do not
// carry over from one test to the next.
class unix_socket : public ::testing::Test {
 protected:
  // Calls with the same name give the same text within a test, so Spec() can serve as the
  // listener's local address and as the client's remote one.
  std::string Spec(const std::string& name = "agent") const { return "local:" + (log_.dir() / name); }

  // Only sets the addresses; the socket has no descriptor until Create or Connect. Callers pass
  // "local:", a spec with an empty path, for the side that has no name.
  boost::shared_ptr<QuUnixSocket> Make(const std::string& local, const std::string& remote) {
    boost::shared_ptr<QuUnixSocket> socket(new QuUnixSocket(runner_));
    socket->SetLocalAddress(Address(local));
    socket->SetRemoteAddress(Address(remote));
    return socket;
  }

  // SetServer must come before Create, because Create of a server socket binds the path, and
  // Listen needs the bound descriptor. The listener removes its file when it is closed or
  // destroyed, so a caller has to keep the pointer for as long as the path must answer.
  boost::shared_ptr<QuUnixSocket> Listener(const std::string& spec) {
    boost::shared_ptr<QuUnixSocket> listener = Make(spec, "local:");
    listener->SetServer(true);
    listener->Create();
    listener->Listen(64);
    return listener;
  }

  // No Create comes first: Connect opens the descriptor itself when the socket has none.
  boost::shared_ptr<QuUnixSocket> Client(const std::string& spec) {
    boost::shared_ptr<QuUnixSocket> client = Make("local:", spec);
    client->Connect(kLong);
    return client;
  }

  // A connected pair: the client and the connection the listener accepted for it.
  std::pair<boost::shared_ptr<QuUnixSocket>, boost::shared_ptr<QuIPC>> Connected(QuUnixSocket& listener,
                                                                                 const std::string& spec) {
    // Accept waits on a second thread while this one connects. It takes whichever connection is
    // first in the queue, so one left over from earlier would be returned in place of the new
    // client's. If the connect throws, the future's destructor still waits for the thread, which
    // keeps the captured listener reference valid.
    std::future<boost::shared_ptr<QuIPC>> accepted =
        std::async(std::launch::async, [&listener] { return listener.Accept(64, kLong); });
    boost::shared_ptr<QuUnixSocket> client = Client(spec);
    return {client, accepted.get()};
  }

  // Returns only when the whole size has arrived, since the text is sized beforehand and handed
  // over as one buffer. A time-out or a closed peer leaves by an exception, and a part already
  // received is then lost to the caller.
  std::string Receive(QuIfIPC& connection, size_t size, const QuTimeout& timeout = kLong) {
    std::string text(size, '\0');
    connection.Receive(boost::asio::buffer(&text[0], size), timeout);
    return text;
  }

  // Members are destroyed in reverse order, so the fixture gives up its hold on the runner before
  // the log capture goes.
  ipc_log_capture_t log_;
  boost::shared_ptr<io_service_runner_t> runner_ = io_service_runner_t::create();
};

TEST_F(unix_socket, connect_accept_send_and_receive_with_descriptions) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  // The role decides the wording: a socket that listens starts with "a listening" and calls its
  // other side "client", while a connecting socket calls it "server". Descriptor numbers differ
  // from run to run, so the expected text is built from GetHandle.
  EXPECT_EQ("a listening connection (fd->" + std::to_string(listener->GetHandle()) + ", local->" + Spec() +
                ", client->local:)",
            listener->Description());
  auto pair = Connected(*listener, Spec());
  QuUnixSocket& client = *pair.first;
  QuIPC& accepted = *pair.second;
  EXPECT_EQ("connection (fd->" + std::to_string(client.GetHandle()) + ", local->local:, server->" + Spec() + ")",
            client.Description());
  // The accepted connection is at its listener's address, which it shares rather than copies.
  EXPECT_EQ("connection (fd->" + std::to_string(accepted.GetHandle()) + ", local->" + Spec() + ", client->local:)",
            accepted.Description());
  EXPECT_EQ(listener->GetLocalAddress(), accepted.GetLocalAddress());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(accepted.IsConnected());
  EXPECT_TRUE(accepted.IsServer());
  EXPECT_FALSE(accepted.IsListening());
  EXPECT_TRUE(log_.has("DEBUG Socket::Connect done for " + client.Description()));

  // The length 5 leaves out the literal's terminating zero, so exactly the five letters travel and
  // the receiver must ask for 5.
  client.Send(boost::asio::buffer("hello", 5), kLong);
  EXPECT_EQ("hello", Receive(accepted, 5));
  accepted.Send(boost::asio::buffer("back", 4), kLong);
  EXPECT_EQ("back", Receive(client, 4));
}

// An address that was never set is left out of the description, while one set from an empty spec
// shows as an asterisk. The descriptor reads as invalid because nothing has opened one.
TEST_F(unix_socket, fresh_connection_describes_itself) {
  boost::shared_ptr<QuUnixSocket> fresh(new QuUnixSocket(runner_));
  EXPECT_EQ("connection (fd->invalid)", fresh->Description());
  fresh->SetLocalAddress(boost::shared_ptr<QuIpcAddress>(new QuUnixSocketAddress(std::string())));
  fresh->SetRemoteAddress(Address("local:/var/quelt/ipc/.agent"));
  EXPECT_EQ("connection (fd->invalid, local->*, server->local:/var/quelt/ipc/.agent)", fresh->Description());
}

TEST_F(unix_socket, send_file_sends_a_region_and_refuses_a_short_file) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto pair = Connected(*listener, Spec());
  const std::string file = log_.dir().write("data", "0123456789");
  // The arguments are start and length: start 2 and length 5 take offsets 2 to 6 of "0123456789",
  // which gives "23456".
  EXPECT_TRUE(pair.first->SendFile(file.c_str(), 2, 5, kLong));
  EXPECT_EQ("23456", Receive(*pair.second, 5));
  // 8 + 5 = 13 runs past the file's 10 bytes. A region that does not fit is answered with false
  // and a log line, whereas a file that cannot be opened raises a system error.
  EXPECT_FALSE(pair.first->SendFile(file.c_str(), 8, 5, kLong));
  EXPECT_TRUE(log_.has("ERROR Error in QuSocket::SendFile(), requested start: 8 length: 5 actual_size:10"));
  EXPECT_THROW(pair.first->SendFile((log_.dir() / "missing").c_str(), 0, 1, kLong), QuSystemError);
  // Nothing of the refused file went out.
  pair.first->Send(boost::asio::buffer("!", 1), kLong);
  EXPECT_EQ("!", Receive(*pair.second, 1));
}

TEST_F(unix_socket, receive_time_out_and_end_of_stream_leave_the_connection_not_connected) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto pair = Connected(*listener, Spec());
  QuIPC& accepted = *pair.second;
  const auto start = std::chrono::steady_clock::now();
  try {
    Receive(accepted, 1, QuTimeout(100, QuTimeout::kMilliseconds));
    FAIL() << "no time-out";
  } catch (const QuTimedOut& error) {
    EXPECT_STREQ("a waiting of QuSocket::Receive: timed out (timeout= 100 ms)", error.what());
  }
  // A loose upper bound: the wait was for 100 ms, and the check only has to tell that from a wait
  // that ignored its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(accepted.IsConnected());

  // The time-out cleared the connected state but left the descriptor open, so the next receive
  // still reaches the stream and finds its end.
  pair.first->Close();
  // Taken before the receive, because the error text quotes the description the connection has
  // when the call fails.
  const std::string description = accepted.Description();
  try {
    Receive(accepted, 1);
    FAIL() << "no error";
  } catch (const QuIpcErrorClosedByPeer& error) {
    EXPECT_EQ("QuSocket::Receive for " + description + "- closed by peer", error.what());
  }
  EXPECT_FALSE(accepted.IsConnected());
}

// With no time to wait, the expiry and the end of the stream compete. The base exception type is
// accepted because either outcome will do; what must not happen in 200 tries is a read that claims
// success.
TEST_F(unix_socket, many_zero_time_out_reads_from_a_closed_peer_all_fail) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto pair = Connected(*listener, Spec());
  pair.first->Close();
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(Receive(*pair.second, 1, quelt::base::kTimeoutNowait), quelt::base::QuException);
  }
}

TEST_F(unix_socket, wait_readable_on_a_closed_connection_and_accept_time_out) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  try {
    // Accept waits by way of WaitReadable, which is why the time-out and the log line carry that
    // name. The listener survives it: the same object accepts a pair further down.
    listener->Accept(64, QuTimeout(100, QuTimeout::kMilliseconds));
    FAIL() << "no time-out";
  } catch (const QuTimedOut& error) {
    EXPECT_STREQ("a waiting of QuSocket::WaitReadable: timed out (timeout= 100 ms)", error.what());
  }
  EXPECT_TRUE(log_.has("ERROR WaitReadable error: a waiting of QuSocket::WaitReadable: timed out (timeout= 100 ms)"));
  auto pair = Connected(*listener, Spec());
  QuUnixSocket& client = *pair.first;
  client.Close();
  client.Close();  // a second close does nothing
  try {
    // A closed socket must be reported at once as closed. Waiting would spend kLong and end as a
    // time-out, which is a different exception.
    client.WaitReadable(kLong);
    FAIL() << "no error";
  } catch (const QuIpcErrorClosed& error) {
    EXPECT_EQ("Socket::WaitReadable for connection (fd->invalid, local->local:, server->" + Spec() + ")- closed",
              error.what());
  }
}

// Close gives up the descriptor but keeps the addresses, so the same object can connect once more
// without being set up again. The listener sees this as a new connection and has to accept it
// separately.
TEST_F(unix_socket, closed_client_connects_again) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto first = Connected(*listener, Spec());
  first.first->Close();
  std::future<boost::shared_ptr<QuIPC>> accepted =
      std::async(std::launch::async, [&listener] { return listener->Accept(64, kLong); });
  EXPECT_TRUE(first.first->Connect(kLong));
  boost::shared_ptr<QuIPC> second = accepted.get();
  first.first->Send(boost::asio::buffer("z", 1), kLong);
  EXPECT_EQ("z", Receive(*second, 1));
}

TEST_F(unix_socket, connect_to_nobody_raises_a_system_error) {
  boost::shared_ptr<QuUnixSocket> client = Make("local:", Spec("nobody"));
  try {
    client->Connect(kLong);
    FAIL() << "connected";
  } catch (const QuSystemError& error) {
    // No file exists at the path, so the connect fails with ENOENT, number 2 in the text. A file
    // without a listener would give ECONNREFUSED, the case that marks a stale socket.
    EXPECT_EQ(ENOENT, error.Errno());
    EXPECT_EQ(std::string("QuSocket::Connect: [2] ") + std::strerror(ENOENT), error.what());
  }
  EXPECT_FALSE(client->IsConnected());
}

// Without the flag a program started by exec would inherit the descriptors and could hold a
// connection open after this process closed it. The three sockets get their descriptors in
// different ways: by create, by connect and by accept.
TEST_F(unix_socket, every_socket_is_close_on_exec) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto pair = Connected(*listener, Spec());
  EXPECT_TRUE(IsCloseOnExec(listener->GetHandle()));
  EXPECT_TRUE(IsCloseOnExec(pair.first->GetHandle()));
  EXPECT_TRUE(IsCloseOnExec(pair.second->GetHandle()));
}

TEST_F(unix_socket, second_create_closes_the_old_descriptor) {
  boost::shared_ptr<QuUnixSocket> client = Make("local:", Spec());
  // Counted after Make and before the first Create, so the three creates must add one descriptor
  // in total: each later one closes its predecessor's. The final Close brings the count back to
  // the start.
  const std::size_t before = test_support_n::open_descriptors();
  client->Create();
  client->Create();
  client->Create();
  EXPECT_EQ(before + 1, test_support_n::open_descriptors());
  client->Close();
  EXPECT_EQ(before, test_support_n::open_descriptors());
}

// On Linux bind makes the file with 0777 less the umask: 0777 for mask 0, 0700 for 077 and 0755
// for 022. None of these is 0770, so the mode has to be set explicitly after the bind. Each
// round's listener is destroyed at the end of the loop body, which frees the path for the next.
TEST_F(unix_socket, socket_file_mode_is_0770_whatever_the_umask) {
  for (mode_t mask : {mode_t(0), mode_t(077), mode_t(022)}) {
    SCOPED_TRACE(mask);
    const mode_t old = umask(mask);
    boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
    // The umask belongs to the whole process, so it is put back before any check can leave the
    // test.
    umask(old);
    struct stat status;
    ASSERT_EQ(0, stat((log_.dir() / "agent").c_str(), &status));
    EXPECT_EQ(0770u, status.st_mode & 07777);
  }
}

TEST_F(unix_socket, only_the_listener_removes_its_socket_file) {
  const std::string path = log_.dir() / "agent";
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto pair = Connected(*listener, Spec());
  // The accepted connection has the listener's own address as its local one, yet neither its close
  // nor its destruction may remove the file, or new clients could no longer reach the listener.
  pair.second->Close();
  pair.second.reset();
  pair.first.reset();
  EXPECT_EQ(0, access(path.c_str(), F_OK));
  listener->Close();
  EXPECT_NE(0, access(path.c_str(), F_OK));
  // Closing again has nothing left to remove. The path is free, so a new listener can bind it, and
  // the destructor alone must then clean up as Close does.
  listener->Close();
  boost::shared_ptr<QuUnixSocket> destroyed = Listener(Spec());
  destroyed.reset();
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

// A bind fails on any existing file, even one left by a dead process. Create tells the two apart
// by connecting: a refusal, number 111 on Linux, means that nobody listens, and the file is then
// removed and bound again.
TEST_F(unix_socket, stale_socket_file_is_replaced) {
  LeaveStaleSocket(log_.dir() / "agent");
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  // Bound but not yet listening when the lines were written.
  const std::string description =
      "connection (fd->" + std::to_string(listener->GetHandle()) + ", local->" + Spec() + ", client->local:)";
  EXPECT_TRUE(log_.has("INFO UnixSocket::IsStalled " + description +
                       " stalled socket has been detected (QuSocket::Connect: [111] " + std::strerror(ECONNREFUSED) +
                       ")"));
  EXPECT_TRUE(
      log_.has("WARN UnixSocket::Create a listening " + description + " stalled socket has been removed and binded"));
  auto pair = Connected(*listener, Spec());
  EXPECT_TRUE(pair.second->IsConnected());
}

TEST_F(unix_socket, live_listener_keeps_its_file_while_a_second_bind_fails) {
  boost::shared_ptr<QuUnixSocket> first = Listener(Spec());
  boost::shared_ptr<QuUnixSocket> second = Make(Spec(), "local:");
  second->SetServer(true);
  try {
    // Here the probing connect succeeds, so the file is in use and the bind's own error,
    // EADDRINUSE with number 98 on Linux, goes to the caller.
    second->Create();
    FAIL() << "second listener created";
  } catch (const QuSystemError& error) {
    EXPECT_EQ(EADDRINUSE, error.Errno());
    EXPECT_EQ(std::string("UnixSocket::Create: [98] ") + std::strerror(EADDRINUSE), error.what());
  }
  // The failed create must not keep a descriptor, nor may destroying the object below remove a
  // file that it never bound.
  EXPECT_EQ(-1, second->GetHandle());
  EXPECT_TRUE(log_.has_containing("successfully connected so somebody uses this socket"));
  EXPECT_TRUE(log_.has_containing(" - somebody uses this socket"));
  second.reset();
  // The first listener's file survived and it still serves; the probe's connection is waiting first.
  first->Accept(64, kLong);
  auto pair = Connected(*first, Spec());
  EXPECT_TRUE(pair.second->IsConnected());
}

// A regular file also blocks the bind, but it is no stale socket and must not be replaced. The
// text is read back to show that the file was neither removed nor truncated. A missing directory
// fails with ENOENT instead.
TEST_F(unix_socket, other_files_at_the_path_are_left_untouched) {
  const std::string path = log_.dir().write("agent", "precious");
  boost::shared_ptr<QuUnixSocket> listener = Make(Spec(), "local:");
  listener->SetServer(true);
  EXPECT_THROW(listener->Create(), QuSystemError);
  EXPECT_EQ("precious", ReadFile(path));
  EXPECT_FALSE(log_.has_containing("stalled socket has been detected"));
  EXPECT_TRUE(log_.has_containing("ERROR unix-socket create connection (fd->"));
  boost::shared_ptr<QuUnixSocket> missing_dir = Make(Spec("no/such/dir"), "local:");
  missing_dir->SetServer(true);
  try {
    missing_dir->Create();
    FAIL() << "created";
  } catch (const QuSystemError& error) {
    EXPECT_EQ(ENOENT, error.Errno());
  }
}

TEST_F(unix_socket, path_of_107_bytes_works_and_108_is_too_long) {
  const std::string base = log_.dir() / "";
  // Keeps the subtraction below from wrapping round, as the sizes are unsigned, and leaves at
  // least 8 bytes of padding.
  ASSERT_LT(base.size(), 100u);
  // Linux gives a socket path 108 bytes including its terminating zero, so 107 is the longest that
  // fits. A base of 40 bytes, for example, gets 67 letters of padding.
  const std::string path107 = base + std::string(107 - base.size(), 'p');
  // Bound as "unix:" and connected to as "local:": both prefixes lead to the same path.
  boost::shared_ptr<QuUnixSocket> listener = Listener("unix:" + path107);
  auto pair = Connected(*listener, "local:" + path107);
  EXPECT_EQ("local:" + path107, pair.first->GetRemoteAddressText());
  QuUnixSocketAddress too_long("local:" + path107 + "q");
  try {
    too_long.Parse();
    FAIL() << "parsed";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(boost::asio::error::name_too_long, error.code());
  }
}

// Prefixes are matched exactly, so upper case or a leading space is refused. A failed parse leaves
// the path empty, and the spec stays as given whether it parses or not.
TEST(unix_socket_address, specs) {
  struct case_t {
    std::string spec;
    bool parses;
    std::string path;
  } cases[] = {
      {"local:/run/a", true, "/run/a"}, {"unix:/run/a", true, "/run/a"}, {"local:", true, ""},
      {"unix:rel/x", true, "rel/x"},    {"LOCAL:/run/a", false, ""},     {" local:/a", false, ""},
      {"inet:80@localhost", false, ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.spec);
    QuUnixSocketAddress address(c.spec);
    EXPECT_EQ(c.parses, address.Parse());
    EXPECT_EQ(c.path, address.GetPath());
    EXPECT_EQ(c.spec, address.GetSpec());
    if (c.parses) {
      EXPECT_EQ(kUnixDomain, address.GetDomain());
      // The length counts the two bytes of the address family and the path without a terminating
      // zero: "/run/a" gives 6 + 2 = 8, and an empty path gives 2.
      EXPECT_EQ(static_cast<int>(c.path.size()) + 2, address.GetSockaddrLength());
      // Rewrites the spec from the parsed path, always with the "local:" prefix, so "unix:/run/a"
      // turns into "local:/run/a".
      address.UpdateSpec();
      EXPECT_EQ("local:" + c.path, address.GetSpec());
      // Clone returns a raw pointer that the caller owns, hence the unique_ptr.
      std::unique_ptr<QuIpcAddress> clone(address.Clone());
      EXPECT_EQ(address.GetSpec(), clone->GetSpec());
    }
  }
  // The cast selects the constructor that takes another address. Given null, it makes an address
  // with domain 0 and an empty spec.
  QuUnixSocketAddress other(static_cast<const QuIpcAddress*>(nullptr));
  EXPECT_EQ(0, other.GetDomain());
  EXPECT_EQ("", other.GetSpec());
}

TEST_F(unix_socket, idle_deadline_refresh) {
  QuUnixSocket connection(runner_);
  EXPECT_TRUE(connection.IdleDeadline().IsUndefined());
  // The deadline is capped at 14400 seconds, or four hours, however much more is asked for. The
  // lower bound of 14300 leaves 100 seconds for a slow run.
  connection.RefreshIdleDeadline(20000);
  const int left = connection.IdleDeadline().TimeLeft().AsUnit(QuTimeout::kSeconds);
  EXPECT_GT(left, 14300);
  EXPECT_LE(left, 14400);
  connection.RefreshIdleDeadline(-1);
  EXPECT_TRUE(connection.IdleDeadline().IsUndefined());
  // After this a refresh no longer sets a deadline. The deadline was already undefined through the
  // -1 above, so the last check shows that the 10 was ignored.
  connection.SetNoExpiry();
  connection.RefreshIdleDeadline(10);
  EXPECT_TRUE(connection.IdleDeadline().IsUndefined());
}

}  // namespace

// A read or write starts on the caller's thread and hands the rest to the waited operation: the two parts must join
// without losing, repeating or reordering a byte, and the rest keeps its time-out and end-of-stream outcomes.
TEST_F(unix_socket, receive_joins_a_waiting_part_with_a_later_rest) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto pair = Connected(*listener, Spec());
  pair.first->Send(boost::asio::buffer("ab", 2), kLong);
  // The pause lets the receive take "ab" first and then wait, so "cd" has to land behind it in the
  // same buffer. Were the offset lost, the text would not read "abcd".
  std::thread late([&pair] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.first->Send(boost::asio::buffer("cd", 2), kLong);
  });
  EXPECT_EQ("abcd", Receive(*pair.second, 4));
  late.join();
  EXPECT_TRUE(pair.second->IsConnected());
}

TEST_F(unix_socket, receive_of_a_part_then_silence_or_a_closing_peer_fails_as_before) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  {
    // Each block makes its own pair on the shared listener, because a failed receive leaves its
    // connection not connected.
    auto pair = Connected(*listener, Spec());
    pair.first->Send(boost::asio::buffer("ab", 2), kLong);
    EXPECT_THROW(Receive(*pair.second, 4, QuTimeout(100, QuTimeout::kMilliseconds)), QuTimedOut);
    EXPECT_FALSE(pair.second->IsConnected());
  }
  {
    auto pair = Connected(*listener, Spec());
    pair.first->Send(boost::asio::buffer("ab", 2), kLong);
    std::thread closer([&pair] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pair.first->Close();
    });
    EXPECT_THROW(Receive(*pair.second, 4), QuIpcErrorClosedByPeer);
    closer.join();
    EXPECT_FALSE(pair.second->IsConnected());
  }
  {
    auto pair = Connected(*listener, Spec());
    pair.first->Send(boost::asio::buffer("ab", 2), kLong);
    // The part and the end of the stream are both there before the receive starts, so even with no
    // time left the result must be closed by peer and not a time-out.
    pair.first->Close();
    EXPECT_THROW(Receive(*pair.second, 4, quelt::base::kTimeoutNowait), QuIpcErrorClosedByPeer);
    EXPECT_FALSE(pair.second->IsConnected());
  }
}

// The first read needs no wait and succeeds with a zero time-out. The second finds the socket
// empty, with the peer still open, and must time out.
TEST_F(unix_socket, bytes_already_waiting_are_read_even_with_no_time_left) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto pair = Connected(*listener, Spec());
  pair.first->Send(boost::asio::buffer("abcd", 4), kLong);
  EXPECT_EQ("abcd", Receive(*pair.second, 4, quelt::base::kTimeoutNowait));
  EXPECT_TRUE(pair.second->IsConnected());
  EXPECT_THROW(Receive(*pair.second, 4, quelt::base::kTimeoutNowait), QuTimedOut);
}

// A socket joins the I/O runner only when a call has to wait; until then it owns its descriptor itself. Assigning
// a second descriptor must fail either way instead of dropping (and leaking) the first, and a socket that waited
// once keeps working through both paths.
TEST_F(unix_socket, assign_to_a_socket_that_owns_a_descriptor_fails_before_and_after_a_wait) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto pair = Connected(*listener, Spec());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before any wait" : "after a wait");
    const int owned = pair.second->GetHandle();
    int spare[2];
    // Supplies a valid descriptor, so the assign can fail only because the socket already owns
    // one. The failed call does not take it over, which is why the test closes both ends itself.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, spare));
    EXPECT_THROW(boost::static_pointer_cast<QuSocket>(pair.second)->Assign(spare[0]), boost::system::system_error);
    EXPECT_EQ(owned, pair.second->GetHandle());
    ::close(spare[0]);
    ::close(spare[1]);
    // The delay makes the receive find nothing and wait. In the first round that is what changes
    // the socket's state, so the second round tests the assign again afterwards.
    std::thread late([&pair] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pair.first->Send(boost::asio::buffer("wxyz", 4), kLong);
    });
    EXPECT_EQ("wxyz", Receive(*pair.second, 4));  // waits: the first round makes the socket join the runner
    late.join();
  }
  pair.second->Close();
  EXPECT_EQ(-1, pair.second->GetHandle());
}

TEST_F(unix_socket, send_larger_than_the_socket_buffer_arrives_whole_and_in_order) {
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  auto pair = Connected(*listener, Spec());
  // 4 MiB is chosen to exceed what the socket buffer holds, so the send cannot finish in one go
  // and has to wait for the reader.
  std::string sent(4 << 20, '\0');
  // i * 7 alone would repeat every 256 bytes and hide a block that was lost or repeated. The added
  // i / 251 shifts it: offset 0 holds 0, while offset 256 holds 1792 + 1 = 1793, which is 1 as a
  // byte.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  // The reader needs its own thread: the send blocks once the buffer is full and would time out if
  // nobody drained it.
  std::future<std::string> received =
      std::async(std::launch::async, [this, &pair, &sent] { return Receive(*pair.second, sent.size()); });
  pair.first->Send(boost::asio::buffer(sent), kLong);
  EXPECT_TRUE(received.get() == sent);
}

namespace {

// The socket file's mode and removal: whoever may write to the socket's directory may put anything at its path
// after the bind, and neither may reach that.
class unix_socket_file : public unix_socket {
 public:
  // The cases' steps call these.
  std::string Path(const std::string& name = "agent") const { return log_.dir() / name; }

  // A private file of mode 0600, which a chmod through a link at the path would open to others.
  std::string PrivateFile() {
    const std::string target = Path("private");
    std::ofstream(target) << "secret";
    EXPECT_EQ(0, ::chmod(target.c_str(), 0600));
    return target;
  }

  // Follows links, so for a symbolic link it gives the mode of the target, the very file that a
  // careless chmod would have changed. A path that cannot be read gives 0.
  static mode_t ModeOf(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }

  // Another listener of this process bound at the path: its file is a socket file of this process, but not the
  // first listener's.
  void BindAnother(const std::string& path) { others_.push_back(Listener("local:" + path)); }

  // Keeps the other listeners alive, since destroying one removes its file. They go before the
  // base fixture's runner does.
  std::vector<boost::shared_ptr<QuUnixSocket>> others_;
};

// Each case unlinks the bound file and puts something else at the path. The listener must then
// refuse to change the mode, and its close must leave the newcomer alone, even when that is a
// socket file too.
TEST_F(unix_socket_file, the_mode_is_set_only_on_the_file_the_socket_bound) {
  struct case_t {
    const char* what;
    std::function<void(unix_socket_file&, const std::string&)> put;
  };
  const case_t cases[] = {
      {"a symbolic link to a private file",
       [](unix_socket_file& t, const std::string& path) {
         ASSERT_EQ(0, ::symlink(t.PrivateFile().c_str(), path.c_str()));
       }},
      {"a private file",
       [](unix_socket_file& t, const std::string& path) {
         ASSERT_EQ(0, ::rename(t.PrivateFile().c_str(), path.c_str()));
       }},
      {"another socket's file",
       [](unix_socket_file& t, const std::string& path) {
         t.BindAnother(path);
         // A fresh listener's file has mode 0770. Lowering it to 0600 gives the three cases the
         // same starting mode, so the checks below can be shared.
         ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
       }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path();
    boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
    EXPECT_EQ(0770u, ModeOf(path));
    ASSERT_EQ(0, ::unlink(path.c_str()));
    c.put(*this, path);
    try {
      listener->ChMod(0666);
      ADD_FAILURE() << "the mode was set on what the path names now";
    } catch (const QuSystemError& error) {
      EXPECT_EQ(ENOTSOCK, error.Errno());
    }
    EXPECT_EQ(0600u, ModeOf(path));
    listener->Close();
    EXPECT_EQ(0600u, ModeOf(path)) << "the close removed what it did not bind";
    // Drops the listener that the third case made, and its file with it. The unlinks that follow
    // clear what the other cases left, so the next round can bind the path.
    others_.clear();
    ::unlink(path.c_str());
    ::unlink(Path("private").c_str());
  }
}

TEST_F(unix_socket_file, a_close_leaves_the_socket_a_later_bind_made_at_the_path) {
  const std::string path = Path();
  boost::shared_ptr<QuUnixSocket> first = Listener(Spec());
  // Gone from under the first listener (someone removed it, or a removal failed), then bound again, as a reopen
  // that listens at the path anew does.
  ASSERT_EQ(0, ::unlink(path.c_str()));
  boost::shared_ptr<QuUnixSocket> second = Listener(Spec());
  // Both listeners have the same path, so the path alone cannot tell whose file this is. The first
  // must recognise that the file is not the one it bound, and leaves it without logging an unlink.
  first->Close();
  ASSERT_EQ(0, ::access(path.c_str(), F_OK)) << "the first listener's close removed the second's file";
  auto pair = Connected(*second, Spec());
  EXPECT_TRUE(pair.second->IsConnected());
  EXPECT_FALSE(log_.has_containing("unix-socket unlink("));
  second->Close();
  EXPECT_NE(0, ::access(path.c_str(), F_OK)) << "the second listener left its own file";
}

TEST_F(unix_socket_file, only_a_socket_file_reached_without_a_link_is_opened) {
  const std::string path = Path();
  boost::shared_ptr<QuUnixSocket> listener = Listener(Spec());
  QuSocketFileId id{};
  const int file = OpenSocketFile(path.c_str(), &id);
  ASSERT_NE(-1, file) << std::strerror(errno);
  struct stat status;
  // lstat examines the entry at the path itself and does not follow a link, so device and inode
  // must match those of the file that was opened.
  ASSERT_EQ(0, ::lstat(path.c_str(), &status));
  EXPECT_EQ(status.st_ino, id.inode);
  EXPECT_EQ(status.st_dev, id.device);
  EXPECT_TRUE(ChModOpened(file, 0666));
  EXPECT_EQ(0666u, ModeOf(path));
  ::close(file);

  struct case_t {
    const char* what;
    std::function<void(unix_socket_file&, const std::string&)> put;
  };
  const case_t cases[] = {
      {"a symbolic link to this user's socket file",
       [&path](unix_socket_file&, const std::string& at) { ASSERT_EQ(0, ::symlink(path.c_str(), at.c_str())); }},
      {"a file of this user", [](unix_socket_file&, const std::string& at) { std::ofstream(at) << "not a socket"; }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = Path("other");
    c.put(*this, at);
    // The id is optional: null is accepted by a caller that does not need it. Failure is -1 with
    // errno set, ENOTSOCK for a link or a regular file and ENOENT when nothing is there.
    EXPECT_EQ(-1, OpenSocketFile(at.c_str(), nullptr));
    EXPECT_EQ(ENOTSOCK, errno);
    others_.clear();
    ::unlink(at.c_str());
  }
  EXPECT_EQ(-1, OpenSocketFile(Path("none").c_str(), nullptr));
  EXPECT_EQ(ENOENT, errno);
}

// The bind made the file, and the open that takes it finds no descriptor left: the create fails, and its file goes
// with it, as the file of a listener that closes would.
TEST_F(unix_socket_file, a_create_whose_file_cannot_be_opened_leaves_no_file_behind) {
  const std::string path = Path();
  boost::shared_ptr<QuUnixSocket> listener = Make(Spec(), "local:");
  listener->SetServer(true);
  // The same calls once with descriptors to spare, a create that succeeds and one that fails: a sanitizer's check of
  // an object's type that it has not cached yet opens a pipe, which would fail below.
  listener->Create();
  listener->Close();
  ASSERT_NE(0, ::access(path.c_str(), F_OK));
  boost::shared_ptr<QuUnixSocket> failing = Make("local:" + log_.dir().write("a-file", "not a socket"), "local:");
  failing->SetServer(true);
  EXPECT_THROW(failing->Create(), QuSystemError);
  rlimit old{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &old));
  // Every descriptor below the limit taken but one, which the socket gets.
  rlimit low = old;
  // Lowers only the soft limit, which may be raised again afterwards, and keeps the number of
  // descriptors to fill small.
  low.rlim_cur = 256;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) != -1;) taken.push_back(fd);
  // Saved at once, because the calls that follow may overwrite errno.
  const int exhausted = errno;
  ASSERT_FALSE(taken.empty());
  ::close(taken.back());
  // The descriptor just closed is the single free one. Create's socket takes it, so the bind
  // succeeds and the open of the new file then fails with EMFILE.
  taken.pop_back();
  int error = 0;
  try {
    listener->Create();
  } catch (const QuSystemError& failure) {
    error = failure.Errno();
  }
  // The descriptors and the limit are given back before the results are checked, so that reporting
  // a failure has descriptors to work with.
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &old));
  // Shows that the loop ended at the limit. A dup that failed for another reason, such as a closed
  // descriptor 0, would make the checks below meaningless.
  ASSERT_EQ(EMFILE, exhausted);
  EXPECT_EQ(EMFILE, error) << "the open after the bind did not fail for want of a descriptor";
  EXPECT_EQ(-1, listener->GetHandle());
  EXPECT_NE(0, ::access(path.c_str(), F_OK)) << "the failed create left its socket file";
}

}  // namespace
