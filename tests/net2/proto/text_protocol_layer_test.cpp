/*
 * Checks how the text protocol layer numbers, parses, logs and injects commands, first over a real
 * TCP connection to a test peer, then over a lower layer that only records. With TCP the signals
 * come from the io thread, so the tests poll the recorder and the peer until the expected state
 * appears. Without a connection the calls do their work before they return, and the results are
 * read at once. Both fixtures put in a capturing logger before they create the layer, and take it
 * out in TearDown.
 */
#include "net2/proto/text_protocol_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net2/proto/cmd_builder.h"
#include "tests/net2/proto/proto_test_support.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"

namespace {

using net2::proto::cmd_builder;
using net2::proto::text_protocol_layer;
using peers::stream_peer_t;
using proto_test_n::recorder_t;

// Escaping keeps a parameter one token on the wire: "y z" becomes y%Sz, and an empty string
// becomes %Z so that it does not vanish.
net2::request_queue command(const char* name, const std::string& param) {
  cmd_builder builder(name, false);
  builder.params(param, cmd_builder::quote_escape);
  return builder.get();
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The layer over the transformation, discovery and transport layers, connected to a stream peer on 127.0.0.1.
class layer_over_tcp : public ::testing::Test {
 protected:
  layer_over_tcp() : peer_("127.0.0.1", stream_peer_t::silent) {}

  void SetUp() override {
    capture_ = install_capture_logger(12);
    layer_ = text_protocol_layer::create(io_, net2::proto::text_protocol_layer_options());
    recorder_.reset(new recorder_t(*layer_));
    connect();
  }
  // The order matters: the connection is closed while the runner still serves it, and the logger
  // goes last, when the stopped runner no longer has work that could log.
  void TearDown() override {
    layer_->disconnect();
    runner_.stop();
    if_logger_t::Log.replace(nullptr);
  }

  void connect() {
    // Both counts are taken before the attempt because the recorder and the peer keep those of
    // earlier connections; a reconnect must wait for a new "C", not find the old one.
    const size_t connects = count("C");
    const size_t accepted = peer_.accepted();
    layer_->async_connect("tcp/127.0.0.1:" + std::to_string(peer_.port()));
    ASSERT_TRUE(stream_peer_t::wait_until([&] { return count("C") > connects && peer_.accepted() > accepted; }));
  }
  void reconnect() {
    const size_t disconnects = count("D");
    layer_->disconnect();
    // Waits until the peer has lost the old connection too, so the two connections never overlap.
    // On a timeout the assertion returns from here and connect() is not called.
    ASSERT_TRUE(stream_peer_t::wait_until([&] { return count("D") > disconnects && peer_.open_connections() == 0; }));
    connect();
  }
  size_t count(const std::string& line) const {
    const std::vector<std::string> lines = recorder_->lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool wait_for_line(const std::string& line) {
    return stream_peer_t::wait_until([&] { return count(line) > 0; });
  }
  // The comparison is with all that the peer has received since the test began, not just on the
  // current connection, so after a reconnect the expected bytes still start with the earlier
  // commands.
  bool wait_for_received(const std::string& bytes) {
    return stream_peer_t::wait_until([&] { return peer_.received() == bytes; });
  }
  std::string name() const { return "tcp/127.0.0.1:" + std::to_string(peer_.port()); }

  stream_peer_t peer_;
  // Must stay above runner_ and layer_, which use it: members are destroyed in reverse order, so
  // both are gone before the io_service.
  boost::asio::io_service io_;
  test_support_n::io_runner_t runner_{io_};
  capture_logger_t* capture_ = nullptr;
  boost::shared_ptr<text_protocol_layer> layer_;
  std::unique_ptr<recorder_t> recorder_;
};

TEST_F(layer_over_tcp, sends_are_numbered_in_order) {
  EXPECT_EQ(layer_->async_send(command("A", "x")), 0u);
  EXPECT_EQ(layer_->async_send(command("B", "y z")), 1u);
  EXPECT_EQ(layer_->async_send(command("C", "")), 2u);
  EXPECT_TRUE(wait_for_received("0 A x\r\n1 B y%Sz\r\n2 C %Z\r\n")) << peer_.received();
  const std::vector<std::string> log = capture_->texts();
  // The logged text includes the number that the layer put in front, but not the line end.
  EXPECT_TRUE(contains(log, "[Layer/TextProto] " + name() + ": snd <1 B y%Sz>"));
}

TEST_F(layer_over_tcp, both_directions_restart_at_zero_after_a_reconnect) {
  layer_->async_send(command("A", "1"));
  layer_->async_send(command("B", "2"));
  peer_.send("0 P\r\n1 Q\r\n");
  // Makes sure that both numbers were accepted before the reconnect, so the incoming count has
  // moved on and accepting 0 again proves a restart.
  ASSERT_TRUE(wait_for_line("A 1 Q "));
  reconnect();
  EXPECT_EQ(layer_->async_send(command("C", "3")), 0u);
  EXPECT_TRUE(wait_for_received("0 A 1\r\n1 B 2\r\n0 C 3\r\n")) << peer_.received();
  peer_.send("0 R\r\n");
  EXPECT_TRUE(wait_for_line("A 0 R "));
  EXPECT_TRUE(contains(capture_->texts(), "[Layer/TextProto] " + name() + ": rcv <0 R>"));
}

TEST_F(layer_over_tcp, wrong_sequence_number_is_a_violation_and_closes_the_connection) {
  // Numbers 0 to 3 are in order, so 4 is due next and 5 breaks the sequence.
  peer_.send("0 A\r\n1 B\r\n2 C\r\n3 D\r\n5 PING\r\n");
  EXPECT_TRUE(wait_for_line("V invalid sequence number 5, must be 4"));
  EXPECT_TRUE(wait_for_line("D"));
  EXPECT_TRUE(stream_peer_t::wait_until([&] { return peer_.open_connections() == 0; }));
  // 4294967295 is what the signals carry for a command without a number; the refused PING must not
  // be reported as one.
  EXPECT_EQ(count("H 4294967295 PING - "), 0u);
}

// The io thread closes the connection that broke the format while another thread sends on it; the next connection
// is read from its start.
TEST_F(layer_over_tcp, broken_stream_closes_its_connection_beside_a_sending_thread_and_the_next_one_is_read) {
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      layer_->async_send(command("S", "x"));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The number is read up to the space, so the lone line feed does not end the line: it becomes
  // part of the bad number and appears unescaped in the violation text.
  peer_.send("0 A\r\n\x1b\n B\r\n1 LOST\r\n");
  // EXPECT and not ASSERT until the join: an early return would destroy a joinable std::thread,
  // which terminates the process.
  EXPECT_TRUE(wait_for_line("V cannot convert sequence number \"\x1b\n\" to uint"));
  EXPECT_TRUE(wait_for_line("D"));
  sending = false;
  // Joined before the next connection, so that the sending thread races with the closing only.
  sender.join();
  EXPECT_EQ(count("H 1 LOST - "), 0u);
  connect();
  peer_.send("0 R\r\n");
  EXPECT_TRUE(wait_for_line("A 0 R "));
}

TEST_F(layer_over_tcp, raw_mode_holds_across_a_reconnect) {
  std::string raw;
  std::mutex raw_mutex;
  layer_->sig_raw_data_arrived.connect([&](net2::request_queue& data) {
    std::lock_guard<std::mutex> lock(raw_mutex);
    raw += proto_test_n::bytes_of(data);
  });
  // The slot appends on the io thread while the test thread compares, hence the mutex on both
  // sides.
  const auto raw_is = [&](const std::string& bytes) {
    return stream_peer_t::wait_until([&] {
      std::lock_guard<std::mutex> lock(raw_mutex);
      return raw == bytes;
    });
  };
  // The command that switches the parser off is itself still numbered: it goes out as "0 GET f".
  EXPECT_EQ(layer_->async_send_disable_parser(command("GET", "f")), 0u);
  EXPECT_TRUE(contains(capture_->texts(),
                       "[Layer/TextProto] " + name() + ": Protocol parser disabled, switch to raw mode"));
  // A well-formed command with the number that is due: a parser still at work would report it as a
  // header instead of passing the bytes on.
  peer_.send("0 DATA\r\n");
  EXPECT_TRUE(raw_is("0 DATA\r\n"));
  reconnect();
  // Raw mode outlives the connection, so no number is put in front: the peer gets "MORE g", and
  // the returned 0 is not a number that was sent.
  EXPECT_EQ(layer_->async_send(command("MORE", "g")), 0u);
  EXPECT_TRUE(wait_for_received("0 GET f\r\nMORE g\r\n")) << peer_.received();
  peer_.send("x y\r\n");
  EXPECT_TRUE(raw_is("0 DATA\r\nx y\r\n"));
  EXPECT_EQ(count("H 0 DATA - "), 0u);
}

TEST_F(layer_over_tcp, send_log_shows_only_the_header_line_of_a_body_command) {
  cmd_builder builder("PUT", true);
  // Twelve bytes, 5 + 2 + 5, hence T12 in the header. The line end inside belongs to the body, and
  // the log stops at the one before it.
  std::string body = "line1\r\nline2";
  builder.params(std::string("p"), cmd_builder::quote_escape).bodyD(body);
  layer_->async_send(builder.get());
  EXPECT_TRUE(wait_for_received("0 PUT T12 p\r\nline1\r\nline2\r\n"));
  EXPECT_TRUE(contains(capture_->texts(), "[Layer/TextProto] " + name() + ": snd <0 PUT T12 p>"));
}

// ---- without a connection ----

class layer_unconnected : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = install_capture_logger(12);
    layer_ = text_protocol_layer::create(lower_, net2::proto::text_protocol_layer_options());
    recorder_.reset(new recorder_t(*layer_));
  }
  void TearDown() override { if_logger_t::Log.replace(nullptr); }

  capture_logger_t* capture_ = nullptr;
  const boost::shared_ptr<proto_test_n::recording_lower_t> lower_ =
      boost::make_shared<proto_test_n::recording_lower_t>();
  boost::shared_ptr<text_protocol_layer> layer_;
  std::unique_ptr<recorder_t> recorder_;
};

TEST_F(layer_unconnected, numbering_off_sends_the_command_unchanged) {
  net2::proto::text_protocol_layer_options options;
  options.seq_numbers = false;
  const boost::shared_ptr<text_protocol_layer> layer = text_protocol_layer::create(lower_, options);
  // Returns 0 here as well, although nothing is put in front of the command.
  EXPECT_EQ(layer->async_send(command("A", "x")), 0u);
  EXPECT_EQ(lower_->sent(), (std::vector<std::string>{"A x\r\n"}));
}

TEST_F(layer_unconnected, injected_command_is_parsed_as_received_and_logged_as_inj) {
  proto_test_n::deliver(*layer_, "0 FIRST\r\n");
  // The text carries neither number nor line end. The command is reported with the number of the
  // last one received, here the 0 of FIRST; with none received before, it would be 4294967295, as
  // in the BODY test below.
  layer_->inject_cmd("OFFLINE a%Sb");
  EXPECT_EQ(recorder_->lines(), (std::vector<std::string>{"H 0 FIRST - ", "A 0 FIRST ", "H 0 OFFLINE - a%Sb",
                                                          "A 0 OFFLINE "}));
  EXPECT_TRUE(contains(capture_->texts(), "[Layer/TextProto] test: inj <OFFLINE a%Sb>"));
  EXPECT_TRUE(contains(capture_->texts(), "[Layer/TextProto] test: rcv <0 FIRST>"));
}

class string_writer_t : public text_protocol_layer::writer_iface {
 public:
  // Appends, so a body handed over in several pieces still ends up whole in text.
  void append_impl(const char* data, size_t size) override { text.append(data, size); }
  std::string text;
};

// The main parser stands at the start of a line; had the writer gone to it, its check would stop the process.
TEST_F(layer_unconnected, body_writer_set_during_an_injected_header_goes_to_the_injected_parser) {
  const boost::shared_ptr<string_writer_t> writer = boost::make_shared<string_writer_t>();
  layer_->sig_header_arrived.connect(
      [&](uint32_t, const std::string&, boost::optional<unsigned int>, const text_protocol_layer::params_range_t&) {
        // The header signal comes before the body is read, so a writer set here receives the body
        // from its first byte.
        layer_->set_body_writer(writer);
      });
  layer_->inject_cmd("BODY T3\r\nabc");
  EXPECT_EQ(writer->text, "abc");
  // Nothing follows the name: the bytes went to the writer, and the body given to sig_all_arrived
  // is empty.
  EXPECT_EQ(recorder_->lines().back(), "A 4294967295 BODY ");
  EXPECT_TRUE(contains(capture_->texts(), "[Layer/TextProto] test: Custom writer set for BODY body"));
}

TEST_F(layer_unconnected, injected_violation_reaches_the_caller) {
  // Injected text is given without its line end; the extra one here makes a second, empty request.
  // The violation is both signalled and thrown to the caller of inject_cmd.
  EXPECT_THROW(layer_->inject_cmd("A\r\n"), text_protocol_layer::internal_parser_violation);
  EXPECT_EQ(recorder_->lines().back(), "V empty request without even command name");
}

TEST_F(layer_unconnected, nested_injection_stops_the_process) {
  // The statement runs in a child process, so neither the added slot nor the abort affects the
  // test program.
  EXPECT_DEATH(
      {
        layer_->sig_header_arrived.connect([&](uint32_t, const std::string& name, boost::optional<unsigned int>,
                                               const text_protocol_layer::params_range_t&) {
          // The name check limits the nesting to one level, since the slot would also be called
          // for INNER.
          if (name == "OUTER") layer_->inject_cmd("INNER");
        });
        layer_->inject_cmd("OUTER");
      },
      "Only one recursive call allowed");
}

TEST_F(layer_unconnected, empty_send_stops_the_process) {
  // An empty queue is not quietly ignored: it fails the layer's check of the data size, which ends
  // the process.
  EXPECT_DEATH(layer_->async_send(net2::request_queue()), "data.data_size()");
}

}  // namespace
