/*
 * Checks a transformation layer from three sides at once: the byte counts its sink is told, the
 * bytes a loopback peer records, and the true or false that a request's callback reports. The
 * fixture runs the layer on an io_service driven by a runner, so tests poll with wait_for, and
 * take an io_hold_t when a batch must stay in flight. Two small filters mark the bytes they pass,
 * which makes the order and extent of a chain visible on the wire. The back-pressure tests use a
 * raw listener that reads on demand, and the handshake test feeds blocks straight into
 * on_data_arrived, so that it decides where reads split.
 */
#include "net2/transformation_layer.h"
#include "tests/net2/queue_bytes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/gost_crypto.h"
#include "kern/exception.h"
#include "net2/gost_filter.h"
#include "net2/zlib_filter.h"
#include "tests/crypto/gcrypt_reference.h"
#include "tests/net2/column_support.h"
#include "tests/net2/proto/a2s/channel_codec.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"

namespace {

using namespace column_test_n;
using net2::request_queue;
using net2::transformation_layer;
using peers::stream_peer_t;

// Pairs of the id given to outcomes.callback and the value reported for it, in the order of the
// reports; several tests rely on that order.
typedef std::vector<std::pair<int, bool>> results_t;

// The pattern repeats every 23 bytes, so a lost, doubled or swapped piece shows in a comparison.
// 512 is 22 * 23 + 6, so with 'a' the second 512-byte batch starts at 'g', not at 'a' again.
std::string text(size_t size, char first = 'a') {
  std::string out(size, ' ');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 23);
  return out;
}

using net2_test_n::bytes_of;

// Outgoing test filter: its output is the input with a tag at the end (nothing for nothing); the input is left to
// the caller.
class tag_filter : public net2::outcoming_filter {
 public:
  explicit tag_filter(std::string tag) : tag_(std::move(tag)) {}
  request_queue transform(request_queue& data) override {
    const std::string bytes = bytes_of(data);
    // The tag is added once per call, so on the wire it marks the end of a batch, not of a
    // request: two requests gathered into one batch share a single tag.
    return bytes.empty() ? request_queue() : cloned(bytes + tag_);
  }
  request_queue flush() override { return request_queue(); }
  // The pointer is into tag_, so it is good for as long as the filter lives.
  const char* name() override { return tag_.c_str(); }

 private:
  std::string tag_;
};

// Incoming test filter: puts its tag in front; with an empty tag it keeps everything (returns nothing); with
// "!" it raises incoming_filter_error.
class prefix_filter : public net2::incoming_filter {
 public:
  explicit prefix_filter(std::string tag) : tag_(std::move(tag)) {}
  request_queue transform(request_queue& data) override {
    // Counted before the throw and the empty return, so that a test can tell a block has arrived
    // even when no event follows from it.
    ++calls;
    if (tag_ == "!") throw net2::incoming_filter_error("the stream cannot be read");
    if (tag_.empty()) return request_queue();
    return cloned(tag_ + bytes_of(data));
  }
  const char* name() override { return tag_.c_str(); }
  // Atomic because the test thread polls it while transform runs on the io side.
  std::atomic<int> calls{0};

 private:
  std::string tag_;
};

// A sink that also runs a hook when the connection ends: inside the disconnection, before the transport closes
// its socket.
class disconnect_hook_sink : public sink_t {
 public:
  explicit disconnect_hook_sink(std::function<void()> hook) : hook_(std::move(hook)) {}
  void on_disconnected() override {
    sink_t::on_disconnected();
    // The hook runs for the first disconnection and no later one. The test that uses it fulfils a
    // promise there, and a second set_value would throw.
    std::call_once(once_, hook_);
  }

 private:
  const std::function<void()> hook_;
  std::once_flag once_;
};

class transformation_layer_test : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so the capturing logger is in place
  // before the runner starts on io and before a layer can log.
  transformation_layer_test() : log(install_capture_logger(12)), runner(io) {}
  ~transformation_layer_test() override {
    // A hook set by a test refers to that test's locals, which are gone by now, so it is cleared
    // before releasing the layer can raise more events. The sink itself may be null, as one test
    // resets it.
    if (sink) sink->set_on_snd(nullptr);
    layer.reset();
    // The layer is released while the runner still works, and the logger is taken off after the
    // runner has stopped, so handlers that run in between still find it.
    runner.stop();
    if_logger_t::Log.replace(nullptr);
  }

  void make_layer(uint32_t chunk_size = 512) {
    net2::transformation_layer_options options;
    options.m_chunk_size = chunk_size;
    make_layer(options);
  }
  // The layer gets the sink the member holds at this moment. A test with a sink of its own must
  // assign it first, as a later assignment does not reach the layer.
  void make_layer(const net2::transformation_layer_options& options) {
    layer = transformation_layer::create(io, options);
    layer->set_events(sink);
  }

  std::string spec() const { return "tcp/127.0.0.1:" + std::to_string(peer.port()); }
  // The same text as spec(), used where a test expects it at the head of the layer's log lines.
  std::string name() const { return "tcp/127.0.0.1:" + std::to_string(peer.port()); }

  void connect() {
    // The sink keeps the results of earlier connections, so on a reconnect the wait must be for a
    // new entry; a plain check for a non-empty list would pass at once on the old one.
    const size_t before = sink->connected().size();
    layer->async_connect(spec());
    ASSERT_TRUE(wait_for([&] { return sink->connected().size() > before; }));
    ASSERT_FALSE(sink->connected().back()) << sink->connected().back().message();
    // The peer accepts in its own time. Waiting for exactly one open connection means that an
    // earlier one has closed, and that a later wait for zero speaks of this one.
    ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 1; }));
  }

  // First, so that it outlives the io_service: a write still pending when the layer goes holds requests whose
  // callbacks report here when the io_service destroys it.
  outcomes_t outcomes;
  boost::asio::io_service io;
  capture_logger_t* log;
  // Declared after io, so it is destroyed before the io_service it runs.
  test_support_n::io_runner_t runner;
  stream_peer_t peer{"127.0.0.1", stream_peer_t::silent};
  boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
  boost::shared_ptr<transformation_layer> layer;
};

TEST_F(transformation_layer_test, a_long_request_goes_in_512_byte_batches_and_completes_with_the_last) {
  make_layer();
  connect();
  // Starts with an id that no request uses, so the check for an empty list below also fails if the
  // hook never saw the 488-byte batch.
  results_t seen_at_second_batch{{-1, false}};
  // 1000 bytes at a chunk size of 512 make batches of 512 and 488, so a count of 488 singles out
  // the second one.
  sink->set_on_snd([&](size_t taken, size_t) {
    if (taken == 488) seen_at_second_batch = outcomes.get();
  });
  const std::string sent = text(1000);
  layer->async_send(cloned(sent, outcomes.callback(1)));
  ASSERT_TRUE(wait_for([&] { return !outcomes.get().empty(); }));
  ASSERT_TRUE(wait_for([&] { return sink->snd().size() == 2; }));
  // Sorted by size, so 488 stands first although it went second.
  EXPECT_EQ(sink->sorted_snd(), (std::vector<counts_t>{{488, 488}, {512, 512}}));
  // The first batch had completed when the second was handed down; the request had not.
  EXPECT_TRUE(seen_at_second_batch.empty());
  EXPECT_EQ(outcomes.get(), (results_t{{1, true}}));
  ASSERT_TRUE(wait_for([&] { return peer.received().size() == sent.size(); }));
  EXPECT_EQ(peer.received(), sent);
}

TEST_F(transformation_layer_test, batches_gather_whole_requests_up_to_the_chunk_size_or_everything_with_zero) {
  struct case_t {
    uint32_t chunk_size;
    std::vector<size_t> sizes;
    std::vector<counts_t> batches;
  };
  // A batch takes requests while it is below the chunk size, so it may end above it: 300 and 100
  // make 400, and the 200 still joins for 600. After a request of 512 the batch is full and the 10
  // goes alone. A request longer than a chunk gives one 512-byte piece at a time: 100 + 512 = 612,
  // then the remaining 88. The batches are listed sorted by size, not in sending order.
  const case_t cases[] = {
      {512, {300, 300}, {{600, 600}}},
      {512, {300, 100, 200}, {{600, 600}}},
      {512, {512, 10}, {{10, 10}, {512, 512}}},
      {512, {100, 600}, {{88, 88}, {612, 612}}},
      {0, {3000, 5000, 1}, {{8001, 8001}}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("chunk " + std::to_string(c.chunk_size) + ", " + std::to_string(c.sizes.size()) + " requests");
    // The layer of the case before was released at the end of the loop. Its connection has to be
    // gone first, since connect() waits for exactly one.
    ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 0; }));
    // A new sink starts its counts from nothing, while the peer goes on recording across cases;
    // hence the comparison from before onwards.
    sink = boost::make_shared<sink_t>();
    make_layer(c.chunk_size);
    connect();
    const size_t before = peer.received().size();
    request_queue q;
    std::string sent;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Request i begins with its own letter, so requests sent in the wrong order would not
      // compare equal.
      const std::string piece = text(c.sizes[i], static_cast<char>('a' + i));
      sent += piece;
      q.push_back(cloned(piece, outcomes.callback(static_cast<int>(i))));
    }
    // The requests go in as one queue, so what is gathered does not depend on how fast a first
    // batch completes.
    layer->async_send(std::move(q));
    ASSERT_TRUE(wait_for([&] { return peer.received().size() == before + sent.size(); }));
    EXPECT_EQ(peer.received().substr(before), sent);
    ASSERT_TRUE(wait_for([&] { return sink->snd().size() >= c.batches.size(); }));
    EXPECT_EQ(sink->sorted_snd(), c.batches);
    layer.reset();
  }
}

TEST_F(transformation_layer_test, a_send_while_a_batch_is_in_flight_only_queues) {
  make_layer();
  connect();
  {
    // While the hold lives no completion runs on io, so the first batch stays in flight for all
    // three sends.
    io_hold_t hold(io);
    layer->async_send(cloned("first", outcomes.callback(1)));
    layer->async_send(cloned("second", outcomes.callback(2)));
    layer->async_send(cloned("third", outcomes.callback(3)));
    // A batch is handed down, and the sink told of it, on the thread that calls async_send, so the
    // count is there although io is held. The two later sends find a batch in flight and add no
    // count.
    EXPECT_EQ(sink->snd(), (std::vector<counts_t>{{5, 5}}));
    EXPECT_TRUE(outcomes.get().empty());
  }
  ASSERT_TRUE(wait_for([&] { return outcomes.get().size() == 3; }));
  // The completion of the first batch sent both queued requests together.
  EXPECT_EQ(sink->snd(), (std::vector<counts_t>{{5, 5}, {11, 11}}));
  EXPECT_EQ(outcomes.get(), (results_t{{1, true}, {2, true}, {3, true}}));
  ASSERT_TRUE(wait_for([&] { return peer.received() == "firstsecondthird"; }));
}

TEST_F(transformation_layer_test, adding_a_filter_with_a_batch_in_flight_drops_everything_and_disconnects) {
  make_layer();
  connect();
  io_hold_t hold(io);
  // Leaves 512 bytes in the held write and 488 waiting, so the pending output cannot all pass
  // through the old chain before the new filter takes over.
  layer->async_send(cloned(text(1000), outcomes.callback(1)));
  try {
    layer->async_send_add_filter(cloned("next", outcomes.callback(2)), boost::make_shared<tag_filter>("T"));
    ADD_FAILURE() << "no error";
  } catch (const BUG_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "too large request before adding outcoming filter");
  }
  // The first piece of request 1 is still in the held write, which keeps the request until it ends.
  EXPECT_EQ(outcomes.get(), (results_t{{2, false}}));
  EXPECT_EQ(sink->disconnected(), 1);
  EXPECT_TRUE(lines_with(log->texts(), "[Layer/Transformation] " + name() + ": T added").empty());
  hold.release();
  ASSERT_TRUE(wait_for([&] { return outcomes.get().size() == 2; }));
  EXPECT_EQ(outcomes.get(), (results_t{{2, false}, {1, false}}));
  ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 0; }));
  // Nothing of the dropped output arrives later, and the next connection sends plainly again.
  connect();
  layer->async_send(cloned("plain"));
  ASSERT_TRUE(wait_for([&] { return peer.received().find("plain") != std::string::npos; }));
  // The stream ends in "plain" and not in "plainT", so the refused filter did not stay in the
  // chain.
  EXPECT_EQ(peer.received().substr(peer.received().size() - 5), "plain");
  // At most the one batch whose write had begun can arrive before the new bytes: 512 and then the
  // 5 of "plain".
  EXPECT_LE(peer.received().size(), 512u + 5u);
}

TEST_F(transformation_layer_test, adding_a_filter_sends_what_is_pending_through_the_old_chain_first) {
  make_layer();
  connect();
  // Nothing is in flight and "before" fits one batch, so it can leave whole ahead of the filter.
  // It goes untagged and only "after" gets the "+".
  layer->async_send_add_filter(cloned("before"), boost::make_shared<tag_filter>("+"));
  ASSERT_TRUE(wait_for([&] { return sink->snd().size() == 1; }));
  layer->async_send(cloned("after"));
  ASSERT_TRUE(wait_for([&] { return peer.received() == "beforeafter+"; })) << peer.received();
}

TEST_F(transformation_layer_test, filters_run_outgoing_in_order_added_and_incoming_in_reverse) {
  make_layer();
  connect();
  // In both directions the filter added last is the one nearest the wire. Outgoing, xyz becomes
  // xyzA and then xyzAB; incoming, hey becomes Dhey and then CDhey. Two ends that add matching
  // filters in the same order therefore undo each other.
  layer->add_outcoming_filter(boost::make_shared<tag_filter>("A"));
  layer->add_outcoming_filter(boost::make_shared<tag_filter>("B"));
  layer->add_incoming_filter(boost::make_shared<prefix_filter>("C"));
  layer->add_incoming_filter(boost::make_shared<prefix_filter>("D"));
  layer->async_send(cloned("xyz", outcomes.callback(1)));
  ASSERT_TRUE(wait_for([&] { return peer.received() == "xyzAB"; })) << peer.received();
  ASSERT_TRUE(wait_for([&] { return !outcomes.get().empty(); }));
  EXPECT_EQ(outcomes.get(), (results_t{{1, true}}));
  // The first count is the request's own bytes, the second what the chain made of them for the
  // wire. For arrivals it is the bytes read, then the bytes passed up.
  EXPECT_EQ(sink->snd(), (std::vector<counts_t>{{3, 5}}));
  peer.send("hey");
  ASSERT_TRUE(wait_for([&] { return !sink->rcv().empty(); }));
  EXPECT_EQ(sink->data(), "CDhey");
  EXPECT_EQ(sink->rcv(), (std::vector<counts_t>{{3, 5}}));
}

TEST_F(transformation_layer_test, an_incoming_filter_that_keeps_the_block_raises_no_event) {
  make_layer();
  connect();
  const auto keeper = boost::make_shared<prefix_filter>("");
  layer->add_incoming_filter(keeper);
  peer.send("held back");
  // The filter may be taken out only after it has swallowed the first block; otherwise "held back"
  // could arrive with no filter in place and reach the sink.
  ASSERT_TRUE(wait_for([&] { return keeper->calls > 0; }));
  layer->pop_incoming_filter();
  peer.send("passes");
  ASSERT_TRUE(wait_for([&] { return !sink->rcv().empty(); }));
  EXPECT_EQ(sink->data(), "passes");
  // The swallowed block has left no count behind either; the only entry is for the 6 bytes of
  // "passes".
  EXPECT_EQ(sink->rcv(), (std::vector<counts_t>{{6, 6}}));
}

TEST_F(transformation_layer_test, an_incoming_filter_error_is_a_violation_and_a_disconnect) {
  make_layer();
  connect();
  layer->add_incoming_filter(boost::make_shared<prefix_filter>("!"));
  peer.send("garbage");
  ASSERT_TRUE(wait_for([&] { return sink->disconnected() == 1; }));
  // The sink gets the text of the filter's exception unchanged, and the block it failed on yields
  // neither data nor a count.
  EXPECT_EQ(sink->violations(), std::vector<std::string>{"the stream cannot be read"});
  EXPECT_EQ(sink->data(), "");
  EXPECT_TRUE(sink->rcv().empty());
  ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 0; }));
}

// A listener on 127.0.0.1 whose connections take little before the kernel stops the sender: the peer of a test
// reads only when the test does.
class small_listener_t {
 public:
  small_listener_t() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Set on the listening socket before listen, because accepted connections take their receive
    // buffer size from it.
    const int small = 4096;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t address_size = sizeof address;
    // The chain stops at the first call that fails. The address has port 0, so bind lets the
    // kernel pick a free port and getsockname writes the chosen one back into address.
    const bool ok = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0 &&
                    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd_, 1) == 0 &&
                    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &address_size) == 0;
    if (!ok) throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
  }
  ~small_listener_t() { close(); }
  small_listener_t(const small_listener_t&) = delete;
  small_listener_t& operator=(const small_listener_t&) = delete;

  std::string spec() const { return "tcp/127.0.0.1:" + std::to_string(port_); }
  // Blocks until a connection is there. The caller owns the returned descriptor and has to close
  // it.
  int accept() const { return ::accept(fd_, nullptr, nullptr); }
  // May be called more than once: after the first call fd_ is -1, so the destructor cannot close a
  // descriptor number that has since been given to something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  unsigned short port_ = 0;
};

TEST_F(transformation_layer_test, a_disconnect_keeps_the_bytes_of_a_long_request_until_the_write_reading_them_ends) {
  // A peer that reads nothing until the disconnection, so that a batch of a long plain request is blocked in the
  // write when the queues are dropped.
  small_listener_t listener;
  int reader = -1;
  size_t handed_down = 0;
  std::string received;
  std::promise<void> drained;
  // The queues are dropped and the socket is still open: reading lets the blocked write go on, and it must find
  // the request's bytes still there.
  sink = boost::make_shared<disconnect_hook_sink>([&] {
    const timeval timeout{5, 0};
    ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::vector<char> buffer(1 << 16);
    // handed_down is final before disconnect() is called. The loop ends when all those bytes are
    // in, or when recv times out after five seconds or finds the connection closed, so a lost
    // write shows as a short count and not as a hang.
    while (received.size() < handed_down) {
      const ssize_t count = ::recv(reader, buffer.data(), buffer.size(), 0);
      if (count <= 0) break;
      received.append(buffer.data(), static_cast<size_t>(count));
    }
    drained.set_value();
  });
  make_layer();
  layer->async_connect(listener.spec());
  reader = listener.accept();
  listener.close();
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(wait_for([&] { return !sink->connected().empty(); }));
  ASSERT_FALSE(sink->connected().back());

  // Long enough to outlast the socket buffers, and not above the 16777216 bytes past which the
  // layer cuts a sender off.
  const std::string sent = text(16 << 20);
  layer->async_send(cloned(sent, outcomes.callback(1)));
  size_t batches = 0;
  // Batches go down for as long as the kernel takes them; the same count twice, 300 ms apart, is
  // taken as the sign that the write is blocked.
  do {
    batches = sink->snd().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } while (sink->snd().size() != batches);
  // The blocked batch is included, since the sink is told of a batch when it is handed down and
  // not when it has been written.
  for (const counts_t& batch : sink->snd()) handed_down += batch.first;
  // Had the kernel taken everything, no write would be blocked at the disconnection and the checks
  // below would prove nothing.
  ASSERT_LT(handed_down, sent.size()) << "the peer's buffers took the whole request";

  layer->disconnect();
  // Waits until the hook has finished reading; only then may reader be closed and received be
  // looked at from this thread.
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::close(reader);
  EXPECT_EQ(received.size(), handed_down);
  EXPECT_TRUE(received == sent.substr(0, received.size()));
  ASSERT_TRUE(wait_for([&] { return !outcomes.get().empty(); }));
  // False although part of the request arrived: a request reports true only when its last bytes
  // have been written.
  EXPECT_EQ(outcomes.get(), (results_t{{1, false}}));
}

// Answers every arrival with as many bytes, as a session answers PINGs, and keeps the largest backlog it saw.
class answering_sink_t : public sink_t {
 public:
  void on_data_arrived(request_queue& data) override {
    // Taken before the base class gets the block, which it may empty.
    const size_t size = data.data_size();
    sink_t::on_data_arrived(data);
    // The sink holds the layer weakly, so it does not keep it alive, and an event that comes after
    // the layer has gone is simply not answered.
    const boost::shared_ptr<transformation_layer> layer = layer_.lock();
    if (!layer) return;
    layer->async_send(cloned(std::string(size, 'a')));
    const size_t backlog = layer->backlog();
    size_t seen = largest_backlog_;
    // A failed exchange loads the current maximum into seen, so the loop ends once this backlog is
    // stored or a larger one is found there; a spurious failure just tries again.
    while (backlog > seen && !largest_backlog_.compare_exchange_weak(seen, backlog)) {
    }
  }
  void answer_through(const boost::shared_ptr<transformation_layer>& layer) { layer_ = layer; }
  size_t largest_backlog() const { return largest_backlog_; }

 private:
  boost::weak_ptr<transformation_layer> layer_;  // set before the connection
  std::atomic<size_t> largest_backlog_{0};
};

TEST_F(transformation_layer_test, answers_to_a_peer_that_reads_nothing_hold_reading_back_until_it_reads_again) {
  small_listener_t listener;
  const auto answering = boost::make_shared<answering_sink_t>();
  sink = answering;
  make_layer();
  answering->answer_through(layer);
  layer->async_connect(listener.spec());
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(wait_for([&] { return !sink->connected().empty(); }));
  ASSERT_FALSE(sink->connected().back());

  // The peer writes until the kernel holds its writes for three seconds, then reads everything that comes back
  // while it writes the rest.
  const size_t total = size_t(16) << 20;
  const std::string chunk(64 << 10, 'p');
  std::promise<size_t> stalled;
  std::promise<void> go_on;
  std::thread writer([&] {
    const timeval wait{3, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    size_t written = 0;
    bool held = false;
    while (written < total) {
      // The last chunk is cut to what is left of total. MSG_NOSIGNAL turns a write to a closed
      // connection into an error return instead of a SIGPIPE that would end the process.
      const ssize_t count = ::send(peer, chunk.data(), std::min(chunk.size(), total - written), MSG_NOSIGNAL);
      if (count > 0) {
        written += static_cast<size_t>(count);
        continue;
      }
      // The first time-out is the stall the test waits for. Any other error, or a failure after
      // the stall, ends the writer.
      if (held || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      held = true;
      stalled.set_value(written);
      go_on.get_future().wait();
      // A zero SO_SNDTIMEO means no time-out, so from here on the writer blocks for as long as the
      // peer socket is full.
      const timeval forever{0, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &forever, sizeof forever);
    }
    // Reports when everything was written or an early error ended the loop, so the test does not
    // wait in vain; held makes sure that stalled is set just once.
    if (!held) stalled.set_value(written);
  });
  std::future<size_t> stall = stalled.get_future();
  ASSERT_EQ(stall.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const size_t written_before_stall = stall.get();
  const size_t largest_answer = 2 * 512;  // the block that crossed the mark and the one read before the hold
  // Writing stopped short of 16 MiB, so the layer had stopped reading and the socket buffers had
  // filled up behind it.
  EXPECT_LT(written_before_stall, total) << "the layer read everything";
  EXPECT_LE(answering->largest_backlog(), transformation_layer::read_hold_mark + largest_answer);

  // The writer and the reading loop below must run side by side: with nobody taking the answers,
  // the backlog would grow to the mark again, reading would stop and the writer would block
  // without a time-out.
  go_on.set_value();
  // Ends the loop if the layer does not start reading again; the byte count then fails instead of
  // the test hanging.
  const timeval hang_guard{30, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &hang_guard, sizeof hang_guard);
  std::vector<char> buffer(1 << 16);
  size_t answered = 0;
  while (answered < total) {
    const ssize_t count = ::recv(peer, buffer.data(), buffer.size(), 0);
    if (count <= 0) break;
    answered += static_cast<size_t>(count);
  }
  writer.join();
  ::close(peer);
  // Each byte is answered by one byte, so equal totals mean that holding back lost neither input
  // nor answers.
  EXPECT_EQ(answered, total);
  EXPECT_EQ(sink->data().size(), total);
  EXPECT_LE(answering->largest_backlog(), transformation_layer::read_hold_mark + largest_answer);
}

TEST_F(transformation_layer_test, a_sender_that_keeps_sending_to_a_peer_that_reads_nothing_is_cut_off_past_the_limit) {
  small_listener_t listener;
  make_layer();
  layer->async_connect(listener.spec());
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(wait_for([&] { return !sink->connected().empty(); }));
  ASSERT_FALSE(sink->connected().back());

  const std::string piece = text(64 << 10);
  // Bounds the loop should the cut-off not come. With the 16777216 bytes named in the log line
  // below and pieces of 65536, that is 2 * 256 = 512 sends, twice what it takes to reach the
  // limit.
  const size_t most_sends = 2 * transformation_layer::backlog_limit / piece.size();
  size_t largest_backlog = 0;
  for (size_t sends = 0; sends < most_sends && sink->disconnected() == 0; ++sends) {
    layer->async_send(cloned(piece));
    largest_backlog = std::max(largest_backlog, layer->backlog());
  }
  ASSERT_TRUE(wait_for([&] { return sink->disconnected() == 1; })) << "largest backlog " << largest_backlog;
  ::close(peer);
  // The limit is checked with the new piece included, so the backlog may pass it by at most that
  // one piece.
  EXPECT_LE(largest_backlog, transformation_layer::backlog_limit + piece.size());
  const std::string line = "[Layer/Transformation] " + listener.spec() + ": ";
  const std::vector<std::string> lines = lines_with(log->texts(), line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" bytes wait to be sent, more than 16777216: the peer reads nothing, disconnect"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(layer->backlog(), 0u);
}

TEST_F(transformation_layer_test, a_disconnect_drops_all_output_and_both_chains_so_the_next_connection_is_plain) {
  make_layer();
  connect();
  layer->add_outcoming_filter(boost::make_shared<tag_filter>("A"));
  layer->add_incoming_filter(boost::make_shared<prefix_filter>("C"));
  {
    io_hold_t hold(io);
    // The tag filter's output is a copy, so the held write does not need the bytes of request 1,
    // and the disconnection can report it false at once. Without a filter the request would stay
    // with the write until that ends.
    layer->async_send(cloned(text(1000), outcomes.callback(1)));
    layer->async_send(cloned("queued", outcomes.callback(2)));
    layer->disconnect();
    EXPECT_EQ(outcomes.get(), (results_t{{1, false}, {2, false}}));
    EXPECT_EQ(sink->disconnected(), 1);
  }
  // By the time the chains are emptied the layer no longer goes by its address, so the line says
  // <unbounded> where other lines have name().
  EXPECT_EQ(lines_with(log->texts(), "[Layer/Transformation] <unbounded>: All filter removed"),
            std::vector<std::string>{
                "[Layer/Transformation] <unbounded>: All filter removed from incoming and outcoming streams"});
  ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 0; }));
  // Some of the held batch may have reached the peer before the close, so the next connection is
  // compared from here on.
  const size_t before = peer.received().size();
  connect();
  layer->async_send(cloned("plain", outcomes.callback(3)));
  ASSERT_TRUE(wait_for([&] { return outcomes.get().size() == 3; }));
  EXPECT_EQ(outcomes.get().back(), std::make_pair(3, true));
  ASSERT_TRUE(wait_for([&] { return peer.received().size() == before + 5; }));
  EXPECT_EQ(peer.received().substr(before), "plain");
  peer.send("back");
  // No "C" in front: the incoming chain was emptied as well.
  ASSERT_TRUE(wait_for([&] { return sink->data() == "back"; })) << sink->data();
}

// A send between two connections has nowhere to go: the layer below drops its batch without a completion. The
// request must report false at once and leave nothing behind, neither bytes in the backlog nor a batch the layer
// still waits for, which would hold back every send of the next connection.
TEST_F(transformation_layer_test, a_send_with_no_connection_reports_false_and_leaves_the_next_connection_free) {
  struct case_t {
    const char* what;
    size_t size;
  };
  // At a chunk size of 512 the first request needs two batches and the second fits one, which
  // covers a loss with bytes still queued and a loss of the whole request.
  const case_t cases[] = {
      {"a request cut into pieces", 1000},
      {"a request that fits one batch", 100},
  };
  make_layer();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const case_t& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each round takes two ids, 1 and 2 and then 3 and 4, since outcomes goes on collecting over
    // both rounds.
    const int late = 2 * static_cast<int>(i) + 1;
    const int next = late + 1;
    connect();
    const int disconnections = sink->disconnected();
    layer->disconnect();
    ASSERT_TRUE(wait_for([&] { return sink->disconnected() == disconnections + 1; }));
    ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 0; }));
    const size_t reported_batches = sink->snd().size();

    const results_t earlier = outcomes.get();
    layer->async_send(cloned(text(c.size), outcomes.callback(late)));
    results_t expected = earlier;
    expected.emplace_back(late, false);
    // Checked without a wait: the false must have been reported before async_send returned.
    EXPECT_EQ(outcomes.get(), expected);
    EXPECT_EQ(layer->backlog(), 0u);
    EXPECT_EQ(sink->snd().size(), reported_batches) << "bytes that went nowhere reported as sent";

    const size_t before = peer.received().size();
    connect();
    layer->async_send(cloned("plain", outcomes.callback(next)));
    // If the layer still waited for the completion of the lost batch, this send would only queue
    // and the wait would run out.
    ASSERT_TRUE(wait_for([&] { return !outcomes.get().empty() && outcomes.get().back().first == next; }))
        << "the next connection sends nothing";
    EXPECT_EQ(outcomes.get().back(), std::make_pair(next, true));
    ASSERT_TRUE(wait_for([&] { return peer.received().size() >= before + 5; }));
    EXPECT_EQ(peer.received().substr(before), "plain");
    layer->disconnect();
  }
}

TEST_F(transformation_layer_test, adding_and_removing_filters_log_the_exact_lines) {
  make_layer();
  connect();
  // Taking a filter from an empty chain does nothing and logs nothing; the list below has no line
  // for these two calls.
  layer->pop_outcoming_filter();
  layer->pop_incoming_filter();
  layer->add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>());
  layer->add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
  layer->pop_outcoming_filter();
  layer->pop_incoming_filter();
  // Both chains are empty again by now, and the line is logged all the same.
  layer->remove_all_filters();
  const std::string head = "[Layer/Transformation] " + name() + ": ";
  EXPECT_EQ(lines_with(log->texts(), "[Layer/Transformation]"),
            (std::vector<std::string>{head + "ZLIB deflation filter added to outcoming stream",
                                      head + "ZLIB inflation filter added to incoming stream",
                                      head + "ZLIB deflation filter removed from outcoming stream",
                                      head + "ZLIB inflation filter removed from incoming stream",
                                      head + "All filter removed from incoming and outcoming streams"}));
  for (const capture_logger_t::line_t& line : log->lines()) {
    // 23 is the length of the prefix with its closing space. Lines of other layers are passed
    // over, as their level is not the matter here.
    if (line.text.compare(0, 23, "[Layer/Transformation] ") == 0) {
      EXPECT_EQ(line.level, 8) << line.text;
    }
  }
}

// libgcrypt's CFB and plain zlib undo what the peer recorded; every producer's callback ran with true only once
// the batch carrying its last bytes was written.
TEST_F(transformation_layer_test, zlib_then_gost_output_is_undone_by_libgcrypt_then_zlib_and_callbacks_see_true) {
  make_layer();
  connect();
  d_uint32_t synchro[2] = {0x01234567, 0x89abcdef};
  layer->add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>());
  layer->add_outcoming_filter(boost::make_shared<net2::gost_encrypt_filter>("station password", synchro, false));
  std::string plain;
  for (int i = 0; i < 6; ++i) {
    std::string piece;
    // The pieces grow from 40 lines to 340. Even the first has 710 bytes, more than a chunk, so
    // every request is spread over several batches.
    for (int k = 0; k < 40 + i * 60; ++k) piece += "COMMAND " + std::to_string(i) + " LINE " + std::to_string(k) + "\n";
    plain += piece;
    layer->async_send(cloned(piece, outcomes.callback(i)));
  }
  ASSERT_TRUE(wait_for([&] { return outcomes.get().size() == 6; }));
  EXPECT_EQ(outcomes.get(), (results_t{{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}}));
  // The second count is what went down after compression and encryption, so the sum is the exact
  // number of bytes the peer must have before decoding starts.
  size_t wire = 0;
  for (const counts_t& batch : sink->snd()) wire += batch.second;
  ASSERT_TRUE(wait_for([&] { return peer.received().size() == wire; }));

  gost_crypto_t keyed;
  keyed.set_key("station password", 16);
  unsigned char key[32];
  unsigned char iv[8];
  // The key is kept as 32-bit words and libgcrypt wants bytes, lowest first: byte 5 is word 1
  // shifted right by 8.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(keyed.key()[i / 4] >> (8 * (i % 4)));
  d_uint32_t gamma[2];
  // The cipher stream starts from synchro passed through decrypt_block and not from synchro
  // itself, so the reference needs that result as its initial vector.
  keyed.decrypt_block(synchro, gamma);
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(gamma[i / 4] >> (8 * (i % 4)));
  std::string compressed = peer.received();
  gcry_cipher_t cipher(GCRY_CIPHER_MODE_CFB, key);
  cipher.set_iv(iv);
  // One pass over everything received: both filters carry their state from batch to batch, so the
  // batches form one cipher stream around one zlib stream.
  cipher.decrypt(reinterpret_cast<unsigned char*>(&compressed[0]), compressed.size());

  z_stream s;
  // inflateInit reads the allocator fields, and zero there selects zlib's own allocator.
  std::memset(&s, 0, sizeof s);
  ASSERT_EQ(inflateInit(&s), Z_OK);
  // The 16 spare bytes let surplus output show as a longer string instead of being cut off at the
  // expected length.
  std::string out(plain.size() + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(&compressed[0]);
  s.avail_in = static_cast<uInt>(compressed.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  // Z_OK and not Z_STREAM_END: the sender flushes its batches but has not finished the stream.
  EXPECT_EQ(inflate(&s, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  EXPECT_EQ(out, plain);
}

TEST_F(transformation_layer_test, with_zlib_then_gost_a_dropped_batch_reports_false) {
  make_layer();
  connect();
  d_uint32_t synchro[2] = {1, 2};
  layer->add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>());
  layer->add_outcoming_filter(boost::make_shared<net2::gost_encrypt_filter>("k", synchro, false));
  io_hold_t hold(io);
  layer->async_send(cloned("in the first batch", outcomes.callback(1)));
  layer->async_send(cloned("waiting", outcomes.callback(2)));
  // Built and handed down, not yet written: nothing is reported while the batch is built.
  EXPECT_TRUE(outcomes.get().empty());
  layer->disconnect();
  // Request 1 had been compressed, encrypted and handed down in full, and still reports false,
  // because its write had not completed.
  EXPECT_EQ(outcomes.get(), (results_t{{1, false}, {2, false}}));
}

// Plays the text protocol layer at the end of a handshake: it takes whole lines, and at "AUTHORIZE OK" installs the
// incoming filters the session installs there; when that changed the chain, it leaves the rest of the block unread
// for the new chain.
class handshake_sink_t : public net2::transformation_layer_events {
 public:
  // at_authorize says whether it changed the chain.
  explicit handshake_sink_t(std::function<bool()> at_authorize) : at_authorize_(std::move(at_authorize)) {}
  void on_connected(const error_code_t&) override {}
  void on_disconnected() override {}
  void on_data_arrived(request_queue& data) override {
    // A block may end inside a line, so the unfinished part waits here for the next one.
    partial_ += bytes_of(data);
    // An emptied queue tells the layer that the whole block was taken; whatever is in data on
    // return counts as unread.
    data.clear();
    for (size_t end = partial_.find("\r\n"); end != std::string::npos; end = partial_.find("\r\n")) {
      const std::string line = partial_.substr(0, end);
      partial_.erase(0, end + 2);
      lines.push_back(line);
      // 15 is the length of the compared text. The callback runs for that line alone, and when it
      // says the chain is unchanged the loop goes on with the next line.
      if (line.compare(0, 15, "0 AUTHORIZE OK ") != 0 || !at_authorize_()) continue;
      // The bytes put back have already been through the old chain, yet they belong to the new
      // one.
      if (!partial_.empty()) data = cloned(partial_);
      // Without this the bytes put back would be read a second time in front of the next block.
      partial_.clear();
      return;
    }
  }
  void on_violation(const char* text) override { violations.push_back(text); }

  std::vector<std::string> lines;
  std::vector<std::string> violations;

 private:
  const std::function<bool()> at_authorize_;
  std::string partial_;
};

// The reads that bring the bytes: all in one for split 0, one per byte for a split at the end, else two.
std::vector<std::string> reads_of(const std::string& wire, size_t split) {
  // For "abc", split 0 gives "abc", split 1 gives "a" and "bc", and split 3 gives "a", "b" and
  // "c".
  if (split == 0) return {wire};
  if (split < wire.size()) return {wire.substr(0, split), wire.substr(split)};
  std::vector<std::string> reads;
  for (char c : wire) reads.emplace_back(1, c);
  return reads;
}

// AUTHORIZE OK and the server's next command in two reads, split at every byte, in one, and a byte per read: a
// server below 2.2 compresses from the protocol reply on and adds encryption after AUTHORIZE OK, a newer one adds both
// there. The bytes past AUTHORIZE OK must meet the new chain in the form they were sent, whichever filters read the
// line.
TEST_F(transformation_layer_test, bytes_after_authorize_ok_pass_the_new_chain_wherever_the_reads_split_them) {
  struct case_t {
    const char* name;
    bool before_2_2;
    bool compress;
    bool crypt;
  };
  const case_t cases[] = {
      {"2.1 plain", true, false, false},   {"2.1 comp", true, true, false},   {"2.1 crypt", true, false, true},
      {"2.1 comp+crypt", true, true, true}, {"2.3 plain", false, false, false}, {"2.3 comp", false, true, false},
      {"2.3 crypt", false, false, true},    {"2.3 comp+crypt", false, true, true},
  };
  const std::string password = "pw";
  // The same two words that the AUTHORIZE OK line below spells in hex, so both ends start the
  // cipher alike.
  const d_uint32_t words[2] = {0x1a2b3c4d, 0};
  const std::string authorize = "0 AUTHORIZE OK 1A2B3C4D 0\r\n";
  const std::string ping = "1 PING x 12345\r\n";
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    session_test_n::channel_codec_t server;
    // The order of these calls is the order of the switch on the wire: the reply is encoded in the
    // state before it, the ping in the state after it.
    if (c.before_2_2 && c.compress) server.compress();
    std::string wire = server.encode(authorize);
    if (!c.before_2_2 && c.compress) server.compress();
    if (c.crypt) server.encipher(password, words[0], words[1]);
    wire += server.encode(ping);
    // Split 0 is the whole in one read; split wire.size() is one read per byte.
    for (size_t split = 0; split <= wire.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split) + " of " + std::to_string(wire.size()));
      // A new column for each split, since the filters carry stream state that the bytes of the
      // split before have moved on.
      const auto column = transformation_layer::create(io, net2::transformation_layer_options());
      const auto at_authorize = [&] {
        // Inflation is added before decryption because incoming filters run in reverse: the bytes
        // are decrypted first and then inflated.
        if (!c.before_2_2 && c.compress) column->add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
        d_uint32_t synchro[2] = {words[0], words[1]};
        if (c.crypt) column->add_incoming_filter(boost::make_shared<net2::gost_decrypt_filter>(password, synchro, false));
        // False for "2.1 comp" too: its inflater was there before the first read, so AUTHORIZE OK
        // changes nothing and the sink may read on in the same block.
        return (!c.before_2_2 && c.compress) || c.crypt;
      };
      const auto reader = boost::make_shared<handshake_sink_t>(at_authorize);
      column->set_events(reader);
      if (c.before_2_2 && c.compress) column->add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
      for (const std::string& read : reads_of(wire, split)) {
        request_queue block = cloned(read);
        // The test stands in for the layer below. With no socket in between, the blocks are
        // exactly the reads chosen above.
        column->on_data_arrived(block);
      }
      EXPECT_EQ(reader->violations, std::vector<std::string>());
      ASSERT_EQ(reader->lines, (std::vector<std::string>{"0 AUTHORIZE OK 1A2B3C4D 0", "1 PING x 12345"}));
    }
  }
}

// Each layer reads its own fields of the one record: the transport its read size and idle time-out, the discovery
// layer its explorer settings, the transformation layer its chunk size.
TEST_F(transformation_layer_test, the_options_record_reaches_every_layer) {
  net2::transformation_layer_options options;
  options.read_buffer_size = 100;
  options.idle_timeout = boost::posix_time::milliseconds(300);
  options.explore_settings.m_retries = 0;
  options.m_chunk_size = 0;
  make_layer(options);
  connect();
  layer->async_send(cloned(text(2000)));
  // With a chunk size of 0 the 2000 bytes go in one batch, handed down before async_send returns,
  // so no wait is needed.
  EXPECT_EQ(sink->snd(), (std::vector<counts_t>{{2000, 2000}}));
  peer.send(text(1000));
  ASSERT_TRUE(wait_for([&] { return sink->data().size() == 1000; }));
  // 1000 bytes at a read size of 100 arrive in ten blocks or more, none above 100.
  for (const counts_t& block : sink->rcv()) EXPECT_LE(block.first, 100u);
  // Nobody calls disconnect here; the connection ends by the 300 ms idle time-out.
  ASSERT_TRUE(wait_for([&] { return sink->disconnected() == 1; }));
  // A retries count of zero makes the discovery layer refuse the spec, and the attempt still ends
  // in on_connected, with an error.
  layer->async_connect("udp/127.0.0.1:9");
  ASSERT_TRUE(wait_for([&] { return sink->connected().size() == 2; }));
  EXPECT_EQ(sink->connected().back().value(), 111);
  EXPECT_EQ(lines_with(log->texts(), "[Layer/Discovery] Ignore invalid spec <udp/127.0.0.1:9> because of "),
            std::vector<std::string>{
                "[Layer/Discovery] Ignore invalid spec <udp/127.0.0.1:9> because of retries count in settings "
                "cannot be zero"});
}

TEST_F(transformation_layer_test, events_for_a_gone_sink_are_dropped_and_late_completions_do_nothing) {
  make_layer();
  connect();
  // The fixture gives up its sink while the connection is open; the layer must neither need it nor
  // keep it alive.
  sink.reset();
  peer.send("nobody listens");
  layer->async_send(cloned("still sent", outcomes.callback(1)));
  // The request's callback does not go through the sink, so it still reports the completed write.
  ASSERT_TRUE(wait_for([&] { return outcomes.get().size() == 1; }));
  EXPECT_EQ(outcomes.get().front(), std::make_pair(1, true));
  {
    io_hold_t hold(io);
    // 600 bytes exceed a chunk: 512 are in the held write and 88 still wait when the layer is
    // released.
    layer->async_send(cloned(text(600), outcomes.callback(2)));
    layer.reset();
    // Its first piece is in the held write, which keeps the request until it ends.
    EXPECT_EQ(outcomes.get().size(), 1u);
  }
  ASSERT_TRUE(wait_for([&] { return outcomes.get().size() == 2; }));
  EXPECT_EQ(outcomes.get().back(), std::make_pair(2, false));
  ASSERT_TRUE(wait_for([&] { return peer.open_connections() == 0; }));
  // No exception came out of a handler that ran after the sink or the layer had gone.
  EXPECT_TRUE(runner.escaped().empty());
}

}  // namespace
