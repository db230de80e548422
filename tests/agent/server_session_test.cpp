// The session gate over a real Unix socket: a test protocol that holds its answer until the test lets it go, worker
// threads serving as the local server's do, and daemons played by plain sockets of the test.

#include "agent/server_session.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "tests/support/capture_logger.h"
#include "tests/support/poll_wait.h"
#include "tests/support/temp_dir.h"

namespace {

using quelt::base::QuParameterError;
using quelt::ipc::QuConnection;
using quelt::ipc::QuPDU;

const uint32_t slow_id = 0x7001;
const auto patience = std::chrono::seconds(5);
// How long the test gives a blocked step to move when it must not.
const auto settle = std::chrono::milliseconds(300);

// Answers an Int32 with that number plus one, its handler behind the gate as the agent's are; a request for an odd
// number waits in its handler until the test releases it.
class slow_proto_t : public quelt::ipc::QuServerProtocol {
 public:
  explicit slow_proto_t(server_session_t& gate) : gate_(gate) {}
  uint32_t GetId() override { return slow_id; }
  bool IsComplete() override { return true; }
  bool BuildResponse(QuPDU& request, QuPDU& response) override {
    const int32_t number = request.GetInt32();
    const server_session_t::handler_pass_t pass(gate_);
    if (number % 2 != 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      started_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    response.AddInt32(number + 1);
    return true;
  }
  bool wait_started() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [this] { return started_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Once every held handler has been released and has returned.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    released_ = false;
  }

 private:
  server_session_t& gate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// A daemon's end: a connected Unix stream socket.
class daemon_t {
 public:
  daemon_t() : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {}
  explicit daemon_t(const std::string& path) : daemon_t() { connect_to(path); }
  ~daemon_t() { close_now(); }
  void connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  bool connected() const { return connected_; }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // The agent's end sees the connection closed while this end keeps its descriptor.
  void hang_up() { shutdown(fd_, SHUT_RDWR); }
  void send_bytes(const std::string& bytes) { ASSERT_EQ(ssize_t(bytes.size()), write(fd_, bytes.data(), bytes.size())); }
  void ask(int32_t number) { send_bytes(int32_bytes(slow_id) + int32_bytes(static_cast<uint32_t>(number))); }
  // The answer when it is there within the wait; -1 otherwise.
  int32_t answer_within(std::chrono::milliseconds wait) {
    if (!test_support_n::readable_within(fd_, static_cast<int>(wait.count()))) return -1;
    uint32_t number = 0;
    if (recv(fd_, &number, sizeof(number), MSG_WAITALL) != sizeof(number)) return -1;
    return static_cast<int32_t>(ntohl(number));
  }
  // True when the agent's end closes the connection within the wait, with nothing sent.
  bool cut_within(std::chrono::milliseconds wait) {
    char byte = 0;
    return test_support_n::readable_within(fd_, static_cast<int>(wait.count())) && recv(fd_, &byte, 1, 0) == 0;
  }
  static std::string int32_bytes(uint32_t value) {
    const uint32_t wire = htonl(value);
    return std::string(reinterpret_cast<const char*>(&wire), sizeof(wire));
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The reports the session fires, in order, as "+<id>" and "-<id>".
class report_log_t {
 public:
  void add(const std::string& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
    changed_.notify_all();
  }
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  bool wait_for_count(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return reports_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;  // guarded by mutex_
};

class server_session_test : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = install_capture_logger();
    session_.Register(&proto_);
    session_.opened.connect([this](int id) { reports_.add("+" + std::to_string(id)); });
    session_.closed.connect([this](int id) { reports_.add("-" + std::to_string(id)); });
    session_.Open(std::vector<std::string>{"local:" + socket_path_}, quelt::ipc::ConnSettings(), nullptr);
    for (int i = 0; i < 2; ++i) workers_.emplace_back(new boost::thread([this] { serve(); }));
  }
  void TearDown() override {
    proto_.release();
    session_.stop_gate();
    for (auto& worker : workers_) {
      session_.CancelThread(worker->native_handle());
      worker->join();
    }
    session_.Close();
  }
  void serve() {
    for (;;) {
      try {
        session_.Execute(nullptr, quelt::base::QuDeadline(quelt::base::kTimeoutInfinite));
      } catch (const quelt::base::QuThreadCanceled&) {
        return;
      } catch (const std::exception&) {
      }
    }
  }
  size_t count_of(const std::string& text) {
    const std::vector<std::string> texts = log_->texts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }

  test_support_n::temp_dir_t dir_;
  const std::string socket_path_ = dir_ / "agent.sock";
  capture_logger_t* log_ = nullptr;
  report_log_t reports_;
  server_session_t session_;
  slow_proto_t proto_{session_};
  std::vector<std::unique_ptr<boost::thread>> workers_;
};

TEST_F(server_session_test, pause_returns_only_after_the_handler_at_work_has_returned) {
  daemon_t daemon(socket_path_);
  ASSERT_TRUE(daemon.connected());
  daemon.ask(3);
  ASSERT_TRUE(proto_.wait_started());

  std::future<bool> pause = std::async(std::launch::async, [this] { return session_.Pause(); });
  EXPECT_EQ(std::future_status::timeout, pause.wait_for(settle));
  proto_.release();
  ASSERT_EQ(std::future_status::ready, pause.wait_for(patience));
  EXPECT_TRUE(pause.get());
  EXPECT_EQ(4, daemon.answer_within(std::chrono::duration_cast<std::chrono::milliseconds>(patience)));
  EXPECT_EQ(1u, count_of("[Server] Server session paused"));
}

// Reading a request waits on its peer, which may hold it for as long as the session's time-out (here none): the
// pause waits only for handlers, and the request, once read whole, waits for the resume.
TEST_F(server_session_test, pause_does_not_wait_for_a_request_held_half_sent) {
  daemon_t stalled(socket_path_);
  ASSERT_TRUE(stalled.connected());
  stalled.send_bytes(daemon_t::int32_bytes(slow_id) + daemon_t::int32_bytes(8).substr(0, 2));
  std::this_thread::sleep_for(settle);

  std::future<bool> pause = std::async(std::launch::async, [this] { return session_.Pause(); });
  ASSERT_EQ(std::future_status::ready, pause.wait_for(patience));
  EXPECT_TRUE(pause.get());
  stalled.send_bytes(daemon_t::int32_bytes(8).substr(2));
  EXPECT_EQ(-1, stalled.answer_within(settle));
  session_.Resume();
  EXPECT_EQ(9, stalled.answer_within(std::chrono::duration_cast<std::chrono::milliseconds>(patience)));
}

// The stop that comes during a reload drops the pause whether it comes before the pause or while it waits; the
// handler at work goes on and answers, and the gate holds new handlers until the resume.
TEST_F(server_session_test, a_dropped_pause_returns_at_once_and_holds_new_handlers_until_the_resume) {
  for (const bool dropped_first : {false, true}) {
    SCOPED_TRACE(dropped_first ? "dropped before the pause" : "dropped while the pause waits");
    daemon_t working(socket_path_);
    ASSERT_TRUE(working.connected());
    working.ask(dropped_first ? 7 : 5);
    ASSERT_TRUE(proto_.wait_started());

    if (dropped_first) session_.drop_pause();
    std::future<bool> pause = std::async(std::launch::async, [this] { return session_.Pause(); });
    if (!dropped_first) {
      EXPECT_EQ(std::future_status::timeout, pause.wait_for(settle));
      session_.drop_pause();
    }
    ASSERT_EQ(std::future_status::ready, pause.wait_for(patience));
    EXPECT_FALSE(pause.get());

    daemon_t next(socket_path_);
    ASSERT_TRUE(next.connected());
    next.ask(40);
    EXPECT_EQ(-1, next.answer_within(settle));
    proto_.release();
    const int32_t expected = dropped_first ? 8 : 6;
    EXPECT_EQ(expected, working.answer_within(std::chrono::duration_cast<std::chrono::milliseconds>(patience)));
    session_.Resume();
    EXPECT_EQ(41, next.answer_within(std::chrono::duration_cast<std::chrono::milliseconds>(patience)));
    proto_.reset();
  }
  EXPECT_EQ(0u, count_of("[Server] Server session paused"));
}

TEST_F(server_session_test, a_request_made_while_paused_is_served_after_resume) {
  daemon_t daemon(socket_path_);
  ASSERT_TRUE(daemon.connected());
  ASSERT_TRUE(reports_.wait_for_count(1));
  ASSERT_TRUE(session_.Pause());
  daemon.ask(10);
  EXPECT_EQ(-1, daemon.answer_within(settle));
  EXPECT_TRUE(session_.Resume());
  EXPECT_EQ(11, daemon.answer_within(patience));
}

TEST_F(server_session_test, pause_and_resume_log_as_the_state_allows) {
  session_.Resume();
  session_.Pause();
  session_.Pause();
  session_.Resume();
  EXPECT_EQ(1u, count_of("[Server] Server session paused"));
  EXPECT_EQ(2u, count_of("[Server] Server session resumed"));
}

TEST_F(server_session_test, reports_made_while_paused_fire_after_resume_in_their_order) {
  daemon_t first(socket_path_);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(reports_.wait_for_count(1));
  const std::string id = reports_.reports()[0].substr(1);

  daemon_t second;
  ASSERT_TRUE(session_.Pause());
  first.hang_up();
  std::this_thread::sleep_for(settle);
  second.connect_to(socket_path_);
  ASSERT_TRUE(second.connected());
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(1u, reports_.reports().size());

  session_.Resume();
  ASSERT_TRUE(reports_.wait_for_count(3));
  // The descriptor of the first daemon is free again once its close was reported, and the second one takes it.
  EXPECT_EQ((std::vector<std::string>{"+" + id, "-" + id, "+" + id}), reports_.reports());
}

TEST_F(server_session_test, a_daemon_gone_in_the_middle_of_a_request_is_reported_closed) {
  daemon_t daemon(socket_path_);
  ASSERT_TRUE(daemon.connected());
  ASSERT_TRUE(reports_.wait_for_count(1));
  daemon.send_bytes(daemon_t::int32_bytes(slow_id).substr(0, 2));
  // A worker now waits for the rest of the id; it meets the end of the stream instead.
  std::this_thread::sleep_for(settle);
  daemon.close_now();
  ASSERT_TRUE(reports_.wait_for_count(2));
  EXPECT_EQ("-" + reports_.reports()[0].substr(1), reports_.reports()[1]);
}

TEST_F(server_session_test, reopening_on_a_new_address_while_paused_completes) {
  daemon_t daemon(socket_path_);
  ASSERT_TRUE(daemon.connected());
  ASSERT_TRUE(reports_.wait_for_count(1));
  ASSERT_TRUE(session_.Pause());
  const std::string moved = dir_ / "moved.sock";
  std::future<bool> reopen = std::async(std::launch::async, [&] {
    return session_.Open(std::vector<std::string>{"local:" + moved}, quelt::ipc::ConnSettings(), nullptr);
  });
  ASSERT_EQ(std::future_status::ready, reopen.wait_for(patience));
  EXPECT_TRUE(reopen.get());
  session_.Resume();

  daemon_t next(moved);
  ASSERT_TRUE(next.connected());
  next.ask(20);
  EXPECT_EQ(21, next.answer_within(patience));
  // Only daemons' connections are reported: the listener that the re-open closed never was one.
  ASSERT_TRUE(reports_.wait_for_count(2));
  const std::vector<std::string> reports = reports_.reports();
  for (size_t i = 0; i < reports.size(); ++i) {
    if (reports[i][0] != '-') continue;
    const std::string opened = "+" + reports[i].substr(1);
    EXPECT_NE(reports.begin() + i, std::find(reports.begin(), reports.begin() + i, opened)) << reports[i];
  }
}

TEST_F(server_session_test, after_the_gate_stop_nothing_passes) {
  daemon_t daemon(socket_path_);
  ASSERT_TRUE(daemon.connected());
  ASSERT_TRUE(reports_.wait_for_count(1));
  ASSERT_TRUE(session_.Pause());
  daemon_t held(socket_path_);
  ASSERT_TRUE(held.connected());
  std::this_thread::sleep_for(settle);
  session_.stop_gate();
  EXPECT_TRUE(session_.Pause());
  EXPECT_TRUE(session_.Resume());

  daemon.ask(30);
  EXPECT_EQ(-1, daemon.answer_within(settle));
  daemon_t late(socket_path_);
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(1u, reports_.reports().size());
}

// The session has no time-out here: only the gate's stop can end the wait for the rest of the stalled request.
TEST_F(server_session_test, the_gate_stop_cuts_a_request_held_half_sent_and_a_handler_at_work_still_answers) {
  daemon_t working(socket_path_);
  daemon_t stalled(socket_path_);
  ASSERT_TRUE(working.connected());
  ASSERT_TRUE(stalled.connected());
  working.ask(5);
  ASSERT_TRUE(proto_.wait_started());
  stalled.send_bytes(daemon_t::int32_bytes(slow_id).substr(0, 2));
  // The other worker now waits for the rest of the id.
  std::this_thread::sleep_for(settle);
  session_.stop_gate();
  EXPECT_TRUE(stalled.cut_within(std::chrono::duration_cast<std::chrono::milliseconds>(patience)));
  proto_.release();
  EXPECT_EQ(6, working.answer_within(std::chrono::duration_cast<std::chrono::milliseconds>(patience)));
}

TEST(server_session_reports, refuse_a_missing_or_closed_connection) {
  server_session_t session;
  struct case_t {
    const char* name;
    bool open;
    const char* text;
  };
  const case_t cases[] = {
      {"open", true, "server_session_t::NotifyOpen: the 'an ipc connection' parameter is invalid"},
      {"close", false, "server_session_t::NotifyClose: the 'an ipc connection' parameter is invalid"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const QuConnection none;
    const QuConnection closed = quelt::ipc::QuIpcFactory::Instance()->CreateIpc(std::string(), "local:/nowhere");
    for (const QuConnection& connection : {none, closed}) {
      try {
        if (c.open) {
          session.NotifyOpen(connection);
        } else {
          session.NotifyClose(connection);
        }
        ADD_FAILURE() << "no error";
      } catch (const QuParameterError& e) {
        EXPECT_EQ(c.text, std::string(e.what()));
      }
    }
  }
}

}  // namespace
