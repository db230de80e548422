// The server protocol client over the real session layer against the fake central server on 127.0.0.1: what the
// server reads, in which order and on which connection, what each completion is told, and how the smart disconnect
// ends a session.

#include "net2/proto/a2s/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net2/proto/a2s/commands.h"
#include "net2/proto/cmd_handler_base.h"
#include "tests/net2/proto/a2s/cmd_outcomes.h"
#include "tests/peers/fake_server_process.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"

namespace {

using namespace net2::proto::a2s;
using client_test_n::outcomes_t;
using commands::cmd_ptr;
using peers::fake_server_process_t;
typedef std::vector<std::string> lines_t;
typedef std::vector<cmd_outcome> seen_t;
using std::chrono::milliseconds;

const seen_t delivered{cmd_outcome::delivered};
const seen_t not_delivered{cmd_outcome::not_delivered};

// A short wait for what must not happen: long enough for a command to cross loopback and the server's pipe.
const milliseconds quiet_period(300);

session_layer::connect_opts known_agent() {
  session_layer::connect_opts options;
  options.id = "agent-1";
  options.password = "pw";
  options.newbie_name = "station";
  return options;
}

client::durations short_waits(milliseconds stop_delay) {
  client::durations limits;
  limits.session.handshake_idle = boost::posix_time::seconds(10);
  limits.stop_delay = stop_delay;
  return limits;
}

bool contains(const lines_t& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const lines_t& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// The server's answers are the test's own reply, whose handler ends the wait for whatever command is awaited, as
// every real reply handler does once it has dealt with its reply: the client's part is the order and the timing, not
// what a reply carries.
std::atomic<int> test_replies_handled{0};

class test_reply_t : public net2::proto::cmd_handler_base<test_reply_t, client, false> {
 public:
  static const char* command_name() { return "TESTREPLY"; }

 private:
  void impl_execute() override {
    app_->got_reply(tag());
    ++test_replies_handled;
  }
};

// Rules that answer the requests every login brings, after `delay` milliseconds (0: at once).
lines_t answering_logins(int delay) {
  const std::string how = delay == 0 ? " reply TESTREPLY" : " delay " + std::to_string(delay) + " TESTREPLY";
  return {"--rule", "GETRIGHTS" + how, "--rule", "GETCONFIG" + how, "--rule", "GETMYSCHEDULE" + how,
          "--rule", "GETINSTALL" + how};
}

lines_t with(lines_t args, const lines_t& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const std::set<std::string> reply_awaiting = {"GETRIGHTS", "GETCONFIG", "GETMYSCHEDULE", "GETINSTALL", "STATISTICS"};

size_t replies_in(const lines_t& steps) {
  return static_cast<size_t>(std::count_if(steps.begin(), steps.end(), [](const std::string& s) { return s[0] == '<'; }));
}

std::string word(const std::string& line, size_t index) {
  std::istringstream in(line);
  std::string w;
  for (size_t i = 0; i <= index && (in >> w); ++i) {
  }
  return w;
}

// The received commands and the sent replies of connection 1 after the login, in the order the server saw them:
// "> NAME ..." for a command, "< NAME ..." for a reply.
lines_t exchange(const lines_t& server_lines) {
  lines_t out;
  bool logged_in = false;
  for (const std::string& line : server_lines) {
    if (line.compare(0, 6, "app 1 ") == 0) out.push_back("> " + line.substr(6));
    if (line.compare(0, 5, "sent ") != 0) continue;
    const std::string text = line.substr(line.find(' ', 5) + 1);
    if (logged_in && text == "TESTREPLY") out.push_back("< " + text);
    if (text.compare(0, 12, "AUTHORIZE OK") == 0) logged_in = true;
  }
  return out;
}

// One fake server and one client on an io_service of its own; the client's connection results and disconnections
// are counted.
class client_over_fake_server : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = install_capture_logger(12); }
  void TearDown() override {
    if (client_) client_->session()->disconnect();
    runner_.stop();
    client_.reset();
    retired_.clear();
    if (server_ && HasFailure()) std::fprintf(stderr, "fake server:\n%s", joined(server_->lines()).c_str());
    server_.reset();
    if_logger_t::Log.replace(nullptr);
  }

  // A fresh server with these options and a fresh client with these waits.
  // The client of a previous case lives until the io thread has stopped: its session may still be delivering a
  // command to it.
  void start(const lines_t& server_args, const client::durations& limits = short_waits(milliseconds(5000))) {
    counting_.clear();
    if (client_) {
      client_->session()->disconnect();
      retired_.push_back(client_);
    }
    server_.reset();
    lines_t args = {"--id", "agent-1", "--password", "pw"};
    args.insert(args.end(), server_args.begin(), server_args.end());
    server_.reset(new fake_server_process_t(args));
    capture_ = install_capture_logger(12);
    client_ = client::create(io_, limits);
    results_ = failures_ = disconnections_ = before_disconnect_ = 0;
    counting_.emplace_back(client_->on_connect_result.connect([this](connection_errors code, const char*) {
      ++(code == conn_err_none ? results_ : failures_);
    }));
    counting_.emplace_back(client_->session()->sig_disconnected.connect([this] { ++disconnections_; }));
    counting_.emplace_back(client_->on_before_disconnect.connect([this] { ++before_disconnect_; }));
  }

  // Connects and waits for the login.
  void connect() {
    const int before = results_;
    client_->async_connect("tcp/127.0.0.1:" + std::to_string(server_->port()), known_agent());
    ASSERT_TRUE(fake_server_process_t::wait_until([&] { return results_ > before; })) << joined(server_->lines());
    ASSERT_TRUE(client_->is_ready());
  }

  // The commands the server read on the connection, once at least `count` of them have arrived.
  lines_t commands_once(int connection, size_t count) {
    fake_server_process_t::wait_until([&] { return server_->commands(connection).size() >= count; });
    return server_->commands(connection);
  }

  // The server drops the connection; waits until the client noticed.
  void server_drops() {
    const int before = disconnections_;
    ASSERT_TRUE(server_->control("drop"));
    ASSERT_TRUE(fake_server_process_t::wait_until([&] { return disconnections_ > before; }));
  }

  size_t closes() const { return server_->count("closed"); }

  bool logged(const std::string& line) const { return contains(capture_->texts(), line); }

  boost::asio::io_service io_;
  test_support_n::io_runner_t runner_{io_};
  capture_logger_t* capture_ = nullptr;
  std::unique_ptr<fake_server_process_t> server_;
  boost::shared_ptr<client> client_;
  std::vector<boost::shared_ptr<client>> retired_;
  // The current client's counting slots; a retired client counts no more.
  std::vector<boost::signals2::scoped_connection> counting_;
  std::atomic<int> results_{0};
  std::atomic<int> failures_{0};
  std::atomic<int> disconnections_{0};
  std::atomic<int> before_disconnect_{0};
  outcomes_t outcomes_;
};

TEST_F(client_over_fake_server, first_commands_after_login_are_offline_done_from_2_4_on_then_get_rights) {
  struct case_t {
    const char* version;
    lines_t first;
  };
  const case_t cases[] = {
      {"2.18", {"OFFLINEDONE %Z", "GETRIGHTS"}},
      {"2.4", {"OFFLINEDONE %Z", "GETRIGHTS"}},
      {"2.3", {"GETRIGHTS"}},
      {"2.2", {"GETRIGHTS"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.version);
    start({"--version", c.version});
    connect();
    commands_once(1, c.first.size());
    // GETRIGHTS is not answered: everything else waits behind it.
    std::this_thread::sleep_for(quiet_period);
    EXPECT_EQ(c.first, server_->commands(1));
  }
}

// The server answers every request, so a command the client kept would go out once the login's requests are done.
TEST_F(client_over_fake_server, commands_handed_in_while_disconnected_never_reach_the_server_and_are_not_delivered) {
  start(answering_logins(0));
  const auto hand_in_reports = [this](const std::string& tag) {
    client_->process_async_cmd(commands::statistics("stat-" + tag, outcomes_.completion("statistics " + tag)));
    client_->process_async_cmd(
        commands::virus("v", "w", 1, 2, 3, 0, "a", "b", "c", "d", outcomes_.completion("virus " + tag)));
    client_->process_async_cmd(commands::c_end(7));
  };
  hand_in_reports("before");
  EXPECT_EQ(not_delivered, outcomes_.of("statistics before"));
  EXPECT_EQ(not_delivered, outcomes_.of("virus before"));
  connect();
  server_drops();
  hand_in_reports("between");
  EXPECT_EQ(not_delivered, outcomes_.of("statistics between"));
  EXPECT_EQ(not_delivered, outcomes_.of("virus between"));
  connect();
  commands_once(2, 5);
  std::this_thread::sleep_for(quiet_period);
  for (const std::string& line : server_->all_commands()) {
    EXPECT_EQ(std::string::npos, line.find("STATISTICS")) << line;
    EXPECT_EQ(std::string::npos, line.find("VIRUS")) << line;
    EXPECT_EQ(std::string::npos, line.find("CEND")) << line;
  }
}

class smart_disconnect : public client_over_fake_server {};

// The reply may wait behind anything the server sends first: STOP goes ahead of it, and the command awaiting it ends
// as at a lost connection, far within the delay.
TEST_F(smart_disconnect, with_a_reply_withheld_stop_is_written_at_once_and_the_session_closes_after_it) {
  start({}, short_waits(milliseconds(5000)));
  connect();
  commands_once(1, 2);
  client_->process_async_cmd(commands::statistics("X", outcomes_.completion("X")));
  const auto asked = std::chrono::steady_clock::now();
  client_->disconnect();
  ASSERT_TRUE(fake_server_process_t::wait_until([&] { return closes() == 1; }, milliseconds(5000)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(2000));
  EXPECT_EQ((lines_t{"OFFLINEDONE %Z", "GETRIGHTS", "STOP"}), server_->commands(1));
  EXPECT_EQ(1, before_disconnect_.load());
  ASSERT_TRUE(fake_server_process_t::wait_until([&] { return disconnections_ == 1; }));
  EXPECT_TRUE(logged("[Client] Smart disconnect: STOP command successfully sent, run disconnect function"));
  EXPECT_FALSE(logged("[Client] Smart disconnect: Timeout occured, run disconnect function"));
  // Held back behind the reply, it waits for the next connection.
  EXPECT_TRUE(outcomes_.of("X").empty());
}

TEST_F(smart_disconnect, during_the_handshake_closes_at_once_and_raises_nothing) {
  start({"--gotit", "wait"});
  session_layer::connect_opts newbie = known_agent();
  newbie.id.clear();
  newbie.password.clear();
  client_->async_connect("tcp/127.0.0.1:" + std::to_string(server_->port()), newbie);
  ASSERT_TRUE(fake_server_process_t::wait_until([&] {
    const lines_t lines = server_->lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.size() > 10 && line.compare(line.size() - 10, 10, "GOTIT wait") == 0;
    });
  })) << joined(server_->lines());
  client_->disconnect();
  ASSERT_TRUE(fake_server_process_t::wait_until([&] { return closes() == 1; }));
  EXPECT_EQ(0, before_disconnect_.load());
  EXPECT_FALSE(logged("[Client] Smart disconnect: process STOP command"));
  EXPECT_TRUE(server_->all_commands().empty());
}

// Creators hand commands in under a lock of their own that their completions take too; a completion run under the
// client's command lock on the io thread would wait for a creator that waits for the client.
TEST_F(client_over_fake_server, no_completion_runs_under_the_command_lock_while_threads_hand_in_and_the_link_drops) {
  start({"--rule", "GETRIGHTS drop", "--rule", "GETCONFIG drop", "--rule", "GETINSTALL drop", "--rule",
         "GETMYSCHEDULE drop", "--rule", "STATISTICS drop", "--rule", "VIRUS drop", "--rule", "END drop"});
  test_support_n::io_runner_t second_runner(io_);
  std::recursive_mutex creators_lock;
  std::atomic<long> completions{0};
  const completion_t count = [&](cmd_outcome) {
    std::lock_guard<std::recursive_mutex> lock(creators_lock);
    ++completions;
  };
  std::atomic<bool> finished{false};
  std::thread watchdog([&finished] {
    for (int i = 0; i < 1200 && !finished; ++i) std::this_thread::sleep_for(milliseconds(100));
    if (!finished) {
      std::fprintf(stderr, "deadlock: a completion waited for a creator's lock under the client's command lock\n");
      std::abort();
    }
  });
  std::atomic<bool> stop{false};
  std::thread link([&] {
    while (!stop) {
      const int ended = disconnections_ + failures_;
      client_->async_connect("tcp/127.0.0.1:" + std::to_string(server_->port()), known_agent());
      fake_server_process_t::wait_until([&] { return stop || disconnections_ + failures_ > ended; });
    }
  });
  std::vector<std::thread> creators;
  long handed_in[3] = {0, 0, 0};
  for (int t = 0; t < 3; ++t) {
    creators.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        std::lock_guard<std::recursive_mutex> lock(creators_lock);
        cmd_ptr cmd;
        switch (i % 3) {
          case 0: cmd = commands::statistics("s", count); break;
          case 1: cmd = commands::virus("v", "w", 1, 2, 3, 0, "a", "b", "c", "d", count); break;
          default: cmd = commands::end("a", "b", 1, 2, count); break;
        }
        client_->process_async_cmd(cmd);
        ++handed_in[t];
        if (i % 20 == 0) std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  for (std::thread& creator : creators) creator.join();
  fake_server_process_t::wait_until([&] { return disconnections_ >= 5; });
  stop = true;
  link.join();
  EXPECT_GE(disconnections_.load(), 5) << joined(server_->lines());
  client_->session()->disconnect();
  second_runner.stop();
  runner_.stop();
  client_.reset();
  finished = true;
  watchdog.join();
  EXPECT_EQ(handed_in[0] + handed_in[1] + handed_in[2], completions.load());
  EXPECT_EQ(0u, server_->errors()) << joined(server_->lines());
}

class answering_server : public client_over_fake_server {
 protected:
  // Starts, connects, and waits until the requests of the login have been answered and handled.
  void start_idle(const lines_t& server_args, const client::durations& limits = short_waits(milliseconds(5000))) {
    start(server_args, limits);
    const int before = test_replies_handled;
    connect();
    ASSERT_TRUE(fake_server_process_t::wait_until([&] { return test_replies_handled == before + 4; }))
        << joined(server_->lines());
    // The server's account of its replies comes through a pipe of its own, possibly after the client acted on them.
    ASSERT_TRUE(fake_server_process_t::wait_until([&] { return replies_in(exchange(server_->lines())) == 4; }));
  }
  // Waits until the server has read `line` on the connection.
  bool arrived(int connection, const std::string& line) {
    return fake_server_process_t::wait_until([&] { return contains(server_->commands(connection), line); });
  }
};

TEST_F(answering_server, requests_of_the_login_follow_one_per_reply_in_the_order_of_the_held_back_queue) {
  start_idle(answering_logins(0));
  EXPECT_EQ((lines_t{"> OFFLINEDONE %Z", "> GETRIGHTS", "< TESTREPLY", "> GETCONFIG 30", "< TESTREPLY",
                     "> GETMYSCHEDULE", "< TESTREPLY", "> GETINSTALL", "< TESTREPLY"}),
            exchange(server_->lines()));
}

TEST_F(answering_server, with_every_reply_delayed_the_server_never_reads_a_second_reply_awaiting_command_early) {
  start(with(answering_logins(60), {"--rule", "STATISTICS delay 60 TESTREPLY"}));
  connect();
  for (const char* name : {"s1", "s2", "s3"}) {
    client_->process_async_cmd(commands::statistics(name, outcomes_.completion(name)));
    client_->process_async_cmd(commands::agent_status(name));
  }
  ASSERT_TRUE(fake_server_process_t::wait_until([&] { return replies_in(exchange(server_->lines())) == 7; }))
      << joined(server_->lines());
  bool awaiting = false;
  size_t awaited = 0;
  for (const std::string& step : exchange(server_->lines())) {
    SCOPED_TRACE(step);
    if (step[0] == '<') {
      EXPECT_TRUE(awaiting);
      awaiting = false;
    } else if (reply_awaiting.count(word(step, 1))) {
      EXPECT_FALSE(awaiting) << "a second command awaiting its reply before the first was answered";
      awaiting = true;
      ++awaited;
    }
  }
  EXPECT_EQ(7u, awaited);
  for (const char* name : {"s1", "s2", "s3"}) {
    fake_server_process_t::wait_until([&] { return !outcomes_.of(name).empty(); });
    EXPECT_EQ(delivered, outcomes_.of(name)) << name;
  }
}

// Held back behind X as A, B, C, D: commands awaiting replies leave one per reply, from the back of the queue,
// where a delivery that is itself held back puts the entry it took aside; commands awaiting none all leave at X's
// reply, in order.
TEST_F(answering_server, commands_held_back_behind_a_reply_leave_in_the_order_the_held_back_queue_gives) {
  struct case_t {
    const char* what;
    bool waits;
    lines_t after_x;
  };
  const case_t cases[] = {
      {"awaiting replies",
       true,
       {"< TESTREPLY", "> STATISTICS A", "< TESTREPLY", "> STATISTICS C", "< TESTREPLY", "> STATISTICS B",
        "< TESTREPLY", "> STATISTICS D", "< TESTREPLY"}},
      {"awaiting none", false, {"< TESTREPLY", "> QCHANGE A", "> QCHANGE B", "> QCHANGE C", "> QCHANGE D"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    start_idle(with(answering_logins(0), {"--rule", "STATISTICS delay 100 TESTREPLY"}));
    client_->process_async_cmd(commands::statistics("X", completion_t()));
    for (const char* name : {"A", "B", "C", "D"}) {
      client_->process_async_cmd(c.waits ? commands::statistics(name, outcomes_.completion(name))
                                         : commands::q_change(name));
    }
    const auto after_x = [this] {
      const lines_t steps = exchange(server_->lines());
      const auto x = std::find(steps.begin(), steps.end(), "> STATISTICS X");
      return x == steps.end() ? lines_t() : lines_t(x + 1, steps.end());
    };
    fake_server_process_t::wait_until([&] { return after_x().size() >= c.after_x.size(); });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(c.after_x, after_x());
  }
}

TEST_F(answering_server, capability_words_suppress_their_commands_without_regard_to_case) {
  start_idle(with(answering_logins(0), {"--caps", "AGENT,COMP,CRYPT,novdbtrack,NoScanError", "--rule",
                                        "VIRUS reply TESTREPLY"}));
  const unsigned scan_error = 0xFFFFFFFFu;
  struct case_t {
    cmd_ptr cmd;
    const char* line_start;
    bool written;
  };
  case_t cases[] = {
      {commands::virus_bases("vdb"), "VIRUSBASES ", false},
      {commands::base_status("vdb"), "BASESTATUS ", false},
      {commands::virus("e", "f", 1, 2, 3, scan_error, "a", "b", "c", "d", outcomes_.completion("scan error")),
       "VIRUS e ", false},
      {commands::virus("i", "f", 1, 2, 3, 0, "a", "b", "c", "d", outcomes_.completion("infection")), "VIRUS i ", true},
      {commands::agent_status("on"), "AGENTSTATUS ", true},
  };
  // The test lets go of each command, so that its completion runs once the client is done with it.
  for (case_t& c : cases) {
    client_->process_async_cmd(c.cmd);
    c.cmd.reset();
  }
  client_->process_async_cmd(commands::c_end(99));
  ASSERT_TRUE(arrived(1, "CEND 99"));
  ASSERT_TRUE(fake_server_process_t::wait_until([&] { return !outcomes_.of("infection").empty(); }));
  const lines_t received = server_->commands(1);
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.line_start);
    const std::string start = c.line_start;
    EXPECT_EQ(c.written ? 1 : 0, std::count_if(received.begin(), received.end(), [&](const std::string& line) {
                return line.compare(0, start.size(), start) == 0;
              }));
  }
  EXPECT_EQ(delivered, outcomes_.of("scan error"));
  EXPECT_EQ(delivered, outcomes_.of("infection"));
  // Disconnected, the last server's words still decide: a suppressed report is done, any other is not delivered.
  server_drops();
  client_->process_async_cmd(
      commands::virus("e", "f", 1, 2, 3, scan_error, "a", "b", "c", "d", outcomes_.completion("scan error later")));
  client_->process_async_cmd(
      commands::virus("i", "f", 1, 2, 3, 0, "a", "b", "c", "d", outcomes_.completion("infection later")));
  EXPECT_EQ(delivered, outcomes_.of("scan error later"));
  EXPECT_EQ(not_delivered, outcomes_.of("infection later"));
}

// X is lost with its connection; A and B, held back behind it, go out on the next connection right after its first
// command, unless the server's data was dropped meanwhile (a new identity), which discards them unsent.
TEST_F(answering_server, commands_held_behind_a_lost_reply_go_on_the_next_connection_unless_dropped) {
  struct case_t {
    const char* what;
    bool drop_held_back;
    lines_t second_connection_starts;
    seen_t held_back_outcome;
  };
  const case_t cases[] = {
      {"ordinary reconnect", false, {"OFFLINEDONE %Z", "A", "STATISTICS B", "GETRIGHTS"}, delivered},
      {"server data dropped", true, {"OFFLINEDONE %Z", "GETRIGHTS"}, not_delivered},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    start_idle(with(answering_logins(0), {"--rule", "STATISTICS none"}));
    client_->process_async_cmd(commands::statistics("X", outcomes_.completion(std::string(c.what) + " X")));
    client_->process_async_cmd(
        boost::make_shared<client_test_n::named_cmd_t>("A", false, outcomes_.completion(std::string(c.what) + " A")));
    client_->process_async_cmd(commands::statistics("B", outcomes_.completion(std::string(c.what) + " B")));
    ASSERT_TRUE(arrived(1, "STATISTICS X"));
    if (c.drop_held_back) client_->drop_held_back();
    ASSERT_TRUE(server_->control("rule STATISTICS reply TESTREPLY"));
    server_drops();
    EXPECT_EQ(not_delivered, outcomes_.of(std::string(c.what) + " X"));
    connect();
    commands_once(2, c.second_connection_starts.size());
    ASSERT_TRUE(fake_server_process_t::wait_until(
        [&] { return !outcomes_.of(std::string(c.what) + " B").empty(); }));
    const lines_t second = server_->commands(2);
    EXPECT_EQ(c.second_connection_starts, lines_t(second.begin(), second.begin() + c.second_connection_starts.size()));
    EXPECT_EQ(c.held_back_outcome, outcomes_.of(std::string(c.what) + " A"));
    EXPECT_EQ(c.held_back_outcome, outcomes_.of(std::string(c.what) + " B"));
  }
}

TEST_F(answering_server, smart_disconnect_writes_stop_at_once_and_closes_after_it_whether_a_reply_is_awaited_or_not) {
  struct case_t {
    const char* what;
    bool withhold;
  };
  const case_t cases[] = {{"idle", false}, {"a reply withheld", true}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    start_idle(with(answering_logins(0), {"--rule", "STATISTICS withhold TESTREPLY"}), short_waits(milliseconds(3000)));
    if (c.withhold) {
      client_->process_async_cmd(commands::statistics("X", outcomes_.completion(c.what)));
      ASSERT_TRUE(arrived(1, "STATISTICS X"));
    }
    const auto asked = std::chrono::steady_clock::now();
    client_->disconnect();
    ASSERT_TRUE(fake_server_process_t::wait_until([&] { return closes() == 1; }, milliseconds(2500)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(2000));
    EXPECT_EQ("STOP", server_->commands(1).back());
    const lines_t lines = server_->lines();
    EXPECT_EQ("closed", lines.back());
    EXPECT_EQ(1, before_disconnect_.load());
    EXPECT_TRUE(logged("[Client] Smart disconnect: STOP command successfully sent, run disconnect function"));
    EXPECT_FALSE(logged("[Client] Smart disconnect: Timeout occured, run disconnect function"));
    if (c.withhold) {
      ASSERT_TRUE(fake_server_process_t::wait_until([&] { return !outcomes_.of(c.what).empty(); }));
      EXPECT_EQ(not_delivered, outcomes_.of(c.what));
    }
  }
}

}  // namespace
