#include "net2/transport_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/qu_passed_descriptors.h"
#include "kern/exception.h"
#include "net2/read_gate.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"
#include "tests/support/passed_descriptors.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using net2::request_queue;
using net2::transport_layer;
using peers::stream_peer_t;
typedef boost::system::error_code error_code_t;

// Records every event; hooks let a test act from inside one.
class sink_t : public net2::transport_layer_events {
 public:
  void on_connected(const error_code_t& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_.push_back(error);
  }
  void on_disconnected() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++disconnected_;
      disconnect_thread_ = std::this_thread::get_id();
      hook = on_disconnect_;
    }
    if (hook) hook();
  }
  void on_data_arrived(request_queue& data) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const request_queue::request& r : data) {
        const boost::asio::const_buffer b = r;
        blocks_.push_back(std::string(static_cast<const char*>(b.data()), b.size()));
      }
      hook = on_data_;
    }
    if (hook) hook();
  }
  bool may_read() override { return may_read_; }

  void set_may_read(bool value) { may_read_ = value; }
  std::vector<error_code_t> connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }
  int disconnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
  }
  std::thread::id disconnect_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnect_thread_;
  }
  std::vector<std::string> blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  std::string data() const {
    std::string all;
    for (const std::string& b : blocks()) all += b;
    return all;
  }

  // A test clears the hooks it set before the objects they use go away.
  void set_on_disconnect(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_disconnect_ = std::move(hook);
  }
  void set_on_data(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_data_ = std::move(hook);
  }

 private:
  std::function<void()> on_disconnect_;  // guarded by mutex_
  std::function<void()> on_data_;        // guarded by mutex_
  std::atomic<bool> may_read_{true};
  mutable std::mutex mutex_;
  std::vector<error_code_t> connected_;
  int disconnected_ = 0;
  std::thread::id disconnect_thread_;
  std::vector<std::string> blocks_;
};

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  return stream_peer_t::wait_until(condition, limit);
}

net2::detail::tcp_endpoint_t loopback(unsigned short port, const char* address = "127.0.0.1") {
  return net2::detail::tcp_endpoint_t(boost::asio::ip::make_address(address), port);
}

// A free port on 127.0.0.1 with nothing listening: bound, then closed.
unsigned short refused_port() {
  boost::asio::io_service io;
  boost::asio::ip::tcp::acceptor acceptor(io, loopback(0));
  return acceptor.local_endpoint().port();
}

std::vector<std::string> lines_starting(capture_logger_t* log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : log->texts()) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

// The debug line of a failed read or send ("Read", "Send") on the named connection.
std::string operation_failed(const std::string& name, const char* operation, const error_code_t& error) {
  return "[Layer/Transport] " + name + ": " + operation + " operation failed because of " + error.message() + " (" +
         std::to_string(error.value()) + ")";
}

struct stat_t {
  uint32_t reads, sends, failed_reads, failed_sends;
  bool operator==(const stat_t& o) const {
    return reads == o.reads && sends == o.sends && failed_reads == o.failed_reads && failed_sends == o.failed_sends;
  }
};

std::ostream& operator<<(std::ostream& os, const stat_t& s) {
  return os << "{" << s.reads << ", " << s.sends << ", " << s.failed_reads << ", " << s.failed_sends << "}";
}

stat_t stat_of(const boost::shared_ptr<transport_layer>& layer) {
  stat_t s;
  layer->get_stat(s.reads, s.sends, s.failed_reads, s.failed_sends);
  return s;
}

// A unix stream socket bound at the path, not yet listening; -1 when it could not be bound.
int bound_unix_socket(const std::string& path) {
  const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return socket_fd;
  close(socket_fd);
  return -1;
}

class transport_layer_test : public ::testing::Test {
 protected:
  transport_layer_test() : log(install_capture_logger(12)), runner(io) {}
  ~transport_layer_test() override {
    layer.reset();
    runner.stop();
    if_logger_t::Log.replace(nullptr);
  }

  void make_layer(const net2::transport_layer_options& options = net2::transport_layer_options()) {
    layer = transport_layer::create(io, options);
    layer->set_events(sink);
  }

  // Our end of a connected pair of local sockets, for attach; theirs is the peer's.
  boost::shared_ptr<boost::asio::local::stream_protocol::socket> local_pair(
      boost::asio::local::stream_protocol::socket& theirs) {
    auto ours = boost::make_shared<boost::asio::local::stream_protocol::socket>(io);
    boost::asio::local::connect_pair(*ours, theirs);
    return ours;
  }

  void connect(const net2::detail::stream_endpoints_variant& endpoint) {
    layer->async_connect(endpoint);
    ASSERT_TRUE(wait_for([&] { return !sink->connected().empty(); }));
    ASSERT_FALSE(sink->connected().front()) << sink->connected().front().message();
  }

  // Waits until the completions queued on the connection's strand have run, so that none of them holds the back
  // end when the test replaces it.
  void settle() {
    std::promise<void> done;
    boost::asio::post(*layer->get_strand(), [&done] { done.set_value(); });
    done.get_future().wait();
  }

  // What each request's callback reported, in order; written on the io_service's thread.
  class outcomes_t {
   public:
    void add(bool sent) {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(sent);
    }
    std::vector<bool> get() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return values_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<bool> values_;  // guarded by mutex_
  };

  // Sends text as one queue of several requests.
  boost::shared_ptr<outcomes_t> send(const std::string& text, std::atomic<int>* completions) {
    auto outcomes = boost::make_shared<outcomes_t>();
    request_queue q;
    for (size_t at = 0; at < text.size(); at += 3) {
      const std::string piece = text.substr(at, 3);
      q.push_back(request_queue::request::create_cloned(piece.data(), piece.size(),
                                                        [outcomes](bool sent) { outcomes->add(sent); }));
    }
    layer->async_send(std::move(q), [completions] { ++*completions; });
    return outcomes;
  }

  boost::asio::io_service io;
  capture_logger_t* log;
  test_support_n::io_runner_t runner;
  boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
  boost::shared_ptr<transport_layer> layer;
};

TEST_F(transport_layer_test, names_of_every_back_end) {
  test_support_n::temp_dir_t dir;
  stream_peer_t v4("127.0.0.1", stream_peer_t::silent);
  stream_peer_t v6("::1", stream_peer_t::silent);
  stream_peer_t unx(dir / "peer.sock", stream_peer_t::silent, true);
  make_layer();
  EXPECT_EQ(layer->get_name(), "<unbounded>");
  EXPECT_EQ(layer->get_name(true, true, true), "<unbounded>");

  struct case_t {
    net2::detail::stream_endpoints_variant endpoint;
    std::string name;
  };
  const case_t cases[] = {
      {loopback(v4.port()), "tcp/127.0.0.1:" + std::to_string(v4.port())},
      {loopback(v6.port(), "::1"), "tcp/::1:" + std::to_string(v6.port())},
      {net2::detail::unx_endpoint_t(unx.path()), "unx/" + unx.path()},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    layer->async_connect(c.endpoint);
    // Named at once, before the connect completes.
    EXPECT_EQ(layer->get_name(), c.name);
    ASSERT_TRUE(wait_for([&] { return layer->get_name(true, false, true) == c.name; }));
  }
  EXPECT_EQ(layer->get_name(false, false, false), unx.path());

  layer->async_connect_loop();
  EXPECT_EQ(layer->get_name(), "loop");
  EXPECT_EQ(layer->get_name(true, true, true), "loop");
  layer->disconnect();
  EXPECT_EQ(layer->get_name(), "<unbounded>");
}

TEST_F(transport_layer_test, a_failed_connect_names_a_bad_endpoint_with_one_report_or_two_with_resolve) {
  make_layer();
  const unsigned short port = refused_port();
  layer->async_connect(loopback(port));
  ASSERT_TRUE(wait_for([&] { return !sink->connected().empty(); }));
  const std::string report = "Cannot format endpoint because of ";
  EXPECT_EQ(layer->get_name(true, false, true), "<bad_endpoint>");
  EXPECT_EQ(lines_starting(log, report).size(), 1u);
  EXPECT_EQ(layer->get_name(true, true, true), "<bad_endpoint>");
  EXPECT_EQ(lines_starting(log, report).size(), 3u);
  for (const capture_logger_t::line_t& line : log->lines()) {
    if (line.text.compare(0, report.size(), report) == 0) {
      EXPECT_EQ(line.level, 5);
    }
  }
}

TEST_F(transport_layer_test, a_refused_connect_reports_the_error_and_never_a_disconnect) {
  make_layer();
  const unsigned short port = refused_port();
  layer->async_connect(loopback(port));
  ASSERT_TRUE(wait_for([&] { return !sink->connected().empty(); }));
  EXPECT_EQ(sink->connected().front(), boost::asio::error::connection_refused);
  const std::string name = "tcp/127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(lines_starting(log, "[Layer/Transport]"),
            std::vector<std::string>{"[Layer/Transport] " + name + ": Async connect failed because of " +
                                     error_code_t(boost::asio::error::connection_refused).message()});
  layer->disconnect();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->disconnected(), 0);
  EXPECT_EQ(sink->connected().size(), 1u);
  EXPECT_EQ(lines_starting(log, "[Layer/Transport] " + name + ": dead").size(), 1u);
}

TEST_F(transport_layer_test, disconnect_during_a_pending_connect_reports_nothing) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  make_layer();
  // Hold the io_service's only thread so that the connect cannot complete before the disconnect.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  boost::asio::post(io, [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  layer->async_connect(loopback(peer.port()));
  layer->disconnect();
  release.set_value();
  ASSERT_TRUE(wait_for([&] { return peer.accepted() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sink->connected().empty());
  EXPECT_EQ(sink->disconnected(), 0);
}

TEST_F(transport_layer_test, a_second_connect_ends_the_first_connection_inside_the_call) {
  stream_peer_t first("127.0.0.1", stream_peer_t::silent);
  stream_peer_t second("127.0.0.1", stream_peer_t::silent);
  make_layer();
  connect(loopback(first.port()));
  settle();
  EXPECT_EQ(sink->disconnected(), 0);
  layer->async_connect(loopback(second.port()));
  EXPECT_EQ(sink->disconnected(), 1);
  EXPECT_EQ(sink->disconnect_thread(), std::this_thread::get_id());
  ASSERT_TRUE(wait_for([&] { return sink->connected().size() == 2; }));
  EXPECT_FALSE(sink->connected().back());
  EXPECT_TRUE(wait_for([&] { return first.open_connections() == 0; }));
}

// A back end goes, with its on_disconnected, after the layer has let go of its mutex: the sink may take that mutex
// on any thread, as a call of get_stat does.
TEST_F(transport_layer_test, on_disconnected_runs_after_the_layer_released_its_lock) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  make_layer();
  connect(loopback(peer.port()));
  settle();
  std::future<stat_t> other_thread;
  std::future_status status = std::future_status::deferred;
  sink->set_on_disconnect([&] {
    other_thread = std::async(std::launch::async, [this] { return stat_of(layer); });
    status = other_thread.wait_for(2s);
  });
  layer->disconnect();
  sink->set_on_disconnect(nullptr);
  EXPECT_EQ(sink->disconnected(), 1);
  EXPECT_EQ(status, std::future_status::ready);
}

TEST_F(transport_layer_test, reconnecting_from_on_disconnected_does_not_deadlock) {
  stream_peer_t first("127.0.0.1", stream_peer_t::silent);
  stream_peer_t second("127.0.0.1", stream_peer_t::silent);
  make_layer();
  // The hook owns everything it uses and reaches the layer only weakly: a failed assertion leaves the body with
  // the hook still set, and the fixture's destruction of the layer then raises on_disconnected once more, after
  // these locals are gone and while the fixture's pointer is already null.
  const auto reconnects = std::make_shared<std::atomic<int>>(0);
  const boost::weak_ptr<transport_layer> weak_layer = layer;
  const net2::detail::tcp_endpoint_t target = loopback(second.port());
  sink->set_on_disconnect([reconnects, weak_layer, target] {
    if ((*reconnects)++ != 0) return;
    if (const boost::shared_ptr<transport_layer> strong = weak_layer.lock()) strong->async_connect(target);
  });
  connect(loopback(first.port()));
  ASSERT_TRUE(wait_for([&] { return first.open_connections() == 1; }));
  first.close_connections();
  ASSERT_TRUE(wait_for([&] { return sink->connected().size() == 2; }));
  EXPECT_FALSE(sink->connected().back());
  EXPECT_EQ(layer->get_name(), "tcp/127.0.0.1:" + std::to_string(second.port()));
  EXPECT_TRUE(wait_for([&] { return second.accepted() == 1; }));
  sink->set_on_disconnect(nullptr);
}

TEST_F(transport_layer_test, reads_come_in_blocks_of_the_read_size_and_sends_are_gathered) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  // The layer reads its own part of the record the layers above pass down unchanged.
  net2::transformation_layer_options options;
  options.read_buffer_size = 16;
  make_layer(options);
  connect(loopback(peer.port()));
  ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 1; }));

  std::string payload;
  for (int i = 0; i < 100; ++i) payload += static_cast<char>('a' + i % 26);
  peer.send(payload);
  ASSERT_TRUE(wait_for([&] { return sink->data().size() == payload.size(); }));
  EXPECT_EQ(sink->data(), payload);
  for (const std::string& block : sink->blocks()) {
    EXPECT_GT(block.size(), 0u);
    EXPECT_LE(block.size(), 16u);
  }

  std::atomic<int> completions{0};
  auto outcomes = send("gathered write of several requests", &completions);
  ASSERT_TRUE(wait_for([&] { return completions == 1; }));
  EXPECT_TRUE(wait_for([&] { return peer.received() == "gathered write of several requests"; }));
  EXPECT_EQ(outcomes->get(), std::vector<bool>(12, true));

  // What the peer echoes comes back in blocks of the read size too.
  peer.set_behaviour(stream_peer_t::echo);
  send("echoed", &completions);
  ASSERT_TRUE(wait_for([&] { return sink->data() == payload + "echoed" && completions == 2; }));

  for (const std::string& block : sink->blocks()) EXPECT_LE(block.size(), 16u);
  const stat_t first = stat_of(layer);
  EXPECT_EQ(first.reads, static_cast<uint32_t>(sink->blocks().size()));
  EXPECT_EQ(first.sends, 2u);
  EXPECT_EQ(first.failed_reads, 0u);
  EXPECT_EQ(first.failed_sends, 0u);
  EXPECT_EQ(stat_of(layer), first);
  EXPECT_EQ(stat_of(layer), first);
}

TEST_F(transport_layer_test, peer_close_is_one_read_line_no_failed_read_and_one_disconnect) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  make_layer();
  connect(loopback(peer.port()));
  ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 1; }));
  peer.close_connections();
  ASSERT_TRUE(wait_for([&] { return sink->disconnected() == 1; }));
  const std::string name = "tcp/127.0.0.1:" + std::to_string(peer.port());
  const error_code_t eof = boost::asio::error::eof;
  EXPECT_EQ(lines_starting(log, "[Layer/Transport] " + name + ": Read"),
            std::vector<std::string>{operation_failed(name, "Read", eof)});
  EXPECT_EQ(stat_of(layer), (stat_t{0, 0, 0, 0}));
  EXPECT_EQ(layer->get_name(), "<unbounded>");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sink->disconnected(), 1);
}

TEST_F(transport_layer_test, a_failed_write_drops_the_completion_reports_not_sent_and_disconnects) {
  make_layer();
  boost::asio::local::stream_protocol::socket theirs(io);
  const auto ours = local_pair(theirs);
  layer->attach(ours);
  EXPECT_TRUE(sink->connected().empty());
  ours->shutdown(boost::asio::socket_base::shutdown_send);

  std::atomic<int> completions{0};
  auto outcomes = send("lost", &completions);
  ASSERT_TRUE(wait_for([&] { return sink->disconnected() == 1; }));
  // The requests go with the write's completion, just after the back end.
  EXPECT_TRUE(wait_for([&] { return outcomes->get().size() == 2; }));
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(outcomes->get(), (std::vector<bool>{false, false}));
  EXPECT_EQ(stat_of(layer), (stat_t{0, 0, 0, 1}));
  const error_code_t pipe = boost::asio::error::broken_pipe;
  EXPECT_EQ(lines_starting(log, "[Layer/Transport] unx/: Send"),
            std::vector<std::string>{operation_failed("unx/", "Send", pipe)});
}

TEST_F(transport_layer_test, events_for_a_destroyed_sink_are_dropped) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  make_layer();
  connect(loopback(peer.port()));
  ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 1; }));
  sink.reset();
  peer.send("nobody listens");
  ASSERT_TRUE(wait_for([&] { return stat_of(layer).reads >= 1; }));
  peer.close_connections();
  EXPECT_TRUE(wait_for([&] { return layer->get_name() == "<unbounded>"; }));
}

TEST_F(transport_layer_test, without_a_back_end_a_send_is_dropped) {
  make_layer();
  std::atomic<int> completions{0};
  auto outcomes = send("nobody", &completions);
  EXPECT_EQ(outcomes->get(), (std::vector<bool>{false, false}));
  EXPECT_EQ(completions, 0);
}

TEST_F(transport_layer_test, a_throwing_data_handler_disconnects_and_reaches_the_runner) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  make_layer();
  sink->set_on_data([] { throw std::runtime_error("bad data"); });
  connect(loopback(peer.port()));
  ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 1; }));
  peer.send("x");
  ASSERT_TRUE(wait_for([&] { return sink->disconnected() == 1; }));
  EXPECT_TRUE(wait_for([&] { return runner.escaped() == std::vector<std::string>{"bad data"}; }));
  const std::string name = "tcp/127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(lines_starting(log, "[Layer/Transport] " + name + ": Init"),
            std::vector<std::string>{"[Layer/Transport] " + name +
                                     ": Init disconnect because user`s on_data_arrived handler raised exception"});
  EXPECT_EQ(stat_of(layer).reads, 1u);
}

TEST_F(transport_layer_test, a_throwing_disconnect_handler_is_logged_and_swallowed) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  make_layer();
  sink->set_on_disconnect([] { throw std::runtime_error("sink broke"); });
  connect(loopback(peer.port()));
  settle();
  layer->disconnect();
  EXPECT_EQ(sink->disconnected(), 1);
  std::vector<std::string> errors;
  for (const capture_logger_t::line_t& line : log->lines()) {
    if (line.level == 1) errors.push_back(line.text);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"[Layer/Transport] User on disconnect callback failed because of ",
                                              "  sink broke"}));
}

// ---- idle time-out ----

TEST_F(transport_layer_test, received_data_rearms_the_idle_timer_and_sends_do_not) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  net2::transport_layer_options options;
  options.idle_timeout = boost::posix_time::milliseconds(400);
  make_layer(options);
  connect(loopback(peer.port()));
  ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 1; }));
  // The idle time counts from the last arrival, which comes after its send began: measured from there, the bound
  // below holds however slowly this thread runs.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(50ms);
    start = std::chrono::steady_clock::now();
    peer.send("k");
  }
  EXPECT_EQ(sink->disconnected(), 0) << "data kept arriving within the idle time";

  // Only sending now: the time-out still comes.
  std::atomic<int> completions{0};
  while (sink->disconnected() == 0 && std::chrono::steady_clock::now() - start < 3s) {
    send("s", &completions);
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(sink->disconnected(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  const std::string name = "tcp/127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(lines_starting(log, "[Layer/Transport] " + name + ": Timeout"),
            std::vector<std::string>{"[Layer/Transport] " + name + ": Timeout occurred, disconnect"});
}

TEST_F(transport_layer_test, infinite_idle_time_arms_nothing) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  net2::transport_layer_options options;
  options.idle_timeout = boost::posix_time::pos_infin;
  make_layer(options);
  connect(loopback(peer.port()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink->disconnected(), 0);
}

TEST_F(transport_layer_test, idle_timeout_change_rules) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  const std::string name = "tcp/127.0.0.1:" + std::to_string(peer.port());
  {
    SCOPED_TRACE("from infinity to finite: armed only at the next arrival");
    net2::transport_layer_options options;
    options.idle_timeout = boost::posix_time::pos_infin;
    make_layer(options);
    connect(loopback(peer.port()));
    ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 1; }));
    layer->set_idle_timeout(boost::posix_time::milliseconds(100));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink->disconnected(), 0);
    peer.send("wake");
    EXPECT_TRUE(wait_for([&] { return sink->disconnected() == 1; }, 2000ms));
    EXPECT_EQ(lines_starting(log, "[Layer/Transport] " + name + ": New"),
              std::vector<std::string>{"[Layer/Transport] " + name + ": New idle timeout set to 00:00:00.100000"});
  }
  {
    SCOPED_TRACE("from finite to infinity: the pending wait is cancelled");
    sink = boost::make_shared<sink_t>();
    net2::transport_layer_options options;
    options.idle_timeout = boost::posix_time::milliseconds(400);
    make_layer(options);
    connect(loopback(peer.port()));
    layer->set_idle_timeout(boost::posix_time::pos_infin);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(sink->disconnected(), 0);
    EXPECT_EQ(lines_starting(log, "[Layer/Transport] " + name + ": New").back(),
              "[Layer/Transport] " + name + ": New idle timeout set to +infinity");
  }
  {
    SCOPED_TRACE("stored without a back end: the next connection starts with it");
    sink = boost::make_shared<sink_t>();
    make_layer();
    layer->set_idle_timeout(boost::posix_time::milliseconds(100));
    connect(loopback(peer.port()));
    EXPECT_TRUE(wait_for([&] { return sink->disconnected() == 1; }, 2000ms));
  }
}

// A write whose peer stalls is left half done, its next step queued, when a reconnect replaces the back end: the
// io_service runs nothing in between, so the step meets the dropped back end every time. It must find a live
// socket, closed by then or about to be, and report the request not sent.
TEST(transport_layer_lifetime, a_reconnect_with_a_write_half_done_frees_nothing_the_write_still_uses) {
  boost::asio::io_service io;  // driven by this thread alone
  const auto sink = boost::make_shared<sink_t>();
  const auto layer = transport_layer::create(io, net2::transport_layer_options());
  layer->set_events(sink);
  boost::asio::local::stream_protocol::socket stalled(io);  // never read
  auto ours = boost::make_shared<boost::asio::local::stream_protocol::socket>(io);
  boost::asio::local::connect_pair(*ours, stalled);
  layer->attach(ours);
  ours.reset();  // the back end's alone

  // Far more than the socket buffers hold: the first step writes what fits, the rest waits for the next step.
  const auto bytes = boost::make_shared<const std::string>(std::string(4 << 20, 'q'));
  std::vector<bool> outcomes;
  bool completed = false;
  layer->async_send(request_queue::request::create_sptr(bytes, [&outcomes](bool sent) { outcomes.push_back(sent); }),
                    [&completed] { completed = true; });
  stream_peer_t next("127.0.0.1", stream_peer_t::silent);
  layer->async_connect(loopback(next.port()));
  EXPECT_EQ(sink->disconnected(), 1);

  io.poll();
  ASSERT_TRUE(wait_for([&] {
    io.poll();
    return !outcomes.empty() && sink->connected().size() == 1;
  }));
  EXPECT_EQ(outcomes, std::vector<bool>{false});
  EXPECT_FALSE(completed);
  EXPECT_FALSE(sink->connected().front());
  // The stalled peer reads what the first step wrote, then the end of the stream: the old socket was closed.
  error_code_t error;
  std::vector<char> buffer(1 << 16);
  size_t received = 0;
  while (!error) received += stalled.read_some(boost::asio::buffer(buffer), error);
  EXPECT_EQ(error, boost::asio::error::eof);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, bytes->size());
  layer->disconnect();
  io.poll();
}

// ---- loop ----

TEST_F(transport_layer_test, loop_completes_at_once_delivers_later_and_counts_twice) {
  make_layer();
  layer->async_connect_loop();
  ASSERT_TRUE(wait_for([&] { return sink->connected().size() == 1; }));
  EXPECT_FALSE(sink->connected().front());

  // Hold the io_service so that the delivery cannot overtake the check.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  boost::asio::post(io, [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  std::atomic<int> completions{0};
  auto outcomes = send("looped back", &completions);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(outcomes->get(), std::vector<bool>(4, true));
  EXPECT_TRUE(sink->blocks().empty());
  release.set_value();
  ASSERT_TRUE(wait_for([&] { return sink->data() == "looped back"; }));
  EXPECT_EQ(stat_of(layer), (stat_t{1, 1, 0, 0}));
  // The loop lives until its last posted delivery is gone, then says it is disconnected.
  layer->disconnect();
  EXPECT_TRUE(wait_for([&] { return sink->disconnected() == 1; }));
}

// Many whole blocks already in the socket, then its end, before the layer reads at all: a back end may take
// several of them in one completion, but each still comes alone, in order, counted, and the end of stream after
// the last, read at once like the blocks before it.
TEST_F(transport_layer_test, blocks_waiting_in_the_socket_come_one_by_one_in_order_then_the_end) {
  net2::transport_layer_options options;
  options.read_buffer_size = 16;
  make_layer(options);
  boost::asio::local::stream_protocol::socket theirs(io);
  const auto ours = local_pair(theirs);
  std::string payload;
  for (int i = 0; i < 100 * 16; ++i) payload += static_cast<char>('a' + i % 23);
  boost::asio::write(theirs, boost::asio::buffer(payload));
  theirs.shutdown(boost::asio::socket_base::shutdown_send);

  layer->attach(ours);
  ASSERT_TRUE(wait_for([&] { return sink->disconnected() == 1; }));
  EXPECT_EQ(sink->data(), payload);
  const std::vector<std::string> blocks = sink->blocks();
  ASSERT_EQ(blocks.size(), 100u);
  for (const std::string& block : blocks) EXPECT_EQ(block.size(), 16u);
  EXPECT_EQ(stat_of(layer), (stat_t{100, 0, 0, 0}));
  const error_code_t eof = boost::asio::error::eof;
  EXPECT_EQ(lines_starting(log, "[Layer/Transport] unx/: Read"),
            std::vector<std::string>{operation_failed("unx/", "Read", eof)});
}

// Whoever binds a unix: server's path is the agent's peer. What it passes over the connection never reaches the
// io_service's threads: the kernel refuses it, or the reads take it for the closer, which resets a passed socket at
// once; the bytes come as ever, a byte sent out of band among them, in line.
TEST_F(transport_layer_test, descriptors_a_unix_server_passes_never_reach_the_readers) {
  struct case_t {
    const char* name;
    bool lacks;  // as on a kernel without SO_PASSRIGHTS
    int flags;
  } cases[] = {
      {"as the kernel is", false, 0},
      {"without the kernel's refusal", true, 0},
      {"without the kernel's refusal, out of band", true, MSG_OOB},
  };
  test_support_n::temp_dir_t dir;
  int n = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    quelt::ipc::PretendKernelLacksPassRights(c.lacks);
    const std::string path = dir.path() + "/server" + std::to_string(n++);
    const int listener = bound_unix_socket(path);
    ASSERT_LE(0, listener);
    ASSERT_EQ(0, listen(listener, 1));
    sink = boost::make_shared<sink_t>();
    make_layer();
    connect(net2::detail::unx_endpoint_t(path));
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_NE(-1, server);

    test_support_n::lingering_t lingering;
    const bool refused = !c.lacks && quelt::ipc::KernelRefusesPassedDescriptors();
    const int sent = test_support_n::SendWithDescriptors(server, "a", {lingering.socket}, c.flags);
    if (refused) {
      EXPECT_EQ(EPERM, sent);
      ASSERT_EQ(1, ::send(server, "a", 1, MSG_NOSIGNAL));
    } else {
      ASSERT_EQ(0, sent) << strerror(sent);
      lingering.CloseOwnCopy();  // the connection's queue holds the last reference
    }
    ASSERT_EQ(1, ::send(server, "b", 1, MSG_NOSIGNAL));
    EXPECT_TRUE(wait_for([&] { return sink->data() == "ab"; }, 2000ms)) << "read: " << sink->data();
    if (!refused) {
      EXPECT_TRUE(lingering.PeerSeesTheEnd(5000ms)) << "the passed socket was not reset";
    }
    layer.reset();
    close(server);
    close(listener);
  }
  quelt::ipc::PretendKernelLacksPassRights(false);
}

// Makes the bound socket listen as the user: the kernel names whoever called listen to those who connect
// (SO_PEERCRED). False when the child could not.
bool listen_as(int listener, uid_t user) {
  const pid_t child = fork();
  if (child == 0) {
    const bool done = setresgid(user, user, user) == 0 && setresuid(user, user, user) == 0 && listen(listener, 1) == 0;
    _exit(done ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whoever listens at a unx/ server's path is the server the agent logs in at: another user's listener is a failed
// connect (EACCES) with one ERROR line, nothing it sent is delivered, and a socket it passed with its first bytes goes
// to the closer, which resets it at once. Root's listener is taken.
TEST_F(transport_layer_test, a_unix_server_listening_as_another_user_is_refused_and_what_it_passed_let_go) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const uid_t other = 12345;
  struct case_t {
    const char* name;
    uid_t user;
    bool lacks;  // as on a kernel without SO_PASSRIGHTS: the listener passes a lingering socket
  } cases[] = {
      {"root's", 0, false},
      {"another user's", other, false},
      {"another user's, passing a socket, without the kernel's refusal", other, true},
  };
  test_support_n::temp_dir_t dir;
  int n = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    quelt::ipc::PretendKernelLacksPassRights(c.lacks);
    const std::string path = dir.path() + "/server" + std::to_string(n++);
    const int listener = bound_unix_socket(path);
    ASSERT_LE(0, listener);
    ASSERT_TRUE(listen_as(listener, c.user));
    sink = boost::make_shared<sink_t>();
    make_layer();
    test_support_n::lingering_t lingering;
    int server = -1;
    {
      // The connect completes only once the server has sent its first bytes.
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::promise<void> holding;
      boost::asio::post(io, [&holding, released] {
        holding.set_value();
        released.wait();
      });
      holding.get_future().wait();
      layer->async_connect(net2::detail::unx_endpoint_t(path));
      server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c.lacks) {
        EXPECT_EQ(0, test_support_n::SendWithDescriptors(server, "a", {lingering.socket}, 0));
        lingering.CloseOwnCopy();  // the connection's queue holds the last reference
      } else {
        EXPECT_EQ(1, ::send(server, "a", 1, MSG_NOSIGNAL));
      }
      release.set_value();
    }
    ASSERT_TRUE(wait_for([&] { return !sink->connected().empty(); }));
    const std::vector<std::string> refusals =
        lines_starting(log, "[Layer/Transport] unx/" + path + ": Refused as the central server");
    if (c.user == 0) {
      EXPECT_FALSE(sink->connected().front()) << sink->connected().front().message();
      EXPECT_TRUE(wait_for([&] { return sink->data() == "a"; }, 2000ms));
      EXPECT_TRUE(refusals.empty());
    } else {
      EXPECT_EQ(sink->connected().front(), error_code_t(EACCES, boost::system::system_category()));
      EXPECT_EQ(refusals, std::vector<std::string>{"[Layer/Transport] unx/" + path +
                                                   ": Refused as the central server: its socket is user 12345's, "
                                                   "neither root's nor the agent's own"});
      if (c.lacks) {
        EXPECT_TRUE(lingering.PeerSeesTheEnd(5000ms)) << "the passed socket was not reset";
      }
      EXPECT_EQ(sink->data(), "");
      EXPECT_EQ(sink->disconnected(), 0);
    }
    layer.reset();
    close(server);
    close(listener);
  }
  quelt::ipc::PretendKernelLacksPassRights(false);
}

// The bytes already waiting belong to the connection the sink ended: none of them may reach it afterwards.
TEST_F(transport_layer_test, a_sink_that_disconnects_gets_no_block_that_was_already_waiting) {
  net2::transport_layer_options options;
  options.read_buffer_size = 16;
  make_layer(options);
  boost::asio::local::stream_protocol::socket theirs(io);
  const auto ours = local_pair(theirs);
  boost::asio::write(theirs, boost::asio::buffer(std::string(40 * 16, 'w')));
  sink->set_on_data([this] { layer->disconnect(); });

  layer->attach(ours);
  ASSERT_TRUE(wait_for([&] { return sink->disconnected() == 1; }));
  settle();
  sink->set_on_data(nullptr);
  EXPECT_EQ(sink->blocks(), std::vector<std::string>{std::string(16, 'w')});
  EXPECT_EQ(stat_of(layer), (stat_t{1, 0, 0, 0}));
}

// ---- reading held back by the sink ----

TEST_F(transport_layer_test, a_sink_that_may_not_read_gets_the_block_in_hand_and_nothing_more_until_resumed) {
  net2::transport_layer_options options;
  options.read_buffer_size = 16;
  make_layer(options);
  boost::asio::local::stream_protocol::socket theirs(io);
  const auto ours = local_pair(theirs);
  std::string payload;
  for (int i = 0; i < 40 * 16; ++i) payload += static_cast<char>('a' + i % 23);
  boost::asio::write(theirs, boost::asio::buffer(payload));
  sink->set_may_read(false);

  layer->attach(ours);
  ASSERT_TRUE(wait_for([&] { return !sink->blocks().empty(); }));
  layer->resume_reading();  // still not allowed: asks again and stays held
  settle();
  settle();
  EXPECT_EQ(sink->blocks(), std::vector<std::string>{payload.substr(0, 16)});

  sink->set_may_read(true);
  layer->resume_reading();
  ASSERT_TRUE(wait_for([&] { return sink->data().size() == payload.size(); })) << sink->data().size();
  EXPECT_EQ(sink->data(), payload);
  EXPECT_EQ(sink->disconnected(), 0);
}

TEST_F(transport_layer_test, the_idle_time_out_ends_a_connection_whose_reading_is_held_back_with_its_line) {
  net2::transport_layer_options options;
  options.read_buffer_size = 16;
  options.idle_timeout = boost::posix_time::milliseconds(300);
  make_layer(options);
  boost::asio::local::stream_protocol::socket theirs(io);
  const auto ours = local_pair(theirs);
  sink->set_may_read(false);
  layer->attach(ours);
  // The peer keeps sending; none of it is read past the first block.
  for (int i = 0; i < 20 && sink->disconnected() == 0; ++i) {
    error_code_t ignored;
    boost::asio::write(theirs, boost::asio::buffer(std::string(16, 'p')), ignored);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(wait_for([&] { return sink->disconnected() == 1; }));
  EXPECT_EQ(sink->blocks().size(), 1u);
  EXPECT_EQ(lines_starting(log, "[Layer/Transport] unx/: Nothing read"),
            std::vector<std::string>{
                "[Layer/Transport] unx/: Nothing read for 00:00:00.300000 while the peer reads nothing of ours, "
                "disconnect"});
}

// ---- reading held back while the work that arrived waits ----

TEST(read_gate_test, closes_above_the_hold_mark_and_resumes_once_at_the_resume_mark) {
  int resumes = 0;
  const boost::shared_ptr<net2::read_gate> gate = net2::read_gate::create([&resumes] { ++resumes; });
  std::vector<net2::read_gate::ticket_t> tickets;
  for (size_t i = 0; i < net2::read_gate::hold_mark; ++i) tickets.push_back(gate->take());
  EXPECT_TRUE(gate->open());
  tickets.push_back(gate->take());
  EXPECT_FALSE(gate->open());
  // A copy is the same piece of work.
  net2::read_gate::ticket_t copy = tickets.back();
  tickets.pop_back();
  EXPECT_FALSE(gate->open());
  copy.reset();
  EXPECT_TRUE(gate->open());
  EXPECT_EQ(resumes, 0) << "resumed above the resume mark";
  while (tickets.size() > net2::read_gate::resume_mark) tickets.pop_back();
  EXPECT_EQ(resumes, 1);
  tickets.clear();
  EXPECT_EQ(resumes, 1) << "resumed again without having been closed";
  EXPECT_EQ(gate->taken(), 0u);
}

// The sink hands each block to a worker thread as a piece of work and reads on only while the gate lets it; the
// worker drains the work meanwhile, so the pause and the resume cross threads as in the agent.
class gated_sink_t : public sink_t {
 public:
  explicit gated_sink_t(std::function<void()> resume) : gate_(net2::read_gate::create(std::move(resume))) {
    worker_ = std::thread([this] { drain(); });
  }
  ~gated_sink_t() override {
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      ending_ = true;
    }
    work_ready_.notify_one();
    worker_.join();
  }
  void on_data_arrived(request_queue& data) override {
    sink_t::on_data_arrived(data);
    net2::read_gate::ticket_t ticket = gate_->take();
    size_t out = gate_->taken();
    size_t seen = most_out_;
    while (out > seen && !most_out_.compare_exchange_weak(seen, out)) {
    }
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      work_.push_back(std::move(ticket));
    }
    work_ready_.notify_one();
  }
  bool may_read() override {
    const bool open = gate_->open();
    if (!open) ++pauses_;
    return open;
  }
  size_t most_out() const { return most_out_; }
  int pauses() const { return pauses_; }

 private:
  void drain() {
    std::unique_lock<std::mutex> lock(work_mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return ending_ || !work_.empty(); });
      if (work_.empty()) return;
      net2::read_gate::ticket_t done = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      done.reset();
      lock.lock();
    }
  }

  const boost::shared_ptr<net2::read_gate> gate_;
  std::atomic<size_t> most_out_{0};
  std::atomic<int> pauses_{0};
  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<net2::read_gate::ticket_t> work_;  // guarded by work_mutex_
  bool ending_ = false;                          // guarded by work_mutex_
  std::thread worker_;
};

TEST_F(transport_layer_test, work_that_waits_beyond_the_gate_pauses_reading_and_its_draining_reads_everything) {
  net2::transport_layer_options options;
  options.read_buffer_size = 16;
  options.idle_timeout = boost::posix_time::seconds(30);
  make_layer(options);
  const boost::weak_ptr<transport_layer> weak_layer = layer;
  const auto gated = boost::make_shared<gated_sink_t>([weak_layer] {
    if (const boost::shared_ptr<transport_layer> alive = weak_layer.lock()) alive->resume_reading();
  });
  layer->set_events(gated);
  boost::asio::local::stream_protocol::socket theirs(io);
  const auto ours = local_pair(theirs);
  std::string payload;
  for (int i = 0; i < 400 * 16; ++i) payload += static_cast<char>('a' + i % 23);
  boost::asio::write(theirs, boost::asio::buffer(payload));

  layer->attach(ours);
  ASSERT_TRUE(wait_for([&] { return gated->data().size() == payload.size(); }, 20000ms)) << gated->data().size();
  EXPECT_EQ(gated->data(), payload) << "a block was lost or reordered across a pause";
  EXPECT_GT(gated->pauses(), 0) << "the work never held reading back";
  // The gate is asked before a block read is delivered, which takes one more ticket; the block in hand when it
  // said no is still delivered, and nothing after it.
  EXPECT_LE(gated->most_out(), net2::read_gate::hold_mark + 2);
  EXPECT_EQ(gated->disconnected(), 0);
  layer.reset();
}

TEST_F(transport_layer_test, zero_read_size_is_refused_at_create) {
  net2::transport_layer_options options;
  options.read_buffer_size = 0;
  EXPECT_THROW(transport_layer::create(io, options), BUG_exception_shell_t);
}

TEST(transport_layer_death, idle_timeout_on_the_loop_stops_the_process) {
  EXPECT_DEATH(
      {
        boost::asio::io_service io;
        auto layer = transport_layer::create(io, net2::transport_layer_options());
        layer->async_connect_loop();
        layer->set_idle_timeout(boost::posix_time::seconds(1));
      },
      "Timeout feature is not implemented for application loop");
}

}  // namespace
