/*
 * Tests the factory that turns address specs into address objects and pairs of them into unopened
 * connections. Tables cover the text-based calls and the lines they log; separate tests cover
 * calls that take address objects, where it matters whether the caller's object is shared or
 * copied. The factory is a process-wide singleton, so all tests here work on the same instance.
 */
#include "ipc/qu_ipc_factory.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "ipc/qu_exception.h"
#include "ipc/qu_inet_socket.h"
#include "ipc/qu_unix_socket.h"
#include "tests/ipc/ipc_log_capture.h"

using namespace quelt::ipc;

namespace {

TEST(ipc_factory, singleton_is_made_once_under_concurrent_first_use) {
  std::set<QuIpcFactory*> seen;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Instance is called outside the lock so that the first calls can truly overlap; the mutex
      // guards only the set.
      QuIpcFactory* factory = QuIpcFactory::Instance();
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(factory);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(1u, seen.size());
}

TEST(ipc_factory, create_address) {
  ipc_log_capture_t log;
  struct case_t {
    std::string spec;
    int domain;  // 0: no address
  } cases[] = {
      {"", 0},
      {"*", 0},
      {"local:/var/quelt/ipc/.agent", kUnixDomain},
      {"unix:/tmp/x", kUnixDomain},
      {"inet:80@127.0.0.1", kInetDomain},
      {" local:/x", 0},
      {"LOCAL:/x", 0},
      {"inet:80", 0},
      {"garbage", 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.spec);
    const boost::shared_ptr<QuIpcAddress> address = QuIpcFactory::Instance()->CreateAddress(c.spec);
    // A null address counts as domain 0, so one comparison covers both refusal and the right
    // family.
    EXPECT_EQ(c.domain, address ? address->GetDomain() : 0);
    if (address) {
      EXPECT_EQ(c.spec, address->GetSpec());
    }
  }
  // The capture spans all rows, so these lines may come from any of them. A "*" spec must not even
  // log the start of a creation.
  EXPECT_TRUE(log.has("DEBUG CreateAddress: creating ipc address by spec=garbage ..."));
  EXPECT_TRUE(log.has("DEBUG CreateAddress:   this is not an unix address"));
  EXPECT_TRUE(log.has("DEBUG CreateAddress: this is not an inet address"));
  EXPECT_TRUE(log.has("ERROR inet parser (inet:80) failed - separator '@' was not found"));
  EXPECT_FALSE(log.has_containing("spec=* ..."));
}

TEST(ipc_factory, create_ipc) {
  ipc_log_capture_t log;
  // One usable side is enough: in the "bad" row the local spec gives no address, and the
  // connection is still made from the remote one, with "*" as its local text. Two usable sides
  // must be of the same family.
  struct case_t {
    std::string local;
    std::string remote;
    bool made;
    int domain;
    std::string local_text;
    std::string remote_text;
    std::string error;  // the ERROR line when nothing is made
  } cases[] = {
      {"", "local:/var/quelt/ipc/.monitor", true, kUnixDomain, "*", "local:/var/quelt/ipc/.monitor", ""},
      {"local:/var/quelt/ipc/.agent", "", true, kUnixDomain, "local:/var/quelt/ipc/.agent", "*", ""},
      {"bad", "unix:/run/x", true, kUnixDomain, "*", "unix:/run/x", ""},
      {"", "inet:80@127.0.0.1", true, kInetDomain, "*", "inet:80@127.0.0.1", ""},
      {"", "", false, 0, "", "",
       "ERROR IPC factory: local and remote addresses: the 'not defined' parameter is invalid"},
      {"*", "", false, 0, "", "",
       "ERROR IPC factory: local and remote addresses: the 'not defined' parameter is invalid"},
      {"unix:/run/x", "inet:80@127.0.0.1", false, 0, "", "",
       "ERROR IPC factory: local and remote address have different protocols families"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.local + " | " + c.remote);
    const boost::shared_ptr<QuIPC> connection = QuIpcFactory::Instance()->CreateIpc(c.local, c.remote);
    EXPECT_TRUE(log.has("DEBUG IPC factory: creating ipc by spec { local=" + c.local + ", remote=" + c.remote + " }"));
    // The fatal form ends the test here, before a missing connection could be dereferenced below.
    ASSERT_EQ(c.made, static_cast<bool>(connection));
    if (!c.made) {
      EXPECT_TRUE(log.has(c.error));
      continue;
    }
    // Each line compares two truth values, so it also proves that the socket is not of the other
    // type.
    EXPECT_EQ(c.domain == kUnixDomain, dynamic_cast<QuUnixSocket*>(connection.get()) != nullptr);
    EXPECT_EQ(c.domain == kInetDomain, dynamic_cast<QuInetSocket*>(connection.get()) != nullptr);
    EXPECT_EQ(c.domain, connection->GetLocalAddress()->GetDomain());
    // The side left open must also carry the family of the given one, although its text is only
    // "*".
    EXPECT_EQ(c.domain, connection->GetRemoteAddress()->GetDomain());
    EXPECT_EQ(c.local_text, connection->GetLocalAddressText());
    EXPECT_EQ(c.remote_text, connection->GetRemoteAddressText());
    // The factory only prepares a connection: no descriptor exists until the socket is created or
    // connected.
    EXPECT_EQ(-1, connection->GetHandle());
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_EQ(0u, connection->Description().find("connection (fd->invalid"));
    EXPECT_EQ(QuIpcFactory::Instance()->GetRunner(), connection->GetRunner());
  }
}

TEST(ipc_factory, create_ipc_from_objects_fills_the_callers_empty_side) {
  boost::shared_ptr<QuIpcAddress> local;
  boost::shared_ptr<QuIpcAddress> remote = QuIpcFactory::Instance()->CreateAddress("local:/run/y");
  const boost::shared_ptr<QuIPC> connection = QuIpcFactory::Instance()->CreateIpc(local, remote);
  ASSERT_TRUE(connection);
  // The null pointer was passed by reference and now holds the address the factory made, the very
  // object the connection uses.
  ASSERT_TRUE(local);
  EXPECT_EQ(local, connection->GetLocalAddress());
  EXPECT_EQ(kUnixDomain, local->GetDomain());
  // Passing the addresses as objects instead of shared pointers makes the connection hold its own
  // copy: a different pointer with the same text.
  const boost::shared_ptr<QuIPC> copy = QuIpcFactory::Instance()->CreateIpc(*remote, *remote);
  ASSERT_TRUE(copy);
  EXPECT_NE(remote, copy->GetRemoteAddress());
  EXPECT_EQ("local:/run/y", copy->GetRemoteAddressText());
}

TEST(ipc_factory, address_without_a_domain_makes_no_connection) {
  ipc_log_capture_t log;
  boost::shared_ptr<QuIpcAddress> local;
  boost::shared_ptr<QuIpcAddress> remote(new QuInetSocketAddress("inet:80"));
  // The failed Parse is needed here: the object exists but has no family, so the factory can't
  // choose a socket type.
  EXPECT_FALSE(remote->Parse());  // leaves domain 0
  EXPECT_FALSE(QuIpcFactory::Instance()->CreateIpc(local, remote));
  EXPECT_TRUE(log.has("ERROR IPC factory: Unknown address domain"));
}

TEST(ipc_factory, too_long_unix_path_raises) {
  // The path is 201 characters long, more than the 108 bytes a unix socket address holds on Linux.
  // This raises, whereas a spec of an unknown kind just gives a null address.
  EXPECT_THROW(QuIpcFactory::Instance()->CreateAddress("local:/" + std::string(200, 'x')), boost::system::system_error);
}

}  // namespace
