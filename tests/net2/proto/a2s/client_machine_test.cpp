// The client's command machine against a recording stand-in for the session: what is written when, what each
// command's completion is told, and that completions never run under the machine's lock.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net2/proto/a2s/command_machine.h"
#include "net2/proto/a2s/commands.h"
#include "net2/proto/a2s/notice_requests.h"
#include "net2/proto/cmd_builder.h"
#include "tests/net2/proto/a2s/cmd_outcomes.h"
#include "tests/net2/queue_bytes.h"

namespace {

using namespace net2::proto::a2s;
using client_test_n::named_cmd_t;
using client_test_n::outcomes_t;
using net2_test_n::bytes_of;
using cmd_ptr = command_machine::cmd_ptr;
typedef std::vector<std::string> lines_t;

class recording_sink_t : public command_sink {
 public:
  unsigned server_proto_major() override { return major; }
  unsigned server_proto_minor() override { return minor; }
  void async_send(net2::request_queue data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(bytes_of(data));
  }
  // The command lines written so far, without their line ends.
  lines_t lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_t out;
    for (const std::string& line : lines_) out.push_back(line.substr(0, line.find("\r\n")));
    return out;
  }

  std::atomic<unsigned> major{2}, minor{18};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

void hand_in(command_machine& machine, const cmd_ptr& cmd) {
  if (cmd->waits_for_reply()) {
    machine.send_with_reply(cmd);
  } else {
    machine.send_simple(cmd);
  }
}

TEST(client_machine, each_way_of_ending_gives_its_outcome_exactly_once) {
  struct case_t {
    const char* what;
    bool waits;
    std::function<void(command_machine&, const cmd_ptr&)> run;
    cmd_outcome expected;
  };
  const case_t cases[] = {
      {"written, no reply awaited", false, [](command_machine& m, const cmd_ptr& c) { hand_in(m, c); },
       cmd_outcome::delivered},
      {"reply received", true,
       [](command_machine& m, const cmd_ptr& c) {
         hand_in(m, c);
         m.got_reply();
       },
       cmd_outcome::delivered},
      {"reply received and marked refused", true,
       [](command_machine& m, const cmd_ptr& c) {
         hand_in(m, c);
         m.get_cur_cmd<async_cmd>()->refuse();
         m.got_reply();
       },
       cmd_outcome::refused},
      {"connection lost while the reply was awaited", true,
       [](command_machine& m, const cmd_ptr& c) {
         hand_in(m, c);
         m.disconnected();
       },
       cmd_outcome::not_delivered},
      {"handed in while disconnected", false,
       [](command_machine& m, const cmd_ptr& c) {
         m.disconnected();
         hand_in(m, c);
       },
       cmd_outcome::not_delivered},
      {"still held back when the machine goes", true,
       [](command_machine& m, const cmd_ptr& c) {
         m.send_with_reply(boost::make_shared<named_cmd_t>("X", true, completion_t()));
         hand_in(m, c);
       },
       cmd_outcome::not_delivered},
      {"held back, then discarded for a new identity", false,
       [](command_machine& m, const cmd_ptr& c) {
         m.send_with_reply(boost::make_shared<named_cmd_t>("X", true, completion_t()));
         hand_in(m, c);
         m.discard_held_back();
         m.got_reply();
       },
       cmd_outcome::not_delivered},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    recording_sink_t sink;
    outcomes_t outcomes;
    {
      command_machine machine(sink);
      machine.connected();
      c.run(machine, outcomes.make("C", c.waits));
    }
    EXPECT_EQ(std::vector<cmd_outcome>{c.expected}, outcomes.of("C"));
  }
}

TEST(client_machine, commands_held_behind_a_reply_leave_from_the_back_and_enter_at_the_front) {
  struct case_t {
    const char* what;
    bool waits;
    // The lines after X's first reply and after each further one.
    std::vector<lines_t> after_replies;
  };
  const case_t cases[] = {
      {"awaiting replies: one per reply, X A C B D", true,
       {{"X", "A"}, {"X", "A", "C"}, {"X", "A", "C", "B"}, {"X", "A", "C", "B", "D"}}},
      {"awaiting no reply: all at X's reply, in order", false, {{"X", "A", "B", "C", "D"}}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    recording_sink_t sink;
    outcomes_t outcomes;
    command_machine machine(sink);
    machine.connected();
    hand_in(machine, outcomes.make("X", true));
    for (const char* name : {"A", "B", "C", "D"}) hand_in(machine, outcomes.make(name, c.waits));
    EXPECT_EQ(lines_t{"X"}, sink.lines());
    for (const lines_t& expected : c.after_replies) {
      machine.got_reply();
      EXPECT_EQ(expected, sink.lines());
    }
    machine.got_reply();
    for (const char* name : {"X", "A", "B", "C", "D"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(std::vector<cmd_outcome>{cmd_outcome::delivered}, outcomes.of(name));
    }
  }
}

TEST(client_machine, commands_held_behind_a_lost_reply_go_out_on_the_next_connection_after_its_first_command) {
  recording_sink_t sink;
  outcomes_t outcomes;
  command_machine machine(sink);
  machine.connected();
  hand_in(machine, outcomes.make("X", true));
  hand_in(machine, outcomes.make("A", false));
  hand_in(machine, outcomes.make("B", true));
  machine.disconnected();
  EXPECT_EQ(std::vector<cmd_outcome>{cmd_outcome::not_delivered}, outcomes.of("X"));
  hand_in(machine, outcomes.make("lost", false));
  machine.connected();
  hand_in(machine, outcomes.make("F", false));
  EXPECT_EQ((lines_t{"X", "F", "A", "B"}), sink.lines());
  EXPECT_EQ(std::vector<cmd_outcome>{cmd_outcome::not_delivered}, outcomes.of("lost"));
}

TEST(client_machine, a_command_handed_in_again_while_still_held_back_is_held_once) {
  recording_sink_t sink;
  outcomes_t outcomes;
  command_machine machine(sink);
  const cmd_ptr rights = outcomes.make("R", true);
  const cmd_ptr config = outcomes.make("C", true);
  for (int connection = 0; connection < 3; ++connection) {
    machine.connected();
    hand_in(machine, rights);
    hand_in(machine, config);
    machine.disconnected();
  }
  machine.connected();
  hand_in(machine, rights);
  hand_in(machine, config);
  machine.got_reply();
  machine.got_reply();
  machine.got_reply();
  EXPECT_EQ((lines_t{"R", "R", "R", "R", "C"}), sink.lines());
}

// A server that repeats CONFIGCHANGED or RIGHTSCHANGED without pause must not grow the held-back queue a request a
// notice: one held request fetches the current data for all. One already sent asks for older data and does not
// count, nor does the agent's own request of the same data (at the login), which goes out as before.
TEST(client_machine, a_request_on_a_notice_equal_to_one_held_back_is_held_once_and_counts_as_delivered) {
  recording_sink_t sink;
  outcomes_t outcomes;
  command_machine machine(sink);
  machine.connected();
  hand_in(machine, outcomes.make("X", true));
  hand_in(machine, commands::get_config(8));
  std::vector<cmd_ptr> repeated;
  for (int notice = 0; notice < 100; ++notice) {
    repeated.push_back(commands::get_config_on_notice(8));
    repeated.push_back(commands::get_rights_on_notice());
    hand_in(machine, repeated[repeated.size() - 2]);
    hand_in(machine, repeated.back());
  }
  hand_in(machine, commands::get_config_on_notice(9));
  for (size_t i = 2; i < repeated.size(); ++i) EXPECT_TRUE(repeated[i]->done) << "request " << i << " is held";
  for (int reply = 0; reply < 5; ++reply) machine.got_reply();
  hand_in(machine, commands::get_config_on_notice(8));
  const lines_t lines = sink.lines();
  EXPECT_EQ(6u, lines.size()) << testing::PrintToString(lines);
  EXPECT_EQ(3, std::count(lines.begin(), lines.end(), "GETCONFIG 8")) << testing::PrintToString(lines);
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "GETRIGHTS")) << testing::PrintToString(lines);
}

TEST(client_machine, a_second_connect_keeps_the_wait_and_a_stray_reply_leaves_the_machine_ready) {
  recording_sink_t sink;
  outcomes_t outcomes;
  command_machine machine(sink);
  machine.connected();
  machine.got_reply();
  hand_in(machine, outcomes.make("X", true));
  machine.connected();
  hand_in(machine, outcomes.make("A", false));
  EXPECT_EQ(lines_t{"X"}, sink.lines());
  machine.got_reply();
  machine.got_reply();
  hand_in(machine, outcomes.make("B", true));
  EXPECT_EQ((lines_t{"X", "A", "B"}), sink.lines());
}

// The reply awaited may sit behind anything the server sends first, so STOP does not wait for it. Nothing goes
// after STOP on its connection: the server reads no further, and a command written there would count as delivered.
TEST(client_machine, stop_goes_ahead_of_the_awaited_reply_and_nothing_is_written_after_it) {
  struct case_t {
    const char* what;
    bool awaiting;
  };
  const case_t cases[] = {{"a reply awaited", true}, {"nothing awaited", false}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    recording_sink_t sink;
    outcomes_t outcomes;
    command_machine machine(sink);
    machine.connected();
    if (c.awaiting) {
      hand_in(machine, outcomes.make("X", true));
      hand_in(machine, outcomes.make("A", false));
    }
    const cmd_ptr stop = outcomes.make("STOP", false);
    machine.send_ahead(stop);
    EXPECT_TRUE(stop->done);
    hand_in(machine, outcomes.make("B", false));
    hand_in(machine, outcomes.make("C", true));
    // A reply that still comes before the close ends the wait and lets nothing out.
    machine.got_reply();
    const lines_t stopped = c.awaiting ? lines_t{"X", "STOP"} : lines_t{"STOP"};
    EXPECT_EQ(stopped, sink.lines());
    machine.disconnected();
    machine.connected();
    hand_in(machine, outcomes.make("F", false));
    machine.got_reply();
    const lines_t next = c.awaiting ? lines_t{"F", "A", "B", "C"} : lines_t{"F", "B", "C"};
    const lines_t all = sink.lines();
    EXPECT_EQ(next, lines_t(all.begin() + stopped.size(), all.end()));
    if (c.awaiting) {
      EXPECT_EQ(std::vector<cmd_outcome>{cmd_outcome::delivered}, outcomes.of("X"));
    }
  }
}

TEST(client_machine, stop_handed_in_while_disconnected_is_dropped_unwritten) {
  recording_sink_t sink;
  outcomes_t outcomes;
  command_machine machine(sink);
  machine.send_ahead(outcomes.make("STOP", false));
  machine.connected();
  hand_in(machine, outcomes.make("F", false));
  EXPECT_EQ(lines_t{"F"}, sink.lines());
  EXPECT_EQ(std::vector<cmd_outcome>{cmd_outcome::not_delivered}, outcomes.of("STOP"));
}

// A server that names a new application in each CONFIGCHANGED while its reply is awaited would otherwise hold a
// request more each time, and make every notice scan them all.
TEST(client_machine, requests_on_notices_held_back_are_bounded_and_the_agents_own_are_not) {
  recording_sink_t sink;
  command_machine machine(sink);
  machine.connected();
  machine.send_with_reply(commands::get_rights());
  std::vector<cmd_ptr> held;
  for (unsigned id = 0; id < kMaxHeldNoticeRequests; ++id) {
    held.push_back(commands::get_config_on_notice(id));
    EXPECT_EQ(hand_in_t::taken, machine.send_with_reply(held.back())) << "application " << id;
  }
  const cmd_ptr refused = commands::get_config_on_notice(100000);
  EXPECT_EQ(hand_in_t::notice_requests_full, machine.send_with_reply(refused));
  EXPECT_EQ(hand_in_t::notice_requests_full, machine.send_with_reply(commands::get_rights_on_notice()));
  EXPECT_EQ(hand_in_t::taken, machine.send_with_reply(commands::get_config_on_notice(7))) << "one held already";
  EXPECT_EQ(hand_in_t::taken, machine.send_with_reply(commands::get_config(100001))) << "the agent's own request";
  machine.got_reply();
  EXPECT_EQ(2u, sink.lines().size());
  EXPECT_EQ(hand_in_t::taken, machine.send_with_reply(commands::get_config_on_notice(100002))) << "room again";
  for (size_t reply = 0; reply <= kMaxHeldNoticeRequests; ++reply) machine.got_reply();
  const lines_t lines = sink.lines();
  EXPECT_EQ(kMaxHeldNoticeRequests + 3, lines.size());
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "GETCONFIG 100002"));
  EXPECT_EQ(0, std::count(lines.begin(), lines.end(), "GETCONFIG 100000"));
  EXPECT_FALSE(refused->done);
}

// The re-reports of every connection and a process's start and end while the server withholds a reply must not
// grow the held-back queue: what the server is told last of a process or a state is all that goes.
TEST(client_machine, a_notice_of_a_state_held_back_takes_the_place_of_the_earlier_one_of_that_state) {
  recording_sink_t sink;
  outcomes_t outcomes;
  command_machine machine(sink);
  machine.connected();
  hand_in(machine, outcomes.make("X", true));
  const std::vector<cmd_ptr> handed = {
      commands::c_start(1, child_type_t(8), 9, "ann", "first"), commands::installed("a"),
      commands::c_start(2, child_type_t(8), 9, "bob", "other"), commands::c_start(1, child_type_t(8), 9, "ann", "again"),
      commands::installed("b"), commands::c_end(1), commands::agent_status("SUJ")};
  for (const cmd_ptr& cmd : handed) hand_in(machine, cmd);
  for (size_t i : {0, 1, 3}) EXPECT_TRUE(handed[i]->done) << "notice " << i << " is still held";
  machine.disconnected();
  machine.connected();
  hand_in(machine, outcomes.make("Y", true));
  hand_in(machine, commands::c_start(2, child_type_t(8), 9, "bob", "other"));
  machine.got_reply();
  lines_t lines = sink.lines();
  // Each line as its name and its last parameter: CSTART's time differs from run to run.
  for (std::string& line : lines) line = line.substr(0, line.find(' ')) + line.substr(line.rfind(' ') + 1);
  // The held-back notices leave in the machine's order of release; which of them leave is what counts.
  std::sort(lines.begin() + std::min<size_t>(2, lines.size()), lines.end());
  EXPECT_EQ((lines_t{"XX", "YY", "AGENTSTATUSSUJ", "CEND1", "CSTARTother", "INSTALLEDb"}), lines);
}

// A server that withholds its reply while local users start and end processes without pause: the held-back queue
// stays within its bounds, and what it refuses learns that it was not delivered (a report stays queued).
TEST(client_machine, commands_held_back_are_bounded_in_count_and_in_bytes) {
  struct case_t {
    const char* name;
    size_t count;  // the notices of distinct processes handed in first
    size_t bytes;  // of each one's command line, and of the report's text
  };
  const case_t cases[] = {
      {"count", kMaxHeldCommands, 10},
      {"bytes", kMaxHeldBytes / (1 << 20), 1 << 20},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    recording_sink_t sink;
    outcomes_t outcomes;
    command_machine machine(sink);
    machine.connected();
    hand_in(machine, outcomes.make("X", true));
    const std::string text(c.bytes, 'c');
    for (unsigned pid = 0; pid < c.count; ++pid) hand_in(machine, commands::c_start(pid, child_type_t(8), 9, "a", text));
    const cmd_ptr refused = commands::c_start(100000, child_type_t(8), 9, "a", text);
    hand_in(machine, refused);
    const std::string report(c.bytes, 'R');
    hand_in(machine, outcomes.make(report, true));
    EXPECT_FALSE(refused->done);
    EXPECT_EQ(std::vector<cmd_outcome>{cmd_outcome::not_delivered}, outcomes.of(report));
    machine.got_reply();
    const lines_t lines = sink.lines();
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find(" 100000 ") != std::string::npos; }));
    EXPECT_GT(lines.size(), c.count / 2) << "the commands held within the bounds were not released";
    EXPECT_LE(lines.size(), c.count + 1);
  }
}

TEST(client_machine, get_cur_cmd_is_empty_unless_a_command_of_the_asked_type_awaits_its_reply) {
  recording_sink_t sink;
  command_machine machine(sink);
  machine.connected();
  EXPECT_FALSE(machine.get_cur_cmd<async_cmd>());
  machine.send_with_reply(commands::get_rights());
  EXPECT_TRUE(machine.get_cur_cmd<async_cmd>());
  EXPECT_FALSE(machine.get_cur_cmd<commands::time_sync>());
  EXPECT_FALSE(machine.get_cur_cmd<commands::update_download>());
  machine.got_reply();
  const boost::shared_ptr<commands::time_sync> sync = commands::time_sync::create();
  machine.send_with_reply(sync);
  EXPECT_EQ(sync, machine.get_cur_cmd<commands::time_sync>());
  machine.disconnected();
  EXPECT_FALSE(machine.get_cur_cmd<commands::time_sync>());
}

TEST(client_machine, the_version_of_the_server_is_stamped_into_a_command_before_it_is_built) {
  recording_sink_t sink;
  command_machine machine(sink);
  machine.connected();
  sink.minor = 6;
  machine.send_simple(commands::c_start(1, child_type_t(8), 2, "a", "b"));
  sink.minor = 7;
  machine.send_simple(commands::c_start(1, child_type_t(8), 2, "a", "b"));
  const lines_t lines = sink.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(" 1 4 2 a b", lines[0].substr(lines[0].size() - 10));
  EXPECT_EQ(" 1 8 2 a b", lines[1].substr(lines[1].size() - 10));
}

// A failing build must not cost a held-back command that its delivery had taken out to run after it.
TEST(client_machine, a_command_that_fails_to_build_leaves_the_machine_and_the_held_back_commands_as_they_were) {
  class broken_t : public async_cmd {
   public:
    net2::request_queue build() override { throw std::runtime_error("cannot build"); }
    bool waits_for_reply() override { return true; }
  };
  recording_sink_t sink;
  outcomes_t outcomes;
  command_machine machine(sink);
  machine.connected();
  hand_in(machine, outcomes.make("X", true));
  hand_in(machine, outcomes.make("A", false));
  machine.disconnected();
  machine.connected();
  EXPECT_THROW(machine.send_with_reply(boost::make_shared<broken_t>()), std::runtime_error);
  EXPECT_TRUE(outcomes.of("A").empty());
  hand_in(machine, outcomes.make("F", false));
  EXPECT_EQ((lines_t{"X", "F", "A"}), sink.lines());
  EXPECT_EQ(std::vector<cmd_outcome>{cmd_outcome::delivered}, outcomes.of("A"));
}

// Creators hand commands in under a lock of their own that the completions take too. A completion run under the
// machine's lock on the thread that ends the connection would wait for a creator that waits for the machine.
TEST(client_machine, no_completion_runs_under_the_machine_lock_while_threads_hand_in_and_the_link_drops) {
  recording_sink_t sink;
  std::recursive_mutex creators_lock;
  std::atomic<long> completions{0};
  std::atomic<bool> stop{false};
  const completion_t count = [&](cmd_outcome) {
    std::lock_guard<std::recursive_mutex> lock(creators_lock);
    ++completions;
  };
  command_machine machine(sink);
  std::atomic<bool> finished{false};
  std::thread watchdog([&finished] {
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      std::fprintf(stderr, "deadlock: a completion waited for a creator's lock under the machine's lock\n");
      std::abort();
    }
  });
  std::vector<std::thread> creators;
  long handed_in[3] = {0, 0, 0};
  for (int t = 0; t < 3; ++t) {
    creators.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        std::lock_guard<std::recursive_mutex> lock(creators_lock);
        cmd_ptr cmd = (i % 2) ? commands::end("a", "b", 1, 2, count) : commands::save_config(1, "c", count);
        hand_in(machine, cmd);
        ++handed_in[t];
      }
    });
  }
  // The link also leaves by STOP now and then, which holds back what comes after it, as the smart disconnect does
  // while the creators go on.
  long stops = 0;
  std::thread link([&] {
    for (long cycle = 0; !stop; ++cycle) {
      machine.connected();
      machine.got_reply();
      if (cycle % 3 == 0) {
        machine.send_ahead(boost::make_shared<named_cmd_t>("STOP", false, count));
        ++stops;
      }
      machine.got_reply();
      machine.disconnected();
    }
  });
  for (std::thread& creator : creators) creator.join();
  stop = true;
  link.join();
  machine.connected();
  machine.discard_held_back();
  machine.disconnected();
  finished = true;
  watchdog.join();
  EXPECT_EQ(handed_in[0] + handed_in[1] + handed_in[2] + stops, completions.load());
}

}  // namespace
