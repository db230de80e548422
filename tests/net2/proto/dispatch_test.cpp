// Dispatch of received commands to the handlers of tests/net2/proto/dispatch_handlers/. This program names none of
// those handlers: they are found only because their units registered them before main.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net2/proto/alive_sender.h"
#include "tests/net2/proto/dispatch_app.h"
#include "tests/net2/proto/proto_test_support.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/io_runner.h"

namespace {

using net2::proto::text_protocol_layer;
using proto_test_n::deliver;
using proto_test_n::journal_app_t;
typedef std::vector<std::string> lines_t;

class dispatch_test : public ::testing::Test {
 protected:
  void SetUp() override {
    net2::proto::text_protocol_layer_options options;
    options.seq_numbers = false;
    lower_ = boost::make_shared<proto_test_n::recording_lower_t>();
    layer_ = text_protocol_layer::create(lower_, options);
    recorder_.reset(new proto_test_n::recorder_t(*layer_));
    app_ = journal_app_t::create(layer_);
  }

  // Delivers the bytes; the text of a violation for which the layer closed the connection, or "".
  std::string feed(const std::string& bytes) {
    return proto_test_n::deliver_to_violation(*layer_, *lower_, *recorder_, bytes);
  }

  lines_t violations() const {
    lines_t out;
    for (const std::string& line : recorder_->lines()) {
      if (line[0] == 'V') out.push_back(line);
    }
    return out;
  }

  boost::shared_ptr<proto_test_n::recording_lower_t> lower_;
  boost::shared_ptr<text_protocol_layer> layer_;
  std::unique_ptr<proto_test_n::recorder_t> recorder_;
  boost::shared_ptr<journal_app_t> app_;
};

TEST_F(dispatch_test, handlers_from_the_library_are_found_by_exact_name) {
  ASSERT_EQ(feed("ECHO a%Sb c\r\necho x\r\nOTHER T2\r\nhi\r\n"), "");
  EXPECT_EQ(app_->journal(), (lines_t{"parse ECHO [a b][c] stack 1", "execute ECHO seq 4294967295 body ",
                                      "default echo body ", "default OTHER body hi"}));
  EXPECT_EQ(app_->stack_size(), 0u);
}

TEST_F(dispatch_test, later_registration_of_a_name_wins) {
  ASSERT_EQ(feed("TWICE\r\n"), "");
  EXPECT_EQ(app_->journal(), (lines_t{"TWICE handled by second"}));
}

TEST_F(dispatch_test, throwing_parse_or_execute_removes_the_handler) {
  ASSERT_EQ(feed("THROWPARSE\r\nECHO lost\r\n"), "");
  ASSERT_EQ(feed("THROWEXEC\r\nECHO lost\r\n"), "");
  ASSERT_EQ(feed("ECHO kept\r\n"), "");
  EXPECT_EQ(app_->journal(), (lines_t{"destroy THROWPARSE", "destroy THROWEXEC", "parse ECHO [kept] stack 1",
                                      "execute ECHO seq 4294967295 body "}));
  EXPECT_EQ(violations(), (lines_t{"V parse refused", "V execute refused"}));
  EXPECT_EQ(app_->stack_size(), 0u);
}

// The body of a command whose parse failed still arrives; with no handler left it is dropped.
TEST_F(dispatch_test, body_of_a_command_whose_parse_failed_is_ignored) {
  ASSERT_EQ(feed("THROWPARSE T3\r\n"), "");
  ASSERT_EQ(feed("abc\r\nECHO next\r\n"), "");
  EXPECT_EQ(app_->journal(), (lines_t{"destroy THROWPARSE", "parse ECHO [next] stack 1",
                                      "execute ECHO seq 4294967295 body "}));
  EXPECT_EQ(app_->stack_size(), 0u);
}

TEST_F(dispatch_test, disconnect_mid_body_destroys_the_handler_unexecuted) {
  ASSERT_EQ(feed("BODY T4\r\nab"), "");
  EXPECT_EQ(app_->stack_size(), 1u);
  layer_->on_disconnected();
  EXPECT_EQ(app_->stack_size(), 0u);
  ASSERT_EQ(feed("ECHO after\r\n"), "");
  EXPECT_EQ(app_->journal(), (lines_t{"parse BODY given 1 size 4", "piece 4 2 0", "destroy BODY",
                                      "parse ECHO [after] stack 1", "execute ECHO seq 4294967295 body "}));
}

TEST_F(dispatch_test, header_without_body_size_and_with_zero_size) {
  ASSERT_EQ(feed("BODY\r\nBODY T0\r\n"), "");
  EXPECT_EQ(app_->journal(), (lines_t{"parse BODY given 0 size 0", "execute BODY ", "destroy BODY",
                                      "parse BODY given 1 size 0", "execute BODY ", "destroy BODY"}));
}

TEST_F(dispatch_test, command_injected_from_execute_completes_first) {
  ASSERT_EQ(feed("INJECT\r\n"), "");
  EXPECT_EQ(app_->journal(), (lines_t{"execute INJECT start", "parse ECHO [inner] stack 2",
                                      "execute ECHO seq 4294967295 body ", "execute INJECT end", "destroy INJECT"}));
  EXPECT_EQ(app_->stack_size(), 0u);
}

TEST_F(dispatch_test, disconnection_reported_inside_execute_keeps_the_running_handler_until_it_returns) {
  ASSERT_EQ(feed("CLOSEEXEC\r\n"), "");
  EXPECT_EQ(app_->journal(),
            (lines_t{"execute CLOSEEXEC after the disconnection, seq 4294967295", "destroy CLOSEEXEC"}));
  EXPECT_EQ(app_->stack_size(), 0u);
  ASSERT_EQ(feed("INJECT\r\n"), "");
  EXPECT_EQ(app_->stack_size(), 0u);
}

class recording_watcher_t : public net2::proto::progress_watcher_iface {
 public:
  recording_watcher_t(const std::string& name, std::vector<std::string>& out, std::mutex& mutex)
      : name_(name), out_(out), mutex_(mutex) {}
  void set_total_size(size_t value) override { add("total " + std::to_string(value)); }
  void set_speed(size_t value) override { add("speed " + std::to_string(value)); }

 private:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.push_back(name_ + " " + text);
  }
  std::string name_;
  std::vector<std::string>& out_;
  std::mutex& mutex_;
};

// The layer below may be kept alive by others (a posted handler, the transport) after the application is gone.
TEST_F(dispatch_test, a_layer_that_outlives_its_application_no_longer_reaches_it) {
  app_.reset();
  EXPECT_EQ(feed("ECHO a\r\nOTHER T2\r\nhi\r\n"), "");
  layer_->sig_disconnected();
  EXPECT_EQ(violations(), lines_t{});
}

TEST_F(dispatch_test, watchers_are_told_in_order_of_addition) {
  std::vector<std::string> told;
  std::mutex mutex;
  app_->watchers_ = {boost::make_shared<recording_watcher_t>("w1", told, mutex),
                     boost::make_shared<recording_watcher_t>("w2", told, mutex)};
  ASSERT_EQ(feed("BODY T3\r\nab"), "");
  ASSERT_EQ(feed("c\r\n"), "");
  // The first value is what has arrived so far, not the announced length.
  EXPECT_EQ(told, (lines_t{"w1 total 2", "w1 speed 0", "w2 total 2", "w2 speed 0", "w1 total 3", "w1 speed 0",
                           "w2 total 3", "w2 speed 0"}));
}

// A keep-alive sender watching a body that arrives slowly, piece by piece.
class dispatch_alive_test : public dispatch_test {
 protected:
  // The sender's timer belongs to this fixture's io_service: the application and a handler left in progress hold
  // it, so they go first.
  void TearDown() override {
    app_.reset();
    sender_.reset();
    runner_.stop();
  }

  // Waits until the latest ALIVE begins with the text.
  bool alive_begins(const std::string& start) {
    return peers::stream_peer_t::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return !sent_.empty() && sent_.back().compare(0, start.size(), start) == 0;
        },
        std::chrono::seconds(10));
  }
  std::vector<unsigned long> first_values() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<unsigned long> values;
    for (const std::string& line : sent_) values.push_back(std::stoul(line.substr(std::strlen("ALIVE "))));
    return values;
  }

  boost::asio::io_service io_;
  std::mutex mutex_;
  lines_t sent_;  // guarded by mutex_
  boost::shared_ptr<net2::proto::alive_sender> sender_ =
      net2::proto::alive_sender::create(io_, "update",
                                        [this](net2::request_queue data) {
                                          std::lock_guard<std::mutex> lock(mutex_);
                                          sent_.push_back(proto_test_n::bytes_of(data));
                                        },
                                        std::chrono::milliseconds(20));
  test_support_n::io_runner_t runner_{io_};
};

TEST_F(dispatch_alive_test, alive_reports_the_body_bytes_received_so_far) {
  app_->watchers_ = {sender_};
  ASSERT_EQ(feed("BODY T8\r\n"), "");
  ASSERT_TRUE(alive_begins("ALIVE 0 "));
  ASSERT_EQ(feed("abc"), "");
  ASSERT_TRUE(alive_begins("ALIVE 3 "));
  ASSERT_EQ(feed("defg"), "");
  ASSERT_TRUE(alive_begins("ALIVE 7 "));
  ASSERT_EQ(feed("h\r\n"), "");
  ASSERT_TRUE(alive_begins("ALIVE 8 "));
  const std::vector<unsigned long> values = first_values();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 8u);
}

// Bytes received per whole second since the header; slow by nature, so a single piece one second on. A loaded
// machine may let more than a second pass, so the rate is checked against every whole span the clock allows.
TEST_F(dispatch_test, rate_is_received_bytes_per_elapsed_second) {
  const auto before_header = std::chrono::steady_clock::now();
  ASSERT_EQ(feed("BODY T10\r\n"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(feed("abcd"), "");
  const int64_t longest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before_header).count();
  std::vector<std::string> allowed;
  for (int64_t seconds = 1; seconds <= longest; ++seconds) allowed.push_back("piece 10 4 " + std::to_string(4 / seconds));
  EXPECT_THAT(allowed, ::testing::Contains(app_->journal().back()));
}

TEST(dispatch_without_default, unknown_command_is_a_violation_after_its_whole_body) {
  net2::proto::text_protocol_layer_options options;
  options.seq_numbers = false;
  const boost::shared_ptr<text_protocol_layer> layer =
      text_protocol_layer::create(boost::make_shared<proto_test_n::recording_lower_t>(), options);
  proto_test_n::recorder_t recorder(*layer);  // connected first: its lines come before the dispatch's
  const boost::shared_ptr<proto_test_n::plain_app_t> app = proto_test_n::plain_app_t::create(layer);
  deliver(*layer, "X T3\r\nab");
  deliver(*layer, "c\r\nKNOWN\r\n");
  EXPECT_EQ(recorder.lines(), (lines_t{"H 4294967295 X 3 ", "P 3 2", "P 3 3", "A 4294967295 X abc", "V unknown command X",
                                       "H 4294967295 KNOWN - ", "A 4294967295 KNOWN "}));
  EXPECT_EQ(app->executed, 1);
}

}  // namespace
