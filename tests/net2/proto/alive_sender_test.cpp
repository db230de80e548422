#include "net2/proto/alive_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net2/proto/proto_test_support.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/io_runner.h"

namespace {

using namespace std::chrono_literals;
using net2::proto::alive_sender;
using peers::stream_peer_t;

class alive_sender_test : public ::testing::Test {
 protected:
  alive_sender::send_t sender() {
    return [this](net2::request_queue data) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(proto_test_n::bytes_of(data));
    };
  }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  bool wait_for_sends(size_t count) {
    return stream_peer_t::wait_until([&] { return sent().size() >= count; });
  }

  boost::asio::io_service io_;
  test_support_n::io_runner_t runner_{io_};
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;  // guarded by mutex_
};

TEST_F(alive_sender_test, reports_zeros_until_told_and_nothing_before_the_first_period) {
  const boost::shared_ptr<alive_sender> sender = alive_sender::create(io_, "update", this->sender(), 300ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(wait_for_sends(2));
  EXPECT_EQ(sent()[0], "ALIVE 0 0 update\r\n");
  EXPECT_EQ(sent()[1], "ALIVE 0 0 update\r\n");
}

TEST_F(alive_sender_test, reports_the_latest_values_and_the_escaped_tag) {
  struct case_t {
    std::string tag;
    std::vector<std::pair<size_t, size_t>> told;  // (total, speed) in order
    std::string expected;
  };
  const std::vector<case_t> cases = {
      {"update", {{5, 7}, {9, 8}}, "ALIVE 9 8 update\r\n"},
      {"update", {{3000000000u, 4294967295u}}, "ALIVE 3000000000 4294967295 update\r\n"},
      {"two words", {{1, 2}}, "ALIVE 1 2 two%Swords\r\n"},
      {"", {{1, 2}}, "ALIVE 1 2 %Z\r\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.clear();
    }
    const boost::shared_ptr<alive_sender> sender = alive_sender::create(io_, c.tag, this->sender(), 50ms);
    for (const auto& values : c.told) {
      sender->set_total_size(values.first);
      sender->set_speed(values.second);
    }
    ASSERT_TRUE(wait_for_sends(1));
    EXPECT_EQ(sent()[0], c.expected);
  }
}

// The io_service's only thread is held while the sender is made and released, so that a slow test thread cannot
// let its expiry run first. A second sender made afterwards expires later on the same thread: once it has reported,
// the released sender's expiry has been handled.
TEST_F(alive_sender_test, nothing_is_sent_after_release) {
  std::promise<void> holding;
  std::promise<void> release;
  boost::asio::post(io_, [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  boost::shared_ptr<alive_sender> released = alive_sender::create(io_, "released", this->sender(), 30ms);
  released.reset();
  const boost::shared_ptr<alive_sender> witness = alive_sender::create(io_, "witness", this->sender(), 30ms);
  release.set_value();
  ASSERT_TRUE(wait_for_sends(1));
  EXPECT_EQ(sent()[0], "ALIVE 0 0 witness\r\n");
}

// The io_service's only thread is busy past the expiry, and the sender is released there before the expiry can
// be handled. The thread is taken before the sender exists, so that a slow test thread cannot let the expiry run
// first.
TEST_F(alive_sender_test, nothing_is_sent_for_an_expiry_due_at_release) {
  std::promise<void> holding;
  std::promise<boost::shared_ptr<alive_sender>> handed;
  std::future<boost::shared_ptr<alive_sender>> to_release = handed.get_future();
  std::mutex done_mutex;
  bool done = false;
  boost::asio::post(io_, [&] {
    holding.set_value();
    boost::shared_ptr<alive_sender> owned = to_release.get();
    std::this_thread::sleep_for(100ms);
    owned.reset();
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
  });
  holding.get_future().wait();
  handed.set_value(alive_sender::create(io_, "update", this->sender(), 20ms));
  ASSERT_TRUE(stream_peer_t::wait_until([&] {
    std::lock_guard<std::mutex> lock(done_mutex);
    return done;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
