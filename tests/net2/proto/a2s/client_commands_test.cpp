// The wire text of every outgoing command, its reply and suppressing capability, and what its completion is told.

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <vector>

#include "kern/timestamp.h"
#include "net2/proto/a2s/commands.h"
#include "tests/net2/queue_bytes.h"
#include "tests/support/capture_logger.h"

namespace {

using namespace net2::proto::a2s;
using net2_test_n::bytes_of;

// Tables hold factories and not commands, so each command is created inside the loop, after the
// preparations of its own case.
typedef std::function<commands::cmd_ptr()> factory_t;

// One row of the wire table: how to make a command, the server version it is built for, and what
// its text and its properties must be.
struct wire_case_t {
  const char* what;
  factory_t make;
  unsigned major, minor;
  // The bytes the builder makes; "{time17}" stands for the time of building as YYYYMMDDhhmmssmmm and "{ticks}"
  // for it as a tick count.
  std::string wire;
  // Separate from the reply name, because a command can wait without naming a reply: ARQ_UPDATE
  // and JOBEXECUTED have true here and an empty reply.
  bool waits;
  std::string reply;
  std::string capability;
};

// The two flags become one digit after the state letter at version 2.18, flag1 counting 1 and
// flag2 counting 2: true and true give S3, false and true give F2, both false give S0.
product_state_t product(const char* name, rev_t first, char status, rev_t second, bool flag1, bool flag2) {
  product_state_t p;
  p.name = name;
  p.revision = first;
  p.state = status;
  p.offered_revision = second;
  p.status_bit0 = flag1;
  p.status_bit1 = flag2;
  return p;
}

// The order matters to the expected text: from 2.10 on, the products are written in this order and
// not sorted by name, while at 2.9 only the middle one is written. The offered revision appears
// only for state F, so the 9 and the 6 of the S products never reach the wire.
const std::vector<product_state_t> products = {
    product("10-qltupgrade", 7, 'S', 9, true, true),
    product("30-bases", 11, 'F', 12, false, true),
    product("20-qltagntd", 5, 'S', 6, false, false),
};

std::string build(async_cmd& cmd, unsigned major, unsigned minor) {
  // The version must be stamped before build(), which chooses the text by it.
  cmd.server_major = major;
  cmd.server_minor = minor;
  return bytes_of(cmd.build());
}

bool all_digits(const std::string& text) {
  for (char c : text) {
    // The cast keeps bytes above 0x7f from becoming negative, for which isdigit is undefined.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !text.empty();
}

// Compares the built bytes with the expected ones, the placeholders standing for a time between before and after.
void expect_wire(const std::string& expected, const std::string& actual, timestamp_t before, timestamp_t after) {
  // Everything before a placeholder is fixed text, so its offset in the expected string is also
  // the offset of the time in the actual one.
  const size_t at17 = expected.find("{time17}");
  const size_t at_ticks = expected.find("{ticks}");
  if (at17 != std::string::npos) {
    // The length is asserted first because substr throws when its start lies beyond the end; a
    // failed ASSERT returns from this function only.
    ASSERT_GE(actual.size(), at17 + 17) << actual;
    const std::string time = actual.substr(at17, 17);
    EXPECT_TRUE(all_digits(time)) << actual;
    // Comparing as strings orders the times correctly, since all have 17 digits with the year
    // first.
    EXPECT_LE(before.to_string(), time);
    EXPECT_GE(after.to_string(), time);
    // The 8 is the length of "{time17}": the time found is put in its place, and the whole text is
    // then compared byte for byte.
    EXPECT_EQ(expected.substr(0, at17) + time + expected.substr(at17 + 8), actual);
    return;
  }
  if (at_ticks != std::string::npos) {
    // A tick count has no fixed width, so it is read up to the line end. This works only while the
    // placeholder is the last thing on its line.
    const size_t end = actual.find("\r\n");
    ASSERT_NE(end, std::string::npos) << actual;
    const std::string ticks = actual.substr(at_ticks, end - at_ticks);
    // Asserted because stoll would throw on text without a leading number.
    ASSERT_TRUE(all_digits(ticks)) << actual;
    EXPECT_LE(before.ticks, std::stoll(ticks));
    EXPECT_GE(after.ticks, std::stoll(ticks));
    // Here 7 is the length of "{ticks}".
    EXPECT_EQ(expected.substr(0, at_ticks) + ticks + expected.substr(at_ticks + 7), actual);
    return;
  }
  EXPECT_EQ(expected, actual);
}

// Rows for one command at neighbouring versions pin the exact version at which its text changes,
// such as 2.9 against 2.10 and 2.17 against 2.18 for ANF_STATE.
TEST(client_commands, every_command_has_its_exact_wire_text_reply_and_capability) {
  const completion_t none;
  // Flags are written as raw bytes, including the unprintable one. The number after T counts the
  // second line without its CR LF: 20 digits, a space, "-5", a space and 3 flags make T27, and "1
  // 2 " with no flags makes T4.
  const std::vector<char> flags = {'a', 'b', '\x01'};
  boost::asio::io_service io;
  // Escaped parameters turn a space into %S, a percent sign into %P and an empty text into %Z.
  // Verbatim ones pass through as given, so "k=v%S1" keeps its %S and is not escaped again. A tab
  // becomes %T in VIRUS but %09 in NETINSTID, so the two go by different rules.
  const wire_case_t cases[] = {
      {"GETCONFIG", [] { return commands::get_config(30); }, 2, 18, "GETCONFIG 30\r\n", true, "CONFIG", ""},
      {"GETRIGHTS", [] { return commands::get_rights(); }, 2, 18, "GETRIGHTS\r\n", true, "RIGHTS", ""},
      {"GETINSTALL", [] { return commands::get_install_list(); }, 2, 18, "GETINSTALL\r\n", true, "INSTALLLIST", ""},
      {"GETMYSCHEDULE", [] { return commands::get_schedule(); }, 2, 18, "GETMYSCHEDULE\r\n", true, "SCHEDULE", ""},
      {"GETTIME", [] { return commands::time_sync::create(); }, 2, 18, "GETTIME {ticks}\r\n", true, "TIME", ""},
      {"ARQ_UPDATE",
       [&] { return commands::update_download::create("10-x y", 18446744073709551615ull, -5, flags, nullptr, none); },
       2, 18, "ARQ_UPDATE T27 10-x%Sy\r\n18446744073709551615 -5 ab\x01\r\n", true, "", ""},
      {"ARQ_UPDATE without flags",
       [&] { return commands::update_download::create("p", 1, 2, {}, nullptr, none); }, 2, 18,
       "ARQ_UPDATE T4 p\r\n1 2 \r\n", true, "", ""},
      {"STATISTICS verbatim",
       [&] { return commands::statistics("20260101000000000 a%Sb\tc", none); }, 2, 18,
       "STATISTICS 20260101000000000 a%Sb\tc\r\n", true, "ACCEPTED", ""},
      {"VIRUS escaped texts",
       [&] { return commands::virus("t 1", "a\tb", 2, 3, 4, 0, "", "x%y", "n", "o", none); }, 2, 18,
       "VIRUS t%S1 a%Tb 2 3 4 0 %Z x%Py n o\r\n", true, "ACCEPTED", "NOINFECTION"},
      {"VIRUS scan error", [&] { return commands::virus("a", "b", 2, 0, 0, 0x20, "c", "d", "e", "f", none); }, 2, 18,
       "VIRUS a b 2 0 0 32 c d e f\r\n", true, "ACCEPTED", "NOSCANERROR"},
      {"JOBEXECUTED", [&] { return commands::job_executed(7, "a b", "t", "", none); }, 2, 18,
       "JOBEXECUTED 7 a%Sb t %Z\r\n", true, "", "NOAJOBTRACK"},
      {"END", [&] { return commands::end("20260101000000000", "id 1", 3, 0, none); }, 2, 18,
       "END 20260101000000000 id%S1 3 0\r\n", true, "ACCEPTED", "NORUN"},
      {"BEGIN", [&] { return commands::begin("t", "id", 3, "u s", 4294967295u, 9, none); }, 2, 18,
       "BEGIN t id 3 u%Ss 4294967295 9\r\n", true, "ACCEPTED", "NORUN"},
      {"SAVETVNTREG", [&] { return commands::save_tvnt_reg("a b", none); }, 2, 18, "SAVETVNTREG w a%Sb\r\n", true,
       "CONFIGACCEPTED", ""},
      {"SAVECONFIG verbatim", [&] { return commands::save_config(30, "k=v%S1", none); }, 2, 18,
       "SAVECONFIG 30 k=v%S1\r\n", true, "CONFIGACCEPTED", ""},
      {"ENVIRONMENT", [&] { return commands::environment("a%Sb", "c d", none); }, 2, 18,
       "ENVIRONMENT a%Sb c%Sd\r\n", true, "ENVIRONMENTACCEPTED", "NOENVIRONMENT"},
      {"ANF_STATE at 2.9", [] { return commands::product_state("t", products, true); }, 2, 9,
       "ANF_STATE t 11 F 12 30-bases\r\n", false, "", ""},
      {"ANF_STATE at 2.10", [] { return commands::product_state("t", products, true); }, 2, 10,
       "ANF_STATE t 7 S 10-qltupgrade 11 F 12 30-bases 5 S 20-qltagntd\r\n", false, "", ""},
      {"ANF_STATE at 2.17", [] { return commands::product_state("t", products, true); }, 2, 17,
       "ANF_STATE t 7 S 10-qltupgrade 11 F 12 30-bases 5 S 20-qltagntd\r\n", false, "", ""},
      {"ANF_STATE at 2.18", [] { return commands::product_state("t", products, true); }, 2, 18,
       "ANF_STATE t 7 S3 10-qltupgrade 11 F2 12 30-bases 5 S0 20-qltagntd\r\n", false, "", ""},
      {"PRODUCTSTATUS empty", [] { return commands::product_state("", {}, false); }, 2, 18, "PRODUCTSTATUS %Z\r\n",
       false, "", ""},
      {"DEINSTALLED", [] { return commands::deinstalled("a b", ""); }, 2, 18, "DEINSTALLED a%Sb %Z\r\n", false, "",
       ""},
      {"CSTART kind 8 at 2.6", [] { return commands::c_start(5, child_type_t(8), 6, "a b", "c"); }, 2, 6,
       "CSTART {time17} 5 4 6 a%Sb c\r\n", false, "", "NORUN"},
      {"CSTART kind 8 at 2.7", [] { return commands::c_start(5, child_type_t(8), 6, "a", "c"); }, 2, 7,
       "CSTART {time17} 5 8 6 a c\r\n", false, "", "NORUN"},
      {"CSTART kind 2 at 2.6", [] { return commands::c_start(5, child_type_t(2), 6, "a", "c"); }, 2, 6,
       "CSTART {time17} 5 2 6 a c\r\n", false, "", "NORUN"},
      {"CSTART kind 8 unstamped", [] { return commands::c_start(1, child_type_t(8), 2, "a", "b"); }, 10, 10,
       "CSTART {time17} 1 8 2 a b\r\n", false, "", "NORUN"},
      {"CEND", [] { return commands::c_end(4294967295u); }, 2, 18, "CEND 4294967295\r\n", false, "", "NORUN"},
      {"ISCANSTATE", [] { return commands::iscan_state("a", "b c", ""); }, 2, 18, "ISCANSTATE a b%Sc %Z\r\n",
       false, "", "NOISCAN"},
      {"ISCANSTAT", [] { return commands::iscan_stat("a", "b"); }, 2, 18, "ISCANSTAT a b\r\n", false, "",
       "NOISCAN"},
      {"USERLOGON",
       [] { return commands::user_logon("u s", 3, timestamp_t(5, 4, 3, 2, 1, 2026), 9, "", true); }, 2, 18,
       "USERLOGON 1 u%Ss 3 20260102030405000 9 %Z\r\n", false, "", "NOUSERLOGON"},
      {"QFILE with body", [] { return commands::q_file("a%Sb", "body bytes"); }, 2, 18,
       "QFILE T10 a%Sb\r\nbody bytes\r\n", false, "", ""},
      {"QFILE without body", [] { return commands::q_file("a", ""); }, 2, 18, "QFILE a\r\n", false, "", ""},
      {"OFFLINEDONE", [] { return commands::offline_done("%Z"); }, 2, 18, "OFFLINEDONE %Z\r\n", false, "", ""},
      {"VIRUSBASES", [] { return commands::virus_bases("v"); }, 2, 18, "VIRUSBASES v\r\n", false, "", "NOVDBTRACK"},
      {"BASESTATUS", [] { return commands::base_status("b"); }, 2, 18, "BASESTATUS b\r\n", false, "", "NOVDBTRACK"},
      {"AGENTSTATUS", [] { return commands::agent_status("s"); }, 2, 18, "AGENTSTATUS s\r\n", false, "",
       "NOSTATUSTRACK"},
      {"INSTALLED", [] { return commands::installed("i"); }, 2, 18, "INSTALLED i\r\n", false, "", "NOCOMPONENTS"},
      {"MODULES", [] { return commands::modules("m"); }, 2, 18, "MODULES m\r\n", false, "", "NOMODULES"},
      {"MESSAGERECEIVED", [] { return commands::message_received("m"); }, 2, 18, "MESSAGERECEIVED m\r\n", false, "",
       ""},
      {"QCHANGE", [] { return commands::q_change("q"); }, 2, 18, "QCHANGE q\r\n", false, "", ""},
      {"QRESCANRESULT", [] { return commands::q_rescan_result("q"); }, 2, 18, "QRESCANRESULT q\r\n", false, "", ""},
      {"QRESCANSTARTED", [] { return commands::q_rescan_started("q"); }, 2, 18, "QRESCANSTARTED q\r\n", false, "",
       ""},
      {"QRESCANFINISHED", [] { return commands::q_rescan_finished("q"); }, 2, 18, "QRESCANFINISHED q\r\n", false,
       "", ""},
      {"QCLEANACK", [] { return commands::q_cleanack("q"); }, 2, 18, "QCLEANACK q\r\n", false, "", ""},
      {"QRESTOREACK", [] { return commands::q_restoreack("q"); }, 2, 18, "QRESTOREACK q\r\n", false, "", ""},
      {"NETINSTIDCHECK", [] { return commands::netinst_id_check("n"); }, 2, 18, "NETINSTIDCHECK n\r\n", false, "",
       ""},
      {"NETINSTID quoted", [] { return commands::netinst_id("a b\r\n%\t"); }, 2, 18, "NETINSTID a%Sb%L%P%09\r\n",
       false, "", ""},
      {"QSYNCCHECK", [] { return commands::q_sync_check(18446744073709551615ul); }, 2, 18,
       "QSYNCCHECK 18446744073709551615\r\n", false, "", ""},
      {"ENVIRONMENTCLEAN", [] { return commands::environment_clean(); }, 2, 18, "ENVIRONMENTCLEAN \r\n", false, "",
       "NOENVIRONMENT"},
      {"STOP", [&] { return commands::stop(io, [] {}); }, 2, 18, "STOP\r\n", false, "", ""},
  };
  for (const wire_case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const commands::cmd_ptr cmd = c.make();
    // Taken after the command is made and just before it is built, so a time read at construction
    // could fall below the lower bound. The timestamp has to be read in build().
    const timestamp_t before;
    const std::string wire = build(*cmd, c.major, c.minor);
    const timestamp_t after;
    expect_wire(c.wire, wire, before, after);
    EXPECT_EQ(c.waits, cmd->waits_for_reply());
    EXPECT_EQ(c.reply, cmd->reply_name());
    EXPECT_EQ(c.capability, cmd->suppressing_capability());
    // Building the text does not finish a command; done stays false until something else sets it.
    EXPECT_FALSE(cmd->done);
  }
}

// Kind 8 goes out as 4 to a 2.6 server and as 8 to a 2.7 server. The command must keep the
// original kind, or the second build would still write 4.
TEST(client_commands, a_command_built_twice_follows_the_version_stamped_before_each_build) {
  const commands::cmd_ptr cmd = commands::c_start(1, child_type_t(8), 2, "a", "b");
  // The time in front differs on each run, so only the fields after it are searched; the leading
  // space makes the match start at a whole field.
  EXPECT_NE(std::string::npos, build(*cmd, 2, 6).find(" 1 4 2 a b"));
  EXPECT_NE(std::string::npos, build(*cmd, 2, 7).find(" 1 8 2 a b"));
}

// A command ends at its line break, so an unescaped one would split the text: "a\r\nGETRIGHTS"
// would put GETRIGHTS on the wire as a command of its own.
TEST(client_commands, a_line_break_in_a_verbatim_parameter_goes_out_escaped_and_is_logged) {
  struct case_t {
    const char* what;
    factory_t make;
    std::string wire;
  };
  const completion_t none;
  // A CR LF pair becomes the single escape %L, while a lone CR becomes %R and a lone LF becomes
  // %N.
  const case_t cases[] = {
      {"simple", [] { return commands::installed("a\r\nGETRIGHTS"); }, "INSTALLED a%LGETRIGHTS\r\n"},
      {"lone CR and LF", [] { return commands::offline_done("a\rb\nc"); }, "OFFLINEDONE a%Rb%Nc\r\n"},
      {"statistics", [&] { return commands::statistics("x\n", none); }, "STATISTICS x%N\r\n"},
      {"save config", [&] { return commands::save_config(3, "\r", none); }, "SAVECONFIG 3 %R\r\n"},
      {"environment", [&] { return commands::environment("\n", "\n", none); }, "ENVIRONMENT %N %N\r\n"},
      {"quarantine file", [] { return commands::q_file("a\nb", ""); }, "QFILE a%Nb\r\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Installed before the command is made, so a line logged while making or building it is
    // counted, and anew for each case, so the count starts from nothing.
    capture_logger_t* log = install_capture_logger();
    EXPECT_EQ(c.wire, build(*c.make(), 2, 18));
    const std::vector<capture_logger_t::line_t> lines = log->lines();
    // ENVIRONMENT has a break in both of its parameters and still logs one line: the report is per
    // command, not per parameter. The ASSERT also guards the indexing below.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(1, lines[0].level);
    EXPECT_NE(std::string::npos, lines[0].text.find("line break in a verbatim parameter")) << lines[0].text;
  }
}

// The completion runs when the command is destroyed, and the state at that moment decides what it
// is told.
TEST(client_commands, completion_tells_delivered_refused_and_not_delivered_apart_and_runs_once) {
  struct case_t {
    const char* what;
    std::function<void(async_cmd&)> end;
    cmd_outcome expected;
  };
  // Only done separates delivered from not delivered; refuse() changes the outcome of a finished
  // command and has no effect on one that never finished.
  const case_t cases[] = {
      {"never finished", [](async_cmd&) {}, cmd_outcome::not_delivered},
      {"finished", [](async_cmd& c) { c.done = true; }, cmd_outcome::delivered},
      {"refused by the server", [](async_cmd& c) { c.refuse(); c.done = true; }, cmd_outcome::refused},
      {"refusal marked but never finished", [](async_cmd& c) { c.refuse(); }, cmd_outcome::not_delivered},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cmd_outcome> seen;
    const completion_t record = [&seen](cmd_outcome o) { seen.push_back(o); };
    // Each maker hands the same recorder to a different kind of command, so the rule is checked
    // for all of them and not just for one.
    const std::vector<std::function<commands::cmd_ptr()>> makers = {
        [&] { return commands::statistics("s", record); },
        [&] { return commands::virus("a", "b", 1, 2, 3, 4, "c", "d", "e", "f", record); },
        [&] { return commands::job_executed(1, "a", "b", "c", record); },
        [&] { return commands::end("a", "b", 1, 2, record); },
        [&] { return commands::begin("a", "b", 1, "c", 2, 3, record); },
        [&] { return commands::save_tvnt_reg("a", record); },
        [&] { return commands::save_config(1, "a", record); },
        [&] { return commands::environment("a", "b", record); },
        [&] { return commands::update_download::create("p", 1, 2, {}, nullptr, record); },
    };
    for (const auto& make : makers) {
      commands::cmd_ptr cmd = make();
      c.end(*cmd);
      // The size is taken after the case's action and before the release, so exactly one call must
      // come from destroying the command. A completion that had already run earlier would leave
      // the count unchanged here.
      const size_t before = seen.size();
      cmd.reset();
      EXPECT_EQ(before + 1, seen.size());
    }
    // The parentheses matter: this builds makers.size() copies of the expected outcome, one for
    // each maker.
    EXPECT_EQ(std::vector<cmd_outcome>(makers.size(), c.expected), seen);
  }
}

// The completion runs during destruction, and destructors are noexcept by default, so an exception
// that escaped one would end the process.
TEST(client_commands, a_throwing_completion_is_logged_at_error_and_the_command_is_still_destroyed) {
  struct case_t {
    const char* what;
    std::function<void()> thrower;
    std::string line;
  };
  // Three kinds of exception give three texts: what() for a std::exception, a fixed text for
  // bad_alloc although it derives from std::exception, and another for a thrown value that is no
  // exception class, such as the int 42.
  const case_t cases[] = {
      {"std::exception", [] { throw std::runtime_error("queue closed"); },
       "[Client] end completion callback failed because of queue closed"},
      {"bad_alloc", [] { throw std::bad_alloc(); },
       "[Client] end completion callback failed because of no enough memory"},
      {"unknown", [] { throw 42; }, "[Client] end completion callback failed because of general error"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    capture_logger_t* log = install_capture_logger();
    auto alive = std::make_shared<int>(0);
    // Watches the object held by the completion, and expires only when the last copy of that
    // completion is gone, including the one kept by the command.
    std::weak_ptr<int> watch = alive;
    {
      // Declared before the command and so destroyed after it: the throw happens while cmd is
      // released at the end of this block, and the local completion goes next.
      const completion_t throwing = [held = std::move(alive), &c](cmd_outcome) { c.thrower(); };
      commands::cmd_ptr cmd = commands::end("a", "b", 1, 2, throwing);
    }
    EXPECT_TRUE(watch.expired());
    // The logger puts each " because of " piece on a line of its own, indented.
    std::string joined;
    for (const capture_logger_t::line_t& line : log->lines()) {
      EXPECT_EQ(1, line.level) << line.text;
      // The first line is taken whole and only later lines lose their leading spaces, so the
      // pieces join into the single message the case expects.
      joined += line.text.substr(joined.empty() ? 0 : line.text.find_first_not_of(' '));
    }
    EXPECT_EQ(c.line, joined);
  }
}

// The client releases STOP once it has handed the text to the session; the write may still be pending then, held
// by a server that reads nothing, and the delay bounds it.
TEST(client_commands, stop_disconnects_once_when_written_or_when_its_write_outlasts_the_delay) {
  // The three ways the STOP text can end: written in time, still held when the timer fires, or
  // released without having been sent.
  enum class write_t { completes, outlasts_the_delay, dropped };
  struct case_t {
    const char* what;
    write_t write;
    int disconnects;
  };
  // Dropping the text unwritten must not disconnect at all, because the session it belonged to is
  // already gone.
  const case_t cases[] = {
      {"written before the delay", write_t::completes, 1},
      {"still being written at the delay", write_t::outlasts_the_delay, 1},
      {"dropped unwritten with its session", write_t::dropped, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the text, and therefore destroyed after it, since what the text keeps alive
    // uses a timer on this service.
    boost::asio::io_service io;
    int disconnects = 0;
    // The pointer returned by stop() is a temporary that dies at the end of this statement. From
    // here on only the request queue can keep the command and its 50 ms timer alive.
    net2::request_queue text = commands::stop(io, [&disconnects] { ++disconnects; }, std::chrono::milliseconds(50))
                                   ->build();
    if (c.write == write_t::completes) {
      // Marking the requests as sent before releasing them is the only difference from the dropped
      // case below, and it alone decides between one disconnect and none.
      for (net2::request_queue::request& request : text) request.mark_as_send();
      text = net2::request_queue();
    } else if (c.write == write_t::dropped) {
      text = net2::request_queue();
    }
    // Runs until the timer has fired, or has been cancelled with its command.
    io.run();
    // In the case that outlasts the delay the text is still held until here, after the timer has
    // disconnected; letting it go now must not disconnect a second time.
    text = net2::request_queue();
    EXPECT_EQ(c.disconnects, disconnects);
  }
}

// Each sample adds (received - echoed) / 2 to the sum, halved before it is added, and the exchange
// is complete at three samples.
TEST(client_commands, time_sync_sums_half_round_trips_and_averages_three) {
  struct case_t {
    const char* what;
    std::vector<std::pair<int64_t, int64_t>> exchanges;  // echoed, received
    int64_t sum;
    bool complete;
  };
  // Halving truncates towards zero: 3 ticks early gives -3 / 2 = -1, and two differences of 7 give
  // 3 + 3 = 6, not 7. Three differences of 100 give 50 each, so 150 in all and a mean of 50.
  const case_t cases[] = {
      {"three echoes 100 ticks before receipt", {{900, 1000}, {1900, 2000}, {5000, 5100}}, 150, true},
      {"an echo 3 ticks after receipt", {{1003, 1000}}, -1, false},
      {"odd difference truncated", {{0, 7}, {0, 7}}, 6, false},
      // A server may echo anything: differences and the sum wrap as 64-bit two's complement, never overflow.
      {"echoes of 1 at today's clock",
       {{1, 6393276643866027298}, {1, 6393276643866027298}, {1, 6393276643866027298}},
       -8856829107910510672,
       true},
      {"an echo at the far end of the range", {{INT64_MIN, INT64_MAX}}, 0, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const boost::shared_ptr<commands::time_sync> sync = commands::time_sync::create();
    // With echoes of 1, each half is 3196638321933013648; three of them make 9589914965799040944,
    // which exceeds the 64-bit signed range and wraps to the negative sum in the table. INT64_MAX
    // - INT64_MIN wraps to -1, and -1 / 2 is 0.
    for (const auto& e : c.exchanges) sync->add_sample(e.first, e.second);
    EXPECT_EQ(c.sum, sync->half_rtt_sum);
    EXPECT_EQ(static_cast<int>(c.exchanges.size()), sync->samples);
    EXPECT_EQ(c.complete, sync->is_complete());
    // The mean is asked for only once three samples are in; the division truncates towards zero
    // here too, also for the wrapped negative sum.
    if (c.complete) {
      EXPECT_EQ(c.sum / 3, sync->mean_half_rtt());
    }
  }
}

TEST(client_commands, time_sync_measures_against_the_clock_when_no_receipt_time_is_given) {
  const boost::shared_ptr<commands::time_sync> sync = commands::time_sync::create();
  // The echo is set 1000 ticks in the past, so the single-argument add_sample, which reads the
  // clock itself, must find a difference of at least 1000 and add at least 500. Time passing
  // between the two readings can only raise it, hence the lower bound.
  const int64_t echoed = timestamp_t().ticks - 1000;
  sync->add_sample(echoed);
  EXPECT_GE(sync->half_rtt_sum, 500);
}

}  // namespace
