/*
 * Drives a session_layer over real loopback TCP while the test plays the server by hand. The
 * fixture session_over_tcp holds the peer, the io service with its runner, the session and a
 * recorder of its events. server() writes numbered lines, expect_agent() consumes the agent's
 * answers in order, and both rely on counters that fresh_attempt() sets back for a new connection.
 * The session works on the io thread, so the tests wait for an event, a log line or received bytes
 * before they check state. Table tests end one connection and wait for its close before they start
 * the next.
 */
#include "net2/proto/a2s/session_layer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/gost_sign.h"
#include "kern/text.h"
#include "kern/timestamp.h"
#include "crypto/gost_crypto.h"
#include "net2/proto/a2s/session_layer_cmd_handlers.h"
#include "net2/proto/cmd_builder.h"
#include "tests/net2/proto/a2s/channel_codec.h"
#include "tests/net2/proto/a2s/session_events.h"
#include "tests/net2/queue_bytes.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"

namespace {

using net2::proto::a2s::session_layer;
using peers::stream_peer_t;
using session_test_n::channel_codec_t;
using session_test_n::session_events_t;

// 24 words of eight digits: 00000000, 00000001 and so on to 00000009, then from 00000000 again. It
// has the right shape but no real signature; the session accepts it because these options carry no
// server key to check it against.
const std::string any_signature = [] {
  std::string words;
  for (int i = 0; i < 24; ++i) words += (i ? " " : "") + std::string("0000000") + std::to_string(i % 10);
  return words;
}();

// A set id makes the session answer SIGNATURE with START and log in; the password goes only into
// the digest of the challenge.
session_layer::connect_opts known_agent() {
  session_layer::connect_opts options;
  options.id = "agent-1";
  options.password = "pw";
  options.newbie_name = "station";
  return options;
}

// With no id the session registers with NEWBIE instead of logging in. The newbie_id is sent to
// servers from 2.15 on; a test that clears it makes the session produce one itself.
session_layer::connect_opts new_station() {
  session_layer::connect_opts options;
  options.newbie_name = "station";
  options.newbie_id = "nid-1";
  return options;
}

// A session connected to a stream peer on 127.0.0.1 that the test drives as the server: it writes the server's
// numbered lines and reads what the agent sent.
class session_over_tcp : public ::testing::Test {
 protected:
  session_over_tcp() : peer_("127.0.0.1", stream_peer_t::silent) {}

  void SetUp() override {
    capture_ = install_capture_logger(12);
    session_layer::durations limits;
    // Long enough that a slow run does not hit the idle limit by accident. Tests of the limit
    // itself create their own session with a short one.
    limits.handshake_idle = boost::posix_time::seconds(10);
    session_ = session_layer::create(io_, limits);
    // The recorder is attached before any connect, so it sees the first event of the first
    // attempt.
    events_.reset(new session_events_t(*session_));
  }
  void TearDown() override {
    session_->disconnect();
    // The runner stops before the logger is replaced, because handlers on the io thread may still
    // log until then.
    runner_.stop();
    if_logger_t::Log.replace(nullptr);
  }

  // Needs a cleared recorder and no open connection. An old "progress 0" would satisfy the first
  // wait at once, and a connection still open from the last case would upset the count of one.
  void connect(const session_layer::connect_opts& options) {
    session_->async_connect("tcp/127.0.0.1:" + std::to_string(peer_.port()), options);
    ASSERT_TRUE(wait_for_event("progress 0"));
    // The peer writes only to connections it has accepted.
    ASSERT_TRUE(stream_peer_t::wait_until([&] { return peer_.open_connections() == 1; }));
  }
  // Numbers run from 0 on each connection. A test that writes through peer_.send() itself must
  // take its number from server_seq_ too, or the next line sent here would repeat it.
  void server(const std::string& line) { peer_.send(std::to_string(server_seq_++) + " " + line + "\r\n"); }
  // The agent's next command is exactly this line (its sequence number added).
  void expect_agent(const std::string& line) {
    const std::string wanted = std::to_string(agent_seq_++) + " " + line + "\r\n";
    // received() keeps the bytes of all connections so far, so the comparison starts where the
    // last one stopped. The wait is for as many bytes as the wanted line has, which means a
    // shorter answer shows up as a time-out with the text received so far in the message.
    const size_t from = consumed_;
    const bool arrived = stream_peer_t::wait_until([&] { return peer_.received().size() >= from + wanted.size(); });
    const std::string got = peer_.received().substr(from, wanted.size());
    consumed_ = from + wanted.size();
    ASSERT_TRUE(arrived) << "waiting for " << wanted << " got " << peer_.received().substr(from);
    ASSERT_EQ(got, wanted);
  }
  // For one more case of a table on the same session, after the last case's connection ended.
  void fresh_attempt() {
    // Both sides number from 0 again on a new connection. Skipping to the end of received() also
    // drops answers the last case did not read, so the old connection must have sent its last byte
    // before this call.
    server_seq_ = agent_seq_ = 0;
    consumed_ = peer_.received().size();
    events_->clear();
  }
  // Waits until the agent's bytes after the switch, decoded, hold the line (its sequence number added).
  void expect_agent_encoded(channel_codec_t& codec, const std::string& line) {
    const std::string wanted = std::to_string(agent_seq_++) + " " + line;
    const bool arrived = stream_peer_t::wait_until([&] {
      // The codec decodes a stream and carries its state from block to block, so each byte must
      // reach it once and in order. That is why the polling itself advances consumed_ and gathers
      // the text in decoded_.
      const std::string fresh = unread();
      consumed_ += fresh.size();
      decoded_ += codec.decode(fresh);
      return decoded_.find("\r\n") != std::string::npos;
    });
    ASSERT_TRUE(arrived) << joined() << logged_lines();
    const std::string got = decoded_.substr(0, decoded_.find("\r\n"));
    // Text after the line end stays in decoded_ for the next call, since one block may hold more
    // than one line.
    decoded_.erase(0, got.size() + 2);
    // A line that ends in a blank names only the start (the rest is a time).
    ASSERT_EQ(wanted.back() == ' ' ? got.substr(0, wanted.size()) : got, wanted);
  }
  std::string unread() const { return peer_.received().substr(consumed_); }
  // Looks at all events since the last clear, so an equal line from earlier in the same attempt
  // satisfies it at once.
  bool wait_for_event(const std::string& line) {
    return stream_peer_t::wait_until([&] { return events_->count(line) > 0; });
  }
  // True at once when nothing was ever connected, which lets fresh_session() run before the first
  // connection of a test.
  bool wait_for_close() {
    return stream_peer_t::wait_until([&] { return peer_.open_connections() == 0; });
  }
  // The handshake of a known agent up to the server's AUTHORIZE.
  void login(const session_layer::connect_opts& options, const std::string& protocol) {
    // Writes three lines, numbers 0 to 2, without waiting for the answers. The agent's PROTOCOL,
    // START and LOGIN stay unread for expect_agent(), and the server's next line is number 3.
    connect(options);
    server("PROTOCOL " + protocol);
    server("SIGNATURE " + any_signature);
    server("CHALLENGE abc");
  }
  // The agent names the violation on the wire, closes, and reports the same text as its result.
  // The wire form is quoted, the result plain: "invalid%Sserver%Ssignature" goes with "invalid
  // server signature".
  void violation_closes(const std::string& encoded, const std::string& result) {
    expect_agent("VIOLATION " + encoded);
    EXPECT_TRUE(wait_for_close());
    EXPECT_TRUE(wait_for_event(result)) << joined() << logged_lines();
  }
  // A new session, as for a new table case: nothing carries over from the one before.
  void fresh_session() {
    // The old connection must be gone before the new session starts, or its close could be taken
    // for that of the new one. The recorder is bound to one session and is therefore replaced
    // along with it.
    session_->disconnect();
    ASSERT_TRUE(wait_for_close());
    session_layer::durations limits;
    limits.handshake_idle = boost::posix_time::seconds(10);
    session_ = session_layer::create(io_, limits);
    events_.reset(new session_events_t(*session_));
    fresh_attempt();
  }
  // Waits until the lines logged from the index on hold the wanted ones in this order, each at its level.
  bool logged_in_order(size_t from, const std::vector<capture_logger_t::line_t>& wanted) const {
    return stream_peer_t::wait_until(
        [&] {
          const std::vector<capture_logger_t::line_t> lines = capture_->lines();
          // found is the index of the next wanted line. Other lines in between are passed over,
          // and one logged line can satisfy only one wanted line, so a line wanted twice must have
          // been logged twice.
          size_t found = 0;
          for (size_t i = from; i < lines.size() && found < wanted.size(); ++i) {
            if (lines[i].level == wanted[found].level && lines[i].text == wanted[found].text) ++found;
          }
          return found == wanted.size();
        },
        std::chrono::seconds(10));
  }
  std::string logged_lines() const {
    std::string all;
    for (const std::string& line : capture_->texts()) all += line + "\n";
    return all;
  }
  // Compares whole lines and ignores the level; logged_in_order() is the check that includes
  // levels.
  bool logged(const std::string& line) const {
    const std::vector<std::string> texts = capture_->texts();
    return std::find(texts.begin(), texts.end(), line) != texts.end();
  }
  std::string joined() const {
    std::string all;
    for (const std::string& line : events_->lines()) all += line + "\n";
    return all;
  }

  // Members go in reverse order: the recorder drops its slots before the session goes, and the
  // session goes before the runner and the io service it was created on.
  stream_peer_t peer_;
  boost::asio::io_service io_;
  test_support_n::io_runner_t runner_{io_};
  capture_logger_t* capture_ = nullptr;
  boost::shared_ptr<session_layer> session_;
  std::unique_ptr<session_events_t> events_;
  uint32_t server_seq_ = 0;
  uint32_t agent_seq_ = 0;
  // Position in peer_.received() up to which the agent's bytes have been checked or decoded.
  size_t consumed_ = 0;
  std::string decoded_;
};

TEST_F(session_over_tcp, known_agent_logs_in_with_the_hmac_of_the_challenge) {
  login(known_agent(), "2 18 AGENT");
  expect_agent("PROTOCOL 2 18 AGENT");
  expect_agent("START");
  expect_agent("LOGIN 16842752 agent-1 " + net2::proto::a2s::login_digest("pw", "abc") + " station %Z %Z");
  // LOGIN has been sent, but readiness waits for the server's AUTHORIZE OK.
  EXPECT_FALSE(session_->is_ready());
  server("AUTHORIZE OK 0 0");
  ASSERT_TRUE(wait_for_event("result 0 connected successfully"));
  EXPECT_TRUE(session_->is_ready());
  // Progress 0 comes with the connection and 2 with readiness. Number 1 belongs to registration,
  // so it must be missing from a plain login.
  EXPECT_EQ(events_->starting("progress"), (std::vector<std::string>{"progress 0", "progress 2"}));
  session_->disconnect();
  ASSERT_TRUE(wait_for_event("disconnected"));
  // The end of a ready session is told by progress 3 and "disconnected", not by a second result.
  EXPECT_EQ(events_->starting("result").size(), 1u);
  EXPECT_EQ(events_->starting("progress").back(), "progress 3");
}

// The rows sit on both sides of the version borders. From 2.10 LOGIN gains a parameter after the
// name, from 2.15 a second one, and from 2.15 NEWBIE carries the newbie id. %Z is the wire form of
// an empty parameter.
TEST_F(session_over_tcp, registration_and_login_take_the_form_of_the_server_version) {
  struct case_t {
    const char* version;
    const char* newbie;
    const char* login_tail;
  } cases[] = {
      {"2 1", "NEWBIE station 16842752", " station"},
      {"2 9", "NEWBIE station 16842752", " station"},
      {"2 10", "NEWBIE station 16842752", " station %Z"},
      {"2 14", "NEWBIE station 16842752", " station %Z"},
      {"2 15", "NEWBIE station 16842752 nid-1", " station %Z %Z"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.version);
    fresh_attempt();
    connect(new_station());
    server(std::string("PROTOCOL ") + c.version + " AGENT");
    expect_agent("PROTOCOL 2 18 AGENT");
    server("SIGNATURE " + any_signature);
    expect_agent(c.newbie);
    // The %Z here grants an empty password, so the credentials line ends in a blank and the digest
    // below is keyed with the empty string.
    server("GOTIT OK new-id %Z");
    ASSERT_TRUE(wait_for_event("credentials new-id "));
    expect_agent("START");
    server("CHALLENGE xyz");
    expect_agent("LOGIN 16842752 new-id " + net2::proto::a2s::login_digest("", "xyz") + c.login_tail);
    session_->disconnect();
    ASSERT_TRUE(wait_for_close());
    // The attempt ends after LOGIN but before AUTHORIZE, and the result then is the last status
    // reached, with code 0. Waiting for it here also keeps it from landing among the next case's
    // events.
    ASSERT_TRUE(wait_for_event("result 0 we have been approved"));
  }
}

TEST_F(session_over_tcp, new_station_waits_for_approval_then_logs_in_with_the_granted_password) {
  session_layer::connect_opts options = new_station();
  // Without an id given, the session must make one up and announce it through on_newbie_id.
  options.newbie_id.clear();
  connect(options);
  server("PROTOCOL 2 18 AGENT");
  expect_agent("PROTOCOL 2 18 AGENT");
  server("SIGNATURE " + any_signature);
  // The PROTOCOL answer is already consumed, so this line end is that of NEWBIE. The id is not
  // known beforehand; it is read from the event and then expected in the command.
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return unread().find("\r\n") != std::string::npos; }));
  const std::vector<std::string> ids = events_->starting("newbie_id ");
  ASSERT_EQ(ids.size(), 1u);
  // Cuts off "newbie_id ", ten characters; a UUID in its usual text form has 36.
  const std::string uuid = ids[0].substr(10);
  EXPECT_EQ(uuid.size(), 36u);
  expect_agent("NEWBIE station 16842752 " + uuid);
  ASSERT_TRUE(wait_for_event("progress 1"));
  EXPECT_EQ(events_->starting("progress"), (std::vector<std::string>{"progress 0", "progress 1"}));
  server("GOTIT wait");
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return logged("[Layer/A2SSession] Waiting for approval"); }));
  // The password travels enciphered under the id; the agent must decipher it for its digest.
  gost_crypto_t context;
  // The same scheme as decipher_granted_password expects: the granted id as the key and an initial
  // vector of zeros.
  context.set_key("granted", 7);
  const d_uint32_t zero[2] = {0, 0};
  context.set_iv(zero);
  std::string cipher = "s3cret";
  context.cfb_b_encrypt(reinterpret_cast<const unsigned char*>(cipher.data()),
                        reinterpret_cast<unsigned char*>(&cipher[0]), cipher.size());
  std::string encoded;
  // Cipher bytes may include blanks or line ends, which must be quoted to travel as one parameter.
  quote_string(cipher.data(), cipher.size(), encoded);
  server("GOTIT OK granted " + encoded);
  ASSERT_TRUE(wait_for_event("credentials granted s3cret"));
  expect_agent("START");
  server("CHALLENGE c1");
  expect_agent("LOGIN 16842752 granted " + net2::proto::a2s::login_digest("s3cret", "c1") + " station %Z %Z");
  // The session's own log lines must not show the password in plain, quoted or enciphered form.
  // The prefix "[Layer/A2SSession]" is 18 characters long, and lines without it are not checked.
  for (const std::string& line : capture_->texts()) {
    if (line.compare(0, 18, "[Layer/A2SSession]") != 0) continue;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find(encoded), std::string::npos) << line;
    EXPECT_EQ(line.find(cipher), std::string::npos) << line;
    if (line.find("Registered newbie") != std::string::npos) {
      EXPECT_EQ(line, "[Layer/A2SSession] Registered newbie [granted]");
    }
  }
  EXPECT_TRUE(logged("[Layer/A2SSession] Registered newbie [granted]"));
}

TEST_F(session_over_tcp, waiting_station_stays_connected_past_the_idle_limit_and_ends_with_its_status) {
  session_layer::durations limits;
  limits.handshake_idle = boost::posix_time::milliseconds(200);
  // No connection has been started yet, so the session can be replaced without the disconnect and
  // wait that fresh_session() does.
  session_ = session_layer::create(io_, limits);
  events_.reset(new session_events_t(*session_));
  connect(new_station());
  server("PROTOCOL 2 18 AGENT");
  server("SIGNATURE " + any_signature);
  server("GOTIT wait");
  expect_agent("PROTOCOL 2 18 AGENT");
  expect_agent("NEWBIE station 16842752 nid-1");
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return logged("[Layer/A2SSession] Waiting for approval"); }));
  // Three times the idle limit of 200 ms. If the limit still ran while the station waits for
  // approval, the connection would be closed by now with a result.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(peer_.open_connections(), 1u);
  EXPECT_EQ(events_->starting("result").size(), 0u) << joined();
  peer_.close_connections();
  // A close while waiting reports code 0 with the status text, unlike a close for silence, which
  // gives "result 2 negotiation error".
  ASSERT_TRUE(wait_for_event("result 0 waiting for approval"));
}

TEST_F(session_over_tcp, second_gotit_wait_is_an_unexpected_transition) {
  connect(new_station());
  server("PROTOCOL 2 18 AGENT");
  server("SIGNATURE " + any_signature);
  server("GOTIT wait");
  server("GOTIT wait");
  expect_agent("PROTOCOL 2 18 AGENT");
  expect_agent("NEWBIE station 16842752 nid-1");
  // The text contains the event's mangled type name and the state numbers, so renaming
  // ev_approving or its enclosing classes changes what goes over the wire. Substate 3 is where the
  // first wait has put the machine.
  violation_closes("Unexpected%Stransition.%SEvent:%SN4net25proto3a2s13session_layer12machine_fe_t12ev_approvingE%SState:%S1%SSubstate:%S3",
                   "result 0 Unexpected transition. Event: N4net25proto3a2s13session_layer12machine_fe_t12ev_approvingE State: 1 Substate: 3");
}

TEST_F(session_over_tcp, gotit_goaway_rejects_the_station) {
  connect(new_station());
  server("PROTOCOL 2 18 AGENT");
  server("SIGNATURE " + any_signature);
  server("GOTIT goaway");
  ASSERT_TRUE(wait_for_event("result 4 newbie request has been rejected"));
  EXPECT_EQ(events_->count("credentials GOAWAY NOSECRET"), 1u);
  EXPECT_TRUE(logged("[Layer/A2SSession] Server do not accept unknown agents"));
}

TEST_F(session_over_tcp, authorize_newbie_registers_again_under_the_old_id) {
  session_layer::connect_opts options = known_agent();
  login(options, "2 18 AGENT");
  expect_agent("PROTOCOL 2 18 AGENT");
  expect_agent("START");
  expect_agent("LOGIN 16842752 agent-1 " + net2::proto::a2s::login_digest("pw", "abc") + " station %Z %Z");
  server("AUTHORIZE newbie");
  // The session goes back to registering on the same connection. Its options change with it: the
  // old id moves to newbie_id, and id and password are emptied.
  expect_agent("NEWBIE station 16842752 agent-1");
  EXPECT_EQ(events_->count("newbie_id agent-1"), 1u);
  EXPECT_TRUE(session_->options().id.empty());
  EXPECT_TRUE(session_->options().password.empty());
  EXPECT_EQ(session_->options().newbie_id, "agent-1");
  server("GOTIT goaway");
  ASSERT_TRUE(wait_for_event("result 4 newbie request has been rejected"));
}

// A new attempt (the agent reconnects on a reload) may be started from any thread while a handler of the old
// connection still runs: the handler must finish on the old attempt's options, and the new attempt must keep its own.
TEST_F(session_over_tcp, a_new_attempt_begins_after_the_running_handler_and_keeps_its_own_login) {
  // Shared with the slot, which may still run after an assertion below has ended the test early.
  struct gate_t {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
  };
  const std::shared_ptr<gate_t> gate = std::make_shared<gate_t>();
  // This slot holds the AUTHORIZE handler in the middle of its work. Its wait is bounded, so a
  // test that ends early does not block the io thread for good.
  session_->on_newbie_id.connect([gate](const char*) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->inside = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
  });
  login(known_agent(), "2 18 AGENT");
  expect_agent("PROTOCOL 2 18 AGENT");
  expect_agent("START");
  expect_agent("LOGIN 16842752 agent-1 " + net2::proto::a2s::login_digest("pw", "abc") + " station %Z %Z");
  server("AUTHORIZE newbie");
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // Only once the slot reports that it is inside is it sure that the next async_connect() meets
    // a running handler.
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->inside; }));
  }
  session_layer::connect_opts second = known_agent();
  second.id = "agent-2";
  second.password = "pw2";
  session_->async_connect("tcp/127.0.0.1:" + std::to_string(peer_.port()), second);
  {
    const std::lock_guard<std::mutex> lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  // Two accepted and one open means that the old connection has closed and the new one stands.
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return peer_.accepted() == 2 && peer_.open_connections() == 1; }));
  // The old connection ended after its handler: its NEWBIE went out whole on it.
  EXPECT_NE(peer_.received().find(" NEWBIE station 16842752 agent-1\r\n"), std::string::npos) << peer_.received();
  // The old connection's bytes are all in by now, and the agent sends nothing on the new one
  // before PROTOCOL, so the position taken here is the start of the new conversation.
  fresh_attempt();
  server("PROTOCOL 2 18 AGENT");
  server("SIGNATURE " + any_signature);
  server("CHALLENGE abc");
  expect_agent("PROTOCOL 2 18 AGENT");
  expect_agent("START");
  // The old handler empties the id and password of its own attempt. Had it touched the new
  // options, agent-2 and pw2 would be missing here.
  expect_agent("LOGIN 16842752 agent-2 " + net2::proto::a2s::login_digest("pw2", "abc") + " station %Z %Z");
}

TEST_F(session_over_tcp, authorize_goaway_reasons_end_the_attempt_with_their_codes) {
  struct case_t {
    const char* answer;
    const char* result;
  } cases[] = {
      {"goaway Blocked from 10.0.0.1", "result 6 Blocked from 10.0.0.1"},
      {"goaway Expired", "result 5 Expired"},
      {"goaway Already logged in", "result 7 Already logged in"},
      {"goaway Authorization failed", "result 8 Authorization failed"},
      {"goaway expired", "result 2 expired"},
  };
  // The agent's answers are not read in this table; the next fresh_attempt() skips them. "Blocked
  // from" is matched as a prefix, while "expired" in lower case is no known reason and ends with
  // the general code 2.
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.answer);
    fresh_attempt();
    login(known_agent(), "2 18 AGENT");
    server(std::string("AUTHORIZE ") + c.answer);
    ASSERT_TRUE(wait_for_event(c.result)) << joined();
    ASSERT_TRUE(wait_for_close());
  }
}

// A malformed AUTHORIZE OK never leaves a ready session: the attempt fails with code 2.
TEST_F(session_over_tcp, malformed_authorize_is_a_violation_and_no_session_becomes_ready) {
  struct case_t {
    const char* answer;
    // The row with the bad hex word runs with CRYPT agreed. In "0x3" the x, character 0x78, is the
    // second one, and positions count from 1.
    bool crypting;
    const char* text;
  } cases[] = {
      {"AUTHORIZE OK 1", false, "AUTHORIZE: OK requires 2 parameters"},
      {"AUTHORIZE OK 1 2 3", false, "AUTHORIZE: OK requires 2 parameters"},
      {"AUTHORIZE OK 12 0x3", true, "illegal char 0x78 in string \"0x3\" at position 2"},
      {"AUTHORIZE ok 1 2", false, "invalid server response, expected OK, newbie or goaway"},
      {"AUTHORIZE goaway", false, "not enough params for AUTHORIZE goaway"},
      {"AUTHORIZE", false, "expected authorization response code"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.answer);
    fresh_attempt();
    session_layer::connect_opts options = known_agent();
    options.crypting = c.crypting;
    login(options, c.crypting ? "2 18 AGENT,CRYPT" : "2 18 AGENT");
    server(c.answer);
    expect_agent(c.crypting ? "PROTOCOL 2 18 AGENT,CRYPT" : "PROTOCOL 2 18 AGENT");
    expect_agent("START");
    expect_agent("LOGIN 16842752 agent-1 " + net2::proto::a2s::login_digest("pw", "abc") + " station %Z %Z");
    std::string encoded;
    quote_string(c.text, std::strlen(c.text), encoded);
    violation_closes(encoded, std::string("result 2 ") + c.text);
    // Neither sign of readiness may have appeared, not even briefly before the failure.
    EXPECT_EQ(events_->count("progress 2"), 0u);
    EXPECT_EQ(events_->count("result 0 connected successfully"), 0u);
    EXPECT_FALSE(session_->is_ready());
  }
}

TEST_F(session_over_tcp, signature_is_checked_against_the_server_key) {
  const boost::shared_ptr<gost_signature_t> key = boost::make_shared<gost_signature_t>();
  key->create_key();
  d_uint32_t value[8] = {0x11111111, 2, 3, 4, 5, 6, 7, 8};
  d_uint32_t r[8];
  d_uint32_t s[8];
  key->sign(value, r, s);
  // Prints 24 words: the group passed in, then r and s. Only the signed value can be exchanged,
  // which allows a genuine signature to be paired with a value it was not made for.
  const auto words = [&](const d_uint32_t* first_group) {
    std::string text;
    for (const d_uint32_t* group : {value, r, s}) {
      for (int i = 0; i < 8; ++i) {
        char word[9];
        std::snprintf(word, sizeof word, "%08x", group == value ? first_group[i] : group[i]);
        text += (text.empty() ? "" : " ") + std::string(word);
      }
    }
    return text;
  };
  // Differs from the signed value in the last digit of the first word only.
  d_uint32_t changed[8] = {0x11111112, 2, 3, 4, 5, 6, 7, 8};
  struct case_t {
    std::string signature;
    bool valid;
  } cases[] = {{words(value), true}, {words(changed), false}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.valid);
    fresh_attempt();
    session_layer::connect_opts options = known_agent();
    options.server_key = key;
    connect(options);
    server("PROTOCOL 2 18 AGENT");
    server("SIGNATURE " + c.signature);
    expect_agent("PROTOCOL 2 18 AGENT");
    if (c.valid) {
      expect_agent("START");
      // START shows that the signature was accepted, so the test ends this attempt itself. In the
      // other row the agent must close, with code 3 for a wrong signature rather than the 2 used
      // for malformed input.
      session_->disconnect();
      ASSERT_TRUE(wait_for_close());
      continue;
    }
    violation_closes("invalid%Sserver%Ssignature", "result 3 invalid server signature");
  }
}

// Cutting nine characters removes one word and its blank, leaving 23; the second row has 25. The
// third has 24 words of the right width, one with an x where a hex digit belongs.
TEST_F(session_over_tcp, malformed_signature_words_are_violations) {
  struct case_t {
    std::string words;
    const char* text;
  } cases[] = {
      {any_signature.substr(9), "need 24 words in signature"},
      {any_signature + " 00000000", "need 24 words in signature"},
      {"0xffffff " + any_signature.substr(9), "illegal char 0x78 in string \"0xffffff\" at position 2"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.words);
    fresh_attempt();
    connect(known_agent());
    server("PROTOCOL 2 18 AGENT");
    server("SIGNATURE " + c.words);
    expect_agent("PROTOCOL 2 18 AGENT");
    std::string encoded;
    quote_string(c.text, std::strlen(c.text), encoded);
    violation_closes(encoded, std::string("result 2 ") + c.text);
  }
}

TEST_F(session_over_tcp, protocol_offer_and_policies_decide_the_reply_or_refuse_the_server) {
  // Indeterminate leaves the choice to the server's offer. True demands the feature and refuses a
  // server without it, and false keeps it out of the reply even when offered.
  const boost::tribool any = boost::indeterminate;
  struct case_t {
    const char* protocol;
    boost::tribool compression;
    boost::tribool crypting;
    const char* reply;      // the agent's PROTOCOL, or null
    const char* violation;  // the refusal, or null
  } cases[] = {
      {"2 0 AGENT", any, any, nullptr, "server protocol is too ancient"},
      {"1 9 AGENT", any, any, nullptr, "server protocol is too ancient"},
      {"2 18 COMP,CRYPT", any, any, nullptr, "this server does not support \"AGENT\" protocol"},
      {"2 18 AGENT", true, any, nullptr, "incompatible compression settings"},
      {"2 18 AGENT,COMP", any, true, nullptr, "incompatible crypting settings"},
      {"2 18 agent,comp", any, false, "PROTOCOL 2 18 AGENT,COMP", nullptr},
      {"2 18 AGENT%MCOMP", any, any, "PROTOCOL 2 18 AGENT", nullptr},
      {"2 18 AGENT,COMP,CRYPT", false, any, "PROTOCOL 2 18 AGENT,CRYPT", nullptr},
      {"2 18 AGENT,COMP,CRYPT", any, any, "PROTOCOL 2 18 AGENT,COMP,CRYPT", nullptr},
      {"-1 0 AGENT", any, any, "PROTOCOL 2 18 AGENT", nullptr},
      {"2 x AGENT", any, any, nullptr, "error during processing protocol version"},
      {"2 4294967296 AGENT", any, any, nullptr, "error during processing protocol version"},
      {"2 - AGENT", any, any, nullptr, "error during processing protocol version"},
      {"2 18", any, any, nullptr, "invalid parameters in PROTOCOL command"},
      {"2 18 AG%Q", any, any, nullptr, "single char after %: \"AG%Q\""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.protocol);
    fresh_attempt();
    session_layer::connect_opts options = known_agent();
    options.compression = c.compression;
    options.crypting = c.crypting;
    connect(options);
    server(std::string("PROTOCOL ") + c.protocol);
    if (c.reply != nullptr) {
      expect_agent(c.reply);
      // An accepted offer leaves the connection open, so the test closes it before the next row.
      session_->disconnect();
      ASSERT_TRUE(wait_for_close());
      continue;
    }
    std::string encoded;
    quote_string(c.violation, std::strlen(c.violation), encoded);
    violation_closes(encoded, std::string("result 2 ") + c.violation);
    // The agent's VIOLATION had number 0, so no PROTOCOL went out before it, and here nothing
    // follows it.
    EXPECT_EQ(unread(), "");
  }
}

TEST_F(session_over_tcp, out_of_order_commands_are_unexpected_transitions) {
  // The start of a mangled name; each row adds the event's name with its length in front, as in
  // "12ev_challenge" for twelve characters. Substate is 0 before the server's PROTOCOL and 1 after
  // it. The lower-case "ping" counts as unknown because command names compare with case.
  const std::string prefix = "Unexpected transition. Event: N4net25proto3a2s13session_layer12machine_fe_t";
  struct case_t {
    std::vector<std::string> lines;
    std::string text;
  } cases[] = {
      {{"PROTOCOL 2 18 AGENT", "CHALLENGE abc"}, prefix + "12ev_challengeE State: 1 Substate: 1"},
      {{"PROTOCOL 2 18 AGENT", "PROTOCOL 2 18 AGENT"}, prefix + "11ev_protocolE State: 1 Substate: 1"},
      {{"HELLO"}, prefix + "14ev_unknown_cmdE State: 1 Substate: 0"},
      {{"ping x"}, prefix + "14ev_unknown_cmdE State: 1 Substate: 0"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    fresh_attempt();
    connect(known_agent());
    for (const std::string& line : c.lines) server(line);
    // The first PROTOCOL is still answered normally, and that answer must be consumed before the
    // violation is expected.
    if (c.lines[0] == "PROTOCOL 2 18 AGENT") expect_agent("PROTOCOL 2 18 AGENT");
    std::string encoded;
    quote_string(c.text.data(), c.text.size(), encoded);
    violation_closes(encoded, "result 2 " + c.text);
  }
}

TEST_F(session_over_tcp, ping_is_answered_in_every_state_with_ticks_from_2_4) {
  connect(known_agent());
  const std::string before = std::to_string(timestamp_t().ticks);
  server("PING a%20b");
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return unread().find("\r\n") != std::string::npos; }));
  const std::string pong = unread();
  // The blank arrives as %20 and returns as %S, so the parameter is decoded and quoted anew. The
  // compared start is 12 characters long.
  ASSERT_EQ(pong.compare(0, 12, "0 PONG a%Sb "), 0) << pong;
  // What is left after the 12 characters in front and the line end of two.
  const std::string ticks = pong.substr(12, pong.size() - 14);
  // With equal numbers of digits, comparing the strings orders them like the numbers.
  EXPECT_EQ(ticks.size(), before.size());
  EXPECT_GE(ticks, before);
  // The PONG was read by hand because its time is not known beforehand, so the position and the
  // agent's number are moved on by hand as well.
  consumed_ += pong.size();
  ++agent_seq_;
  // STOP gets no answer: the agent's next line is its PROTOCOL with number 1. After a 2.3 server
  // is known, PONG carries no ticks, and a second parameter of PING is dropped.
  server("STOP");
  server("PROTOCOL 2 3 AGENT");
  expect_agent("PROTOCOL 2 18 AGENT");
  server("PING x y");
  expect_agent("PONG x");
  server("PING");
  violation_closes("invalid%Sparameters%Sin%SPING%Scommand", "result 2 invalid parameters in PING command");
}

TEST_F(session_over_tcp, server_violation_before_ready_becomes_the_result_text) {
  connect(known_agent());
  server("VIOLATION bad%Scommand");
  ASSERT_TRUE(wait_for_close());
  // The server's text is passed on as it came, still quoted. Before readiness it becomes the
  // result; a violation event is raised only by a ready session.
  ASSERT_TRUE(wait_for_event("result 2 bad%Scommand"));
  EXPECT_EQ(events_->starting("violation").size(), 0u);
}

TEST_F(session_over_tcp, ready_session_passes_application_commands_and_server_violations_up) {
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  // The slot runs on the io thread, hence the mutex around seen.
  session_->sig_all_arrived.connect([&](uint32_t seq, const std::string& name, boost::optional<unsigned int> size,
                                        const session_layer::params_range_t& params, std::vector<char>& body) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back(std::to_string(seq) + " " + name + " " + (size ? std::to_string(*size) : "-") + " " +
                   std::string(params.begin(), params.end()) + " " + std::string(body.begin(), body.end()));
  });
  login(known_agent(), "2 18 AGENT");
  server("AUTHORIZE OK 0 0");
  ASSERT_TRUE(wait_for_event("result 0 connected successfully")) << joined() << logged_lines();
  net2::proto::cmd_builder config("CONFIG", true);
  std::string body = "xyz";
  config.params(std::string("a b"), std::string("c"), net2::proto::cmd_builder::quote_escape).bodyD(body);
  // Written directly because the command has a body after its line; the number still comes from
  // server_seq_ so that the VIOLATION below follows in order.
  peer_.send(std::to_string(server_seq_++) + " " + net2_test_n::bytes_of(config.get()));
  server("VIOLATION bad%Scommand");
  ASSERT_TRUE(wait_for_event("violation bad%Scommand")) << joined() << logged_lines();
  ASSERT_TRUE(wait_for_event("disconnected"));
  std::lock_guard<std::mutex> lock(seen_mutex);
  // Numbers 0 to 3 were the handshake, so CONFIG is 4. The size is the three bytes of the body,
  // and the parameters arrive still quoted.
  EXPECT_EQ(seen, (std::vector<std::string>{"4 CONFIG 3 a%Sb c xyz"}));
}

TEST_F(session_over_tcp, application_data_leaves_only_once_ready) {
  // Shared with the callbacks: the last one runs on the io thread once its bytes are written.
  struct completions_t {
    std::mutex mutex;
    std::vector<bool> seen;
    std::vector<bool> get() {
      std::lock_guard<std::mutex> lock(mutex);
      return seen;
    }
  };
  const std::shared_ptr<completions_t> completions = std::make_shared<completions_t>();
  const auto command = [completions] {
    net2::proto::cmd_builder builder("HELLO", false, [completions](bool sent) {
      std::lock_guard<std::mutex> lock(completions->mutex);
      completions->seen.push_back(sent);
    });
    return builder.get();
  };
  session_->async_send(command());
  // The refusal is told from within async_send(), so no wait is needed. The same holds below for a
  // session that is connected but not yet authorized.
  EXPECT_EQ(completions->get(), std::vector<bool>{false});
  login(known_agent(), "2 18 AGENT");
  session_->async_send(command());
  EXPECT_EQ(completions->get(), (std::vector<bool>{false, false}));
  server("AUTHORIZE OK 0 0");
  ASSERT_TRUE(wait_for_event("result 0 connected successfully"));
  session_->async_send(command());
  expect_agent("PROTOCOL 2 18 AGENT");
  expect_agent("START");
  expect_agent("LOGIN 16842752 agent-1 " + net2::proto::a2s::login_digest("pw", "abc") + " station %Z %Z");
  // HELLO directly follows LOGIN in the agent's numbering, so neither refused command was kept and
  // sent later.
  expect_agent("HELLO");
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return completions->get().size() == 3; }));
  EXPECT_EQ(completions->get(), (std::vector<bool>{false, false, true}));
}

TEST_F(session_over_tcp, compressed_and_enciphered_traffic_passes_both_ways_after_authorize) {
  struct case_t {
    const char* name;
    bool one_write;  // AUTHORIZE and the first enciphered command in one read block
    const char* server_password;
  } cases[] = {{"one write", true, "pw"}, {"paced", false, "pw"}, {"server keyed otherwise", true, "wrong"}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_attempt();
    decoded_.clear();
    login(known_agent(), "2 18 AGENT,COMP,CRYPT");
    expect_agent("PROTOCOL 2 18 AGENT,COMP,CRYPT");
    expect_agent("START");
    expect_agent("LOGIN 16842752 agent-1 " + net2::proto::a2s::login_digest("pw", "abc") + " station %Z %Z");
    channel_codec_t codec;
    codec.compress();
    codec.encipher(c.server_password, 0x1234, 0xabcd);
    // AUTHORIZE itself is plain and everything after it is encoded. Its two hex words are the
    // values given to the codec above. Sent in one write, the agent has to change over in the
    // middle of a read block.
    const std::string authorize = std::to_string(server_seq_++) + " AUTHORIZE OK 1234 abcd\r\n";
    const std::string ping = codec.encode(std::to_string(server_seq_++) + " PING x\r\n");
    if (c.one_write) {
      peer_.send(authorize + ping);
    } else {
      peer_.send(authorize);
      ASSERT_TRUE(wait_for_event("result 0 connected successfully"));
      peer_.send(ping);
    }
    // The agent accepts AUTHORIZE, which is plain, but deciphers the PING into something unusable.
    // It then raises one violation and disconnects.
    if (std::string(c.server_password) != "pw") {
      ASSERT_TRUE(wait_for_event("disconnected")) << joined();
      EXPECT_EQ(events_->starting("violation").size(), 1u) << joined();
      continue;
    }
    expect_agent_encoded(codec, "PONG x ");
    net2::proto::cmd_builder hello("HELLO", false);
    hello.params(std::string("a b"), net2::proto::cmd_builder::quote_escape);
    session_->async_send(hello.get());
    expect_agent_encoded(codec, "HELLO a%Sb");
    // A second exchange each way checks that both streams carry their state on from block to
    // block.
    peer_.send(codec.encode(std::to_string(server_seq_++) + " PING y\r\n"));
    expect_agent_encoded(codec, "PONG y ");
    session_->disconnect();
    ASSERT_TRUE(wait_for_close());
  }
}

// With a 2.1 server compression starts right after the PROTOCOL exchange, long before AUTHORIZE.
// Both PROTOCOL lines are still plain, and SIGNATURE is the first compressed one.
TEST_F(session_over_tcp, old_server_compresses_everything_after_the_protocol_reply) {
  for (bool one_write : {true, false}) {
    SCOPED_TRACE(one_write);
    fresh_attempt();
    decoded_.clear();
    connect(known_agent());
    channel_codec_t codec;
    codec.compress();
    const std::string protocol = std::to_string(server_seq_++) + " PROTOCOL 2 1 AGENT,COMP\r\n";
    const std::string signature = codec.encode(std::to_string(server_seq_++) + " SIGNATURE " + any_signature + "\r\n");
    if (one_write) {
      peer_.send(protocol + signature);
    } else {
      peer_.send(protocol);
      expect_agent("PROTOCOL 2 18 AGENT,COMP");
      peer_.send(signature);
    }
    // The plain reply is taken by its exact length, so the compressed bytes behind it stay whole
    // for the codec.
    if (one_write) expect_agent("PROTOCOL 2 18 AGENT,COMP");
    expect_agent_encoded(codec, "START");
    peer_.send(codec.encode(std::to_string(server_seq_++) + " CHALLENGE abc\r\n"));
    expect_agent_encoded(codec, "LOGIN 16842752 agent-1 " + net2::proto::a2s::login_digest("pw", "abc") + " station");
    // Nothing was sent after LOGIN, whose short form for this version ends with the name.
    EXPECT_EQ(decoded_, "");
    peer_.send(codec.encode(std::to_string(server_seq_++) + " AUTHORIZE OK 0 0\r\n"));
    ASSERT_TRUE(wait_for_event("result 0 connected successfully"));
    session_->disconnect();
    ASSERT_TRUE(wait_for_close());
  }
}

TEST_F(session_over_tcp, silent_server_is_dropped_after_the_idle_time) {
  session_layer::durations limits;
  limits.handshake_idle = boost::posix_time::milliseconds(300);
  session_ = session_layer::create(io_, limits);
  events_.reset(new session_events_t(*session_));
  connect(known_agent());
  // The server never writes a line, so only the agent's 300 ms limit can end this connection.
  ASSERT_TRUE(wait_for_close());
  ASSERT_TRUE(wait_for_event("result 2 negotiation error"));
}

TEST_F(session_over_tcp, reconnect_tries_the_next_server_after_a_failure_and_the_same_one_after_a_clean_end) {
  stream_peer_t second("127.0.0.1", stream_peer_t::silent);
  const std::string moving_on =
      "[Layer/A2SSession] <unbounded>: There is an error in previous connection, try next server if it is";
  const auto moves_logged = [&] {
    const std::vector<std::string> texts = capture_->texts();
    return std::count(texts.begin(), texts.end(), moving_on);
  };
  // The address string lists two servers separated by a blank; the first is tried first.
  session_->async_connect("tcp/127.0.0.1:" + std::to_string(peer_.port()) + " tcp/127.0.0.1:" +
                              std::to_string(second.port()),
                          known_agent());
  ASSERT_TRUE(wait_for_event("progress 0"));
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return peer_.open_connections() == 1; }, std::chrono::seconds(10)));
  server("PROTOCOL 2 0 AGENT");
  ASSERT_TRUE(wait_for_event("result 2 server protocol is too ancient"));
  // The failure alone does not move to the next server; that happens in async_reconnect().
  EXPECT_EQ(moves_logged(), 0);
  session_->async_reconnect();
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return second.open_connections() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(peer_.accepted(), 1u);
  EXPECT_EQ(moves_logged(), 1);
  EXPECT_TRUE(logged_in_order(0, {{4, moving_on}}));

  // server() writes to the first peer, so the second gets its whole handshake in one write with
  // its own numbers.
  second.send("0 PROTOCOL 2 18 AGENT\r\n1 SIGNATURE " + any_signature + "\r\n2 CHALLENGE abc\r\n3 AUTHORIZE OK 0 0\r\n");
  ASSERT_TRUE(wait_for_event("result 0 connected successfully")) << joined();
  second.close_connections();
  ASSERT_TRUE(wait_for_event("disconnected"));
  session_->async_reconnect();
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return second.accepted() == 2; }, std::chrono::seconds(10)));
  // A connection that had become ready counts as a clean end, so the second server is called
  // again. The first is not contacted and the log of moves stays at one.
  EXPECT_EQ(peer_.accepted(), 1u);
  EXPECT_EQ(moves_logged(), 1);
}

// A slot that throws ends that emission only: later slots miss that event, the session logs it and carries on.
TEST_F(session_over_tcp, a_progress_subscriber_that_throws_is_logged_and_the_session_goes_on) {
  // Slots run in the order they were connected: the fixture's recorder first, then this one, then
  // the counter. The recorder therefore still sees both events while the counter gets none.
  session_->on_connection_state_changed.connect([](net2::proto::a2s::connection_event event) {
    throw std::runtime_error("slot failed at " + std::to_string(event));
  });
  std::atomic<int> later_calls{0};
  session_->on_connection_state_changed.connect([&](net2::proto::a2s::connection_event) { ++later_calls; });
  login(known_agent(), "2 18 AGENT");
  server("AUTHORIZE OK 0 0");
  ASSERT_TRUE(wait_for_event("result 0 connected successfully")) << joined() << logged_lines();
  // The answer to a PING shows that the session still handles commands after both exceptions.
  server("PING x");
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return peer_.received().find(" PONG x ") != std::string::npos; },
                                        std::chrono::seconds(10)));
  EXPECT_TRUE(logged_in_order(0, {{1, "[Layer/A2SSession] on_connection_state_changed raised exception slot failed at 0"},
                                  {1, "[Layer/A2SSession] on_connection_state_changed raised exception slot failed at 2"}}))
      << logged_lines();
  EXPECT_EQ(events_->starting("progress"), (std::vector<std::string>{"progress 0", "progress 2"}));
  EXPECT_EQ(later_calls, 0);
}

TEST_F(session_over_tcp, each_situation_logs_its_exact_session_line) {
  const boost::tribool any = boost::indeterminate;
  const std::string proto = "[Layer/A2SSession] Proto: Agent - 2.18 Server - ";
  struct case_t {
    const char* situation;
    const char* protocol;  // the server's PROTOCOL, or null: the session sends before it is ready
    boost::tribool compression;
    std::vector<capture_logger_t::line_t> lines;  // the session's lines with their levels, in this order
  };
  // Violation lines start with the server's address, which depends on the peer's port and so is
  // put together at run time.
  const std::string name_at = "[Layer/A2SSession] tcp/127.0.0.1:" + std::to_string(peer_.port());
  const case_t cases[] = {
      {"send before ready", nullptr, any,
       {{8, "[Layer/A2SSession] Attempt to send application data when layer is not ready"}}},
      {"older server", "2 1 AGENT", any,
       {{8, "[Layer/A2SSession] Will use non-crypted channel"},
        {8, "[Layer/A2SSession] Will use non-compressed channel"},
        {8, proto + "2.1. Server uses older protocol then agent"}}},
      {"same version, everything offered", "2 18 AGENT,COMP,CRYPT", any,
       {{8, "[Layer/A2SSession] Will use crypted channel"},
        {8, "[Layer/A2SSession] Will use compressed channel"},
        {8, proto + "2.18. Server uses the same protocol as agent"}}},
      {"newer server, compression refused by policy", "3 0 AGENT,COMP", false,
       {{8, "[Layer/A2SSession] Will use non-compressed channel"},
        {8, proto + "3.0. Server uses further protocol then agent"}}},
      {"ancient server", "2 0 AGENT", any,
       {{1, name_at + ": Will disconnect due to violation server protocol is too ancient"},
        {8, proto + "2.0. Server uses older protocol then agent"}}},
      {"compression required, not offered", "2 18 AGENT", true,
       {{8, "[Layer/A2SSession] Will use non-crypted channel"},
        {1, name_at + ": Will disconnect due to violation incompatible compression settings"},
        {8, "[Layer/A2SSession] Will use non-compressed channel"}}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.situation);
    fresh_session();
    // Taken after the previous session has closed, so lines it logged do not satisfy this row.
    const size_t from = capture_->lines().size();
    session_layer::connect_opts options = known_agent();
    options.compression = c.compression;
    connect(options);
    if (c.protocol == nullptr) {
      session_->async_send(net2::proto::cmd_builder("HELLO", false).get());
    } else {
      server(std::string("PROTOCOL ") + c.protocol);
    }
    // Further lines may stand between the expected ones. The order itself is checked: for the
    // ancient server the violation is logged before the version line.
    EXPECT_TRUE(logged_in_order(from, c.lines)) << logged_lines();
  }
}

TEST_F(session_over_tcp, refused_connection_reports_only_a_transport_result) {
  unsigned short port = 0;
  {
    // Opened only to obtain a port number. The peer is gone at the end of the block, so nothing
    // listens there when the session connects.
    stream_peer_t closed("127.0.0.1", stream_peer_t::silent);
    port = closed.port();
  }
  session_->async_connect("tcp/127.0.0.1:" + std::to_string(port), known_agent());
  ASSERT_TRUE(stream_peer_t::wait_until([&] { return !events_->lines().empty(); }));
  // The whole list is compared: without a connection there is no progress event and no
  // "disconnected", just code 1 with the system's text.
  EXPECT_EQ(events_->lines(), std::vector<std::string>{"result 1 Connection refused"});
}

}  // namespace
