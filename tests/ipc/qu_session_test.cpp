/*
 * Runs client and server sessions over real Unix socket pairs, with the test as the peer at the
 * far end. The fixture opens a session on a scripted pool and a test adds a connection to that
 * pool. The peer's bytes are usually written before Execute starts, since the socket buffers them.
 * Results are checked through the reply, the bytes on the wire, the pool's record of calls and the
 * captured log. Tests of closing, pausing, cancelling and destroying run Execute on a second
 * thread and first poll for a sign that it has reached the wire or the pool.
 */
#include "ipc/session/qu_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ipc/qu_unix_socket.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/test_pool_manager.h"

using namespace quelt::ipc;
using quelt::base::QuDeadline;
using quelt::base::QuException;
using quelt::base::QuParameterError;
using quelt::base::QuSessionClosed;
using quelt::base::QuSessionDestroyed;
using quelt::base::QuThreadCanceled;
using quelt::base::QuTimedOut;
using quelt::base::QuTimeout;

namespace {

// With this deadline Execute has no limit of its own, so a test that uses it must supply another
// way for the call to end.
const QuDeadline kNever(quelt::base::kTimeoutInfinite);

// The time starts counting at this call, so tests build the deadline right where they pass it to
// Execute.
QuDeadline In(int millis) { return QuDeadline(QuTimeout(millis, QuTimeout::kMilliseconds)); }

// Takes numbers rather than a literal because most fields contain zero bytes, and a zero would end
// a C string early.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Builds a String as it travels: a four-byte length, high byte first, then the text. Just the
// lowest length byte is filled in, so the text must stay under 256 bytes. "ask" becomes 0 0 0 3
// and three letters, 7 bytes in all.
std::string StringField(const std::string& text) { return Bytes({0, 0, 0, static_cast<int>(text.size())}) + text; }

// Sends a String and reads one back; what it does besides can be chosen per test.
class client_proto_t : public QuClientProtocol {
 public:
  // The default 0x2003 is the 8195 seen in the expected messages. An id of 0 makes the client send
  // no id at all.
  explicit client_proto_t(uint32_t id = 0x2003) : id_(id) {}
  uint32_t GetId() override { return id_; }
  bool IsComplete() override { return true; }
  // The String is added even when build_ok is false, so a refusal comes after the request already
  // has content.
  bool BuildRequest(QuPDU& request) override {
    request.AddString("ask");
    return build_ok;
  }
  bool ParseResponse(QuPDU& response) override {
    // Runs before GetString, which is what waits for bytes from the peer. Rows that throw from
    // here therefore need no answer from the peer.
    if (throw_in_parse) throw_in_parse();
    reply = response.GetString();
    return parse_ok;
  }
  bool build_ok = true;
  bool parse_ok = true;
  std::function<void()> throw_in_parse;
  std::string reply;

 private:
  uint32_t id_;
};

// Answers a String with "re:" and the String.
class server_proto_t : public QuServerProtocol {
 public:
  explicit server_proto_t(uint32_t id = 0x2003) : id_(id) {}
  uint32_t GetId() override { return id_; }
  bool IsComplete() override { return true; }
  // Reads the request while building the answer, so a missing String shows up as a receive
  // time-out inside this call.
  bool BuildResponse(QuPDU& request, QuPDU& response) override {
    response.AddString("re:" + request.GetString());
    return true;
  }

 private:
  uint32_t id_;
};

// One end of a socket pair as a pooled connection; the test is the peer on the other end.
class session_test : public ::testing::Test {
 protected:
  // Wraps one end of a new pair as a connection and keeps the other as the current peer. The
  // fixture closes just the peer end; the wrapped end is left to the connection object.
  QuConnection NewConnection() {
    int fds[2];
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    boost::shared_ptr<QuUnixSocket> connection(new QuUnixSocket(runner_));
    connection->Assign(fds[0]);
    // The pair is connected from birth and no connect call is made, so the flag has to be set by
    // hand.
    connection->SetConnected(true);
    connection->SetLocalAddress(boost::shared_ptr<QuIpcAddress>(new QuUnixSocketAddress(std::string())));
    connection->SetRemoteAddress(boost::shared_ptr<QuIpcAddress>(new QuUnixSocketAddress(std::string())));
    peers_.push_back(fds[1]);
    return connection;
  }
  // The newest connection's peer. NewConnection must have run first, since back() on an empty
  // vector is undefined, and any write meant for an older peer has to happen before the next one
  // is made.
  int Peer() const { return peers_.back(); }
  void PeerWrite(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(Peer(), bytes.data(), bytes.size()));
  }
  // Loops because a stream may deliver the bytes in pieces. On end of stream or an error it
  // returns what it has, so the caller's comparison shows the shortfall. It blocks while the
  // connection stays open and too few bytes have come.
  std::string PeerRead(size_t size) {
    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < size) {
      const ssize_t got = read(Peer(), &bytes[done], size - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }
  // Takes whatever has arrived without blocking; an empty result means nothing yet. Tests poll it
  // to learn that a request has reached the wire, which also means Execute already holds its
  // connection.
  std::string PeerDrain() {
    std::string bytes;
    char piece[256];
    ssize_t got;
    while ((got = recv(Peer(), piece, sizeof(piece), MSG_DONTWAIT)) > 0) bytes.append(piece, got);
    return bytes;
  }
  void TearDown() override {
    for (int fd : peers_) close(fd);
  }

  // Returns a raw session that the caller must delete, and passes the pool out so the test can
  // feed and inspect it. The pool goes to the session's constructor and is not deleted here.
  // Opening leaves "Open" and "RunMaintainer" in the pool's record.
  template <typename session_t>
  session_t* Opened(test_pool_t*& pool, const QuTimeout& destroy_wait = QuTimeout(5, QuTimeout::kSeconds)) {
    pool = new test_pool_t;
    session_t* session = new session_t(pool, destroy_wait);
    ConnSettings settings;
    settings.idle_timeout = 30;
    session->Open("local:/run/test/.agent", settings);
    return session;
  }

  // One capture serves a whole test, including all rows of a table.
  ipc_log_capture_t log_;
  boost::shared_ptr<io_service_runner_t> runner_ = io_service_runner_t::create();
  std::vector<int> peers_;
};

TEST_F(session_test, client_exchange_sends_the_id_and_request_and_reuses_the_connection) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuClientSession> session(Opened<QuClientSession>(pool));
  const QuConnection connection = NewConnection();
  pool->Add(connection);
  // The answer waits in the socket buffer until the client reads it, so one thread is enough for
  // the exchange.
  PeerWrite(StringField("ok"));
  client_proto_t proto;
  EXPECT_TRUE(session->Execute(&proto, In(5000)));
  EXPECT_EQ("ok", proto.reply);
  // Four bytes of id, high byte first, then the 7 bytes of "ask" make the 11 read here.
  EXPECT_EQ(Bytes({0, 0, 0x20, 0x03}) + StringField("ask"), PeerRead(11));
  EXPECT_EQ(std::vector<QuConnection>{connection}, pool->released());
  EXPECT_FALSE(connection->IdleDeadline().IsUndefined());
  // The idle timeout was set to 30, so a fresh deadline has nearly that much left; the bound of 20
  // allows for a slow machine.
  EXPECT_GT(connection->IdleDeadline().TimeLeft().AsUnit(QuTimeout::kSeconds), 20);

  // No second connection is added, so success shows that the released one was handed out again.
  // With id 0 the wire carries just the 7 bytes of the String.
  client_proto_t no_id(0);
  PeerWrite(StringField("again"));
  EXPECT_TRUE(session->Execute(&no_id, In(5000)));
  EXPECT_EQ(StringField("ask"), PeerRead(7));
  EXPECT_TRUE(pool->closed().empty());
}

// A refusal by the protocol makes Execute return false, while other failures leave it as
// exceptions. In both kinds the connection must be closed and not released to the pool.
TEST_F(session_test, client_failures_row_by_row) {
  struct case_t {
    const char* name;
    std::function<void(client_proto_t&)> prepare;  // also feeds the peer
    std::function<void(QuClientSession&, client_proto_t&)> check;
    bool connection_closed;
    std::string log_line;  // prefix
  };
  const std::string addresses = "error for address(es) [local:/run/test/.agent]: ";
  std::vector<case_t> cases = {
      {"parse refuses", [this](client_proto_t& p) { PeerWrite(StringField("no")), p.parse_ok = false; },
       [](QuClientSession& s, client_proto_t& p) { EXPECT_FALSE(s.Execute(&p, In(5000))); }, true,
       "ERROR protocol error over connection (fd->"},
      {"build refuses", [](client_proto_t& p) { p.build_ok = false; },
       [](QuClientSession& s, client_proto_t& p) { EXPECT_FALSE(s.Execute(&p, In(5000))); }, true,
       "ERROR protocol error over connection (fd->"},
      {"peer never answers", [](client_proto_t&) {},
       [](QuClientSession& s, client_proto_t& p) { EXPECT_THROW(s.Execute(&p, In(300)), QuTimedOut); }, true,
       "ERROR " + addresses + "a waiting of QuSocket::Receive: timed out"},
      {"announced length past the cap",
       [this](client_proto_t&) {
         // Announces 2147483647 bytes and sends none of them. The error must come from the length
         // itself; waiting for the text would end in a time-out instead.
         PeerWrite(Bytes({0x7F, 0xFF, 0xFF, 0xFF}));
       },
       [](QuClientSession& s, client_proto_t& p) { EXPECT_THROW(s.Execute(&p, In(5000)), QuIpcError); }, true,
       "ERROR " + addresses + "DdpUnit::GetString for connection"},
      {"thread cancelled in the exchange",
       [](client_proto_t& p) { p.throw_in_parse = [] { throw QuThreadCanceled("test"); }; },
       [](QuClientSession& s, client_proto_t& p) { EXPECT_THROW(s.Execute(&p, In(5000)), QuThreadCanceled); }, true,
       "DEBUG Session::Execute - test: thread has been canceled"},
      {"session destroyed in the exchange",
       [](client_proto_t& p) { p.throw_in_parse = [] { throw QuSessionDestroyed("X"); }; },
       [](QuClientSession& s, client_proto_t& p) { EXPECT_THROW(s.Execute(&p, In(5000)), QuSessionDestroyed); }, true,
       "WARN Session::Execute (session destroyed)- Xsession has been deleted"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    test_pool_t* pool = nullptr;
    std::unique_ptr<QuClientSession> session(Opened<QuClientSession>(pool));
    const QuConnection connection = NewConnection();
    pool->Add(connection);
    client_proto_t proto;
    // Must follow NewConnection, because PeerWrite goes to the newest peer.
    c.prepare(proto);
    c.check(*session, proto);
    EXPECT_TRUE(pool->released().empty());
    EXPECT_EQ(c.connection_closed, connection->GetHandle() == -1);
    // Drops the level word and looks for the text alone: "ERROR protocol error" is searched as
    // "protocol error". The loop below then wants a line that starts with level and text together,
    // so a failure tells a missing message from one at the wrong level.
    EXPECT_TRUE(log_.has_containing(c.log_line.substr(c.log_line.find(' ') + 1))) << c.log_line;
    bool at_level = false;
    for (const std::string& line : log_.lines())
      at_level = at_level || line.compare(0, c.log_line.size(), c.log_line) == 0;
    EXPECT_TRUE(at_level) << c.log_line;
  }
}

// Covers the two ways to fail without touching a socket: a null protocol, refused at once, and an
// empty pool, where the deadline runs out while waiting for a connection.
TEST_F(session_test, client_refusals_before_any_connection) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuClientSession> session(Opened<QuClientSession>(pool));
  try {
    session->Execute(nullptr, In(100));
    FAIL() << "accepted null";
  } catch (const QuParameterError& error) {
    EXPECT_STREQ("ClientSession::process: the 'theProto' parameter is invalid", error.what());
  }
  EXPECT_TRUE(log_.has("ERROR C-Session::process - a null pointer to a protocol"));

  client_proto_t proto;
  const auto start = std::chrono::steady_clock::now();
  try {
    session->Execute(&proto, In(200));
    FAIL() << "no time-out";
  } catch (const QuTimedOut& error) {
    // Position 0 means the text starts with this. The rest holds the deadline, which differs from
    // run to run.
    EXPECT_EQ(0u, std::string(error.what()).find("the 'test pool' event: timed out (deadline="));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(session_test, passed_deadline_times_out_against_a_silent_peer) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuClientSession> session(Opened<QuClientSession>(pool));
  const QuConnection connection = NewConnection();
  pool->Add(connection);
  // One second in the past. A negative time-out counts as infinite, so a remainder taken as it
  // stands would make the client wait forever on the silent peer.
  QuDeadline passed = In(0);
  passed -= QuTimeout(1, QuTimeout::kSeconds);
  client_proto_t proto;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(session->Execute(&proto, passed), QuTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The connection was taken from the pool despite the passed deadline, and is closed like after
  // any other time-out.
  EXPECT_EQ(-1, connection->GetHandle());
}

TEST_F(session_test, never_opened_session_refuses_with_the_initial_states_text) {
  // Built without the fixture's helper, which would open it. The address list in the log line
  // below is empty because Open is what supplies the address.
  std::unique_ptr<QuClientSession> session(new QuClientSession(new test_pool_t));
  client_proto_t proto;
  try {
    session->Execute(&proto, In(100));
    FAIL() << "executed";
  } catch (const QuException& error) {
    EXPECT_STREQ("Initial State: A session state doesn't allows to aquire connections", error.what());
  }
  EXPECT_TRUE(
      log_.has("ERROR error for address(es) []: Initial State: A session state doesn't allows to aquire connections"));
}

TEST_F(session_test, null_pool_manager_is_refused) {
  try {
    // The constructor throws, so no object exists and no destructor runs; the refusal must be
    // complete by itself.
    QuClientSession session(nullptr);
    FAIL() << "made";
  } catch (const QuParameterError& error) {
    EXPECT_STREQ("Session::ctor: the 'PoolManager' parameter is invalid", error.what());
  }
  EXPECT_TRUE(log_.has("ERROR Session::ctor - a null pointer to a pool manager"));
}

// Close must wait for the running request, let it finish normally, refuse later ones, and leave
// the session fit to be opened again.
TEST_F(session_test, close_drains_refuses_and_open_works_again) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuClientSession> session(Opened<QuClientSession>(pool));
  pool->Add(NewConnection());
  // Declared before the future on purpose: a future from std::async waits in its destructor, so
  // the request is over before this object goes away.
  client_proto_t slow;
  std::future<bool> running = std::async(std::launch::async, [&] { return session->Execute(&slow, In(5000)); });
  while (PeerDrain().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Answers late, so that Close finds the request still running and has something to wait for.
  std::thread answer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PeerWrite(StringField("late"));
  });
  // A reopen while the request runs must not forget it: Close still waits for it.
  session->Open("local:/run/test/.agent", ConnSettings());
  const auto start = std::chrono::steady_clock::now();
  session->Close();
  // The bound is below the 300 ms delay because part of that delay has passed before the clock is
  // read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  answer.join();
  EXPECT_TRUE(running.get());
  EXPECT_EQ("late", slow.reply);
  // Given back while closed: closed, not pooled.
  EXPECT_EQ(1u, pool->closed().size());

  client_proto_t proto;
  try {
    session->Execute(&proto, In(100));
    FAIL() << "executed after Close";
  } catch (const QuThreadCanceled& error) {
    // A closed session reports a cancelled thread, whereas one that was never opened reports its
    // state's text.
    EXPECT_STREQ("RefCounter: thread has been canceled", error.what());
  }
  session->Open("local:/run/test/.agent", ConnSettings());
  // A new connection is needed, as the first was closed when it came back to the closed session.
  pool->Add(NewConnection());
  PeerWrite(StringField("back"));
  EXPECT_TRUE(session->Execute(&proto, In(5000)));
  EXPECT_EQ("back", proto.reply);
}

TEST_F(session_test, close_while_waiting_for_a_connection_ends_with_session_closed) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuClientSession> session(Opened<QuClientSession>(pool));
  client_proto_t proto;
  // The pool is empty and the deadline infinite, so nothing but Close can end this wait.
  std::future<void> waiting = std::async(std::launch::async, [&] { session->Execute(&proto, kNever); });
  while (pool->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  session->Close();
  // The future rethrows the worker's exception. A call caught waiting by Close ends with this
  // type, while one made after Close gets QuThreadCanceled.
  EXPECT_THROW(waiting.get(), QuSessionClosed);
  EXPECT_TRUE(log_.has("DEBUG Session::Execute - session has been closed: thread has been canceled"));
}

TEST_F(session_test, request_made_while_paused_retries_after_resume) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuClientSession> session(Opened<QuClientSession>(pool));
  session->Pause();
  // Connection and answer are both ready, so the pause alone keeps Execute waiting.
  pool->Add(NewConnection());
  PeerWrite(StringField("resumed"));
  client_proto_t proto;
  std::future<bool> waiting = std::async(std::launch::async, [&] { return session->Execute(&proto, In(5000)); });
  while (pool->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  session->Resume();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ("resumed", proto.reply);
  // The retry happens inside Execute: the wait ends on the change of state, the call is made
  // again, and the caller sees one successful Execute.
  EXPECT_TRUE(log_.has("DEBUG Session::Execute - a state has been changed, call again"));
  // Pause records just "Suspend"; the last two entries come from Resume, which wakes the waiters
  // before it resumes the pool.
  const std::vector<std::string> expected = {"Open", "RunMaintainer", "Suspend", "Wakeup", "Resume"};
  EXPECT_EQ(expected, pool->calls());
}

// Checks each change of state by the calls that reach the pool; an operation that does nothing
// adds no entry. The maintainer starts after the pool opens and stops before it closes.
TEST_F(session_test, state_table) {
  struct case_t {
    const char* name;
    std::function<void(QuSession&)> to;  // from a freshly opened session
    std::function<void(QuSession&)> operation;
    std::vector<std::string> pool_calls;  // after Open and RunMaintainer
  } cases[] = {
      {"pause on opened", [](QuSession&) {}, [](QuSession& s) { s.Pause(); }, {"Suspend"}},
      {"resume on opened does nothing", [](QuSession&) {}, [](QuSession& s) { s.Resume(); }, {}},
      {"pause on suspended does nothing",
       [](QuSession& s) { s.Pause(); },
       [](QuSession& s) { s.Pause(); },
       {"Suspend"}},
      {"open on opened reopens",
       [](QuSession&) {},
       [](QuSession& s) { s.Open("local:/other", ConnSettings()); },
       {"Reopen"}},
      {"open on suspended reopens",
       [](QuSession& s) { s.Pause(); },
       [](QuSession& s) { s.Open("local:/other", ConnSettings()); },
       {"Suspend", "Reopen"}},
      {"close on suspended",
       [](QuSession& s) { s.Pause(); },
       [](QuSession& s) { s.Close(); },
       {"Suspend", "StopMaintainer", "Close"}},
      {"open on closed opens",
       [](QuSession& s) { s.Close(); },
       [](QuSession& s) { s.Open("local:/other", ConnSettings()); },
       {"StopMaintainer", "Close", "Open", "RunMaintainer"}},
      {"pause and resume on closed do nothing",
       [](QuSession& s) { s.Close(); },
       [](QuSession& s) {
         // Neither call may throw or reach the pool on a closed session.
         s.Pause();
         s.Resume();
       },
       {"StopMaintainer", "Close"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    test_pool_t* pool = nullptr;
    std::unique_ptr<QuServerSession> session(Opened<QuServerSession>(pool));
    c.to(*session);
    c.operation(*session);
    // The record holds everything since creation, so steps made by "to" count as well. Closing a
    // suspended session gives Open, RunMaintainer, Suspend, StopMaintainer, Close.
    std::vector<std::string> expected = {"Open", "RunMaintainer"};
    expected.insert(expected.end(), c.pool_calls.begin(), c.pool_calls.end());
    EXPECT_EQ(expected, pool->calls());
  }
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuServerSession> session(Opened<QuServerSession>(pool));
  session->Close();
  EXPECT_FALSE(session->CancelThread(pthread_self()));
  // Made by hand to test the state on its own; unlike a second pause, Close here throws instead of
  // doing nothing.
  QuTerminalSessionState terminal;
  try {
    terminal.Close(*session);
    FAIL() << "terminal closed";
  } catch (const QuSessionDestroyed& error) {
    // The name and the message are joined without a separator, as in "Xsession has been deleted"
    // above.
    EXPECT_STREQ("TerminalSessionStatesession has been deleted: thread has been canceled", error.what());
  }
  EXPECT_EQ("Terminal State", terminal.Name());
}

TEST_F(session_test, server_serves_a_registered_protocol) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuServerSession> session(Opened<QuServerSession>(pool));
  server_proto_t proto;
  EXPECT_TRUE(session->Register(&proto));
  const QuConnection connection = NewConnection();
  pool->Add(connection);
  PeerWrite(Bytes({0, 0, 0x20, 0x03}) + StringField("hi"));
  // With a null protocol the server reads the id from the wire and picks the registered protocol
  // that has it.
  EXPECT_TRUE(session->Execute(nullptr, kNever));
  EXPECT_EQ(StringField("re:hi"), PeerRead(9));
  EXPECT_EQ(std::vector<QuConnection>{connection}, pool->released());

  // Passed in directly with id 0, so no id is read and the first bytes are already the String. The
  // answer is 4 bytes of length and 4 of "re:x".
  server_proto_t no_id(0);
  PeerWrite(StringField("x"));
  EXPECT_TRUE(session->Execute(&no_id, kNever));
  EXPECT_EQ(StringField("re:x"), PeerRead(8));
}

// The log line and the exception word the same error differently, so each row holds both. In
// decimal, 0x2003 is 8195 and 0x2004 is 8196.
TEST_F(session_test, server_id_errors) {
  struct case_t {
    std::string sent;
    uint32_t given;  // 0: none given, the registry chooses
    std::string logged;
    std::string raised;
  } cases[] = {
      {Bytes({0, 0, 0x20, 0x03}), 0, "ERROR server: unsupported protocol ID ->8195",
       "server: unsupported protocol ID -> 8195"},
      {Bytes({0, 0, 0x20, 0x04}), 0x2003, "ERROR server: wrong protocol ID (received=8196, supported=8195)",
       "server: wrong protocol ID (rcv=8196, sup=8195)"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.raised);
    test_pool_t* pool = nullptr;
    std::unique_ptr<QuServerSession> session(Opened<QuServerSession>(pool));
    // Keeps the registry from being empty; otherwise the first row would fail earlier, for lack of
    // any protocol.
    server_proto_t other(0x2010);
    session->Register(&other);
    const QuConnection connection = NewConnection();
    pool->Add(connection);
    // Just the id is sent, so the error has to come before any read of the request.
    PeerWrite(c.sent);
    server_proto_t given(c.given);
    try {
      session->Execute(c.given != 0 ? &given : nullptr, kNever);
      FAIL() << "served";
    } catch (const QuException& error) {
      EXPECT_EQ(c.raised, error.what());
    }
    EXPECT_TRUE(log_.has(c.logged));
    EXPECT_TRUE(log_.has("ERROR error for address(es) [local:/run/test/.agent]: " + c.raised));
    EXPECT_EQ(-1, connection->GetHandle());
  }
}

TEST_F(session_test, server_refusals_and_time_limits) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuServerSession> session(Opened<QuServerSession>(pool));
  try {
    // The pool is empty and the deadline infinite: the refusal must come before the wait for a
    // connection, or this call would hang.
    session->Execute(nullptr, kNever);
    FAIL() << "served without protocols";
  } catch (const QuException& error) {
    EXPECT_STREQ("server: supported protocols were not been defined", error.what());
  }
  EXPECT_TRUE(log_.has("ERROR server: supported protocols were not been defined"));

  server_proto_t proto;
  session->Register(&proto);
  try {
    // For a server, running out of time while waiting for a connection is a cancelled thread, not
    // the QuTimedOut that a client gets.
    session->Execute(nullptr, In(100));
    FAIL() << "no connection but served";
  } catch (const QuThreadCanceled& error) {
    EXPECT_STREQ("thread has been canceled", error.what());
  }

  // Limits the exchange itself. The peer sends an id and no String, and Execute has no deadline,
  // so this 300 ms is what ends the read.
  session->SetTimeout(QuTimeout(300, QuTimeout::kMilliseconds));
  const QuConnection connection = NewConnection();
  pool->Add(connection);
  PeerWrite(Bytes({0, 0, 0x20, 0x03}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(session->Execute(nullptr, kNever), QuTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(-1, connection->GetHandle());
}

TEST_F(session_test, cancel_thread_ends_a_workers_wait) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuServerSession> session(Opened<QuServerSession>(pool));
  server_proto_t proto;
  session->Register(&proto);
  // Carries the worker's thread id out, since CancelThread needs the pthread_t of the thread that
  // is waiting.
  std::promise<pthread_t> id;
  std::future<void> worker = std::async(std::launch::async, [&] {
    id.set_value(pthread_self());
    session->Execute(nullptr, kNever);
  });
  const pthread_t thread = id.get_future().get();
  while (pool->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called once the pool reports a waiter, so the result is true; on the closed session above it
  // was false.
  EXPECT_TRUE(session->CancelThread(thread));
  EXPECT_THROW(worker.get(), QuThreadCanceled);
}

TEST_F(session_test, register_and_deregister) {
  test_pool_t* pool = nullptr;
  std::unique_ptr<QuServerSession> session(Opened<QuServerSession>(pool));
  server_proto_t first;
  server_proto_t same_id;
  EXPECT_TRUE(session->Register(&first));
  EXPECT_FALSE(session->Register(&same_id));
  EXPECT_TRUE(log_.has("WARN S-Session::Register - a protocol (id=8195) already has been registred"));
  EXPECT_TRUE(session->Deregister(&same_id));  // by id: the first one goes
  // This very object was registered, but its id went with the call above, and the lookup goes by
  // id and not by address.
  EXPECT_FALSE(session->Deregister(&first));
  EXPECT_TRUE(log_.has("WARN S-Session::Deregister - a protocol (id=8195) has not been registred"));
  try {
    session->Register(nullptr);
    FAIL() << "registered null";
  } catch (const QuParameterError& error) {
    EXPECT_STREQ("ServerSession::Register: the 'theProto' parameter contains invalid value 'null'", error.what());
  }
  EXPECT_THROW(session->Deregister(nullptr), QuParameterError);
  EXPECT_TRUE(log_.has("WARN S-Session::Register - a null pointer to a protocol"));
}

TEST_F(session_test, destructor_waits_for_a_request_in_flight) {
  test_pool_t* pool = nullptr;
  // A raw pointer, because the test deletes the session itself in mid-request. The 100 ms wait is
  // over long before the answer at about 400 ms, so the destructor reaches its warning.
  QuClientSession* session = Opened<QuClientSession>(pool, QuTimeout(100, QuTimeout::kMilliseconds));
  const QuConnection connection = NewConnection();
  pool->Add(connection);
  client_proto_t slow;
  std::future<bool> running = std::async(std::launch::async, [&] { return session->Execute(&slow, In(5000)); });
  while (PeerDrain().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread answer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    PeerWrite(StringField("done"));
  });
  delete session;  // returns only after the request has left
  answer.join();
  // The answer does arrive, yet the request ends with an exception and its connection is closed;
  // under Close it would have returned true.
  EXPECT_THROW(running.get(), QuSessionDestroyed);
  EXPECT_TRUE(log_.has("WARN Session::~Session - waiting for 1 request(s) in flight"));
  EXPECT_EQ(-1, connection->GetHandle());
}

TEST_F(session_test, failing_destroy_is_logged_and_never_leaves_the_destructor) {
  test_pool_t* pool = nullptr;
  QuServerSession* session = Opened<QuServerSession>(pool);
  // Set after opening, so that just the shutdown fails.
  pool->fail_stop = true;
  // Destructors are noexcept by default, so an exception that got out would end the whole process
  // and not merely fail this check.
  EXPECT_NO_THROW(delete session);
  EXPECT_TRUE(log_.has("ERROR Session::~Session - SessionState::Close - cannot close connections pool"));
}

}  // namespace
