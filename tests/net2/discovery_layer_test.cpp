/*
 * Drives a whole transformation_layer from a connection spec to the sink's on_connected, over real
 * loopback sockets. A spec is split at blanks: stream entries become candidates as they are,
 * datagram entries are first explored by UDP requests whose answers add candidates. The candidates
 * are then tried until one connects, or 111 is reported. The tests compare the sink's events, the
 * peers' counters and the captured log lines. Where the order of calls against completions
 * matters, they hold the only io thread while they make the calls.
 */
#include "net2/discovery_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "net2/transformation_layer.h"
#include "tests/net2/column_support.h"
#include "tests/peers/datagram_responder.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"

namespace {

using namespace column_test_n;
using namespace std::chrono_literals;
using net2::transformation_layer;
using peers::datagram_responder_t;
using peers::stream_peer_t;
// A steady clock, so a change of the system time cannot disturb the elapsed times checked below.
typedef std::chrono::steady_clock clock_t_;

// ECONNREFUSED on Linux. The layer reports the same code when a spec leaves no usable candidate
// and no connect was tried at all.
const int refused_code = 111;

// A free port on 127.0.0.1 with nothing listening: bound, then closed.
unsigned short refused_port() {
  // Port 0 lets the system choose. The number is read before the acceptor's destructor closes the
  // socket, and a later connect is refused as long as no other process takes the port.
  boost::asio::io_service io;
  const boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
  boost::asio::ip::tcp::acceptor acceptor(io, any);
  return acceptor.local_endpoint().port();
}

std::string tcp(unsigned short port) { return "tcp/127.0.0.1:" + std::to_string(port); }
std::string udp(unsigned short port) { return "udp/127.0.0.1:" + std::to_string(port); }

// The whole column over the stream peer and the UDP responder, with explorations shortened to two requests 150 ms
// apart.
class discovery_layer_test : public ::testing::Test {
 protected:
  // The capture logger is installed before the layer exists, so lines logged from its creation on
  // can be captured.
  discovery_layer_test() : log(install_capture_logger(12)), runner(io) {
    layer = transformation_layer::create(io, net2::transformation_layer_options());
    layer->set_events(sink);
    net2::discovery::explorer_settings settings;
    // Two requests with 150 ms after each make an exploration last about 300 ms. The tests ask for
    // at least 290 ms, which leaves a little room for rounding.
    settings.m_timeout = boost::posix_time::milliseconds(150);
    settings.m_retries = 2;
    layer->set_explore_settings(settings);
  }
  // The hook goes first because it may refer to locals of a test that returned early. The logger
  // goes last, since the io thread may still write lines until the runner has stopped.
  ~discovery_layer_test() override {
    sink->set_on_connect(nullptr);
    layer.reset();
    runner.stop();
    if_logger_t::Log.replace(nullptr);
  }

  // A responder on the stream peer's port, answering every request with its payload.
  std::unique_ptr<datagram_responder_t> responder_on(const stream_peer_t& server) {
    // UDP and TCP ports are separate, so the responder can share the number of the stream peer,
    // and the server found by UDP is then reachable by TCP. The 0 in the reply picks the socket to
    // answer from, here the one on that port.
    return std::unique_ptr<datagram_responder_t>(new datagram_responder_t(
        [](const std::string& payload, size_t) {
          return std::vector<datagram_responder_t::reply_t>{{0, payload}};
        },
        std::string(), server.port()));
  }

  size_t connected_count() const { return sink->connected().size(); }
  bool wait_connected(size_t count) {
    return wait_for([&] { return connected_count() >= count; });
  }
  std::vector<std::string> lines(const std::string& prefix) const { return lines_with(log->texts(), prefix); }

  // Declared first, so that it is built before the runner and the layer that use it and destroyed
  // after them.
  boost::asio::io_service io;
  capture_logger_t* log;
  test_support_n::io_runner_t runner;
  boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
  boost::shared_ptr<transformation_layer> layer;
};

TEST_F(discovery_layer_test, an_answering_server_is_connected_by_tcp_after_the_exploration) {
  stream_peer_t server("127.0.0.1", stream_peer_t::silent);
  const auto responder = responder_on(server);
  const auto start = clock_t_::now();
  layer->async_connect("hello@" + udp(server.port()));
  ASSERT_TRUE(wait_connected(1));
  const auto connected_at = clock_t_::now();
  EXPECT_FALSE(sink->connected().front()) << sink->connected().front().message();
  // Two requests although the first was answered: an answer does not end the exploration early.
  ASSERT_EQ(responder->requests().size(), 2u);
  EXPECT_EQ(responder->requests()[0].payload, "hello");
  // The exploration ends one interval after its second request; only then is the server tried.
  EXPECT_GE(connected_at - start, 290ms);
  // The client can see its connect succeed before the peer has counted the connection, so the
  // counter is waited for, not read once.
  EXPECT_TRUE(wait_for([&] { return server.accepted() == 1; }));
  // The name is that of the TCP server in use, not of the datagram entry that led to it.
  EXPECT_EQ(layer->get_name(), tcp(server.port()));
  EXPECT_EQ(lines("[Layer/Discovery] Got datagram endpoint"),
            std::vector<std::string>{"[Layer/Discovery] Got datagram endpoint <hello@" + udp(server.port()) +
                                     ">, run server exploration"});
}

TEST_F(discovery_layer_test, stream_entries_come_first_but_only_after_every_exploration) {
  stream_peer_t explored("127.0.0.1", stream_peer_t::silent);
  stream_peer_t configured("127.0.0.1", stream_peer_t::silent);
  const auto responder = responder_on(explored);
  const auto start = clock_t_::now();
  layer->async_connect(tcp(configured.port()) + " " + udp(explored.port()));
  EXPECT_TRUE(wait_for([&] { return !responder->requests().empty(); }));
  // The first request has just arrived, so the exploration is still running and the stream entry
  // must not have been tried yet.
  EXPECT_EQ(configured.accepted(), 0u);
  ASSERT_TRUE(wait_connected(1));
  EXPECT_GE(clock_t_::now() - start, 290ms);
  EXPECT_FALSE(sink->connected().front());
  EXPECT_TRUE(wait_for([&] { return configured.accepted() == 1; }));
  EXPECT_EQ(explored.accepted(), 0u);
  // The explored server is next in the list.
  layer->async_connect_next();
  ASSERT_TRUE(wait_connected(2));
  EXPECT_FALSE(sink->connected().back());
  EXPECT_TRUE(wait_for([&] { return explored.accepted() == 1; }));
}

// Another server answers ahead of the one asked, where nothing listens, and two entries explore the same server: the
// server asked is tried first and once, the other after it.
TEST_F(discovery_layer_test, the_server_asked_is_tried_first_and_a_server_found_twice_once) {
  stream_peer_t server("127.0.0.1", stream_peer_t::silent);
  datagram_responder_t responder(
      [](const std::string& payload, size_t) {
        // The answer from socket 1 is sent first, so trying candidates in order of arrival would
        // begin with the port where nothing listens.
        return std::vector<datagram_responder_t::reply_t>{{1, payload}, {0, payload}};
      },
      std::string(), server.port());
  layer->async_connect(udp(server.port()) + " " + udp(server.port()));
  ASSERT_TRUE(wait_connected(1));
  EXPECT_FALSE(sink->connected().front()) << sink->connected().front().message();
  EXPECT_TRUE(wait_for([&] { return server.accepted() == 1; }));
  // No failed attempt at the other server yet, so the one asked really was tried first.
  EXPECT_TRUE(lines("[Layer/Transport] " + tcp(responder.port(1)) + ": Async connect failed").empty());
  layer->async_connect_next();
  ASSERT_TRUE(wait_connected(2));
  // Had the server been listed twice, moving on would have reached it again and connected. Instead
  // the refused candidate is the last one and its error is reported.
  EXPECT_EQ(sink->connected().back().value(), refused_code);
  EXPECT_EQ(lines("[Layer/Transport] " + tcp(responder.port(1)) + ": Async connect failed").size(), 1u);
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(discovery_layer_test, two_blanks_put_the_default_tcp_endpoint_between_two_entries) {
  stream_peer_t server("127.0.0.1", stream_peer_t::silent);
  const unsigned short nobody = refused_port();
  layer->async_connect(tcp(nobody) + "  " + tcp(server.port()));
  ASSERT_TRUE(wait_connected(1));
  EXPECT_EQ(lines("[Layer/Discovery] Got stream endpoint"),
            (std::vector<std::string>{"[Layer/Discovery] Got stream endpoint <" + tcp(nobody) + ">",
                                      "[Layer/Discovery] Got stream endpoint <tcp/127.0.0.1:2193>",
                                      "[Layer/Discovery] Got stream endpoint <" + tcp(server.port()) + ">"}));
  if (sink->connected().front()) GTEST_SKIP() << "something listens on 127.0.0.1:2193 here";
  // "[Layer/Transport] <name>: Async connect failed because of ..."
  std::vector<std::string> failed;
  for (const std::string& line : lines("[Layer/Transport] ")) {
    if (line.find(": Async connect failed") == std::string::npos) continue;
    failed.push_back(line.substr(18, line.find(": ") - 18));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{tcp(nobody), "tcp/127.0.0.1:2193"}));
  EXPECT_TRUE(wait_for([&] { return server.accepted() == 1; }));
}

TEST_F(discovery_layer_test, a_spec_whose_entries_all_fail_reports_111_later_on_the_strand) {
  std::promise<std::thread::id> io_id;
  // A function posted to the io_service reports the id of the thread that runs it; get() waits
  // until it has.
  boost::asio::post(io, [&io_id] { io_id.set_value(std::this_thread::get_id()); });
  const std::thread::id io_thread = io_id.get_future().get();
  {
    // With the io thread held, an event seen before the end of this block could only have been
    // raised inside async_connect itself.
    io_hold_t hold(io);
    layer->async_connect("sctp/x TCP/y");
    EXPECT_TRUE(sink->connected().empty());
  }
  ASSERT_TRUE(wait_connected(1));
  EXPECT_EQ(sink->connected().front().value(), refused_code);
  // A value means little without its category, so both are checked.
  EXPECT_EQ(sink->connected().front().category(), boost::system::system_category());
  EXPECT_EQ(sink->connect_threads().front(), io_thread);
  EXPECT_EQ(lines("[Layer/Discovery] "),
            (std::vector<std::string>{
                "[Layer/Discovery] Parse <sctp/x TCP/y>",
                "[Layer/Discovery] Ignore invalid spec <sctp/x> because of unknown protocol name sctp",
                "[Layer/Discovery] Ignore invalid spec <TCP/y> because of unknown protocol name TCP",
                "[Layer/Discovery] Unable to connect because of there are no usable endpoints after parsing"}));
}

TEST_F(discovery_layer_test, every_candidate_refused_gives_111_and_a_reconnect_parses_the_spec_again) {
  const std::string spec = tcp(refused_port()) + " " + tcp(refused_port());
  layer->async_connect(spec);
  ASSERT_TRUE(wait_connected(1));
  EXPECT_EQ(sink->connected().front().value(), refused_code);
  EXPECT_EQ(lines("[Layer/Discovery] Parse").size(), 1u);
  layer->async_connect_current();
  ASSERT_TRUE(wait_connected(2));
  EXPECT_EQ(sink->connected().back().value(), refused_code);
  // The list was used up, so the reconnect began again from the stored spec: one Parse line before
  // it, two after.
  EXPECT_EQ(lines("[Layer/Discovery] Parse <" + spec + ">").size(), 2u);
}

TEST_F(discovery_layer_test, a_failed_reconnect_is_posted_so_a_sink_may_reconnect_from_on_connected) {
  stream_peer_t server("127.0.0.1", stream_peer_t::silent);
  layer->async_connect(tcp(server.port()));
  ASSERT_TRUE(wait_connected(1));
  ASSERT_FALSE(sink->connected().front());
  // With the list used up and nothing usable left, every reconnect fails; the sink asks again from inside.
  layer->set_explore_settings(net2::discovery::explorer_settings{boost::posix_time::milliseconds(10), 0, 0, false, ""});
  layer->async_connect("udp/127.0.0.1:9");
  ASSERT_TRUE(wait_connected(2));
  std::atomic<int> retries{0};
  // The call below gives the third event and sets retries to 1, the reconnect from inside gives
  // the fourth and 2, the next one the fifth and 3, where the hook stops. Reported directly
  // instead of posted, each failure would nest inside the event before it.
  sink->set_on_connect([&](const error_code_t&) {
    if (++retries < 3) layer->async_connect_current();
  });
  layer->async_connect_current();
  ASSERT_TRUE(wait_connected(5));
  EXPECT_EQ(retries, 3);
  const std::vector<error_code_t> codes = sink->connected();
  EXPECT_EQ(codes.size(), 5u);
  for (size_t i = 1; i < codes.size(); ++i) EXPECT_EQ(codes[i].value(), refused_code) << i;
  sink->set_on_connect(nullptr);
}

TEST_F(discovery_layer_test, reconnect_requests_are_ignored_while_exploring_or_connecting) {
  datagram_responder_t silent([](const std::string&, size_t) { return std::vector<datagram_responder_t::reply_t>(); });
  layer->async_connect(udp(silent.port(0)));
  layer->async_connect_current();
  layer->async_connect_next();
  ASSERT_TRUE(wait_connected(1));
  EXPECT_EQ(sink->connected().front().value(), refused_code);
  EXPECT_EQ(lines("[Layer/Discovery] Parse").size(), 1u);
  // Two requests are one exploration; a reconnect that was not ignored would have added more.
  EXPECT_EQ(silent.requests().size(), 2u);

  stream_peer_t server("127.0.0.1", stream_peer_t::silent);
  {
    // Keeps the completion of the connect from running, so both reconnect requests surely arrive
    // while the attempt is pending.
    io_hold_t hold(io);
    layer->async_connect(tcp(server.port()));
    layer->async_connect_next();
    layer->async_connect_current();
  }
  ASSERT_TRUE(wait_connected(2));
  EXPECT_FALSE(sink->connected().back());
  EXPECT_EQ(lines("[Layer/Discovery] Parse").size(), 2u);
  // Leaves time for an unwanted third event to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(connected_count(), 2u);
  EXPECT_TRUE(wait_for([&] { return server.accepted() == 1; }));
}

TEST_F(discovery_layer_test, a_disconnect_drops_the_pending_attempt_and_reconnecting_works_again) {
  stream_peer_t server("127.0.0.1", stream_peer_t::silent);
  {
    io_hold_t hold(io);
    layer->async_connect(tcp(server.port()));
    layer->disconnect();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sink->connected().empty());
  // The disconnect dropped the attempt but not the spec, so no new one has to be given.
  layer->async_connect_current();
  ASSERT_TRUE(wait_connected(1));
  EXPECT_FALSE(sink->connected().front()) << sink->connected().front().message();
  // Counts open connections, not accepted ones, because the peer may also have accepted the
  // attempt that was dropped.
  EXPECT_TRUE(wait_for([&] { return server.open_connections() == 1; }));
}

TEST_F(discovery_layer_test, an_empty_spec_explores_the_defaults_and_retries_zero_refuses_both_before_sending) {
  layer->set_explore_settings(net2::discovery::explorer_settings{boost::posix_time::milliseconds(10), 0, 0, false, ""});
  // A spec of nothing but blanks is replaced by "udp/ udp/[]", the IPv4 and IPv6 multicast
  // defaults. With zero retries neither group is sent anything.
  layer->async_connect("  ");
  ASSERT_TRUE(wait_connected(1));
  EXPECT_EQ(sink->connected().front().value(), refused_code);
  EXPECT_EQ(lines("[Layer/Discovery] "),
            (std::vector<std::string>{
                "[Layer/Discovery] Parse <udp/ udp/[]>",
                "[Layer/Discovery] Got datagram endpoint <udp/231.0.0.1:2193>, run server exploration",
                "[Layer/Discovery] Ignore invalid spec <udp/> because of retries count in settings cannot be zero",
                "[Layer/Discovery] Got datagram endpoint <udp/ff18::e700:1:2193>, run server exploration",
                "[Layer/Discovery] Ignore invalid spec <udp/[]> because of retries count in settings cannot be zero",
                "[Layer/Discovery] Unable to connect because of there are no usable endpoints after parsing"}));
  EXPECT_TRUE(lines("[Discovery/Explorer] Send request").empty());
}

}  // namespace
