// A server session over the persistent server pool, served by worker threads that loop on Execute and stopped as
// the agent's local server stops it; the clients are plain sockets of the test.

#include "ipc/session/qu_pool_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_limits.h"
#include "ipc/qu_unix_socket.h"
#include "ipc/session/qu_pool_client.h"
#include "ipc/session/qu_session.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/paired_connection.h"
#include "tests/support/wait_until.h"

using namespace quelt::ipc;
using quelt::base::QuThreadCanceled;
using quelt::base::QuTimeout;

namespace {

using test_support_n::wait_until;

typedef std::chrono::steady_clock steady_t;

double SecondsSince(steady_t::time_point start) {
  return std::chrono::duration<double>(steady_t::now() - start).count();
}

const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);  // a peer that left must not end the test process while the server answers
  return true;
}();

const uint32_t kTestId = 0x51;
const int32_t kSlowValue = 999;

// Request: the id and a 32-bit value; reply: the value plus one. The slow value holds its worker for 1.5 s.
class plus_one_t : public QuServerProtocol {
 public:
  uint32_t GetId() override { return kTestId; }
  bool IsComplete() override { return true; }
  bool BuildResponse(QuPDU& request, QuPDU& response) override {
    const int32_t value = request.GetInt32();
    if (value == kSlowValue) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    response.AddInt32(value + 1);
    return true;
  }
};

const uint32_t kSumId = 0x52;

// Request: the id, a count and that many 32-bit values; reply: their sum. A large count keeps a request going as
// long as its peer sends.
class sum_t : public QuServerProtocol {
 public:
  uint32_t GetId() override { return kSumId; }
  bool IsComplete() override { return true; }
  bool BuildResponse(QuPDU& request, QuPDU& response) override {
    const int32_t count = request.GetInt32();
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(request.GetInt32());
    response.AddInt32(static_cast<int32_t>(sum));
    return true;
  }
};

const uint32_t kLongAnswerId = 0x53;

// Request: the id and a length; reply: a String of that many bytes, which a peer that does not read never takes.
class long_answer_t : public QuServerProtocol {
 public:
  uint32_t GetId() override { return kLongAnswerId; }
  bool IsComplete() override { return true; }
  bool BuildResponse(QuPDU& request, QuPDU& response) override {
    response.AddString(std::string(static_cast<size_t>(request.GetInt32()), 'a'));
    return true;
  }
};

std::string LongAnswerRequest(int32_t length) {
  const uint32_t words[2] = {htonl(kLongAnswerId), htonl(static_cast<uint32_t>(length))};
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

std::string SumHead(int32_t count) {
  const uint32_t words[2] = {htonl(kSumId), htonl(static_cast<uint32_t>(count))};
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

class handler_t : public QuIfConnectionHandler {
 public:
  bool NotifyOpen(const QuConnection&) override {
    ++opened;
    return !refuse;
  }
  void NotifyClose(const QuConnection&) override { ++closed; }
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> refuse{false};
};

std::string Request(int32_t value) {
  const uint32_t words[2] = {htonl(kTestId), htonl(static_cast<uint32_t>(value))};
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

std::string Reply(int32_t value) {
  const uint32_t word = htonl(static_cast<uint32_t>(value + 1));
  return std::string(reinterpret_cast<const char*>(&word), sizeof(word));
}

// A plain client socket with a receive time-out, so that a missing answer fails a check instead of hanging.
class client_t {
 public:
  explicit client_t(const std::string& spec, int receive_ms = 5000) {
    if (spec.compare(0, 6, "local:") == 0) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", spec.substr(6).c_str());
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(std::stoi(spec.substr(5))));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    struct timeval tv = {receive_ms / 1000, (receive_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~client_t() { Close(); }
  void Close() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Up to n bytes, fewer at end of stream or time-out.
  std::string Read(size_t n) {
    std::string bytes;
    char buffer[256];
    while (bytes.size() < n) {
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof(buffer), n - bytes.size()), 0);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
  }
  // True when the peer closed the connection: an end of stream, or a reset when it left bytes of ours unread.
  bool IsCut() {
    char byte;
    const ssize_t got = ::recv(fd_, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
  // True when the peer closed the connection (and sent nothing more).
  bool AtEof() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  // True once bytes of an answer have arrived.
  bool AnswerArriving() {
    int ready = 0;
    return ::ioctl(fd_, FIONREAD, &ready) == 0 && ready > 0;
  }
  // True once the server has read everything sent (a Unix socket keeps each buffer queued until the reader takes it).
  bool AllRead() {
    int queued = 0;
    return ::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class server_test : public ::testing::Test {
 protected:
  explicit server_test(const std::string& level = "debug") : log_(level) {}
  ~server_test() override { Stop(); }

  std::string UnixSpec(const std::string& name = "srv") const { return "local:" + (log_.dir() / name); }

  void Start(const std::vector<std::string>& specs, int workers = 2, ConnSettings settings = ConnSettings(),
             int request_timeout_ms = -1) {
    pool_ = new QuPersistentServerPoolManager(QuIpcFactory::Instance());
    pool_->SetConnectionHandler(&handler_);
    session_.reset(new QuServerSession(pool_));
    session_->Register(&protocol_);
    session_->Register(&sum_);
    session_->Register(&long_answer_);
    if (request_timeout_ms >= 0) session_->SetTimeout(QuTimeout(request_timeout_ms, QuTimeout::kMilliseconds));
    ASSERT_TRUE(session_->Open(specs, settings, nullptr));
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Serve(); });
    for (int i = 0; i < 500 && WorkerIds().size() < static_cast<size_t>(workers); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // As the local server stops: cut what the workers wait for from their peers, cancel each worker by its own thread
  // id, join, close, destroy.
  void Stop() {
    if (!session_) return;
    pool_->CutPeerWaits();
    for (pthread_t id : WorkerIds()) session_->CancelThread(id);
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    session_->Close();
    session_.reset();
    std::lock_guard<std::mutex> lock(ids_mutex_);
    ids_.clear();
  }

  std::vector<pthread_t> WorkerIds() {
    std::lock_guard<std::mutex> lock(ids_mutex_);
    return ids_;
  }

  bool Answers(client_t& client, int32_t value) { return client.Send(Request(value)) && client.Read(4) == Reply(value); }

  ipc_log_capture_t log_;
  handler_t handler_;
  plus_one_t protocol_;
  sum_t sum_;
  long_answer_t long_answer_;
  QuPersistentServerPoolManager* pool_ = nullptr;  // owned by the session
  std::unique_ptr<QuServerSession> session_;

 private:
  void Serve() {
    {
      std::lock_guard<std::mutex> lock(ids_mutex_);
      ids_.push_back(pthread_self());
    }
    for (;;) {
      try {
        session_->Execute(nullptr, quelt::base::kDeadlineInfinite);
      } catch (const QuThreadCanceled&) {
        return;
      } catch (const std::exception&) {
      }
    }
  }

  std::vector<std::thread> workers_;
  std::mutex ids_mutex_;
  std::vector<pthread_t> ids_;  // guarded by ids_mutex_
};

TEST_F(server_test, serves_sequential_pipelined_and_dribbled_requests_on_unix_and_tcp) {
  const std::string inet = "inet:" + std::to_string(FreePort()) + "@127.0.0.1";
  Start({UnixSpec(), inet});
  for (const std::string& spec : {UnixSpec(), inet}) {
    SCOPED_TRACE(spec);
    client_t client(spec);
    ASSERT_TRUE(client.connected());
    for (int32_t i = 0; i < 200; ++i) ASSERT_TRUE(Answers(client, i)) << "request " << i;

    ASSERT_TRUE(client.Send(Request(7) + Request(-8)));
    EXPECT_EQ(Reply(7) + Reply(-8), client.Read(8));

    for (char byte : Request(41)) {
      ASSERT_TRUE(client.Send(std::string(1, byte)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Reply(41), client.Read(4));
  }
}

TEST_F(server_test, a_new_client_is_answered_at_once_beside_500_idle_connections) {
  struct rlimit limit = {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max < 2048) GTEST_SKIP() << "the hard descriptor limit is below 2048";
  const struct rlimit saved = limit;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2048);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  {
    Start({UnixSpec()}, 2);
    std::vector<std::unique_ptr<client_t>> idle;
    for (int i = 0; i < 500; ++i) {
      idle.emplace_back(new client_t(UnixSpec()));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    ASSERT_TRUE(wait_until([&] { return handler_.opened.load() == 500; }, std::chrono::seconds(30))) << handler_.opened.load();
    client_t fresh(UnixSpec());
    const auto start = steady_t::now();
    EXPECT_TRUE(Answers(fresh, 5));
    EXPECT_LT(SecondsSince(start), 2.0);
    Stop();
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(server_test, a_client_that_connects_and_closes_is_closed_and_the_handler_told) {
  Start({UnixSpec()});
  {
    client_t client(UnixSpec());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(wait_until([&] { return handler_.opened.load() == 1; }));
  }
  ASSERT_TRUE(wait_until([&] { return handler_.closed.load() == 1; }));
  EXPECT_TRUE(log_.has("INFO ServProcessEstablishedPool: POLLIN and recv return <= 0") ||
              log_.has_containing(" is closed or broken"));
  EXPECT_TRUE(log_.has_containing(" is placed into the e-pool"));
  client_t next(UnixSpec());
  EXPECT_TRUE(Answers(next, 1));
}

TEST_F(server_test, a_connection_the_handler_refuses_is_closed_and_service_goes_on) {
  Start({UnixSpec()});
  handler_.refuse = true;
  client_t refused(UnixSpec());
  EXPECT_TRUE(refused.AtEof());
  EXPECT_TRUE(wait_until([&] {
    return log_.has_containing("ERROR can`t establishes new connection - new connection was not accepted by session "
                               "manager by ");
  }));
  handler_.refuse = false;
  client_t accepted(UnixSpec());
  EXPECT_TRUE(Answers(accepted, 3));
}

TEST_F(server_test, at_the_maximum_a_new_client_waits_until_a_connection_closes) {
  ConnSettings settings;
  settings.max_connections = 3;
  Start({UnixSpec()}, 2, settings);
  std::vector<std::unique_ptr<client_t>> first;
  for (int i = 0; i < 3; ++i) {
    first.emplace_back(new client_t(UnixSpec()));
    ASSERT_TRUE(Answers(*first.back(), i));
  }
  client_t fourth(UnixSpec(), 700);
  ASSERT_TRUE(fourth.connected()) << "the kernel's backlog takes the connection";
  ASSERT_TRUE(fourth.Send(Request(10)));
  EXPECT_EQ("", fourth.Read(4)) << "answered past the maximum";
  EXPECT_EQ(3, handler_.opened.load());
  first[0]->Close();
  client_t* waiting = &fourth;
  std::string reply;
  const auto start = steady_t::now();
  while (reply.size() < 4 && SecondsSince(start) < 5) reply += waiting->Read(4 - reply.size());
  EXPECT_EQ(Reply(10), reply);
}

TEST_F(server_test, a_ready_request_is_served_while_another_worker_is_held) {
  Start({UnixSpec()}, 2);
  client_t slow(UnixSpec());
  client_t quick(UnixSpec());
  ASSERT_TRUE(Answers(slow, 1));
  ASSERT_TRUE(Answers(quick, 1));
  // Both requests arrive together, so that both connections can sit in the ready list at once.
  ASSERT_TRUE(slow.Send(Request(kSlowValue)));
  ASSERT_TRUE(quick.Send(Request(20)));
  const auto start = steady_t::now();
  EXPECT_EQ(Reply(20), quick.Read(4));
  EXPECT_LT(SecondsSince(start), 1.2) << "the quick request waited for the slow one";
  EXPECT_EQ(Reply(kSlowValue), slow.Read(4));
}

// ---- what a hostile peer makes its socket do

// True when the kernel takes a byte out of band on a unix stream socket (5.15 and later, where configured).
bool UnixSocketsTakeOutOfBand() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
  const bool taken = ::send(pair[0], "!", 1, MSG_OOB) == 1;
  ::close(pair[0]);
  ::close(pair[1]);
  return taken;
}

// A unix stream socket that holds only a byte sent out of band polls readable while a peek finds nothing to read;
// a loop that takes that for a stale poll meets it again at once, and never reaches the entries polled after it.
TEST_F(server_test, a_connection_readable_with_nothing_to_read_is_closed_in_the_cycle_that_sees_it) {
  if (!UnixSocketsTakeOutOfBand()) GTEST_SKIP() << "this kernel refuses MSG_OOB on unix stream sockets";
  struct case_t {
    const char* name;
    int connections;
    // The byte comes right behind a request, so it is still queued behind it when the thread that answered the
    // request watches the connection for the next one: that watch meets it before any poll of the pool.
    bool behind_a_request;
  };
  const case_t cases[] = {
      {"an idle pooled connection", 1, false},
      {"a request with the byte right behind it", 1, true},
      {"twenty connections", 20, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    Start({UnixSpec("first"), UnixSpec("second")}, 2);
    std::vector<std::unique_ptr<client_t>> hostile;
    for (int i = 0; i < c.connections; ++i) hostile.emplace_back(new client_t(UnixSpec("first"), 3000));
    ASSERT_TRUE(wait_until([&] { return handler_.opened.load() >= c.connections; }));
    for (int i = 0; i < c.connections; ++i) {
      if (c.behind_a_request) {
        ASSERT_TRUE(hostile[i]->Send(Request(i)));
      }
      ASSERT_EQ(1, ::send(hostile[i]->fd(), "!", 1, MSG_OOB));
    }
    for (int i = 0; i < c.connections; ++i) {
      if (c.behind_a_request) {
        EXPECT_EQ(Reply(i), hostile[i]->Read(4)) << "the request before the byte";
      }
      EXPECT_TRUE(hostile[i]->IsCut()) << "the connection was left open";
    }
    // An honest client unanswered within its 2 s receive time-out fails the check.
    for (const std::string& spec : {UnixSpec("first"), UnixSpec("second")}) {
      client_t honest(spec, 2000);
      EXPECT_TRUE(Answers(honest, 7)) << spec;
    }
    EXPECT_TRUE(log_.has_containing("polls readable with nothing to read (poll revent=0x"));
    Stop();
    handler_.opened = 0;
  }
}

// Connects that never stop on one listener keep it ready at every poll. Each entry the poll reports is served in
// the same cycle, so the second listener and a pooled request wait one turn at most, however long the flood lasts.
TEST_F(server_test, a_listener_under_a_flood_of_connects_holds_neither_another_listener_nor_a_pooled_request) {
  Start({UnixSpec("flooded"), UnixSpec("quiet")}, 2);
  client_t pooled(UnixSpec("quiet"));
  ASSERT_TRUE(Answers(pooled, 0));
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 4; ++i) {
    flooders.emplace_back([&] {
      while (flooding) {
        client_t knock(UnixSpec("flooded"), 100);
      }
    });
  }
  ASSERT_TRUE(wait_until([&] { return handler_.opened.load() > 200; })) << "the flood did not get under way";
  double slowest = 0;
  for (int32_t round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    const auto start = steady_t::now();
    client_t fresh(UnixSpec("quiet"), 5000);
    EXPECT_TRUE(Answers(fresh, round));
    EXPECT_TRUE(Answers(pooled, round));
    slowest = std::max(slowest, SecondsSince(start));
  }
  flooding = false;
  for (std::thread& flooder : flooders) flooder.join();
  EXPECT_LT(slowest, 2.5) << "the flooded listener held the others";
}

// The connection GetReady hands out within the time, or none. No maintain thread runs in the tests that use it, so
// a connection left in the e-pool is never handed out.
QuConnection ReadyWithin(QuPersistentServerPoolManager& pool, int milliseconds) {
  try {
    return pool.GetReady(quelt::base::QuDeadline(QuTimeout(milliseconds, QuTimeout::kMilliseconds)));
  } catch (const quelt::base::QuTimedOut&) {
    return QuConnection();
  }
}

// Two connections become ready back to back while two workers wait: each worker gets one at once, although the
// pool event holds only one value at a time.
TEST(server_pool, two_ready_connections_wake_two_waiting_workers) {
  QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<QuConnection> connections;
    std::atomic<int> served{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back([&] {
        try {
          pool.GetReady(quelt::base::QuDeadline(QuTimeout(3, QuTimeout::kSeconds)));
          ++served;
        } catch (const std::exception&) {
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<QuEventEntry> entries;
    std::vector<int> peers;
    for (int i = 0; i < 2; ++i) {
      int pair[2];
      const QuConnection connection = PairedConnection(pair);
      ASSERT_TRUE(connection);
      pool.ReleaseConnection(connection);  // silent: it waits in the e-pool
      connections.push_back(connection);
      entries.push_back({pair[0], POLLIN | POLLHUP, POLLIN, connection});
      peers.push_back(pair[1]);
    }
    for (int peer : peers) {
      ASSERT_EQ(1, ::write(peer, "x", 1));
      ::close(peer);  // the byte stays readable
    }
    const auto start = steady_t::now();
    for (QuEventEntry& entry : entries) pool.ProcessEstablishedPool(entry);
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(2, served.load());
    EXPECT_LT(SecondsSince(start), 1.0);
    for (const QuConnection& connection : connections) connection->Close();
  }
}

// A serving thread that looks into the r-pool without waiting for the pool's event (as one woken for an earlier
// connection does) takes a connection the moment it is placed there, and its first wait for the peer registers the
// descriptor. The maintain thread's info line must still name the connection with the descriptor it was given, and
// must not read the connection after handing it over (ThreadSanitizer reports that read).
TEST(server_pool, a_connection_taken_at_once_from_the_r_pool_is_logged_with_its_descriptor) {
  ipc_log_capture_t log("info");
  QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    int pair[2];
    const QuConnection connection = PairedConnection(pair);
    ASSERT_TRUE(connection);
    pool.ReleaseConnection(connection);  // silent: it waits in the e-pool
    ASSERT_EQ(1, ::write(pair[1], "x", 1));
    std::atomic<bool> polling{false};
    std::atomic<bool> served{false};
    std::thread worker([&] {
      const auto give_up = steady_t::now() + std::chrono::seconds(5);
      while (steady_t::now() < give_up) {
        const QuConnection taken = ReadyWithin(pool, 0);
        if (!taken) {
          polling = true;
          continue;
        }
        char request[2];  // one byte is there; waiting for the second registers the descriptor
        try {
          taken->Receive(boost::asio::buffer(request), QuTimeout(10, QuTimeout::kMilliseconds));
        } catch (const std::exception&) {
        }
        served = true;
        return;
      }
    });
    const size_t lines_before = log.lines().size();
    // A thread still starting when the connection is placed may see the pool's event, set after the info line,
    // before it takes the connection: that orders the read before the take, and ThreadSanitizer sees no race.
    while (!polling) std::this_thread::yield();
    QuEventEntry entry{pair[0], POLLIN, POLLIN, connection};
    pool.ProcessEstablishedPool(entry);
    worker.join();
    EXPECT_TRUE(served.load());
    const std::vector<std::string> lines = log.lines();
    const std::string named = "connection (fd->" + std::to_string(pair[0]) + ",";
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                            [&](const std::string& line) {
                              return line.find(named) != std::string::npos &&
                                     line.find(" is placed into r-pool; size=1") != std::string::npos;
                            }));
    connection->Close();
    ::close(pair[1]);
  }
}

// A released connection goes straight back to service only when its next request is already there and the pool
// is not suspended; anything else waits in the e-pool for the maintain thread (none runs here), so GetReady finds
// nothing within its deadline.
TEST(server_pool, a_released_connection_skips_the_maintain_thread_only_with_a_request_waiting) {
  enum peer_t { kSendsByte, kSilent, kCloses };
  struct case_t {
    const char* name;
    peer_t peer;
    bool suspended;
    bool served;
  };
  const case_t cases[] = {
      {"request waiting", kSendsByte, false, true},
      {"nothing sent", kSilent, false, false},
      {"peer closed", kCloses, false, false},
      {"request waiting while suspended", kSendsByte, true, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
    if (c.suspended) pool.Suspend();
    int pair[2];
    const QuConnection connection = PairedConnection(pair);
    ASSERT_TRUE(connection);
    if (c.peer == kSendsByte) {
      ASSERT_EQ(1, ::write(pair[1], "x", 1));
    }
    if (c.peer == kCloses) ::close(pair[1]);
    pool.ReleaseConnection(connection);
    const QuConnection ready = ReadyWithin(pool, 300);
    EXPECT_EQ(c.served, ready == connection);
    if (c.served) {
      char byte = 0;
      EXPECT_EQ(1, ::recv(pair[0], &byte, 1, MSG_DONTWAIT)) << "the request's byte was consumed on the way";
    }
    connection->Close();
    if (c.peer != kCloses) ::close(pair[1]);
  }
}

// A connection handed to the pool with its request waiting, as a serving thread gives one back: it goes to the
// r-pool at once. Empty when the pair cannot be made.
QuConnection ReleasedWithRequest(QuPersistentServerPoolManager& pool, int pair[2]) {
  const QuConnection connection = PairedConnection(pair);
  if (!connection || ::write(pair[1], "x", 1) != 1) return QuConnection();
  pool.ReleaseConnection(connection);
  return connection;
}

// A serving thread takes a connection from the pool through the r-pool, so that the pool knows the thread comes
// back for more, and reads its request.
QuConnection TakeServed(QuPersistentServerPoolManager& pool, int pair[2]) {
  if (!ReleasedWithRequest(pool, pair)) return QuConnection();
  QuConnection taken = pool.GetReady(quelt::base::QuDeadline(QuTimeout(1, QuTimeout::kSeconds)));
  char byte = 0;
  if (::recv(pair[0], &byte, 1, 0) != 1) return QuConnection();
  return taken;
}

// Each unprivileged user may hold so many connections, and all of them together so many; root and the own user
// always get in. A refused user is logged once, not for each refusal, and gets in again once one of its
// connections closes. A uid of 2^31 or more is a user as any other, never root read through a signed type.
TEST(peer_census, limits_the_connections_of_each_unprivileged_user_and_of_all_together) {
  ipc_log_capture_t log("debug");
  const uid_t own = 4321;
  const boost::shared_ptr<QuPeerCensus> census(new QuPeerCensus(own));
  auto connection_of = [](uid_t uid) {
    const QuConnection connection = QuIpcFactory::Instance()->CreateIpc("", "local:/nonexistent/peer");
    connection->SetPeer(uid, 77);
    return connection;
  };
  std::vector<boost::shared_ptr<void>> held;
  for (const uid_t user : {uid_t{2147483648u}, uid_t{3000000000u}, uid_t{4294967294u}, uid_t{1000}}) {
    SCOPED_TRACE(user);
    for (size_t i = 0; i < kMaxConnectionsPerUser; ++i) {
      held.push_back(census->Admit(*connection_of(user)));
      ASSERT_TRUE(held.back()) << i;
    }
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(census->Admit(*connection_of(user))) << attempt;
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                            "WARN refused connection (fd->invalid, local->*, server->local:/nonexistent/peer) of user " +
                                std::to_string(user) + ": 64 connections of that user are open (limit 64)"));
  }
  for (const uid_t uid : {uid_t{0}, own}) {
    for (size_t i = 0; i < kMaxUnprivilegedConnections + 1; ++i) {
      EXPECT_TRUE(census->Admit(*connection_of(uid))) << uid << " " << i;
    }
  }
  held.pop_back();
  EXPECT_EQ(kMaxConnectionsPerUser - 1, census->OpenOf(1000));
  held.push_back(census->Admit(*connection_of(1000)));
  EXPECT_TRUE(held.back()) << "not admitted after one of its connections closed";

  for (uid_t uid = 2000; held.size() < kMaxUnprivilegedConnections; ++uid) {
    while (held.size() < kMaxUnprivilegedConnections && census->OpenOf(uid) < kMaxConnectionsPerUser) {
      held.push_back(census->Admit(*connection_of(uid)));
      ASSERT_TRUE(held.back());
    }
  }
  EXPECT_FALSE(census->Admit(*connection_of(3000)));
  EXPECT_TRUE(log.has_containing("of user 3000: 256 connections of unprivileged users are open (limit 256)"));
  held.clear();
  EXPECT_EQ(0u, census->OpenOf(1000));
  EXPECT_TRUE(census->Admit(*connection_of(3000)));
}

// Each refused user is remembered for a minute so that its refusals log once; a person with many subordinate uids
// refused in turn must not grow that memory, so past its bound further users' refusals go unlogged.
TEST(peer_census, the_refusals_it_remembers_stay_bounded_however_many_users_are_refused) {
  ipc_log_capture_t log("info");
  const boost::shared_ptr<QuPeerCensus> census(new QuPeerCensus(4321));
  auto connection_of = [](uid_t uid) {
    const QuConnection connection = QuIpcFactory::Instance()->CreateIpc("", "local:/nonexistent/peer");
    connection->SetPeer(uid, 77);
    return connection;
  };
  std::vector<boost::shared_ptr<void>> held;
  for (uid_t uid = 1000; held.size() < kMaxUnprivilegedConnections; ++uid) {
    held.push_back(census->Admit(*connection_of(uid)));
  }
  const uid_t refused_users = 3 * kMaxRefusedUsersRemembered;
  for (uid_t uid = 100000; uid < 100000 + refused_users; ++uid) {
    ASSERT_FALSE(census->Admit(*connection_of(uid))) << uid;
  }
  const std::vector<std::string> lines = log.lines();
  const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("256 connections of unprivileged users are open") != std::string::npos;
  });
  EXPECT_EQ(static_cast<long>(kMaxRefusedUsersRemembered), refusals);
}

// A connection closed by the server gives its place back, whichever thread closes it: the user over its limit gets
// in again.
TEST(peer_census, a_closed_connection_releases_its_place) {
  const boost::shared_ptr<QuPeerCensus> census(new QuPeerCensus(4321));
  const QuConnection connection = QuIpcFactory::Instance()->CreateIpc("", "local:/nonexistent/peer");
  connection->SetPeer(1000, 1);
  connection->HoldAdmission(census->Admit(*connection));
  EXPECT_EQ(1u, census->OpenOf(1000));
  std::thread([&] { connection->Close(); }).join();
  EXPECT_EQ(0u, census->OpenOf(1000));
}

// Serving threads of a pool, driven in rounds: in each round every thread asks the pool for one connection and
// keeps what it gets, as a thread does while it serves; it gives that up when it asks again in the next round.
class serving_threads_t {
 public:
  serving_threads_t(QuPersistentServerPoolManager& pool, size_t count) : pool_(pool), taken_(count) {
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this, i] { Serve(i); });
  }
  ~serving_threads_t() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  // What each thread took in one more round: empty where nothing came within the wait.
  std::vector<QuConnection> Round(int wait_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_ms_ = wait_ms;
    ++round_;
    done_ = 0;
    start_.notify_all();
    end_.wait(lock, [this] { return done_ == threads_.size(); });
    return taken_;
  }

 private:
  void Serve(size_t index) {
    int seen = 0;
    for (;;) {
      int wait_ms = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return stop_ || round_ > seen; });
        if (stop_) return;
        seen = round_;
        wait_ms = wait_ms_;
      }
      const QuConnection taken = ReadyWithin(pool_, wait_ms);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_[index] = taken;
        ++done_;
      }
      end_.notify_all();
    }
  }

  QuPersistentServerPoolManager& pool_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable end_;
  bool stop_ = false;               // guarded by mutex_
  int round_ = 0;                   // guarded by mutex_
  int wait_ms_ = 0;                 // guarded by mutex_
  size_t done_ = 0;                 // guarded by mutex_
  std::vector<QuConnection> taken_;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Unprivileged users together hold all serving threads but one, and each user one at most. The last thread is only
// lent to them, request by request, and takes the requests of root and the own user first; a pool of one thread
// lends that one. Every thread serves the own user once first, so that the pool counts them all.
TEST(server_pool, unprivileged_users_leave_a_thread_to_root_and_the_own_user_and_are_only_lent_it) {
  typedef std::pair<uid_t, bool> served_t;  // the peer's user, and whether the thread was lent to it
  struct round_t {
    std::vector<uid_t> arriving;
    std::vector<served_t> served;
  };
  struct case_t {
    const char* name;
    size_t threads;
    std::vector<round_t> rounds;
  };
  const uid_t own = ::geteuid();
  const uid_t a = 65534;
  const uid_t b = 65533;
  const uid_t c = 65532;
  const uid_t high = 3000000000u;  // a user, not root read through a signed type
  const case_t cases[] = {
      {"one thread: lent to a user, one request after the other", 1,
       {{{a, a}, {{a, true}}}, {{}, {{a, true}}}}},
      {"one thread: root first", 1, {{{a, 0, a}, {{0, false}}}, {{}, {{a, true}}}}},
      {"two threads: a second user waits while root is served", 2, {{{a, b, 0}, {{a, false}, {0, false}}}}},
      {"two threads: a user alone holds one", 2, {{{a, a, own}, {{a, false}, {own, false}}}}},
      {"three threads: two users hold two, the last is lent to a third", 3,
       {{{a, a, b, c}, {{a, false}, {b, false}, {c, true}}}}},
      {"one thread: lent to the waiting users in turn, whatever their requests' order", 1,
       {{{a, a, a, b, b, c}, {{a, true}}},
        {{}, {{b, true}}},
        {{}, {{c, true}}},
        {{a}, {{a, true}}},
        {{c}, {{b, true}}},
        {{}, {{c, true}}},
        {{}, {{a, true}}}}},
      {"one thread: a user never lent goes before one lent, root before both", 1,
       {{{a}, {{a, true}}}, {{a, b, 0}, {{0, false}}}, {{}, {{b, true}}}, {{}, {{a, true}}}}},
      {"two threads: a uid of 2^31 or more holds one at most, root goes first on the other", 2,
       {{{high, high, 0}, {{high, false}, {0, false}}}}},
  };
  for (const case_t& test : cases) {
    SCOPED_TRACE(test.name);
    QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
    serving_threads_t threads(pool, test.threads);
    std::vector<QuConnection> connections;
    std::vector<int> peers;
    auto arrive = [&](uid_t uid) {
      int pair[2];
      const QuConnection connection = PairedConnection(pair);
      if (!connection) return false;
      connection->SetPeer(uid, 1);
      connections.push_back(connection);
      peers.push_back(pair[1]);
      if (::write(pair[1], "x", 1) != 1) return false;
      pool.ReleaseConnection(connection);  // its request is there: straight to the r-pool
      return true;
    };
    for (size_t i = 0; i < test.threads; ++i) ASSERT_TRUE(arrive(own));
    for (const QuConnection& taken : threads.Round(5000)) ASSERT_TRUE(taken);
    for (size_t r = 0; r < test.rounds.size(); ++r) {
      SCOPED_TRACE("round " + std::to_string(r));
      for (const uid_t uid : test.rounds[r].arriving) ASSERT_TRUE(arrive(uid));
      std::vector<served_t> served;
      for (const QuConnection& taken : threads.Round(300)) {
        if (taken) served.emplace_back(taken->PeerUid().value(), !taken->Lend().IsInfinite());
      }
      std::vector<served_t> expected = test.rounds[r].served;
      std::sort(served.begin(), served.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(expected, served);
    }
    for (const QuConnection& connection : connections) connection->Close();
    for (int peer : peers) ::close(peer);
  }
}

// While a serving thread is free for each other pooled connection, the releasing thread keeps its connection and
// watches it for the next request for a bounded time: a request that arrives within it sends the connection
// straight back to the r-pool; silence or a close leaves it for the maintain thread (none runs here, so GetReady
// finds nothing). A thread alone with its one connection keeps it too: no other request can wait for it. With more
// connections pooled than free threads, nothing is watched: a pooled connection's request could then wait for the
// watching thread.
TEST(server_pool, a_request_arriving_while_the_releasing_thread_watches_skips_the_maintain_thread) {
  enum peer_t { kSendsLater, kSilent, kClosesLater };
  struct case_t {
    const char* name;
    bool other_thread_waits;
    int other_pooled;
    peer_t peer;
    bool watches;
    bool served;
  };
  const case_t cases[] = {
      {"request within the watch", true, 0, kSendsLater, true, true},
      {"no request within the watch", true, 0, kSilent, true, false},
      {"close within the watch", true, 0, kClosesLater, true, false},
      {"a thread alone with its one connection", false, 0, kSendsLater, true, true},
      {"no free thread for the one other pooled connection", false, 1, kSendsLater, false, false},
      {"a free thread for the one other pooled connection", true, 1, kSendsLater, true, true},
      {"two connections pooled, one free thread", true, 2, kSendsLater, false, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
    pool.SetNextRequestWait(std::chrono::milliseconds(1000));
    int pooled_pairs[2][2];
    QuConnection pooled[2];
    for (int i = 0; i < 2; ++i) {
      pooled[i] = PairedConnection(pooled_pairs[i]);
      ASSERT_TRUE(pooled[i]);
    }
    for (int i = 0; i < c.other_pooled; ++i) pool.ReleaseConnection(pooled[i]);  // silent: it stays in the e-pool
    int pair[2];
    const QuConnection connection = TakeServed(pool, pair);
    ASSERT_TRUE(connection);
    std::atomic<bool> other_served{false};
    std::thread other;
    if (c.other_thread_waits) {
      other = std::thread([&] {
        try {
          other_served = static_cast<bool>(pool.GetReady(quelt::base::QuDeadline(QuTimeout(3, QuTimeout::kSeconds))));
        } catch (const quelt::base::QuTimedOut&) {
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the other thread is inside its wait by then
    }
    std::thread peer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.peer == kSendsLater) {
        EXPECT_EQ(1, ::write(pair[1], "y", 1));
      }
      if (c.peer == kClosesLater) ::shutdown(pair[1], SHUT_WR);
    });
    const auto start = steady_t::now();
    pool.ReleaseConnection(connection);
    const double released_after = SecondsSince(start);
    const QuConnection ready = ReadyWithin(pool, 300);
    EXPECT_EQ(c.served, ready == connection);
    if (c.watches) {
      EXPECT_GT(released_after, 0.15) << "the releasing thread did not watch for the next request";
      if (c.peer != kSilent) {
        EXPECT_LT(released_after, 0.9) << "the watch outlasted what it was waiting for";
      }
    } else {
      EXPECT_LT(released_after, 0.15) << "the releasing thread watched while it could hold up other work";
    }
    peer.join();
    if (other.joinable()) {
      // Whatever happened, the other thread must end: hand it a ready connection of its own.
      // Given back by a thread that did not take it from the pool, so that a waiting thread is woken for it.
      int extra[2];
      QuConnection wake;
      std::thread([&] { wake = ReleasedWithRequest(pool, extra); }).join();
      ASSERT_TRUE(wake);
      other.join();
      EXPECT_TRUE(other_served.load());
      wake->Close();
      ::close(extra[1]);
    }
    connection->Close();
    ::close(pair[1]);
    for (int i = 0; i < 2; ++i) {
      pooled[i]->Close();
      ::close(pooled_pairs[i][1]);
    }
  }
}

// A serving thread that put its connection straight back into the r-pool woke nobody for it, since it comes back
// for it itself. If it does not, the maintain thread's next cycle wakes a waiting thread for it.
TEST(server_pool, a_connection_left_in_the_r_pool_by_a_thread_that_does_not_come_back_is_served_by_another) {
  QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
  int pair[2];
  const QuConnection connection = TakeServed(pool, pair);
  ASSERT_TRUE(connection);
  ASSERT_EQ(1, ::write(pair[1], "y", 1));  // the next request is there before the release
  QuConnection taken_by_other;
  std::thread other([&] {
    try {
      taken_by_other = pool.GetReady(quelt::base::QuDeadline(QuTimeout(5, QuTimeout::kSeconds)));
    } catch (const quelt::base::QuTimedOut&) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the other thread is inside its wait by then
  pool.ReleaseConnection(connection);
  pool.StartCycle();
  other.join();
  EXPECT_EQ(connection, taken_by_other);
  connection->Close();
  ::close(pair[1]);
}

// The releasing thread looks at the two oldest pooled connections: the first with its request waiting goes to the
// r-pool ahead of the released connection, whose own waiting request then waits its turn in the e-pool. With none
// of them waiting, the released connection's own request is served as before; while suspended, nothing is.
// No maintain thread runs here, so whatever stays in the e-pool is not served.
TEST(server_pool, a_releasing_thread_hands_over_the_oldest_pooled_connection_with_a_request) {
  const int kReleased = -1;  // the released connection itself is served
  const int kNone = -2;      // nothing is served
  struct case_t {
    const char* name;
    std::vector<bool> requests;  // of the pooled connections, oldest first
    bool suspended;
    int served;  // the index of the pooled connection served, kReleased or kNone
  };
  const case_t cases[] = {
      {"the oldest has a request", {true, true}, false, 0},
      {"the second oldest has a request", {false, true}, false, 1},
      {"only the third oldest has a request", {false, false, true}, false, kReleased},
      {"no pooled request", {false, false}, false, kReleased},
      {"suspended", {true}, true, kNone},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
    std::vector<QuConnection> pooled;
    std::vector<int> peers;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      int pair[2];
      pooled.push_back(PairedConnection(pair));
      ASSERT_TRUE(pooled.back());
      pool.ReleaseConnection(pooled.back());  // silent: it waits in the e-pool
      peers.push_back(pair[1]);
    }
    int pair[2];
    const QuConnection served = TakeServed(pool, pair);
    ASSERT_TRUE(served);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      if (c.requests[i]) {
        ASSERT_EQ(1, ::write(peers[i], "x", 1));
      }
    }
    ASSERT_EQ(1, ::write(pair[1], "y", 1));  // the released connection's next request is there too
    if (c.suspended) pool.Suspend();
    pool.ReleaseConnection(served);
    QuConnection expected;
    if (c.served == kReleased) expected = served;
    if (c.served >= 0) expected = pooled[static_cast<size_t>(c.served)];
    for (const QuConnection& wanted : {expected, QuConnection()}) {
      const QuConnection ready = ReadyWithin(pool, 200);
      EXPECT_EQ(wanted, ready) << "one connection handed over, then none";
      if (!wanted) break;
    }
    for (const QuConnection& connection : pooled) connection->Close();
    for (int peer : peers) ::close(peer);
    served->Close();
    ::close(pair[1]);
  }
}

// The maintain thread's poll may report a connection that a releasing thread has taken out of the e-pool since the
// poll began, or whose request such a thread has already served: neither is handed over again. A connection still
// pooled with its request waiting is.
TEST(server_pool, a_poll_report_overtaken_by_a_serving_thread_hands_nothing_over_twice) {
  enum since_poll_t { kNothing, kTakenByReleasingThread, kServedAndPooledAgain };
  struct case_t {
    const char* name;
    since_poll_t since_poll;
    bool handed_over;
  };
  const case_t cases[] = {
      {"still pooled with its request", kNothing, true},
      {"taken by a releasing thread", kTakenByReleasingThread, false},
      {"served and pooled again", kServedAndPooledAgain, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
    int pair[2];
    const QuConnection connection = PairedConnection(pair);
    ASSERT_TRUE(connection);
    pool.ReleaseConnection(connection);
    ASSERT_EQ(1, ::write(pair[1], "x", 1));
    QuEventEntry entry = {pair[0], POLLIN | POLLHUP, POLLIN, connection};  // what the poll saw
    int other_pair[2];
    QuConnection other;
    if (c.since_poll != kNothing) {
      other = TakeServed(pool, other_pair);
      ASSERT_TRUE(other);
      pool.ReleaseConnection(other);  // takes the pooled connection with its request
      ASSERT_EQ(connection, pool.GetReady(quelt::base::QuDeadline(QuTimeout(1, QuTimeout::kSeconds))));
    }
    if (c.since_poll == kServedAndPooledAgain) {
      char byte = 0;
      ASSERT_EQ(1, ::recv(pair[0], &byte, 1, 0));
      pool.ReleaseConnection(connection);
    }
    pool.ProcessEstablishedPool(entry);
    const QuConnection ready = ReadyWithin(pool, 200);
    EXPECT_EQ(c.handed_over ? connection : QuConnection(), ready);
    if (c.since_poll == kServedAndPooledAgain) {
      // It stayed pooled: its next request is handed over as usual.
      ASSERT_EQ(1, ::write(pair[1], "y", 1));
      pool.ProcessEstablishedPool(entry);
      EXPECT_EQ(connection, pool.GetReady(quelt::base::QuDeadline(QuTimeout(1, QuTimeout::kSeconds))));
    }
    connection->Close();
    ::close(pair[1]);
    if (other) {
      other->Close();
      ::close(other_pair[1]);
    }
  }
}

TEST(server_pool, a_connection_reads_as_closed_only_after_the_peer_closed_with_nothing_left_unread) {
  struct case_t {
    const char* name;
    const char* sent;
    bool peer_closes;
    bool closed;
  };
  const case_t cases[] = {
      {"nothing yet", "", false, false},
      {"unread data", "xy", false, false},
      {"orderly close", "", true, true},
      {"close after data", "xy", true, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    const QuConnection connection = PairedConnection(pair);
    ASSERT_TRUE(connection);
    const ssize_t length = static_cast<ssize_t>(std::strlen(c.sent));
    ASSERT_EQ(length, ::write(pair[1], c.sent, static_cast<size_t>(length)));
    if (c.peer_closes) ::close(pair[1]);
    EXPECT_EQ(c.closed, QuPersistentPoolManager::IsConnectionClosed(connection));
    char bytes[4] = {};
    const ssize_t left = ::recv(pair[0], bytes, sizeof(bytes), MSG_DONTWAIT);
    EXPECT_EQ(length > 0 ? length : (c.peer_closes ? 0 : -1), left) << "the test consumed or lost data";
    connection->Close();
    if (!c.peer_closes) ::close(pair[1]);
  }
}

// A stop cuts at once whatever keeps a worker waiting for its peer, however long the request time-out: a request
// half sent, one that keeps dribbling, an answer the peer does not read. A handler's own work goes on, and its answer
// is written, since the peer reads it.
TEST_F(server_test, a_stop_cuts_every_wait_for_a_peer_at_once_and_a_handler_at_work_still_answers) {
  struct case_t {
    const char* name;
    std::string sent;      // at once
    std::string dribbled;  // then a byte each 10 ms
    std::string reply;     // empty: the request is cut
    // The worker waits for the peer only once the answer's first bytes are out: before that the handler is at its
    // own work, which a stop does not cut (a slow build spends a while making 8 MiB).
    bool answer_arrives;
  };
  const case_t cases[] = {
      {"a request half sent", Request(1).substr(0, 2), "", "", false},
      {"a request that dribbles", SumHead(1000), std::string(4000, '\1'), "", false},
      {"an answer the peer does not read", LongAnswerRequest(8 * 1024 * 1024), "", "", true},
      {"a handler at work", Request(kSlowValue), "", Reply(kSlowValue), false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    Start({UnixSpec()}, 2, ConnSettings(), 3600 * 1000);
    client_t client(UnixSpec(), 10000);
    ASSERT_TRUE(client.Send(c.sent));
    std::atomic<bool> stop_dribbling{false};
    std::thread dribbler([&] {
      for (size_t i = 0; i < c.dribbled.size() && !stop_dribbling; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!client.Send(c.dribbled.substr(i, 1))) return;
      }
    });
    ASSERT_TRUE(wait_until([&] { return client.AllRead(); })) << "no worker took the request";
    if (c.answer_arrives) {
      ASSERT_TRUE(wait_until([&] { return client.AnswerArriving(); })) << "no answer came";
    }
    std::future<void> stopped = std::async(std::launch::async, [this] { Stop(); });
    if (c.reply.empty()) {
      EXPECT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(1)));
      EXPECT_TRUE(log_.has_containing("its wait for the peer was cut"));
    } else {
      EXPECT_EQ(c.reply, client.Read(4));
    }
    stopped.wait();
    stop_dribbling = true;
    dribbler.join();
    EXPECT_FALSE(log_.has_containing("thread is timed out")) << "a worker did not acknowledge its cancellation";
  }
}

// The request time-out bounds a whole request, from its first byte: bytes that keep coming (waiting in the socket
// each time the server reads) do not extend it, nor does one byte at a time.
TEST_F(server_test, the_request_time_out_cuts_a_request_whose_bytes_keep_coming) {
  struct case_t {
    const char* name;
    size_t chunk;
    int pause_ms;
  };
  const case_t cases[] = {{"fed without pause", 64 * 1024, 0}, {"dribbled", 1, 10}};
  Start({UnixSpec()}, 2, ConnSettings(), 1000);
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    client_t client(UnixSpec());
    ASSERT_TRUE(client.connected());
    const auto start = steady_t::now();
    ASSERT_TRUE(client.Send(SumHead(16 * 1024 * 1024)));  // 64 MiB of values announced
    const std::string chunk(c.chunk, '\1');
    while (SecondsSince(start) < 10 && client.Send(chunk)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    }
    EXPECT_LT(SecondsSince(start), 1.0 + 1.0);
  }
  const std::string peer = "(uid " + std::to_string(::geteuid()) + ", pid " + std::to_string(::getpid()) + ")";
  EXPECT_TRUE(wait_until([&] {
    return log_.has_containing("]: a waiting of the request of connection (fd->") &&
           log_.has_containing(peer + ": timed out (timeout= 1 s)");
  }));
  client_t next(UnixSpec());
  EXPECT_TRUE(Answers(next, 4));
}

// A request that waited for a worker has used that time: it is cut once the time-out from its first byte passes,
// not a whole time-out after a worker took it.
TEST_F(server_test, the_request_time_out_counts_from_the_first_byte_not_from_the_worker) {
  Start({UnixSpec()}, 1, ConnSettings(), 1000);
  client_t slow(UnixSpec());
  client_t stalled(UnixSpec());
  ASSERT_TRUE(Answers(slow, 1));
  ASSERT_TRUE(slow.Send(Request(kSlowValue)));  // holds the one worker for 1.5 s
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = steady_t::now();
  ASSERT_TRUE(stalled.Send(Request(1).substr(0, 2)));
  EXPECT_TRUE(stalled.IsCut());
  EXPECT_LT(SecondsSince(start), 1.0 + 1.0);
}

// A thread lent to a request of an unprivileged user (every such request, with one worker) is bounded only by the
// time the peer keeps it waiting: for the request's bytes, and for room for an answer the peer does not read. Those
// waits count together, so a request dribbled past the lend is cut too; the handler's own time never counts, and
// an answer the peer can take is written however long the handler took. Each case stands for its own peer process.
TEST_F(server_test, a_lent_thread_is_bounded_only_by_the_time_its_peer_keeps_it_waiting) {
  enum peer_t { kSendsWhole, kStalls, kDribbles, kDoesNotRead };
  struct case_t {
    const char* name;
    peer_t peer;
    std::string request;
    std::string reply;  // empty: the request is cut
  };
  const case_t cases[] = {
      {"a whole request", kSendsWhole, Request(5), Reply(5)},
      {"a handler that outlasts the lend", kSendsWhole, Request(kSlowValue), Reply(kSlowValue)},
      {"a request that stalls", kStalls, Request(1), ""},
      {"a request dribbled past the lend", kDribbles, SumHead(1000) + std::string(4000, '\1'), ""},
      {"an answer the peer does not read", kDoesNotRead, LongAnswerRequest(8 * 1024 * 1024), ""},
  };
  Start({UnixSpec()}, 1, ConnSettings(), 30000);
  const QuTimeout lend(300, QuTimeout::kMilliseconds);
  pool_->SetLendTime(lend);
  int pid = 100;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ++pid;
    int pair[2];
    const QuConnection connection = PairedConnection(pair);  // as if accepted from user 65534
    ASSERT_TRUE(connection);
    connection->SetPeer(65534, pid);
    struct timeval receive_wait = {10, 0};
    ASSERT_EQ(0, ::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &receive_wait, sizeof(receive_wait)));
    const size_t first = c.peer == kStalls ? 2 : c.peer == kDribbles ? 12 : c.request.size();
    ASSERT_EQ(static_cast<ssize_t>(first), ::write(pair[1], c.request.data(), first));
    std::atomic<bool> stop_dribbling{false};
    std::thread dribbler([&] {
      for (size_t i = first; c.peer == kDribbles && i < c.request.size() && !stop_dribbling; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::send(pair[1], c.request.data() + i, 1, MSG_NOSIGNAL) != 1) return;
      }
    });
    const auto start = steady_t::now();
    pool_->ReleaseConnection(connection);
    const std::string peer = "(uid 65534, pid " + std::to_string(pid) + "): timed out";
    if (!c.reply.empty()) {
      char reply[4] = {};
      EXPECT_EQ(4, ::recv(pair[1], reply, sizeof(reply), MSG_WAITALL));
      EXPECT_EQ(c.reply, std::string(reply, sizeof(reply)));
    } else {
      EXPECT_TRUE(wait_until([&] { return log_.has_containing(peer); })) << "not cut";
      EXPECT_LT(SecondsSince(start), 3.0);  // the session's time-out would take 30 s
      EXPECT_TRUE(log_.has_containing("a waiting of a lent thread for the peer of connection (fd->"));
      EXPECT_TRUE(log_.has_containing(peer + " (timeout=" + lend.ToString() + ")"));
    }
    stop_dribbling = true;
    dribbler.join();
    ::close(pair[1]);
    if (!c.reply.empty()) {
      EXPECT_FALSE(log_.has_containing(peer)) << "a request carried out was logged as cut";
    }
  }
}

// The thread lent to unprivileged users goes to them in turn: of a user that keeps many requests waiting, each held
// for the whole lend, one is served before another user's request that came after them all, not every one.
TEST_F(server_test, a_user_whose_requests_hold_the_lent_thread_takes_it_only_in_its_turn) {
  Start({UnixSpec()}, 1, ConnSettings(), 30000);
  pool_->SetLendTime(QuTimeout(500, QuTimeout::kMilliseconds));
  const int held_by = 65533;
  int pid = 300;
  std::vector<int> peers;
  auto arrive = [&](int uid, const std::string& bytes) {
    int pair[2];
    const QuConnection connection = PairedConnection(pair);  // as if accepted from the user
    if (!connection) return -1;
    connection->SetPeer(uid, ++pid);
    peers.push_back(pair[1]);
    if (::write(pair[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
    pool_->ReleaseConnection(connection);
    return pair[1];
  };
  auto all_read = [](int peer) {
    int queued = 0;
    return ::ioctl(peer, TIOCOUTQ, &queued) == 0 && queued == 0;
  };
  const std::string stalled = Request(1).substr(0, 2);
  const int first = arrive(held_by, stalled);
  ASSERT_NE(-1, first);
  ASSERT_TRUE(wait_until([&] { return all_read(first); })) << "the thread was not lent to the first request";
  const int first_pid = pid;
  for (int i = 0; i < 4; ++i) ASSERT_NE(-1, arrive(held_by, stalled));
  const int asking = arrive(65532, Request(7));
  ASSERT_NE(-1, asking);
  struct timeval receive_wait = {10, 0};
  ASSERT_EQ(0, ::setsockopt(asking, SOL_SOCKET, SO_RCVTIMEO, &receive_wait, sizeof(receive_wait)));
  char reply[4] = {};
  ASSERT_EQ(4, ::recv(asking, reply, sizeof(reply), MSG_WAITALL));
  EXPECT_EQ(Reply(7), std::string(reply, sizeof(reply)));
  int cut = 0;
  for (int held = first_pid; held < first_pid + 5; ++held) {
    cut += log_.has_containing("(uid 65533, pid " + std::to_string(held) + "): timed out");
  }
  // The one lent before the other user's request came; a second only when this thread read the reply a whole lend
  // late.
  EXPECT_GE(2, cut) << "the other user's request waited for the held ones one after the other";
  EXPECT_TRUE(log_.has_containing("(uid 65533, pid " + std::to_string(first_pid) + "): timed out"));
  for (int peer : peers) ::close(peer);
}

// Work the agent does on a request it has read whole is not the peer's time: its answer is written though the
// request time-out passed meanwhile, and no time-out is logged for it.
TEST_F(server_test, a_request_carried_out_past_the_request_time_out_is_answered) {
  Start({UnixSpec()}, 1, ConnSettings(), 1000);
  client_t slow(UnixSpec());
  ASSERT_TRUE(Answers(slow, kSlowValue));  // 1.5 s in the handler
  EXPECT_TRUE(Answers(slow, 3));
  EXPECT_FALSE(log_.has_containing("timed out"));
}

TEST_F(server_test, reopen_adds_and_removes_listening_specs) {
  Start({UnixSpec("a")});
  client_t on_a(UnixSpec("a"));
  ASSERT_TRUE(Answers(on_a, 1));
  ASSERT_TRUE(session_->Open({UnixSpec("b")}, ConnSettings(), nullptr));
  client_t on_b(UnixSpec("b"));
  EXPECT_TRUE(Answers(on_b, 2));
  EXPECT_FALSE(client_t(UnixSpec("a")).connected()) << "the removed spec still listens";
  EXPECT_EQ(1, pool_->ConnectionCount());
}

TEST_F(server_test, open_with_one_spec_that_cannot_listen_succeeds_only_when_one_is_enough) {
  pool_ = new QuPersistentServerPoolManager(QuIpcFactory::Instance());
  std::unique_ptr<QuServerSession> holder(new QuServerSession(pool_));
  const std::vector<std::string> specs = {UnixSpec(), "local:" + (log_.dir() / "missing/dir/s")};
  EXPECT_TRUE(pool_->Open(specs, ConnSettings(), true));
  EXPECT_TRUE(log_.has_containing("ERROR can`t create a listening connection at local:" +
                                  (log_.dir() / "missing/dir/s") + ": "));
  QuPersistentServerPoolManager strict(QuIpcFactory::Instance());
  EXPECT_FALSE(strict.Open({UnixSpec("t"), "local:" + (log_.dir() / "missing/dir/t")}, ConnSettings(), false));
}

TEST_F(server_test, statistics_blocks_carry_the_pool_lines) {
  ConnSettings settings;
  settings.statistics = true;
  Start({UnixSpec()}, 2, settings);
  client_t a(UnixSpec());
  client_t b(UnixSpec());
  ASSERT_TRUE(Answers(a, 1));
  ASSERT_TRUE(Answers(b, 1));
  const std::string path = log_.dir() / "ipc.stat";
  ASSERT_TRUE(session_->WriteStatistics(path));
  ASSERT_TRUE(session_->WriteStatistics(path));
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(16u, lines.size());
  EXPECT_EQ(std::string(70, '='), lines[0]);
  EXPECT_EQ("closed: 0 (0 num/sec)", lines[5]);
  EXPECT_EQ("total created = 2 (2 num/sec)", lines[6]);
  EXPECT_EQ(0u, lines[7].find("max rea=")) << lines[7];
  EXPECT_NE(std::string::npos, lines[7].find(" don=1 ")) << lines[7];
  EXPECT_EQ("total created = 0 (0 num/sec)", lines[14]);
}

TEST_F(server_test, at_the_descriptor_limit_the_maintain_thread_idles_and_service_resumes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own reports need descriptors, which this test uses up; run it in a plain build";
#endif
  Start({UnixSpec()}, 1);
  // The client's socket is made before the limit and connected after it: the server's accept is what fails.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct timeval tv = {5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", (log_.dir() / "srv").c_str());
  const size_t lines_before = log_.lines().size();  // reading the log needs a descriptor: not under the limit
  struct rlimit saved = {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit tight = saved;
  tight.rlim_cur = 256;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  std::vector<int> fillers;
  for (int filler; (filler = ::dup(0)) != -1;) fillers.push_back(filler);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  const std::string request = Request(6);
  ASSERT_EQ(8, ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  for (int filler : fillers) ::close(filler);
  setrlimit(RLIMIT_NOFILE, &saved);
  // Cycles until the client was answered: the first one after the limit went is enough.
  char reply[4];
  EXPECT_EQ(4, ::recv(fd, reply, sizeof(reply), MSG_WAITALL));
  EXPECT_EQ(Reply(6), std::string(reply, 4));
  ::close(fd);
  size_t cycles = 0;
  const std::vector<std::string> lines = log_.lines();
  for (size_t i = lines_before; i < lines.size(); ++i) {
    if (lines[i].find("has started for") != std::string::npos) ++cycles;
  }
  EXPECT_TRUE(log_.has_containing("ERROR can`t establishes new connection - "));
  EXPECT_LT(cycles, 40u) << "the maintain thread spun at the descriptor limit";
  EXPECT_GE(cycles, 2u) << "the listeners were not polled again after the pause";
}

// The maintain thread drops pooled and ready connections that are no longer connected. None of them was handed out:
// the count of connections that serving threads hold, by which a releasing thread decides whether it may keep its
// own, stays as it was (the cycle's debug line shows it as a=).
TEST(server_pool, a_dead_pooled_or_ready_connection_is_dropped_without_counting_a_held_one_out) {
  struct case_t {
    const char* name;
    bool ready;
  };
  const case_t cases[] = {{"in the e-pool", false}, {"in the r-pool", true}};
  ipc_log_capture_t log("debug");
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
    int dead_pair[2];
    const QuConnection dead = PairedConnection(dead_pair);
    ASSERT_TRUE(dead);
    pool.ReleaseConnection(dead);  // silent: it waits in the e-pool
    int held_pair[2];
    const QuConnection held = TakeServed(pool, held_pair);
    ASSERT_TRUE(held);
    if (c.ready) {
      ASSERT_EQ(1, ::write(dead_pair[1], "x", 1));
      QuEventEntry entry = {dead_pair[0], POLLIN, POLLIN, dead};
      pool.ProcessEstablishedPool(entry);
    }
    dead->SetConnected(false);
    pool.StartCycle();
    std::string cycle;
    for (const std::string& line : log.lines()) {
      if (line.find("has started for") != std::string::npos) cycle = line;
    }
    EXPECT_NE(std::string::npos, cycle.find("e=0, r=0, a=1,")) << cycle;
    held->Close();
    dead->Close();
    ::close(held_pair[1]);
    ::close(dead_pair[1]);
  }
}

// A handler whose NotifyClose waits until the test lets it go, as the agent's may wait on a log write or its own
// lock; the test learns when a close has come to it.
class held_close_handler_t : public QuIfConnectionHandler {
 public:
  ~held_close_handler_t() override { Release(); }
  bool NotifyOpen(const QuConnection&) override { return true; }
  void NotifyClose(const QuConnection&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    condition_.notify_all();
    condition_.wait(lock, [this] { return released_; });
  }
  bool Entered(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, bound, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    condition_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool entered_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// The maintain thread's sweep of dead pooled and ready connections tells the handler of each close. The stop's cut
// takes the r-pool's lock and a reopen's removal of an address the e-pool's: neither may wait for a close that the
// handler holds meanwhile.
TEST(server_pool, a_held_close_of_a_dead_connection_holds_neither_the_stop_nor_a_reopen) {
  struct case_t {
    const char* name;
    bool ready;
  };
  const case_t cases[] = {{"in the e-pool", false}, {"in the r-pool", true}};
  ipc_log_capture_t log("error");
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    held_close_handler_t handler;
    QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
    pool.SetConnectionHandler(&handler);
    int pair[2];
    const QuConnection dead = PairedConnection(pair);
    ASSERT_TRUE(dead);
    pool.ReleaseConnection(dead);  // silent: it waits in the e-pool
    if (c.ready) {
      ASSERT_EQ(1, ::write(pair[1], "x", 1));
      QuEventEntry entry = {pair[0], POLLIN, POLLIN, dead};
      pool.ProcessEstablishedPool(entry);
    }
    dead->SetConnected(false);
    std::thread cycle([&] { pool.StartCycle(); });
    if (handler.Entered(std::chrono::seconds(5))) {
      std::future<void> stop_and_reopen = std::async(std::launch::async, [&] {
        pool.CutPeerWaits();
        pool.OnAddressesRemoved({"local:/nonexistent/removed"});
      });
      EXPECT_EQ(std::future_status::ready, stop_and_reopen.wait_for(std::chrono::seconds(2)))
          << "the cut or the removal waits for the held close";
      handler.Release();
      stop_and_reopen.get();
    } else {
      ADD_FAILURE() << "the dead connection's close never came to the handler";
    }
    handler.Release();
    cycle.join();
    ::close(pair[1]);
  }
}

// A served connection whose address a reopen looks at: the look waits until the test has let go of the connection,
// as a serving thread may release it meanwhile, and the connection's end tells whether the r-pool's lock was held
// then (a stop's cut, which takes that lock, does not get it at once).
class released_while_looked_at_t : public QuUnixSocket {
 public:
  released_while_looked_at_t(QuPersistentServerPoolManager& pool, const boost::shared_ptr<io_service_runner_t>& runner)
      : QuUnixSocket(runner), pool_(pool) {}
  // The cut may have to wait until this returns: the test joins it.
  ~released_while_looked_at_t() override {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    QuPersistentServerPoolManager& pool = pool_;
    cut = std::thread([&pool, done] {
      pool.CutPeerWaits();
      *done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    closed_under_the_lock = !*done;
    ended = true;
  }
  const std::string& GetLocalAddressText() const override {
    if (looking.exchange(false)) {
      std::unique_lock<std::mutex> lock(mutex);
      looked_at = true;
      condition.notify_all();
      condition.wait_for(lock, std::chrono::seconds(5), [this] { return let_go; });
    }
    return QuUnixSocket::GetLocalAddressText();
  }

  static std::atomic<bool> closed_under_the_lock;
  static std::atomic<bool> ended;
  static std::thread cut;
  mutable std::atomic<bool> looking{false};
  mutable std::mutex mutex;
  mutable std::condition_variable condition;
  mutable bool looked_at = false;  // guarded by mutex
  bool let_go = false;             // guarded by mutex

 private:
  QuPersistentServerPoolManager& pool_;
};
std::atomic<bool> released_while_looked_at_t::closed_under_the_lock{false};
std::atomic<bool> released_while_looked_at_t::ended{false};
std::thread released_while_looked_at_t::cut;

// The reopen holds every served connection while it looks at their addresses; a serving thread that let go of one at
// a kept address meanwhile leaves the reopen's reference the last, which must be dropped after the r-pool's lock.
TEST(server_pool, a_connection_its_thread_let_go_while_a_reopen_looked_at_it_is_closed_after_the_lock) {
  ipc_log_capture_t log("error");
  QuPersistentServerPoolManager pool(QuIpcFactory::Instance());
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  auto* kept = new released_while_looked_at_t(pool, io_service_runner_t::create());
  QuConnection connection(kept);
  const boost::shared_ptr<QuIpcAddress> address(new QuUnixSocketAddress("local:/nonexistent/kept"));
  ASSERT_TRUE(address->Parse());
  connection->SetLocalAddress(address);
  kept->Assign(pair[0]);
  connection->SetConnected(true);
  ASSERT_EQ(1, ::write(pair[1], "x", 1));
  pool.ReleaseConnection(connection);
  QuConnection taken = pool.GetReady(quelt::base::QuDeadline(QuTimeout(1, QuTimeout::kSeconds)));
  ASSERT_EQ(connection, taken);
  char byte = 0;
  ASSERT_EQ(1, ::recv(pair[0], &byte, 1, 0));

  kept->looking = true;
  std::thread reopen([&] { pool.OnAddressesRemoved({"local:/nonexistent/removed"}); });
  bool looked_at = false;
  {
    std::unique_lock<std::mutex> lock(kept->mutex);
    looked_at = kept->condition.wait_for(lock, std::chrono::seconds(5), [&] { return kept->looked_at; });
  }
  // This thread lets go of the connection as its serving thread would, while the reopen looks at it: the reopen
  // holds the last reference then, and the connection lives until the look goes on.
  if (looked_at) {
    taken.reset();
    connection.reset();
  }
  {
    std::lock_guard<std::mutex> lock(kept->mutex);
    kept->let_go = true;
    kept->condition.notify_all();
  }
  reopen.join();
  taken.reset();
  connection.reset();
  if (released_while_looked_at_t::cut.joinable()) released_while_looked_at_t::cut.join();
  EXPECT_TRUE(looked_at) << "the reopen did not look at the served connection's address";
  EXPECT_TRUE(released_while_looked_at_t::ended);
  EXPECT_FALSE(released_while_looked_at_t::closed_under_the_lock) << "the last reference was dropped under the lock";
  ::close(pair[1]);
}

// ---- serving threads beside a reload

const uint32_t kUnknownId = 0x7777;

std::string UnknownIdRequest() {
  const uint32_t word = htonl(kUnknownId);
  return std::string(reinterpret_cast<const char*>(&word), sizeof(word));
}

// Client threads that each run a loop until stopped. A crowd starts them from its constructor's body, once its own
// members are made, and stops them in its destructor, before those go.
class client_crowd_t {
 public:
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 protected:
  ~client_crowd_t() = default;
  void Start(int count, const std::function<void()>& loop) {
    for (int i = 0; i < count; ++i) threads_.emplace_back(loop);
  }
  bool stopping() const { return stop_; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Clients that each keep one connection and ask again as soon as they are answered, until stopped.
class honest_clients_t : public client_crowd_t {
 public:
  honest_clients_t(const std::string& spec, int count) { Start(count, [this, spec] { Ask(spec); }); }
  ~honest_clients_t() { Stop(); }
  int answered() const { return answered_; }
  int unanswered() const { return unanswered_; }

 private:
  void Ask(const std::string& spec) {
    client_t client(spec);
    for (int32_t value = 0; !stopping(); ++value) {
      if (!client.Send(Request(value)) || client.Read(4) != Reply(value)) {
        ++unanswered_;
        return;
      }
      ++answered_;
    }
  }

  std::atomic<int> answered_{0};
  std::atomic<int> unanswered_{0};
};

// Only errors are logged: a failed request's error line is what reads the pool's addresses, and debug lines would
// order the threads through the log's own lock.
class server_reload_test : public server_test {
 protected:
  server_reload_test() : server_test("error") {}
};

// A request that fails is logged with the pool's addresses, read on its serving thread while a reload replaces them.
// Each round holds requests of an unknown id half read while another thread pauses and reopens on another list, and
// completes them before it resumes: their serving threads read the list the reopen has just made, as in the agent
// with nothing to order the reopen before the reads. The reopen is told of with a relaxed flag for that reason:
// ThreadSanitizer would take anything stronger, and its model of sockets, as such an order (it reported the
// reopen's write against the error line's read).
TEST_F(server_reload_test, a_request_failing_beside_a_reopen_reads_a_whole_address_list) {
  const std::vector<std::string> lists[2] = {{UnixSpec("s0"), UnixSpec("s1")},
                                             {UnixSpec("s0"), UnixSpec("s1"), UnixSpec("s2")}};
  const int held_count = 2;
  Start(lists[0], held_count + 2);
  honest_clients_t honest(UnixSpec("s0"), 2);
  const std::string unknown = UnknownIdRequest();
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<client_t>> held;
    for (int i = 0; i < held_count; ++i) {
      held.emplace_back(new client_t(UnixSpec("s0")));
      ASSERT_TRUE(held.back()->Send(unknown.substr(0, 2)));
    }
    for (const auto& client : held) {
      ASSERT_TRUE(wait_until([&] { return client->AllRead(); })) << "no worker took the request";
    }
    std::atomic<bool> reopened{false};
    std::atomic<bool> failed{false};
    std::thread reload([&] {
      session_->Pause();
      session_->Open(lists[round % 2], ConnSettings(), nullptr);
      reopened.store(true, std::memory_order_relaxed);
      while (!failed) std::this_thread::yield();
      session_->Resume();
    });
    while (!reopened.load(std::memory_order_relaxed)) std::this_thread::yield();
    for (const auto& client : held) {
      EXPECT_TRUE(client->Send(unknown.substr(2)));
      EXPECT_TRUE(client->AtEof()) << "the unknown id was not refused";
    }
    failed = true;
    reload.join();
  }
  honest.Stop();
  EXPECT_EQ(0, honest.unanswered());
  EXPECT_GT(honest.answered(), 0);
  EXPECT_TRUE(log_.has_containing("ERROR error for address(es) [" + UnixSpec("s0") + ", " + UnixSpec("s1")));
}

// A releasing thread peeks the oldest pooled connections while the maintain thread closes those whose peers left and
// a reopen closes those at a removed address. Each round pools idle connections on an address of their own ahead of
// a stream of honest requests, whose releases peek them, closes them from their side and removes their address
// (ThreadSanitizer once reported the peek's read of the descriptor, and its use of the number, against the closes).
TEST_F(server_reload_test, a_peek_at_a_pooled_connection_never_meets_its_descriptor_closed) {
  const std::vector<std::string> with_idle = {UnixSpec("s0"), UnixSpec("idle")};
  const std::vector<std::string> without_idle = {UnixSpec("s0")};
  const int idle_count = 8;
  const int honest_count = 3;
  Start(without_idle, 3);
  honest_clients_t honest(UnixSpec("s0"), honest_count);
  // The idle connections are counted by the handler's opens: an honest one accepted late would count as one of
  // them, and the idle one left in the listener's queue would go with it, never accepted and never closed.
  ASSERT_TRUE(wait_until([&] { return handler_.opened.load() >= honest_count; })) << "the honest clients never connected";
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(session_->Open(with_idle, ConnSettings(), nullptr));
    const int opened = handler_.opened.load();
    std::vector<std::unique_ptr<client_t>> idle;
    for (int i = 0; i < idle_count; ++i) {
      idle.emplace_back(new client_t(UnixSpec("idle")));
      ASSERT_TRUE(idle.back()->connected());
    }
    ASSERT_TRUE(wait_until([&] { return handler_.opened.load() >= opened + idle_count; }));
    // Accepted after the idle ones, so answered only once the maintain thread is done with their listener, which
    // the reopen below closes: this test is about the pooled connections.
    client_t probe(UnixSpec("s0"));
    ASSERT_TRUE(Answers(probe, round));
    const int closed = handler_.closed.load();
    for (const auto& client : idle) client->Close();
    ASSERT_TRUE(session_->Open(without_idle, ConnSettings(), nullptr));
    EXPECT_TRUE(wait_until([&] { return handler_.closed.load() >= closed + idle_count; }))
        << "an idle peer's close was missed";
  }
  honest.Stop();
  EXPECT_EQ(0, honest.unanswered());
  EXPECT_GT(honest.answered(), 0);
}

// Clients that each connect again and again, ask once on each connection and count how it ended, until stopped.
class knocking_clients_t : public client_crowd_t {
 public:
  knocking_clients_t(const std::string& spec, int count) { Start(count, [this, spec] { Knock(spec); }); }
  ~knocking_clients_t() { Stop(); }
  int answered() const { return answered_; }
  // Connected, but neither answered nor closed by the server within the client's wait.
  int hung() const { return hung_; }

 private:
  void Knock(const std::string& spec) {
    for (int32_t value = 0; !stopping(); ++value) {
      client_t client(spec);
      if (!client.connected()) {
        std::this_thread::yield();
        continue;
      }
      // A connection that a closed listener dropped, or whose address a reload removed, ends at once.
      if (!client.Send(Request(value))) continue;
      if (client.Read(4) == Reply(value)) {
        ++answered_;
      } else if (!client.IsCut()) {
        ++hung_;
      }
    }
  }

  std::atomic<int> answered_{0};
  std::atomic<int> hung_{0};
};

// True while a unix socket of this process's network namespace listens at the path, its file removed or not.
bool ListensAt(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  const std::string listening = "00010000";
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, bound;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> bound;
    if (flags == listening && bound == path) return true;
  }
  return false;
}

// The maintain thread accepts on a listener taken from its poll, with no lock, while a reload removes the listener's
// address. Each round adds the address, lets connects arrive on it until some are answered, and removes it again
// (ThreadSanitizer reported the reload's close of the listener against the accept's reads, and an accept may meet
// the number closed or another socket's). The removed address must stop taking connects at once, and its socket
// must not outlive the reload for long: a connect queued on it is accepted or dropped, never left waiting.
TEST_F(server_reload_test, a_reload_removing_a_listener_that_connects_arrive_on_leaves_no_accept_on_it) {
  const std::string removed = UnixSpec("removed");
  const std::string removed_path = removed.substr(std::string("local:").size());
  const std::vector<std::string> with_removed = {UnixSpec("s0"), removed};
  const std::vector<std::string> without_removed = {UnixSpec("s0")};
  Start(without_removed, 3);
  honest_clients_t honest(UnixSpec("s0"), 1);
  knocking_clients_t knocking(removed, 4);
  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(session_->Open(with_removed, ConnSettings(), nullptr));
    const int answered = knocking.answered();
    ASSERT_TRUE(wait_until([&] { return knocking.answered() >= answered + 3; })) << "no connect on the address served";
    ASSERT_TRUE(session_->Open(without_removed, ConnSettings(), nullptr));
    EXPECT_FALSE(client_t(removed).connected()) << "the removed address still takes connects";
    EXPECT_TRUE(wait_until([&] { return !ListensAt(removed_path); })) << "the removed listener was never closed";
  }
  knocking.Stop();
  honest.Stop();
  EXPECT_EQ(0, knocking.hung());
  EXPECT_EQ(0, honest.unanswered());
  EXPECT_FALSE(log_.has_containing("can`t establishes new connection")) << "an accept met the listener closed";
}

// Asks kTestId's question with the value; the answer is kept.
class plus_one_client_t : public QuClientProtocol {
 public:
  explicit plus_one_client_t(int32_t value) : value_(value) {}
  uint32_t GetId() override { return kTestId; }
  bool IsComplete() override { return true; }
  bool BuildRequest(QuPDU& request) override { return request.AddInt32(value_); }
  bool ParseResponse(QuPDU& response) override {
    answer = response.GetInt32();
    return true;
  }
  int32_t answer = 0;

 private:
  int32_t value_;
};

// A client exchange reads its pool's settings (the idle time-out of the connection it gives back) while a reopen
// replaces them (ThreadSanitizer reported the reopen's write against the exchange's read).
TEST_F(server_reload_test, a_client_exchange_reads_settings_that_a_reopen_replaces_whole) {
  Start({UnixSpec()}, 2);
  QuClientSession client(new QuPersistentClientPoolManager(QuIpcFactory::Instance()));
  ConnSettings settings;
  settings.idle_timeout = 30;
  ASSERT_TRUE(client.Open(UnixSpec(), settings));
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};
  std::thread asking([&] {
    for (int32_t value = 0; !stop; ++value) {
      plus_one_client_t question(value);
      try {
        if (client.Execute(&question, 5) && question.answer == value + 1) {
          ++answered;
          continue;
        }
      } catch (const std::exception&) {
      }
      ++unanswered;
    }
  });
  const auto start = steady_t::now();
  for (int round = 0; (round < 200 || answered.load() < 50) && SecondsSince(start) < 10; ++round) {
    settings.idle_timeout = 30 + round % 2;
    ASSERT_TRUE(client.Open(UnixSpec(), settings));
  }
  stop = true;
  asking.join();
  EXPECT_EQ(0, unanswered.load());
  EXPECT_GE(answered.load(), 50);
  client.Close();
}

// Connections accepted at an address that a reopen removes are closed wherever they are (pooled, ready, or with a
// serving thread, which answers what it has read), within the maintain thread's next cycle; those at an address
// that stays are served on. A client at the removed address that stays connected would otherwise be served at an
// address the configuration no longer names, for as long as it likes.
TEST_F(server_test, a_reopen_closes_the_connections_at_a_removed_address_wherever_they_are) {
  Start({UnixSpec("kept"), UnixSpec("gone")}, 2);
  client_t kept(UnixSpec("kept"));
  ASSERT_TRUE(Answers(kept, 1));
  std::vector<std::unique_ptr<client_t>> gone;
  for (int i = 0; i < 4; ++i) {
    gone.emplace_back(new client_t(UnixSpec("gone"), 3000));
    ASSERT_TRUE(Answers(*gone.back(), i));
  }
  client_t& idle = *gone[0];
  client_t& ready = *gone[1];
  // Both serving threads held by slow requests, so that the next request waits, in the e-pool or the r-pool.
  for (int i = 2; i < 4; ++i) ASSERT_TRUE(gone[i]->Send(Request(kSlowValue)));
  ASSERT_TRUE(wait_until([&] { return gone[2]->AllRead() && gone[3]->AllRead(); }));
  ASSERT_TRUE(ready.Send(Request(7)));

  const auto reopened = steady_t::now();
  ASSERT_TRUE(session_->Open({UnixSpec("kept")}, ConnSettings(), nullptr));
  EXPECT_TRUE(idle.IsCut()) << "the pooled connection was left open";
  EXPECT_TRUE(ready.IsCut()) << "the ready connection was served";
  EXPECT_LT(SecondsSince(reopened), 1.0);
  for (int i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Reply(kSlowValue), gone[i]->Read(4)) << "a request read whole before the reopen went unanswered";
    EXPECT_TRUE(gone[i]->IsCut()) << "the served connection went back to the pool";
  }
  EXPECT_TRUE(Answers(kept, 2));
  EXPECT_FALSE(client_t(UnixSpec("gone")).connected());
  client_t fresh(UnixSpec("kept"));
  EXPECT_TRUE(Answers(fresh, 3));
  EXPECT_TRUE(Answers(kept, 4));
}

// A reopen that names a removed address again listens there anew: the connections accepted there since are not
// those of the address removed before.
TEST_F(server_test, connections_at_an_address_removed_and_named_again_are_served) {
  Start({UnixSpec("kept"), UnixSpec("back")}, 2);
  client_t before(UnixSpec("back"), 3000);
  ASSERT_TRUE(Answers(before, 1));
  ASSERT_TRUE(session_->Open({UnixSpec("kept")}, ConnSettings(), nullptr));
  ASSERT_TRUE(before.IsCut());
  ASSERT_TRUE(session_->Open({UnixSpec("kept"), UnixSpec("back")}, ConnSettings(), nullptr));
  client_t after(UnixSpec("back"));
  for (int32_t i = 0; i < 20; ++i) ASSERT_TRUE(Answers(after, i)) << "request " << i;
}

}  // namespace
