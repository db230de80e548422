// The server protocol client's incoming commands, through the real session and client against the Python fake
// central server: what the agent sends next, which signal or hook fires with which values, which line is logged,
// and which commands end the session with a violation while the client lives on to take a new connection.

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/optional/optional_io.hpp>

#include <algorithm>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "kern/timestamp.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/client_cmd_handlers.h"
#include "tests/peers/fake_server_process.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"

namespace {

using namespace net2::proto::a2s;
using peers::fake_server_process_t;
typedef std::vector<std::string> lines_t;
typedef client::cmd_ptr cmd_ptr;

// An empty list gives "[]", and an empty item shows as nothing between two bars: {"a b", "", "c"}
// becomes "[a b||c]". That keeps a missing item and an empty one apart in the journal.
std::string listed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
  return out + "]";
}

// The text as a parameter on the wire.
std::string wire(const std::string& text) {
  // Only '%' and ' ' are escaped, in a single pass, so the '%' written for a space is not escaped
  // again: "unknown command config" becomes "unknown%Scommand%Sconfig". An expected text holding
  // another character that the protocol escapes would need a branch here.
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += "%P";
    } else if (c == ' ') {
      out += "%S";
    } else {
      out += c;
    }
  }
  return out;
}

// What the client told the test, one line per signal, hook call or completion, in order.
class journal_t {
 public:
  // The client's callbacks add lines while the test thread waits, so both sides take the mutex.
  // Lines are only ever appended, which is why a position taken from size() stays valid for the
  // whole test.
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Copies the half-open range [from, to). An end past the last line is cut to the current size,
  // and a range that is then empty gives no lines.
  lines_t lines(size_t from, size_t to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    to = std::min(to, lines_.size());
    return from < to ? lines_t(lines_.begin() + static_cast<long>(from), lines_.begin() + static_cast<long>(to))
                     : lines_t();
  }
  // The position of the first line from `from` on that starts with the prefix; npos after the time-out.
  size_t wait_for(const std::string& prefix, size_t from) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The position survives each wake-up, so every line is examined once. The deadline is fixed
    // before the loop: a stream of lines that do not match cannot stretch the wait beyond ten
    // seconds.
    size_t at = from;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (; at < lines_.size(); ++at) {
        // rfind with position 0 is a starts-with test. Callers end the prefix with a space where a
        // longer value could follow: "config 5 7 " does not match "config 5 71 []".
        if (lines_[at].rfind(prefix, 0) == 0) return at;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::string::npos;
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  lines_t lines_;  // guarded by mutex_
};

// Turns each signal and hook into one line of text, and the expected events of the tests are
// written in exactly this format. The lambdas hold a plain pointer, so the journal has to outlive
// every call the client makes. It runs before connect(), which waits for journal lines.
void listen_to(client& c, journal_t& journal) {
  journal_t* const j = &journal;
  // Enumerators are written as their numbers. The tests compare those numbers as text ("connect
  // 0", "state 2", "state 3"), so renumbering an enumeration changes what they expect.
  c.on_connect_result.connect([j](connection_errors code, const char*) { j->add("connect " + std::to_string(code)); });
  c.session()->on_connection_state_changed.connect(
      [j](connection_event event) { j->add("state " + std::to_string(event)); });
  c.on_time.connect([j](long long offset) { j->add("time " + std::to_string(offset)); });
  c.on_admin_message.connect([j](const std::string& text) { j->add("admin_message " + text); });
  c.on_expiration.connect([j](unsigned long long ticks) { j->add("expiration " + std::to_string(ticks)); });
  c.on_config.connect([j](unsigned number, unsigned app, const std::vector<std::string>& strings) {
    j->add("config " + std::to_string(number) + " " + std::to_string(app) + " " + listed(strings));
  });
  // The signal hands over a reference that may be modified; this listener only reads it, so other
  // listeners would see the items unchanged.
  c.on_install_list.connect([j](std::vector<std::string>& items) { j->add("install_list " + listed(items)); });
  // Entries appear in the iteration order of the map, each as key=value: the server's RIGHTS 1 5 1
  // is expected as "rights 5=1".
  c.on_rights.connect([j](const rights_t& rights) {
    std::string text = "rights";
    for (const auto& entry : rights) text += " " + std::to_string(entry.first) + "=" + std::to_string(entry.second);
    j->add(text);
  });
  c.on_schedule.connect([j](const std::string& text) { j->add("schedule " + text); });
  c.on_scan.connect([j](const std::string& text) { j->add("scan " + text); });
  // Records only whether a settings object came with the signal; its contents are not looked at.
  c.on_escan.connect([j](const boost::shared_ptr<escan_settings_t>& settings) {
    j->add(settings ? "escan" : "escan without settings");
  });
  c.on_unix_escan.connect([j](const std::string& text) { j->add("unix_escan " + text); });
  c.on_mac_escan.connect([j](const std::string& text) { j->add("mac_escan " + text); });
  c.on_break_scan.connect([j](child_type_t kind) { j->add("break_scan " + std::to_string(kind)); });
  c.on_interrupt_scan.connect([j](unsigned pid) { j->add("interrupt_scan " + std::to_string(pid)); });
  c.on_uninstall.connect([j](const std::string& text) { j->add("uninstall " + text); });
  c.on_primary_group_changed.connect([j]() { j->add("primary_group_changed"); });
  c.on_reboot_system.connect(
      [j](const std::string& text, int number) { j->add("reboot_system " + text + " " + std::to_string(number)); });
  // The hooks are assigned rather than connected, so each has a single receiver and a later
  // assignment would replace the journal's.
  c.qclean_hook = [j](const std::string& a, const std::string& b, unsigned long long n) {
    j->add("qclean " + a + " " + b + " " + std::to_string(n));
  };
  c.qrescan_hook = [j](const std::string& a, const std::string& b, unsigned long long n) {
    j->add("qrescan " + a + " " + b + " " + std::to_string(n));
  };
  c.qsendfile_hook = [j](const std::string& a, const std::string& b, unsigned long long n) {
    j->add("qsendfile " + a + " " + b + " " + std::to_string(n));
  };
  // The hook gets three strings although QRESTORE carries four parameters: the row "QRESTORE a b c
  // d" expects "qrestore a b d", so the third one is not passed on.
  c.qrestore_hook = [j](const std::string& a, const std::string& b, const std::string& d) {
    j->add("qrestore " + a + " " + b + " " + d);
  };
  c.qchange_ack_hook = [j](const std::string& a, const std::string& b) { j->add("qchange_ack " + a + " " + b); };
  c.qsyncreq_hook = [j]() { j->add("qsyncreq"); };
  c.rate_group_hook = [j](const std::string& a, bool flag) {
    j->add("rate_group " + a + (flag ? " true" : " false"));
  };
  c.netinst_id_resync_hook = [j]() { j->add("netinst_id_resync"); };
  c.environment_failed_hook = [j](const std::string& text) { j->add("environment_failed " + text); };
  c.message_hook = [j](const std::string& a, const std::string& b, const std::string& d) {
    j->add("message " + a + " " + b + " " + d);
  };
}

// Recognises the two prefixes that listen_to() writes for connecting and for state changes; the
// strings in both places must stay the same.
bool connection_line(const std::string& line) {
  return line.rfind("connect ", 0) == 0 || line.rfind("state ", 0) == 0;
}

// Violation rows record state changes on their way to the disconnect. Dropping those lines lets a
// row list just the events its command causes.
lines_t without_connection_lines(const lines_t& lines) {
  lines_t out;
  for (const std::string& line : lines) {
    if (!connection_line(line)) out.push_back(line);
  }
  return out;
}

// The agent's commands the server recorded, as "NAME params" without sequence numbers.
lines_t agent_commands(const lines_t& server_lines) {
  // Matches whole lines and captures what follows the number: "app 12 GETCONFIG 7" gives
  // "GETCONFIG 7". Any other line of the server's output is skipped. Being static, the expression
  // is compiled once, which matters because server_has() comes through here for single lines.
  static const std::regex app("app [0-9]+ (.*)");
  lines_t out;
  std::smatch m;
  for (const std::string& line : server_lines) {
    if (!std::regex_match(line, m, app)) continue;
    // GETTIME carries the time it was sent.
    out.push_back(m.str(1).rfind("GETTIME ", 0) == 0 ? "GETTIME" : m.str(1));
  }
  return out;
}

// The handlers' own log lines.
lines_t handler_lines(const lines_t& logged) {
  // Both spellings of the tag are in use: the first time-sync line starts with "[A2sClient]", the
  // others with "[A2SClient]". Filtering on one alone would change the counts the time-sync tests
  // check.
  lines_t out;
  for (const std::string& line : logged) {
    if (line.rfind("[A2SClient]", 0) == 0 || line.rfind("[A2sClient]", 0) == 0) out.push_back(line);
  }
  return out;
}


// One incoming command and what follows it. A row whose violation is empty must leave the connection up: a
// CONFIGCHANGED with a number of its own follows it, and everything up to that notice's GETCONFIG and its answer
// belongs to the row.
struct row_t {
  std::string title;
  lines_t before;  // control lines for the server first (rules)
  // Left empty in rows where the server speaks first. run() passes in the completion from
  // outcome(), so a command that takes it adds an "outcome ..." line to the events.
  std::function<cmd_ptr(const completion_t&)> send;  // a command the agent hands in
  std::string push;                                   // then a control line that makes the server send
  // Compared exactly, and without the command that closes the row: neither the marker's GETCONFIG
  // nor the VIOLATION belongs in this list.
  lines_t agent;                                      // the agent's next commands
  lines_t events;
  // An empty list is a check too: the handlers must then have logged nothing during the row.
  lines_t logged;          // the handlers' log lines
  // Written as plain text; run() escapes it before looking for it on the wire.
  std::string violation;   // the VIOLATION text the agent sends before it disconnects
  // Sent before the marker or the reconnection, both of which need the server's usual rules.
  lines_t after;           // control lines once the row is done
  bool any_order = false;  // the agent's commands and the events are compared as sets (given sorted)
};

// The pushed line also serves as the title, so a failure names the command. Leaving out `logged`
// asserts that no handler log line appears.
row_t pushed(const std::string& line, lines_t agent, lines_t events, lines_t logged = {}) {
  row_t row;
  row.title = line;
  row.push = "push " + line;
  row.agent = std::move(agent);
  row.events = std::move(events);
  row.logged = std::move(logged);
  return row;
}

// The agent's commands, events and log lines stay empty, so the violation must be the next thing
// the agent sends and no hook or signal may fire before it.
row_t refused(const std::string& line, const std::string& violation) {
  row_t row;
  row.title = line;
  row.push = "push " + line;
  row.violation = violation;
  return row;
}

// The agent sends a command; the server answers it with `answer`.
row_t answered(const std::string& request, const std::function<cmd_ptr(const completion_t&)>& send,
               const std::string& answer, lines_t agent, lines_t events, const std::string& violation = "") {
  // The rule goes to the server before the agent sends, so the answer is ready when the request
  // arrives. It stays in force after the row; a rule for a request that connect() also makes
  // therefore has to be wrapped in restoring().
  row_t row;
  row.title = request + " answered with " + answer;
  row.before = {"rule " + request + " reply " + answer};
  row.send = send;
  row.agent = std::move(agent);
  row.events = std::move(events);
  row.violation = violation;
  return row;
}

// For commands that set off several requests whose answers may interleave. run() sorts what it
// observed but not what the row expects. The flag also makes run() wait for every event before it
// pushes its marker.
row_t any_order(row_t row) {
  row.any_order = true;
  return row;
}

// The fixed values reappear in the rows as "SAVECONFIG 7 k=v", "ENVIRONMENT e1 e2" and "STATISTICS
// s1". These three pass the completion on, so their rows expect an outcome line.
cmd_ptr save_config(const completion_t& done) { return commands::save_config(7, "k=v", done); }
cmd_ptr environment(const completion_t& done) { return commands::environment("e1", "e2", done); }
cmd_ptr statistics(const completion_t& done) { return commands::statistics("s1", done); }
// The requests from here on ignore the completion, so their rows expect no outcome line even when
// the session ends before a valid answer.
cmd_ptr time_request(const completion_t&) { return commands::time_sync::create(); }
cmd_ptr rights_request(const completion_t&) { return commands::get_rights(); }
// Number 9 differs from the 30 that every connection asks for, so this request can be told apart
// from one made by connecting.
cmd_ptr config_request(const completion_t&) { return commands::get_config(9); }
cmd_ptr install_request(const completion_t&) { return commands::get_install_list(); }

// The row's rule is put back afterwards (before the next connection, whose requests it answers).
row_t restoring(row_t row, const std::string& rule) {
  row.after.push_back(rule);
  return row;
}

class client_handlers_test : public ::testing::Test {
 protected:
  // The order matters: the logger is in place before the client exists, the listeners before
  // anything can fire, and the runner before connect(), which blocks until the io_service has
  // handled the answers.
  void SetUp() override {
    log_ = install_capture_logger(12);
    // The rules answer the four requests of a connection. "reply" sends a fixed text, while "echo"
    // adds the request's own parameters: GETCONFIG 7 is answered with CONFIG 5 7 and seen as
    // "config 5 7 []". The markers in run() rely on that echo to recognise their own answer.
    server_.reset(new fake_server_process_t({"--rule", "GETRIGHTS reply RIGHTS 1 5 1", "--rule", "GETCONFIG echo CONFIG 5",
                                             "--rule", "GETINSTALL reply INSTALLLIST p%S1 p2", "--rule",
                                             "GETMYSCHEDULE reply SCHEDULE s%S1 s2"}));
    client_ = client::create(io_);
    listen_to(*client_, journal_);
    runner_.reset(new test_support_n::io_runner_t(io_));
    connect();
  }

  void TearDown() override {
    // Disconnects while the io_service is still being run, then stops the runner; only after that
    // is the list of what escaped from it final and fit to be compared with empty.
    client_->session()->disconnect();
    runner_->stop();
    EXPECT_EQ(runner_->escaped(), lines_t());
    if_logger_t::Log.replace(nullptr);
  }

  // Connects and waits for the answers to the four requests of every connection.
  void connect() {
    // Positions are taken before connecting, so on a reconnection the lines of earlier rows do not
    // count.
    const size_t from = journal_.size();
    const size_t server_from = server_->size();
    session_layer::connect_opts options;
    options.id = "agent-1";
    options.password = "pw";
    options.compression = false;
    options.crypting = false;
    client_->async_connect("tcp/127.0.0.1:" + std::to_string(server_->port()), options);
    // Two of the seven expected lines are waited for by name; the snapshot below must already hold
    // the other five. It is sorted because the order in which answers and state changes arrive is
    // not part of the check.
    ASSERT_NE(journal_.wait_for("schedule ", from), std::string::npos) << dump();
    ASSERT_NE(journal_.wait_for("install_list ", from), std::string::npos) << dump();
    lines_t events = journal_.lines(from, journal_.size());
    std::sort(events.begin(), events.end());
    ASSERT_EQ(events, (lines_t{"config 5 30 []", "connect 0", "install_list [p 1|p2]", "rights 5=1",
                               "schedule s%S1 s2", "state 0", "state 2"}))
        << dump();
    // The server's output is read on a thread of its own and may lag behind what the client saw.
    for (const char* request : {"GETINSTALL", "GETMYSCHEDULE"}) {
      // A request line that showed up late would lie behind the position the next run() takes, and
      // would be counted among that row's agent commands.
      ASSERT_TRUE(server_has(request, server_from)) << request << dump();
    }
  }

  // Each line goes through agent_commands() as a list of one, so the sequence number is ignored
  // while the rest must be equal: "GETCONFIG 7" is not found in "app 3 GETCONFIG 71". An empty
  // result from the wait means the line never came.
  bool server_has(const std::string& agent_command, size_t from) {
    return !server_->wait_for(
                       [&agent_command](const std::string& line) {
                         const lines_t found = agent_commands({line});
                         return found.size() == 1 && found[0] == agent_command;
                       },
                       from)
                .empty();
  }

  completion_t outcome() {
    journal_t* const j = &journal_;
    return [j](cmd_outcome result) {
      // Indexed by the enumerator's value: 0, 1 and 2 must stay not delivered, delivered and
      // refused. A further enumerator needs a name here, or the index runs past the end of the
      // table.
      static const char* const names[] = {"not_delivered", "delivered", "refused"};
      j->add(std::string("outcome ") + names[static_cast<int>(result)]);
    };
  }

  // Plays one row on the open connection and leaves a working connection behind for the next. The
  // index must differ from row to row within a test, because it makes the marker's number unique.
  void run(const row_t& row, int index) {
    SCOPED_TRACE(row.title);
    // All three positions are taken before the row does anything; whatever lies behind them is
    // attributed to this row.
    const size_t server_from = server_->size();
    const size_t journal_from = journal_.size();
    const size_t log_from = log_->texts().size();
    // Rules first, then the agent's own command, then the server's push: a request sent before its
    // rule was set would get the previous answer.
    for (const std::string& line : row.before) ASSERT_TRUE(server_->control(line)) << line;
    if (row.send) client_->process_async_cmd(row.send(outcome()));
    if (!row.push.empty()) {
      ASSERT_TRUE(server_->control(row.push)) << row.push;
    }
    lines_t agent;
    lines_t events;
    if (row.violation.empty()) {
      // A rule put back too early would answer the row's own request, and a marker pushed while a row's requests
      // still follow one another could overtake them in the held-back queue.
      for (const std::string& event : row.after.empty() && !row.any_order ? lines_t() : row.events) {
        // Waits by prefix for each expected event. Once they are all in, putting the rules back
        // cannot touch the row's own exchange.
        ASSERT_NE(journal_.wait_for(event, journal_from), std::string::npos) << dump();
      }
      // Has to come before the marker: a row that spoiled the GETCONFIG rule would otherwise spoil
      // the marker's answer as well.
      apply(row.after);
      // Row 3 uses 1003. The rows themselves use small numbers such as 7, 9 and 30, so the
      // marker's request and answer cannot be taken for theirs.
      const std::string id = std::to_string(1000 + index);
      ASSERT_TRUE(server_->control("push CONFIGCHANGED " + id));
      // The marker's answer closes the row: events up to `end` are the row's, and its arrival
      // shows that the connection survived the command. The space after the number completes the
      // match, as the journal line reads "config 5 1003 []".
      const size_t end = journal_.wait_for("config 5 " + id + " ", journal_from);
      ASSERT_NE(end, std::string::npos) << dump();
      // The journal can be ahead of the server's recorded output, so the marker's request is
      // waited for before the agent's commands are read.
      ASSERT_TRUE(server_has("GETCONFIG " + id, server_from)) << dump();
      events = journal_.lines(journal_from, end);
      agent = up_to(agent_commands(server_->lines(server_from)), "GETCONFIG " + id);
    } else {
      const std::string violation = "VIOLATION " + wire(row.violation);
      const std::string seen = server_->wait_for(
          [&violation](const std::string& line) {
            // Compares the end of the line, because the sequence number in front varies: "app 12
            // VIOLATION unknown%Scommand%Sconfig". The size check comes first so that the
            // subtraction cannot wrap around on a shorter line.
            return line.rfind("app ", 0) == 0 && line.size() > violation.size() &&
                   line.compare(line.size() - violation.size(), violation.size(), violation) == 0;
          },
          server_from);
      ASSERT_FALSE(seen.empty()) << dump();
      // The violation is seen at the server; this state change is the client's side of the ended
      // session. Without the wait, the snapshot of events could be taken too early.
      ASSERT_NE(journal_.wait_for("state 3", journal_from), std::string::npos) << dump();
      // Completions of commands cut off by the violation may come later than the state change, as
      // with "outcome not_delivered", so each expected event is waited for too.
      for (const std::string& event : row.events) ASSERT_NE(journal_.wait_for(event, journal_from), std::string::npos);
      events = journal_.lines(journal_from, journal_.size());
      agent = up_to(agent_commands(server_->lines(server_from)), violation);
      // The rules are restored before reconnecting, since connect() makes the same four requests
      // and expects the usual answers. The reconnection uses the same client object, which shows
      // that only the session ended.
      apply(row.after);
      connect();
    }
    events = without_connection_lines(events);
    if (row.any_order) {
      std::sort(agent.begin(), agent.end());
      std::sort(events.begin(), events.end());
    }
    EXPECT_EQ(agent, row.agent);
    EXPECT_EQ(events, row.events);
    const lines_t logged = log_->texts();
    // Read last, after the marker's answer or the reconnection. The slice starts at this row's
    // first log line, and for violation rows it also covers the new connection, which must not log
    // a handler line.
    EXPECT_EQ(handler_lines(lines_t(logged.begin() + static_cast<long>(log_from), logged.end())), row.logged);
  }

  void apply(const lines_t& control_lines) {
    for (const std::string& line : control_lines) ASSERT_TRUE(server_->control(line)) << line;
  }

  // Returns what precedes the first occurrence of `end`. If it does not occur, all lines come
  // back, so a failed comparison shows everything the agent sent.
  static lines_t up_to(lines_t lines, const std::string& end) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == end) return lines_t(lines.begin(), lines.begin() + static_cast<long>(i));
    }
    return lines;
  }

  // Streamed into the assertions, so it is built only when one fails. It prints both sides from
  // the start of the test, not just the current row.
  std::string dump() const {
    std::string out = "\nserver:\n";
    for (const std::string& line : server_->lines()) out += "  " + line + "\n";
    out += "journal:\n";
    for (const std::string& line : journal_.lines(0, journal_.size())) out += "  " + line + "\n";
    return out;
  }

  // A plain pointer that the fixture does not delete; TearDown() takes the logger out of use
  // through if_logger_t::Log.
  capture_logger_t* log_ = nullptr;
  std::unique_ptr<fake_server_process_t> server_;
  // Declared ahead of the client and the runner, which are both made from it. Members are
  // destroyed in reverse order, so it outlives them.
  boost::asio::io_service io_;
  boost::shared_ptr<client> client_;
  journal_t journal_;
  std::unique_ptr<test_support_n::io_runner_t> runner_;
};

// The command's name is appended. MESSAGE and RATEGROUP report the counts in their own wording, so
// their rows spell out the whole line.
const char wrong_count[] = "[A2SClient] Wrong params number in command ";

// The rows share one server and one client, so rules set by one are still there for the next. Many
// commands with a wrong parameter count are logged and leave the session up ("EXPIRATION 0 1"),
// while a value that cannot be read ends it ("REBOOTSYSTEM why soon"). OFFLINE, CONFIG, TIME,
// CONFIGACCEPTED and ENVIRONMENTACCEPTED differ: there too few parameters are a violation.
TEST_F(client_handlers_test, every_command_reaches_its_handler_and_bad_input_only_ends_the_session) {
  // Seventeen digits are accepted, and the expected ticks come from timestamp_t reading the same
  // text. The refused row has sixteen digits.
  const std::string expiry = "20261212101112123";
  // Escapes nest in the OFFLINE rows. "OFFLINE%Sinner%SUNINSTALL%PSz" is one parameter; unescaped
  // once it reads "OFFLINE inner UNINSTALL%Sz", a command with parameters of its own, which is
  // then refused as nested. OFFLINEDONE is still sent for the outer one. In "OFFLINE tok%Sx
  // CONFIGCHANGED%S7" the carried command runs first, so GETCONFIG 7 precedes OFFLINEDONE.
  row_t rows[] = {
      // administrative
      pushed("ADMINMESSAGE hello%Sworld x", {}, {"admin_message hello%Sworld x"}),
      pushed("EXPIRATION 0", {}, {"expiration 0"}),
      pushed("EXPIRATION " + expiry, {}, {"expiration " + std::to_string(timestamp_t(expiry).ticks)}),
      refused("EXPIRATION 2026121210111212", "error during processing expiration time"),
      pushed("EXPIRATION 0 1", {}, {}, {wrong_count + std::string("EXPIRATION")}),
      pushed("UNINSTALL u%S1", {}, {"uninstall u 1"}),
      pushed("UNINSTALL", {}, {}, {wrong_count + std::string("UNINSTALL")}),
      pushed("REBOOTSYSTEM why -5", {}, {"reboot_system why -5"}),
      pushed("REBOOTSYSTEM why", {}, {}, {wrong_count + std::string("REBOOTSYSTEM")}),
      refused("REBOOTSYSTEM why soon", "invalid number \"soon\" in REBOOTSYSTEM command"),
      pushed("MESSAGE a b%Sc d", {}, {"message a b c d"}),
      pushed("MESSAGE a b", {}, {}, {"[A2SClient] Wrong params number in command MESSAGE (3 required got 2)"}),
      // OFFLINE runs what it carries, then echoes its first parameter as received
      pushed("OFFLINE tok%Sx CONFIGCHANGED%S7", {"GETCONFIG 7", "OFFLINEDONE tok%Sx"}, {"config 5 7 []"}),
      pushed("OFFLINE a%Lb UNINSTALL%Sz", {"OFFLINEDONE a%Lb"}, {"uninstall z"}),
      pushed("OFFLINE outer OFFLINE%Sinner%SUNINSTALL%PSz", {"OFFLINEDONE outer"}, {},
             {"[A2SClient] Nested OFFLINE command refused"}),
      refused("OFFLINE only", "invalid number of parameters in OFFLINE command"),
      refused("OFFLINE t config%S7", "unknown command config"),
      // scans
      pushed("SCAN", {}, {"scan "}),
      pushed("SCAN a%Sb c", {}, {"scan a b c"}),
      refused("SCAN %zz", "error in SCAN command: invalid quoted string \"%zz\" at 3"),
      pushed("ESCAN 1FFFFFFFFFFFFF0000000000%S0%S0 unused", {}, {"escan"}),
      pushed("ESCAN 1FFFFFFFFFFFFF0000000000%S0%S0", {}, {}, {wrong_count + std::string("ESCAN")}),
      pushed("UNIXESCAN a%Sb c", {}, {"unix_escan a b c"}),
      pushed("MACESCAN %Z", {}, {"mac_escan "}),
      pushed("BREAKSCAN 2", {}, {"break_scan 2"}),
      pushed("BREAKSCAN 2 3", {}, {}, {wrong_count + std::string("BREAKSCAN")}),
      refused("BREAKSCAN x", "error during processing breakscan type"),
      pushed("INTERRUPTSCAN 4711", {}, {"interrupt_scan 4711"}),
      pushed("INTERRUPTSCAN", {}, {}, {wrong_count + std::string("INTERRUPTSCAN")}),
      refused("INTERRUPTSCAN -1", "error during processing interrupt scan pid"),
      // server data: notices and their answers
      pushed("CONFIGCHANGED 7 8", {"GETCONFIG 7"}, {"config 5 7 []"}),
      pushed("CONFIGCHANGED", {}, {}, {wrong_count + std::string("CONFIGCHANGED")}),
      refused("CONFIGCHANGED x", "invalid number \"x\" in CONFIGCHANGED command"),
      pushed("RIGHTSCHANGED 1", {"GETRIGHTS"}, {"rights 5=1"}),
      pushed("INSTALLCHANGED", {"GETINSTALL"}, {"install_list [p 1|p2]"}),
      pushed("SCHEDULECHANGED", {"GETMYSCHEDULE"}, {"schedule s%S1 s2"}),
      any_order(pushed("PGROUPCHANGED x", {"GETCONFIG 30", "GETINSTALL", "GETMYSCHEDULE", "GETRIGHTS"},
                       {"config 5 30 []", "install_list [p 1|p2]", "primary_group_changed", "rights 5=1",
                        "schedule s%S1 s2"})),
      refused("CONFIG 1 2", "unexpected CONFIG"),
      refused("CONFIG 1", "invalid number of parameters in CONFIG command"),
      refused("RIGHTS 1 5 1", "unexpected RIGHTS"),
      refused("SCHEDULE s", "unexpected SCHEDULE"),
      refused("INSTALLLIST p", "unexpected INSTALLLIST"),
      refused("TIME 1 2", "unexpected TIME"),
      refused("TIME 1", "invalid number of parameters in TIME command"),
      answered("SAVECONFIG", save_config, "CONFIG 1 2", {"SAVECONFIG 7 k=v"}, {"outcome not_delivered"},
               "unexpected CONFIG"),
      answered("SAVECONFIG", save_config, "RIGHTS 1 5 1", {"SAVECONFIG 7 k=v"}, {"outcome not_delivered"},
               "unexpected RIGHTS"),
      answered("SAVECONFIG", save_config, "SCHEDULE s", {"SAVECONFIG 7 k=v"}, {"outcome not_delivered"},
               "unexpected SCHEDULE"),
      answered("SAVECONFIG", save_config, "INSTALLLIST p", {"SAVECONFIG 7 k=v"}, {"outcome not_delivered"},
               "unexpected INSTALLLIST"),
      answered("SAVECONFIG", save_config, "TIME 1 2", {"SAVECONFIG 7 k=v"}, {"outcome not_delivered"},
               "unexpected TIME"),
      answered("GETTIME", time_request, "TIME x 1", {"GETTIME"}, {}, "bad TIME command params"),
      restoring(answered("GETRIGHTS", rights_request, "RIGHTS x", {"GETRIGHTS"}, {},
                         "error in RIGHTS command: cannot convert \"x\" to number"),
                "rule GETRIGHTS reply RIGHTS 1 5 1"),
      restoring(answered("GETCONFIG", config_request, "CONFIG 1 x", {"GETCONFIG 9"}, {},
                         "cannot convert first two CONFIG parameters to numbers"),
                "rule GETCONFIG echo CONFIG 5"),
      restoring(answered("GETCONFIG", config_request, "CONFIG 1 9 a%Sb %Z c", {"GETCONFIG 9"}, {"config 1 9 [a b||c]"}),
                "rule GETCONFIG echo CONFIG 5"),
      restoring(answered("GETINSTALL", install_request, "INSTALLLIST", {"GETINSTALL"}, {"install_list []"}),
                "rule GETINSTALL reply INSTALLLIST p%S1 p2"),
      // acknowledgements
      answered("STATISTICS", statistics, "ACCEPTED", {"STATISTICS s1"}, {"outcome delivered"}),
      answered("SAVECONFIG", save_config, "CONFIGACCEPTED OK", {"SAVECONFIG 7 k=v"}, {"outcome delivered"}),
      answered("SAVECONFIG", save_config, "CONFIGACCEPTED FAILED", {"SAVECONFIG 7 k=v"}, {"outcome refused"}),
      answered("SAVECONFIG", save_config, "CONFIGACCEPTED", {"SAVECONFIG 7 k=v"}, {"outcome not_delivered"},
               "invalid number of parameters in CONFIGACCEPTED command"),
      answered("ENVIRONMENT", environment, "ENVIRONMENTACCEPTED OK", {"ENVIRONMENT e1 e2"}, {"outcome delivered"}),
      answered("ENVIRONMENT", environment, "ENVIRONMENTACCEPTED FAILED why%Snot", {"ENVIRONMENT e1 e2"},
               {"environment_failed why not", "outcome refused"}),
      answered("ENVIRONMENT", environment, "ENVIRONMENTACCEPTED FAILED", {"ENVIRONMENT e1 e2"},
               {"environment_failed ", "outcome refused"}),
      answered("ENVIRONMENT", environment, "ENVIRONMENTACCEPTED LATER", {"ENVIRONMENT e1 e2"}, {"outcome refused"}),
      answered("ENVIRONMENT", environment, "ENVIRONMENTACCEPTED", {"ENVIRONMENT e1 e2"}, {"outcome not_delivered"},
               "invalid number of parameters in ENVIRONMENTACCEPTED command"),
      answered("GETTIME", time_request, "ACCEPTED", {"GETTIME"}, {}, "unexpected ACCEPTED"),
      answered("GETTIME", time_request, "CONFIGACCEPTED OK", {"GETTIME"}, {}, "unexpected CONFIGACCEPTED"),
      answered("GETTIME", time_request, "ENVIRONMENTACCEPTED OK", {"GETTIME"}, {}, "unexpected ENVIRONMENTACCEPTED"),
      refused("ACCEPTED", "unexpected ACCEPTED"),
      refused("CONFIGACCEPTED OK", "unexpected CONFIGACCEPTED"),
      refused("ENVIRONMENTACCEPTED OK", "unexpected ENVIRONMENTACCEPTED"),
      // quarantine and station management
      pushed("QCLEAN a b 18446744073709551615", {}, {"qclean a b 18446744073709551615"}),
      pushed("QCLEAN a b", {}, {}, {wrong_count + std::string("QCLEAN")}),
      refused("QCLEAN a b 18446744073709551616", "invalid number \"18446744073709551616\" in QCLEAN command"),
      pushed("QRESCAN a b 3", {}, {"qrescan a b 3"}),
      pushed("QRESCAN a b 3 4", {}, {}, {wrong_count + std::string("QRESCAN")}),
      pushed("QSENDFILE a b 4", {}, {"qsendfile a b 4"}),
      pushed("QSENDFILE a", {}, {}, {wrong_count + std::string("QSENDFILE")}),
      pushed("QRESTORE a b c d", {}, {"qrestore a b d"}),
      pushed("QRESTORE a b c", {}, {}, {wrong_count + std::string("QRESTORE")}),
      pushed("QCHANGEACK a b%Sc", {}, {"qchange_ack a b c"}),
      pushed("QCHANGEACK a %Z", {}, {}),
      pushed("QCHANGEACK a", {}, {}),
      pushed("QSYNCREQ x", {}, {"qsyncreq"}),
      pushed("RATEGROUP x 1", {}, {"rate_group x true"}),
      pushed("RATEGROUP x 01", {}, {"rate_group x false"}),
      pushed("RATEGROUP x", {}, {}, {"[A2SClient] Wrong params number in command RATEGROUP: expected 2, received: 1"}),
      pushed("NETINSTIDRESYNC", {}, {"netinst_id_resync"}),
      // accepted and ignored
      pushed("SETAGENTSTARTUP 1 2", {}, {}),
      pushed("EMAILS a%Pb", {}, {}),
      pushed("EMAILSCHANGED", {}, {}),
      // unknown names, also when only the letter case differs
      refused("config 7", "unknown command config"),
      refused("NOSUCHCOMMAND", "unknown command NOSUCHCOMMAND"),
      // and after all that the client still serves a new connection
      pushed("CONFIGCHANGED 7", {"GETCONFIG 7"}, {"config 5 7 []"}),
  };
  int index = 0;
  for (const row_t& row : rows) {
    run(row, index++);
    // A fatal assertion returns from run() alone. The rows after it would start from an unknown
    // connection and unknown rules, so the test stops here.
    if (HasFatalFailure()) return;
  }
}

// Bodies of commands that do not read them are dropped as they arrive; an unknown command is refused at its header.
TEST_F(client_handlers_test, bodies_are_discarded_unread_and_an_unknown_command_is_refused_before_its_body) {
  // Built from an empty line because the push uses another control command, "push-filled" with a
  // byte count before the command. Title and push are then overwritten. 104857600 is 100 * 1024 *
  // 1024.
  row_t big = pushed("", {}, {});
  big.title = "SETAGENTSTARTUP with 100 MB";
  big.push = "push-filled 104857600 SETAGENTSTARTUP";
  row_t emails = pushed("", {}, {});
  emails.title = "EMAILS with a body";
  emails.push = "push-filled 10 EMAILS a";
  // Longer than a body may be in memory: read, it would end the session with another violation.
  row_t unknown = refused("", "unknown command config");
  unknown.title = "config with a body";
  // 67108865 is 64 * 1024 * 1024 + 1. The expected text is the one for the unknown name, so the
  // refusal must come from the header and not from the size of the body.
  unknown.push = "push-filled 67108865 config 7";
  // Runs on the connection made after the refusal, and shows that a body does not keep the
  // parameters in front of it from reaching the handler.
  row_t admin = pushed("", {}, {"admin_message hi"});
  admin.title = "ADMINMESSAGE with a body";
  admin.push = "push-filled 3 ADMINMESSAGE hi";
  int index = 0;
  for (const row_t& row : {big, emails, unknown, admin}) {
    run(row, index++);
    if (HasFatalFailure()) return;
  }
}

TEST_F(client_handlers_test, time_sync_takes_three_exchanges_and_reports_an_offset_of_a_second_or_more) {
  // The server answers with its clock moved by 1000000000 units, which are the 10 s of the check
  // below: a unit is 10 ns and a second is 100000000 of them.
  ASSERT_TRUE(server_->control("rule GETTIME time 1000000000"));
  const size_t server_from = server_->size();
  const size_t journal_from = journal_.size();
  client_->sync_time_with_srv();
  const size_t at = journal_.wait_for("time ", journal_from);
  ASSERT_NE(at, std::string::npos) << dump();
  // The agent's clock is 10 s behind the server's; the error is at most half a round trip, which a loaded machine
  // running the sanitized build can stretch well past 100 ms.
  const long long offset = std::stoll(journal_.lines(at, at + 1)[0].substr(5));
  EXPECT_NEAR(static_cast<double>(offset), -1e9, 5e7);
  // The server's output is read on a thread of its own and may lag behind what the client saw.
  fake_server_process_t::wait_until([&] { return agent_commands(server_->lines(server_from)).size() >= 3; });
  lines_t requests = agent_commands(server_->lines(server_from));
  for (std::string& line : requests) line = line.substr(0, line.find(' '));
  EXPECT_EQ(requests, (lines_t{"GETTIME", "GETTIME", "GETTIME"}));
  const lines_t logged = handler_lines(log_->texts());
  // Counts from the start of the log, so connecting must not have logged a handler line either.
  // When the offset is reported there are two lines and a signal; when the clock is kept, a third
  // line takes the signal's place.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(std::regex_match(logged[0], std::regex("\\[A2sClient\\] Timesync\\. Server UTC time is "
                                                     "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\. Client UTC "
                                                     "time is \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}")))
      << logged[0];
  // Two alternatives because the number of digits changes at ten million: they accept -9900000 to
  // -9999999 and -10000000 to -10099999 microseconds. The round trip may be printed with a minus
  // sign.
  EXPECT_TRUE(std::regex_match(logged[1],
                               std::regex("\\[A2SClient\\] Timesync\\. RTT is -?\\d+ mks, offset is -99\\d{5} mks|"
                                          "\\[A2SClient\\] Timesync\\. RTT is -?\\d+ mks, offset is -100\\d{5} mks")))
      << logged[1];
}

TEST_F(client_handlers_test, time_sync_keeps_a_clock_that_agrees_with_the_server) {
  // No shift: the server's clock agrees with the agent's, so whatever offset is measured comes
  // from the exchange itself.
  ASSERT_TRUE(server_->control("rule GETTIME time 0"));
  const size_t log_from = log_->texts().size();
  const size_t journal_from = journal_.size();
  client_->sync_time_with_srv();
  // Either verdict is right here. Which one appears depends on how the tiny measured offset
  // compares with the round trip of this particular run.
  const std::string kept_within_rtt = "[A2SClient] Timesync. Offset is less than half of RTT, keep time as is";
  const std::string kept_small = "[A2SClient] Timesync. Offset is too small, keep time as is";
  lines_t logged;
  // Keeping the clock fires no signal to wait for, so the log is polled: 1000 rounds of 10 ms give
  // about ten seconds at most, and the loop ends as soon as the third line is there.
  for (int i = 0; i < 1000 && logged.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const lines_t all = log_->texts();
    logged = handler_lines(lines_t(all.begin() + static_cast<long>(log_from), all.end()));
  }
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[2] == kept_within_rtt || logged[2] == kept_small) << logged[2];
  // The third log line marks the end of the decision, so an empty journal here means that no
  // offset was reported to the agent.
  EXPECT_EQ(without_connection_lines(journal_.lines(journal_from, journal_.size())), lines_t());
}

TEST(client_time_verdict, a_second_is_reported_and_an_offset_equal_to_the_mean_is_not_within_it) {
  using cln_cmd::time_verdict;
  // In units of 10 ns, as in the time-sync tests.
  const int64_t second = 100000000;
  struct case_t {
    int64_t offset;
    int64_t mean;
    time_verdict expected;
  };
  // The comparison with the mean wins over the one with a second: 2 * second - 1 against 2 *
  // second is within the round trip although it exceeds a second. With 5 against 5 the offset is
  // not below the mean, and being under a second it is too small. A mean of zero or less holds no
  // offset within it. INT64_MIN has no positive counterpart in int64_t, so this row breaks a
  // judgement that simply negates the offset.
  const case_t cases[] = {
      {second, 5, time_verdict::adjust},
      {second - 1, 5, time_verdict::too_small},
      {-second, 5, time_verdict::adjust},
      {-(second - 1), 5, time_verdict::too_small},
      {4, 5, time_verdict::within_rtt},
      {-4, 5, time_verdict::within_rtt},
      {5, 5, time_verdict::too_small},
      {2 * second, 2 * second, time_verdict::adjust},
      {2 * second - 1, 2 * second, time_verdict::within_rtt},
      {0, 0, time_verdict::too_small},
      {0, -7, time_verdict::too_small},
      {INT64_MIN, 5, time_verdict::adjust},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " against " + std::to_string(c.mean));
    EXPECT_EQ(cln_cmd::judge_time_offset(c.offset, c.mean), c.expected);
  }
}

TEST(client_registry, holds_exactly_the_wire_names_of_the_client_commands) {
  // Linked from the static library without naming a handler: client::create's reference keeps the unit.
  boost::asio::io_service io;
  ASSERT_TRUE(client::create(io));
  // Gathered in a set so that the comparison does not depend on the order in which the handlers
  // were registered.
  std::set<std::string> names;
  for (const auto& entry : client::get_handler_ctors()) names.insert(entry.first);
  const std::set<std::string> expected = {
      "ADMINMESSAGE", "EXPIRATION", "SCAN", "ESCAN", "UNIXESCAN", "MACESCAN", "BREAKSCAN", "INTERRUPTSCAN",
      "UNINSTALL", "PGROUPCHANGED", "SETAGENTSTARTUP", "OFFLINE", "ACCEPTED", "CONFIGACCEPTED", "EMAILS", "CONFIG",
      "INSTALLLIST", "RIGHTS", "SCHEDULE", "CONFIGCHANGED", "RIGHTSCHANGED", "INSTALLCHANGED", "EMAILSCHANGED",
      "SCHEDULECHANGED", "TIME", "QCHANGEACK", "QCLEAN", "QRESCAN", "QRESTORE", "QSENDFILE", "QSYNCREQ", "RATEGROUP",
      "NETINSTIDRESYNC", "ENVIRONMENTACCEPTED", "MESSAGE", "REBOOTSYSTEM", "SNF_UPDATE", "FORCEUPDATE", "WRONGBASES",
      "SRS_UPDATE"};
  // A new command has to be added to the list above and to this count. The count is checked
  // against the registry itself, so a name entered twice in the list does not go unnoticed.
  EXPECT_EQ(names.size(), 40u);
  EXPECT_EQ(names, expected);
  // Names are matched with their letter case, in line with the "config 7" rows that end in
  // "unknown command config". Names that are not in the table need the constructor checked next.
  EXPECT_EQ(client::get_handler_ctors().count("config"), 0u);
  EXPECT_NE(client::unknown_handler_ctor(), nullptr);
}

// The limit is inclusive: with a maximum of 10, "10" is read and "11" is not. Signs, spaces,
// trailing characters and an empty text give no value rather than a partial one.
// 18446744073709551616 is one more than uint64_t can hold, so it must be rejected instead of
// wrapping to 0.
TEST(client_numbers, read_only_digits_that_fit_their_type) {
  struct case_t {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  };
  const case_t cases[] = {
      {"0", 10, true, 0},        {"10", 10, true, 10},    {"11", 10, false, 0},   {"", 10, false, 0},
      {"-1", 10, false, 0},      {"+1", 10, false, 0},    {" 1", 10, false, 0},   {"1x", 10, false, 0},
      {"4294967295", 4294967295u, true, 4294967295u},     {"4294967296", 4294967295u, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    const boost::optional<uint64_t> got = cln_cmd::read_unsigned(c.text, c.max);
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    // Past the assertion the result is as expected, so this skips the rejected texts; the 0 in
    // their rows is never compared.
    if (got) {
      EXPECT_EQ(*got, c.value);
    }
  }
  // Both ends of the range are read and the next number beyond each is not. The lower end is the
  // harder one: 2147483648 does not fit an int32_t before the sign is applied.
  EXPECT_EQ(cln_cmd::read_int32("-2147483648"), boost::optional<int32_t>(INT32_MIN));
  EXPECT_EQ(cln_cmd::read_int32("2147483647"), boost::optional<int32_t>(INT32_MAX));
  EXPECT_FALSE(cln_cmd::read_int32("2147483648"));
  EXPECT_FALSE(cln_cmd::read_int32("-2147483649"));
  // A sign without digits is not a number.
  EXPECT_FALSE(cln_cmd::read_int32("-"));
}

}  // namespace
