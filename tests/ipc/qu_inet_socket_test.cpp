/*
 * Tests inet address parsing and stream sockets against the real loopback interface. A table
 * drives the parser and compares both its results and the lines it logs. The socket tests build
 * their ends through the fixture: Make prepares an unopened socket, Listen turns one into a
 * listener, and PortOf reads back the port the system chose, which a client spec then needs.
 * ExchangeOver runs a whole connection, with accept on a second thread and connect on the test's
 * own.
 */
#include "ipc/qu_inet_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "ipc/qu_exception.h"
#include "tests/ipc/ipc_log_capture.h"

using namespace quelt::ipc;
using quelt::base::QuSystemError;
using quelt::base::QuTimeout;

namespace {

// An upper bound for calls that should finish at once on loopback; it only keeps a broken test
// from hanging.
const QuTimeout kLong(5000, QuTimeout::kMilliseconds);

TEST(inet_address, specs) {
  ipc_log_capture_t log;
  // Port and address are checked whether or not the spec parses. "inet:80@local host" fails on its
  // host, yet port 80 must already be stored by then.
  struct case_t {
    std::string spec;
    bool parses;
    int port;                        // -1: not checked
    std::string address;             // empty: not checked
    std::vector<std::string> lines;  // lines that must appear, in full or as a prefix ending in "..."
  } cases[] = {
      {"inet:8080@127.0.0.1", true, 8080, "127.0.0.1", {"DEBUG InetSocket::Resolve(127.0.0.1) done to 127.0.0.1:8080"}},
      {"inet:http@127.0.0.1", true, 80, "127.0.0.1", {}},
      {"inet:8080@", true, 8080, "", {}},
      {"inet:@127.0.0.1",
       false,
       -1,
       "",
       {"ERROR can`t resolve port number : ...", "ERROR inet parser (inet:@127.0.0.1) failed - cannot get port from "}},
      {"inet:no-such-service-of-quelt@127.0.0.1",
       false,
       -1,
       "",
       {"ERROR inet parser (inet:no-such-service-of-quelt@127.0.0.1) failed - cannot get port from "
        "no-such-service-of-quelt"}},
      {"inet:80@local host",
       false,
       80,
       "",
       {"ERROR wrong host name 'local host'",
        "ERROR inet parser (inet:80@local host) failed - cannot get host from local host"}},
      {"inet:80@a\tb", false, -1, "", {"ERROR wrong host name 'a\\x09b'"}},
      {"inet:80@127.0.0.1@x",
       false,
       -1,
       "",
       {"ERROR resolve (127.0.0.1@x) failed: ...",
        "ERROR inet parser (inet:80@127.0.0.1@x) failed - cannot get host from 127.0.0.1@x"}},
      {"inet:80", false, -1, "", {"ERROR inet parser (inet:80) failed - separator '@' was not found"}},
      {"INET:80@127.0.0.1",
       false,
       -1,
       "",
       {"DEBUG InetSocketAddress::Parse(INET:80@127.0.0.1) failed - specifier 'inet:' was not found"}},
      {" inet:80@127.0.0.1",
       false,
       -1,
       "",
       {"DEBUG InetSocketAddress::Parse( inet:80@127.0.0.1) failed - specifier 'inet:' was not found"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.spec);
    // One capture serves all rows, so the line count taken here marks where this row's own lines
    // begin.
    const size_t before = log.lines().size();
    QuInetSocketAddress address(c.spec);
    EXPECT_EQ(c.parses, address.Parse());
    EXPECT_EQ(c.parses ? kInetDomain : 0, address.GetDomain());
    EXPECT_EQ(c.spec, address.GetSpec());
    if (c.port >= 0) {
      EXPECT_EQ(c.port, address.Endpoint().port());
    }
    if (!c.address.empty()) {
      EXPECT_EQ(c.address, address.Endpoint().address().to_string());
    }
    // An empty host, as in "inet:8080@", must give a loopback address; IPv4 or IPv6 will do.
    if (c.parses && c.address.empty()) {
      EXPECT_TRUE(address.Endpoint().address().is_loopback());
    }
    std::vector<std::string> lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    for (const std::string& expected : c.lines) {
      const bool prefix = expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0;
      const std::string wanted = prefix ? expected.substr(0, expected.size() - 3) : expected;
      bool found = false;
      for (const std::string& line : lines) {
        found = found || (prefix ? line.compare(0, wanted.size(), wanted) == 0 : line == wanted);
      }
      EXPECT_TRUE(found) << expected;
    }
    if (!c.parses && c.spec.compare(0, 5, "inet:") != 0) {
      for (const std::string& line : lines) {
        EXPECT_EQ(0u, line.find("DEBUG")) << line;
      }
    }
  }
}

// Asks the kernel which port a socket is bound to; the handle must be open. Listeners here are
// mostly bound to port 0, so the real number is known only afterwards. sockaddr_storage has room
// for either family, and ntohs undoes the network byte order.
int PortOf(int handle) {
  struct sockaddr_storage address;
  socklen_t length = sizeof(address);
  getsockname(handle, reinterpret_cast<struct sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
}

class inet_socket : public ::testing::Test {
 protected:
  // An empty spec is not parsed, but its address object is still set, so the socket has an address
  // on both sides in any case.
  boost::shared_ptr<QuInetSocket> Make(const std::string& local, const std::string& remote) {
    boost::shared_ptr<QuInetSocket> socket(new QuInetSocket(runner_));
    boost::shared_ptr<QuIpcAddress> local_address(new QuInetSocketAddress(local));
    boost::shared_ptr<QuIpcAddress> remote_address(new QuInetSocketAddress(remote));
    if (!local.empty()) {
      EXPECT_TRUE(local_address->Parse());
    }
    if (!remote.empty()) {
      EXPECT_TRUE(remote_address->Parse());
    }
    socket->SetLocalAddress(local_address);
    socket->SetRemoteAddress(remote_address);
    return socket;
  }

  // SetServer comes before Create because Create does the binding for a server socket. With port 0
  // the system picks a free port during that bind, and PortOf can read it once this returns.
  boost::shared_ptr<QuInetSocket> Listen(const std::string& host, int port = 0) {
    boost::shared_ptr<QuInetSocket> listener = Make("inet:" + std::to_string(port) + "@" + host, "");
    listener->SetServer(true);
    listener->Create();
    listener->Listen(64);
    return listener;
  }

  // Connects to the listener and checks the texts of both ends.
  void ExchangeOver(const std::string& host, const std::string& printed) {
    boost::shared_ptr<QuInetSocket> listener = Listen(host);
    const std::string port = std::to_string(PortOf(listener->GetHandle()));
    const std::string spec = "inet:" + port + "@" + host;
    // Accept blocks until a client arrives, so it runs on its own thread while this one connects.
    // The future is declared after the listener and so destroyed first; its destructor waits for
    // Accept to end, which keeps the captured reference valid even if the assertion below returns
    // early.
    std::future<boost::shared_ptr<QuIPC>> accepted =
        std::async(std::launch::async, [&listener] { return listener->Accept(64, kLong); });
    boost::shared_ptr<QuInetSocket> client = Make("", spec);
    ASSERT_TRUE(client->Connect(kLong));
    boost::shared_ptr<QuIPC> server_end = accepted.get();
    const std::string client_port = std::to_string(PortOf(client->GetHandle()));
    // A system-reported end is printed as host:port, unlike the port@host of a spec. For "::1" and
    // client port 40000 that gives "inet:[::1]:40000".
    EXPECT_EQ("inet:" + printed + ":" + client_port, client->GetLocalAddressText());
    EXPECT_EQ(spec, client->GetRemoteAddressText());
    EXPECT_EQ("inet:" + printed + ":" + client_port, server_end->GetRemoteAddressText());
    // The accepted end is at its listener's address, as that was given.
    EXPECT_EQ("inet:0@" + host, server_end->GetLocalAddressText());
    EXPECT_EQ("connection (fd->" + std::to_string(server_end->GetHandle()) + ", local->inet:0@" + host +
                  ", client->inet:" + printed + ":" + client_port + ")",
              server_end->Description());
    client->Send(boost::asio::buffer("ping", 4), kLong);
    char got[4];
    server_end->Receive(boost::asio::buffer(got, 4), kLong);
    // The buffer has no terminating zero, so the length is passed explicitly.
    EXPECT_EQ("ping", std::string(got, 4));
  }

  // Probes by binding, since a system may support the IPv6 family and still have no ::1 address.
  // The zeroed structure leaves the port at 0, so a port in use can't cause a false result.
  static bool HasIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd == -1) return false;
    struct sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
  }

  ipc_log_capture_t log_;
  boost::shared_ptr<io_service_runner_t> runner_ = io_service_runner_t::create();
};

TEST_F(inet_socket, connect_and_accept_on_ipv4_loopback) { ExchangeOver("127.0.0.1", "127.0.0.1"); }

TEST_F(inet_socket, connect_and_accept_on_ipv6_loopback) {
  // GTEST_SKIP returns from the test body, so it has to stand here and not in a helper.
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  ExchangeOver("::1", "[::1]");
}

TEST_F(inet_socket, ipv6_and_ipv4_listeners_on_one_port_are_independent) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  boost::shared_ptr<QuInetSocket> v4 = Listen("127.0.0.1");
  const int port = PortOf(v4->GetHandle());
  // The IPv4 listener is still open, so this bind must succeed beside it on the same port number.
  boost::shared_ptr<QuInetSocket> v6 = Listen("::1", port);
  EXPECT_EQ(port, PortOf(v6->GetHandle()));
}

TEST_F(inet_socket, bind_to_a_port_in_use_fails_and_closes) {
  boost::shared_ptr<QuInetSocket> first = Listen("127.0.0.1");
  const int port = PortOf(first->GetHandle());
  boost::shared_ptr<QuInetSocket> second = Make("inet:" + std::to_string(port) + "@127.0.0.1", "");
  second->SetServer(true);
  try {
    second->Create();
    FAIL() << "bound twice";
  } catch (const QuSystemError& error) {
    EXPECT_EQ(EADDRINUSE, error.Errno());
    // A find result of 0 means that the text starts with this prefix; 98 is EADDRINUSE on Linux.
    EXPECT_EQ(0, std::string(error.what()).find("InetSocket::Bind: [98] "));
  }
  // The failed Create must not leave a half-made socket behind.
  EXPECT_EQ(-1, second->GetHandle());
  EXPECT_TRUE(log_.has_containing("ERROR inet create connection (fd->"));
}

TEST_F(inet_socket, sockets_are_close_on_exec) {
  boost::shared_ptr<QuInetSocket> listener = Listen("127.0.0.1");
  // Without this flag the descriptor would stay open in a program started through exec.
  EXPECT_TRUE(fcntl(listener->GetHandle(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(inet_socket, connect_refused_raises_a_system_error) {
  boost::shared_ptr<QuInetSocket> listener = Listen("127.0.0.1");
  // The port is read before Close, while the handle is still valid; afterwards nothing listens
  // there and the connect is refused.
  const std::string spec = "inet:" + std::to_string(PortOf(listener->GetHandle())) + "@127.0.0.1";
  listener->Close();
  boost::shared_ptr<QuInetSocket> client = Make("", spec);
  try {
    client->Connect(kLong);
    FAIL() << "connected";
  } catch (const QuSystemError& error) {
    EXPECT_EQ(ECONNREFUSED, error.Errno());
  }
}

}  // namespace
