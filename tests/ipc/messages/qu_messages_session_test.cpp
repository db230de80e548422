// Message classes through real sessions: a client session on the client pool sends the protocol id ahead of each
// request, and a server session on the server pool picks the registered server class by that id.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/messages/qu_app_messages.h"
#include "ipc/messages/qu_config_messages.h"
#include "ipc/messages/qu_rights_messages.h"
#include "ipc/messages/qu_stat_messages.h"
#include "ipc/messages/qu_status_messages.h"
#include "ipc/messages/qu_subscribe_messages.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/session/qu_pool_client.h"
#include "ipc/session/qu_pool_server.h"
#include "ipc/session/qu_session.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/messages/message_link.h"
#include "tests/support/poll_wait.h"
#include "tests/support/session_workers.h"

using namespace quelt::velld;
using namespace quelt::ipc;
using quelt::base::QuDeadline;
using quelt::base::QuException;
using quelt::base::QuTimeout;

namespace {

// Writing to a socket whose peer has closed raises SIGPIPE, and its default action ends the
// process. Ignoring it while statics are initialised, before a test body runs, turns that into an
// ordinary write error which the test can report.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

QuDeadline In(int seconds) { return QuDeadline(QuTimeout(seconds, QuTimeout::kSeconds)); }

// With minimum and maximum both 1, the exchanges of one client share a single connection. The
// second test depends on both: it waits for a connection before it executes a request, and it
// accepts just once.
ConnSettings OneConnection() {
  ConnSettings settings;
  settings.min_connections = 1;
  settings.max_connections = 1;
  return settings;
}

// Every server class of the catalogue, each recording the call by its message's name and answering success.
class served_t {
 public:
  // Hands out a copy made under the lock, so the caller can compare it while a worker is still
  // able to append.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The pointers lead to members of this object, so it has to outlive the session they are
  // registered with.
  std::vector<QuServerProtocol*> all() {
    return {&config_, &store_, &subscribe_, &rights_, &status_, &iam_,
            &virstat_, &ex_, &global_, &start_, &stop_, &reload_};
  }

 private:
  // Runs on the worker threads of server_t. There are two of them, so the append needs the lock.
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  // The mutex and the list stand ahead of the server classes because members are destroyed in
  // reverse order: both still exist while the classes whose handlers use them are torn down.
  std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
  // The map goes back to the client with the success flag, and the first test reads it there as
  // GetValue("k") giving "v".
  QuConfigServer config_{[this](const QuConfigServer::Handler::argument_type in) {
    Record("config " + in.get<2>());
    return boost::tuples::make_tuple(true, std::map<std::string, std::string>{{"k", "v"}});
  }};
  QuConfigStoreServer store_{[this](const QuConfigStoreServer::Handler::argument_type in) {
    Record("store " + in.get<2>());
    return true;
  }};
  QuSubscribeServer subscribe_{[this](const QuSubscribeServer::Handler::argument_type in) {
    Record("subscribe " + in.get<5>());
    return true;
  }};
  // Records the number of ids, not the ids themselves, so a request for 7, 3, 7 is noted as
  // "rights 3" with the repeat counted. The answer grants 3 and denies 7, which gives HaveRight
  // one case of each.
  QuRightsServer rights_{[this](const QuRightsServer::Handler::argument_type in) {
    Record("rights " + std::to_string(in.get<5>().size()));
    return boost::tuples::make_tuple(true, std::map<unsigned int, bool>{{3, true}, {7, false}});
  }};
  // Takes no input; the pair comes back in the client as state 3 and substate 6.
  QuAgentStatusServer status_{[this] {
    Record("status");
    return boost::tuples::make_tuple(3u, 6u);
  }};
  QuIAmServer iam_{[this](const QuIAmServer::Handler::argument_type in) {
    Record("iam " + in.get<4>());
    return true;
  }};
  QuVirstatServer virstat_{[this](const QuVirstatServer::Handler::argument_type in) {
    Record("virstat " + in.get<1>());
    return true;
  }};
  QuVirstatExServer ex_{[this](const QuVirstatExServer::Handler::argument_type in) {
    Record("ex " + std::to_string(in.get<1>().size()));
    return true;
  }};
  QuGlobalstatServer global_{[this](const QuGlobalstatServer::Handler::argument_type in) {
    Record("global " + std::to_string(in.get<1>().size()));
    return true;
  }};
  // The start and stop handlers return nothing, so the recorded call is what shows that the
  // request arrived.
  QuStartAppServer start_{[this](const QuStartAppServer::Handler::argument_type in) { Record("start " + in.get<1>()); }};
  QuStopAppServer stop_{[this](const QuStopAppServer::Handler::argument_type in) { Record("stop " + in.get<1>()); }};
  // The reload server is built from a pointer to its handler, so the handler is a member of its
  // own, declared ahead of reload_: it is constructed before that pointer is used and destroyed
  // after the server.
  QuReloadCompServer::Handler reload_handler_ = [this](std::list<int>* const& pids) {
    Record("reload " + std::to_string(pids->size()));
    return true;
  };
  QuReloadCompServer reload_{&reload_handler_};
};

// A server session with every server class, served by two workers and stopped as the local server stops.
class server_t {
 public:
  // The classes are registered before the session opens and the workers start last, so no request
  // is served before its class is known. A failed Open is reported with EXPECT because the ASSERT
  // macros return from the function and cannot be used in a constructor.
  explicit server_t(const std::string& spec) : session_(new QuServerSession(new QuPersistentServerPoolManager(
                                                   QuIpcFactory::Instance()))) {
    for (QuServerProtocol* protocol : served.all()) session_->Register(protocol);
    EXPECT_TRUE(session_->Open(spec, ConnSettings()));
    workers_.reset(new test_support_n::session_workers_t(*session_, 2));
  }
  // The workers were given the session by reference, so they must be gone before it is closed and
  // destroyed.
  ~server_t() {
    workers_.reset();
    session_->Close();
  }

  // Declared ahead of session_ and so destroyed after it, since the session was handed pointers
  // into this object.
  served_t served;

 private:
  std::unique_ptr<QuServerSession> session_;
  std::unique_ptr<test_support_n::session_workers_t> workers_;
};

}  // namespace

// Each case names the call its own server class records, so a request that reached another class
// would show up as a different string.
TEST(message_sessions, every_client_reaches_its_server_by_the_protocol_id) {
  ipc_log_capture_t log("error");
  const std::string spec = "local:" + (log.dir() / "agent.sock");
  server_t server(spec);
  QuClientSession client(new QuPersistentClientPoolManager(QuIpcFactory::Instance()));
  ASSERT_TRUE(client.Open(spec, OneConnection()));

  const std::vector<ObjectInfo> objects = {{"Eicar", 1}};
  const std::vector<UrlInfo> urls = {{"http://a/", {"x"}}};
  const std::vector<ObjectInfoEx> infected = {{"/f", 0, "d", "Eicar", 1, 2}};
  const std::vector<StatInfo> counters = {{1, 2}, {3, 4}};
  QuConfigClient config(1, "comp", 9, false);
  QuConfigStoreClient store(1, "stored", 9, {{"a", "b"}});
  QuSubscribeClient subscribe(1, "c", "local:/n", 9);
  QuRightsClient rights(1, "c", {7, 3, 7}, 9);
  QuAgentStatusClient status;
  QuIAmClient iam(1, "c", "root", "esd", 9);
  const std::string tag = "tag";  // the client keeps a reference
  QuVirstatClient virstat(tag, objects, urls);
  QuVirstatExClient ex(infected);
  QuGlobalstatClient global(counters);
  QuStartAppClient start("esd", 9, "root", "");
  QuStopAppClient stop("esd", 9);
  QuReloadCompClient reload({9, 10});
  // Holds the client by reference, so what Execute parses into it can still be examined after the
  // loop.
  struct case_t {
    QuClientProtocol& client;
    std::string call;
  } cases[] = {
      {config, "config comp"}, {store, "store stored"}, {subscribe, "subscribe local:/n"}, {rights, "rights 3"},
      {status, "status"},      {iam, "iam root"},       {virstat, "virstat tag"},         {ex, "ex 1"},
      {global, "global 2"},    {start, "start esd"},    {stop, "stop esd"},               {reload, "reload 2"},
  };
  std::vector<std::string> expected;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.call);
    // A new deadline is made for each exchange, so five seconds bound one case and not the whole
    // loop.
    EXPECT_TRUE(client.Execute(&c.client, In(5)));
    expected.push_back(c.call);
  }
  // The messages without a reply are served after Execute returns; a status exchange comes after them.
  QuAgentStatusClient last;
  EXPECT_TRUE(client.Execute(&last, In(5)));
  expected.push_back("status");
  // Compares order as well as content: twelve cases and the closing status exchange make thirteen
  // entries, with "status" among them twice.
  EXPECT_EQ(expected, server.served.calls());
  EXPECT_EQ("v", config.GetValue("k"));
  EXPECT_TRUE(rights.HaveRight(3));
  EXPECT_FALSE(rights.HaveRight(7));
  EXPECT_EQ(3u, status.GetState());
  EXPECT_EQ(6u, status.GetSubstate());
  EXPECT_TRUE(global.GetResult());
  // The handler's true travels as response code 1.
  EXPECT_EQ(1, iam.GetResponseCode());
  client.Close();
}

// A peer of the test that accepts one connection, reads what the client session sends and answers given bytes.
TEST(message_sessions, the_client_session_sends_the_id_ahead_of_the_request) {
  ipc_log_capture_t log("error");
  const std::string path = log.dir() / "peer.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // Listening has to come before the client opens: the kernel can then complete the connection and
  // queue it, although accept4 is called later on this same thread.
  ASSERT_EQ(0, ::listen(listener, 4));
  QuClientSession client(new QuPersistentClientPoolManager(QuIpcFactory::Instance()));
  ASSERT_TRUE(client.Open("local:" + path, OneConnection()));
  // Bounds the wait, since accept4 on this blocking socket would hang if the client never
  // connected.
  ASSERT_TRUE(test_support_n::readable_within(listener, 5000));
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_NE(-1, peer);
  // With this timeout a request that is too short makes recv return fewer bytes after five
  // seconds. The length check then fails, and the join below is not held up for ever.
  struct timeval tv = {5, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  QuAgentStatusClient status;
  QuRightsClient rights(4, "c", {7, 2}, 9);
  QuIAmClient iam(4, "c", "u", "l", 9);
  // A request is the id in four bytes, high byte first, and then the body: 00 00 20 11 is 0x2011,
  // and the status request has no body at all. For the IAm client the pid is the last constructor
  // argument but travels third, ahead of the two strings "u" and "l". The rights reply reads as
  // type 2, code 1, one entry, id 7, flag 1.
  struct case_t {
    QuClientProtocol& client;
    std::string request;
    std::string reply;
  } cases[] = {
      {status, Bytes({0, 0, 0x20, 0x11}), Int(2) + Int(1) + Int(3) + Int(6)},
      {rights, Bytes({0, 0, 0x20, 0x0F}) + Int(4) + Str("c") + Int(9) + Int(2) + Int(7) + Int(2),
       Int(2) + Int(1) + Int(1) + Int(7) + Int(1)},
      {iam, Bytes({0, 0, 0x20, 0x12}) + Int(4) + Str("c") + Int(9) + Str("u") + Str("l"), Int(2) + Int(1)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.client.GetId());
    // Execute waits for the reply, so the peer's side needs a thread of its own. An ASSERT that
    // fails in here leaves only the lambda; the test goes on to Execute and the join.
    std::thread answer([&] {
      std::string got(c.request.size(), '\0');
      // Takes exactly the expected length. Surplus bytes from the client would stay in the socket
      // and turn up at the head of the next case's request.
      ASSERT_EQ(static_cast<ssize_t>(got.size()), ::recv(peer, &got[0], got.size(), MSG_WAITALL));
      EXPECT_EQ(c.request, got);
      ASSERT_EQ(static_cast<ssize_t>(c.reply.size()), ::send(peer, c.reply.data(), c.reply.size(), MSG_NOSIGNAL));
    });
    EXPECT_TRUE(client.Execute(&c.client, In(5)));
    // The thread refers to this iteration's case and to the peer socket, so it must end before the
    // loop moves on.
    answer.join();
  }
  EXPECT_EQ(3u, status.GetState());
  EXPECT_TRUE(rights.HaveRight(7));
  client.Close();
  ::close(peer);
  ::close(listener);
}
