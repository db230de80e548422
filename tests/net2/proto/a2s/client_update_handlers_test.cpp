/*
 * Tests what the agent does with the update commands a server pushes: FORCEUPDATE, WRONGBASES,
 * SNF_UPDATE and SRS_UPDATE. The first tests call the SNF_UPDATE body readers directly on literal
 * text and compare the result or the error message. The rest is one table of rows, each run with a
 * new fake server process and a real client connected to it. A row's steps become control lines
 * for the server, the client's signals and the download's completion are collected as short
 * strings, and the server's own record shows what the agent answered. Each row ends on a line that
 * proves the pushes were dealt with, and the results are compared after it.
 */
#include "net2/proto/a2s/client_update_handlers.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/join.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/commands.h"
#include "net2/proto/text_protocol_error.h"
#include "tests/peers/fake_server_process.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"

namespace {

using net2::proto::text_protocol_layer;
using net2::proto::a2s::client;

typedef std::vector<std::string> lines_t;

// The server's lines read in order: each wait goes on after the line the one before it found, and a pattern matches
// a line only as a whole.
class ordered_server_t : public peers::fake_server_process_t {
 public:
  using fake_server_process_t::fake_server_process_t;

  // The first matching line after those found so far; empty on time-out.
  std::string wait_for(const std::string& pattern) {
    // Matching is on the whole line, so a pattern for a line with a variable tail has to end in
    // ".*".
    const std::regex wanted(pattern);
    const size_t at = find([&wanted](const std::string& line) { return std::regex_match(line, wanted); }, next_);
    // A time-out leaves next_ where it was, so a later wait searches the same lines again.
    if (at == std::string::npos) return std::string();
    // Steps past the line found, so one line cannot satisfy two waits.
    next_ = at + 1;
    return lines(at).front();
  }

 private:
  size_t next_ = 0;
};

// Two lower-case digits for each byte: "ab" gives "6162", and an empty string stays empty. The
// loop variable is unsigned because a negative char would shift to a negative index into digits.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Gives each file as "[size digest name]" with nothing between files, so expected results can be
// written as plain text. No files give an empty string, and a file without digest and name shows
// as "[4294967295  ]", with both spaces kept.
std::string describe(const file_states_t& files) {
  std::string out;
  for (const file_state_t& file : files)
    out += "[" + std::to_string(file.size) + " " + file.digest + " " + file.name + "]";
  return out;
}

// The updater's side of a download: keeps what the session wrote into it.
class string_writer_t : public text_protocol_layer::writer_iface {
 public:
  void append_impl(const char* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(data, size);
  }
  // Returns a copy made under the lock, so the caller can compare it while the session may still
  // be appending.
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  // Mutable because text() is const and still has to lock.
  mutable std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

// ---- the body readers on their own ----

TEST(snf_update_body, products_section_is_taken_out_of_the_body) {
  struct case_t {
    const char* body;
    const char* section;
    const char* data_left;
  };
  // The marker is matched without regard to case, and a section under another name leaves the body
  // as it was. The closing marker is the one before the last colon: "a:products-xml:b" comes back
  // whole, with the marker inside it. What follows that last colon, such as "rest", is dropped,
  // and only the text before the opening marker stays in the body.
  const case_t cases[] = {
      {"", "", ""},
      {"1 2 3 d n", "", "1 2 3 d n"},
      {"1 2:other:x:other:", "", "1 2:other:x:other:"},
      {"1 2:products-xml:<a/>:products-xml:", "<a/>", "1 2"},
      {"1 2:PRODUCTS-XML:<a b=\"1:2\"/>:Products-Xml:rest", "<a b=\"1:2\"/>", "1 2"},
      {"1 2:products-xml:a:products-xml:b:products-xml:", "a:products-xml:b", "1 2"},
      {"1 2:products-xml:<a/>:PRODUCTS-xml:tail", "<a/>", "1 2"},
      {":products-xml::products-xml:", "", ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.body);
    // The reader shortens this vector in place, so each case gets its own copy, without the
    // terminating null.
    std::vector<char> body(c.body, c.body + std::strlen(c.body));
    EXPECT_EQ(net2::proto::a2s::cln_cmd::get_winagent_meta(body), c.section);
    EXPECT_EQ(std::string(body.begin(), body.end()), c.data_left);
  }
}

// Once an opening marker is there, the field before the last colon must be a second marker. In "1
// 2:products-xml:<a/>:x:" that field is "x", in the text ending in ":rest:more" it is "rest", and
// in "1:products-xml:" the one marker cannot serve as both.
TEST(snf_update_body, opening_marker_without_a_closing_one_is_malformed) {
  for (const char* text :
       {"1 2:products-xml:<a/>", "1 2:products-xml:<a/>:x:", "1 2:Products-XML", "1:products-xml:",
                           "1 2:products-xml:<a/>:products-xml:rest:more"}) {
    SCOPED_TRACE(text);
    std::vector<char> body(text, text + std::strlen(text));
    try {
      net2::proto::a2s::cln_cmd::get_winagent_meta(body);
      // Reached only when the reader did not throw, which is how a wrongly accepted text fails the
      // test.
      ADD_FAILURE() << "accepted";
    } catch (const net2::proto::text_protocol_error_shell_t& e) {
      EXPECT_STREQ(e.what(), "invalid SNF_UPDATE command: malformed products-xml section");
    }
  }
}

TEST(snf_update_body, file_list_reads_revision_number_and_file_triples) {
  struct case_t {
    const char* data;
    const char* parsed;  // revision, number, files; or the error text
  };
  // These cases fix the ranges: the revision is an unsigned 64-bit number, the number a signed
  // 32-bit one, a file size an unsigned 32-bit one. A sign is refused on the revision, even a
  // plus. One newline at the end is allowed, but a second starts another entry whose size is "",
  // which is an error. A missing number also reads as "", while a missing digest and name are
  // accepted as empty.
  const case_t cases[] = {
      {"5 -2 10 d1 a.bin\n20 d2 b.bin", "5 -2 [10 d1 a.bin][20 d2 b.bin]"},
      {"5 -2 10 d1 a.bin\n", "5 -2 [10 d1 a.bin]"},
      {"18446744073709551615 2147483647", "18446744073709551615 2147483647 "},
      {"7 0 4294967295", "7 0 [4294967295  ]"},
      {"5 -2 10 d1 a.bin\n\n", "invalid SNF_UPDATE command: \"\" is not a decimal number in range"},
      {"", "invalid SNF_UPDATE command: empty file list"},
      {"7", "invalid SNF_UPDATE command: \"\" is not a decimal number in range"},
      {"-1 0", "invalid SNF_UPDATE command: \"-1\" is not a decimal number in range"},
      {"+1 0", "invalid SNF_UPDATE command: \"+1\" is not a decimal number in range"},
      {"18446744073709551616 0",
       "invalid SNF_UPDATE command: \"18446744073709551616\" is not a decimal number in range"},
      {"1 2147483648", "invalid SNF_UPDATE command: \"2147483648\" is not a decimal number in range"},
      {"1 0 4294967296 d n", "invalid SNF_UPDATE command: \"4294967296\" is not a decimal number in range"},
      {"1 0 12x d n", "invalid SNF_UPDATE command: \"12x\" is not a decimal number in range"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.data);
    // Holds either the list as text or the error message, so a case accepted by mistake shows in
    // the failure what it was read as.
    std::string parsed;
    try {
      const net2::proto::a2s::cln_cmd::snf_file_list_t list =
          net2::proto::a2s::cln_cmd::parse_snf_file_list(std::vector<char>(c.data, c.data + std::strlen(c.data)));
      parsed = std::to_string(list.revision) + " " + std::to_string(list.number) + " " + describe(list.files);
    } catch (const net2::proto::text_protocol_error_shell_t& e) {
      parsed = e.what();
    }
    EXPECT_EQ(parsed, c.parsed);
  }
}

// A file list of the count given, each file "1 d n".
std::string files_listed(size_t count) {
  // A count of 2 gives "1 0\n1 d n\n1 d n". The first file follows a newline here, while the table
  // above puts a space there; the reader takes both.
  std::string text = "1 0";
  for (size_t i = 0; i < count; ++i) text += "\n1 d n";
  return text;
}

// Tries the bound itself and one file more, so a comparison that is off by one fails on one side
// or the other.
TEST(snf_update_body, a_file_list_is_read_up_to_its_bound_and_refused_past_it) {
  using net2::proto::a2s::cln_cmd::max_announced_files;
  const std::string at_bound = files_listed(max_announced_files);
  EXPECT_EQ(net2::proto::a2s::cln_cmd::parse_snf_file_list(std::vector<char>(at_bound.begin(), at_bound.end()))
                .files.size(),
            max_announced_files);
  const std::string past = files_listed(max_announced_files + 1);
  try {
    net2::proto::a2s::cln_cmd::parse_snf_file_list(std::vector<char>(past.begin(), past.end()));
    ADD_FAILURE() << "a list past the bound was read";
  } catch (const net2::proto::text_protocol_error_shell_t& e) {
    // The number is spelled out, here and in the row for too many files, so changing
    // max_announced_files means changing both texts.
    EXPECT_STREQ(e.what(), "invalid SNF_UPDATE command: more than 16384 files");
  }
}

// ---- the handlers through the real client and session, against the fake central server ----

struct row_t {
  // Shown in the trace of a failure, to tell which row it belongs to.
  const char* name;
  const char* version;  // the server's protocol
  bool download;        // an ARQ_UPDATE awaits its SRS_UPDATE when the pushes start
  // Control lines to the server in order; "wait RE" waits for a line the server prints, "push-body TEXT|LINE" and
  // "push-stalled N TEXT|LINE" push LINE with the body TEXT.
  lines_t steps;
  lines_t events;      // signals and the download's completion, in order
  lines_t received;    // what the server records from the agent after the pushes, in this order among the rest
  const char* absent;  // no recorded line of the agent matches this
  // All that the writer holds at the end; empty for a row that downloads nothing.
  const char* written;
  const char* violation;  // the connection ends with this VIOLATION; none: it stays (a PING is answered)
  // Compared as the full text, and only among lines of level 1.
  const char* logged;     // a line the client logged
};

// As events it demands that nothing was signalled, since events are compared exactly. As received
// it demands nothing, because other lines from the agent are allowed there.
const lines_t none;

const char wrong_count[] = "[A2SClient] Wrong params number in command FORCEUPDATE";

// clang-format off
std::vector<row_t> rows() {
  // Static because a row keeps only the c_str() pointer, which has to stay valid after rows()
  // returned.
  static const std::string body_past_bound =
      "invalid SNF_UPDATE command: a body of " + std::to_string(net2::proto::a2s::cln_cmd::max_announcement_body + 1) +
      " bytes is more than the " + std::to_string(net2::proto::a2s::cln_cmd::max_announcement_body) + " allowed";
  // In the pushed lines %S is a space inside a parameter and %Z an empty parameter. The number
  // after ACK_RANGE is that of the server's message: AUTHORIZE went out as 3, so the first push is
  // 4, and with WRONGBASES as 5 the second piece is acknowledged as 6. With protocol 2.9 a
  // download is done when the range reaches the size: r0:4 of s8 leaves it waiting, r4:8 completes
  // it. With 2.8 one SRS_UPDATE completes it whatever its range, without an ACK_RANGE.
  return {
    // name, version, download, steps, events, received, absent, written, violation, logged
    {"force_update_all", "2.18", false, {"push FORCEUPDATE A"}, {"force 2"}, none, nullptr, "", nullptr, nullptr},
    {"force_update_failed", "2.18", false, {"push FORCEUPDATE F"}, {"force 1"}, none, nullptr, "", nullptr, nullptr},
    {"force_update_lower_case_is_none", "2.18", false, {"push FORCEUPDATE a"}, {"force 0"}, none, nullptr, "",
     nullptr, nullptr},
    {"force_update_without_parameter_is_logged", "2.18", false, {"push FORCEUPDATE"}, none, none, nullptr, "",
     nullptr, wrong_count},
    {"force_update_with_two_parameters_is_logged", "2.18", false, {"push FORCEUPDATE A F"}, none, none, nullptr, "",
     nullptr, wrong_count},
    {"force_update_with_a_body", "2.18", false, {"push-body " + std::string(600, 'x') + "|FORCEUPDATE A"},
     {"force 2"}, none, nullptr, "", nullptr, nullptr},
    {"wrong_bases_updates_the_bases", "2.18", false, {"push WRONGBASES any thing"}, {"force 3"}, none, nullptr, "",
     nullptr, nullptr},
    {"wrong_bases_with_a_sliced_body", "2.18", false, {"push-sliced 100 5 " + std::string(300, 'y') + "|WRONGBASES"},
     {"force 3"}, none, nullptr, "", nullptr, nullptr},
    {"snf_update_file_list", "2.18", false, {"push-body 5 -2 10 d1 a.bin\n20 d2 b.bin\n|SNF_UPDATE 10-qlt%Sbases"},
     {"snf 10-qlt bases 5 -2 [10 d1 a.bin][20 d2 b.bin] <>"}, none, nullptr, "", nullptr, nullptr},
    {"snf_update_products_section_in_upper_case", "2.18", false,
     {"push-body 9 1 3 dd x.bin:PRODUCTS-XML:<p v=\"1:2\"/>:PRODUCTS-XML:rest|SNF_UPDATE p"},
     {"snf p 9 1 [3 dd x.bin] <<p v=\"1:2\"/>>"}, none, nullptr, "", nullptr, nullptr},
    {"snf_update_without_files", "2.18", false, {"push-body 7 0|SNF_UPDATE p"}, {"snf p 7 0  <>"}, none, nullptr, "",
     nullptr, nullptr},
    {"snf_update_without_closing_marker", "2.18", false, {"push-body 1 0:products-xml:<p/>|SNF_UPDATE p"}, none,
     none, nullptr, "", "invalid SNF_UPDATE command: malformed products-xml section", nullptr},
    {"snf_update_without_parameters", "2.18", false, {"push-body 1 0|SNF_UPDATE"}, none, none, nullptr, "",
     "invalid number of parameters in SNF_UPDATE command", nullptr},
    {"snf_update_with_empty_data_part", "2.18", false, {"push-body :products-xml:<p/>:products-xml:|SNF_UPDATE p"},
     none, none, nullptr, "", "invalid SNF_UPDATE command: empty file list", nullptr},
    {"snf_update_bad_revision", "2.18", false, {"push-body 1x 0|SNF_UPDATE p"}, none, none, nullptr, "",
     "invalid SNF_UPDATE command: \"1x\" is not a decimal number in range", nullptr},
    // Refused at its header: none of the body is waited for.
    {"snf_update_body_past_its_bound", "2.18", false,
     {"push-announcing " + std::to_string(net2::proto::a2s::cln_cmd::max_announcement_body + 1) + " SNF_UPDATE p"},
     none, none, nullptr, "", body_past_bound.c_str(), nullptr},
    {"snf_update_files_past_their_bound", "2.18", false,
     {"push-body " + files_listed(net2::proto::a2s::cln_cmd::max_announced_files + 1) + "|SNF_UPDATE p"}, none,
     none, nullptr, "", "invalid SNF_UPDATE command: more than 16384 files", nullptr},
    {"srs_update_from_2_8_completes_at_once", "2.8", true, {"push-body abcdef|SRS_UPDATE 1 r0:2 s9"}, {"done 1"},
     none, "ACK_RANGE.*", "abcdef", nullptr, nullptr},
    {"srs_update_ranged_pieces_each_acknowledged", "2.9", true,
     {"push-sliced 3 20 abcd|SRS_UPDATE 1 r0:4 s8", "wait app 1 ACK_RANGE 4 r0:4", "push WRONGBASES",
      "push-sliced 2 20 efgh|SRS_UPDATE 1 r4:8 s8"},
     {"force 3", "done 1"}, {"app 1 ACK_RANGE 4 r0:4", "app 1 ACK_RANGE 6 r4:8"}, nullptr, "abcdefgh", nullptr,
     nullptr},
    {"srs_update_ranged_piece_below_total_keeps_awaiting", "2.9", true, {"push-body abcd|SRS_UPDATE 1 r0:4 s8"},
     none, {"app 1 ACK_RANGE 4 r0:4"}, nullptr, "abcd", nullptr, nullptr},
    {"srs_update_stalled_body_sends_alive", "2.18", true,
     {"push-stalled 3 abcdefgh|SRS_UPDATE 1 r0:8 s8", "wait app 1 ALIVE 3 [0-9]+ update", "resume"},
     {"done 1"}, {"app 1 ACK_RANGE 4 r0:8"}, nullptr, "abcdefgh", nullptr, nullptr},
    {"srs_update_without_body", "2.9", true, {"push SRS_UPDATE 1 r0:0 s0"}, {"done 1"}, {"app 1 ACK_RANGE 4 r0:0"},
     nullptr, "", nullptr, nullptr},
    {"srs_update_with_empty_body", "2.9", true, {"push-body |SRS_UPDATE 1 r0:0 s0"}, {"done 1"},
     {"app 1 ACK_RANGE 4 r0:0"}, nullptr, "", nullptr, nullptr},
    {"srs_update_unasked", "2.9", false, {"push-body abcd|SRS_UPDATE 1 r0:4 s4"}, none, none, nullptr, "",
     "unexpected SRS_UPDATE", nullptr},
    {"srs_update_short_of_parameters", "2.9", true, {"push-body abcd|SRS_UPDATE 1 r0:4"}, {"done 0"}, none, nullptr,
     "", "invalid number of parameters in SRS_UPDATE command", nullptr},
    {"srs_update_empty_range", "2.9", true, {"push-body abcd|SRS_UPDATE 1 %Z s4"}, {"done 0"}, none, nullptr, "",
     "invalid SRS_UPDATE command: empty range", nullptr},
    {"srs_update_empty_size", "2.9", true, {"push-body abcd|SRS_UPDATE 1 r0:4 %Z"}, {"done 0"}, none, nullptr, "",
     "invalid SRS_UPDATE command: empty size", nullptr},
    {"srs_update_range_not_a_number", "2.9", true, {"push-body abcd|SRS_UPDATE 1 r0-4 s4"}, {"done 0"}, none,
     nullptr, "", "invalid SRS_UPDATE command: \"0-4\" is not a decimal number in range", nullptr},
    {"srs_update_size_out_of_range", "2.9", true, {"push-body abcd|SRS_UPDATE 1 r0:4 s4294967296"}, {"done 0"}, none,
     nullptr, "", "invalid SRS_UPDATE command: \"4294967296\" is not a decimal number in range", nullptr},
  };
}
// clang-format on

std::string escaped(const std::string& text) {
  // The server prints a violation's text as one parameter, so "unexpected SRS_UPDATE" appears as
  // "unexpected%SSRS_UPDATE".
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("%S") : std::string(1, c);
  return out;
}

// Puts a backslash before each character special to a regex, so "a.b" becomes "a\.b" and a message
// matches only itself. In the replacement, $& stands for the character found.
std::string regex_quoted(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
}

// "push-body TEXT|LINE" → "push-body HEX LINE"; the same after the counts of push-stalled (one) and push-sliced
// (two).
std::string control_line(const std::string& step) {
  // The first bar ends the body, so a body cannot contain one. A step without a bar, such as
  // "resume" or "push PING sync", goes out unchanged.
  const size_t bar = step.find('|');
  if (bar == std::string::npos) return step;
  size_t body_at = step.find(' ') + 1;
  const int counts = step.compare(0, 12, "push-stalled") == 0 ? 1 : step.compare(0, 11, "push-sliced") == 0 ? 2 : 0;
  // Each turn moves past one count. In "push-sliced 3 20 abcd|LINE" the body starts after "20 ",
  // giving "push-sliced 3 20 61626364 LINE". Only the counts are skipped by spaces, so the body
  // may contain spaces itself.
  for (int i = 0; i < counts; ++i) body_at = step.find(' ', body_at) + 1;
  return step.substr(0, body_at) + hex(step.substr(body_at, bar - body_at)) + " " + step.substr(bar + 1);
}

// One fixture object serves every row of the table, so run() replaces capture_ each time and the
// test clears events_ before each row.
class update_handlers_row : public ::testing::Test {
 protected:
  void TearDown() override { if_logger_t::Log.replace(nullptr); }

  // Called from the client's callbacks, while the test's own thread polls events(); hence the
  // mutex on both sides.
  void add_event(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  lines_t events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The signals' and the completion's order settles once the server saw the end; a completion after a violation
  // comes with the disconnection.
  lines_t events_when(const lines_t& expected) {
    // Returns as soon as the lists are equal; a mismatch costs the full ten seconds. An expected
    // empty list is met at once, so this proves the absence of signals only when called after the
    // pushes are known to be handled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events() != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Hands back the last state even on time-out, so the caller's comparison prints what did
    // arrive.
    return events();
  }

  void run(const row_t& row);

  std::shared_ptr<const capture_logger_t::store_t> capture_;
  std::mutex mutex_;
  lines_t events_;  // guarded by mutex_
};

// Plays one row from connection to disconnection. The handlers are connected before async_connect,
// so no signal can come before there is something to record it.
void update_handlers_row::run(const row_t& row) {
  capture_ = install_capture_logger(12)->store();
  ordered_server_t server({"--version", row.version, "--caps", "AGENT", "--id", "agent-1", "--password", "pw"});
  boost::asio::io_service io;
  client::durations limits;
  // Short, so that the row with the stalled body sees its ALIVE soon; that row holds back the rest
  // of the body until the line has come.
  limits.update_alive_period = std::chrono::milliseconds(30);
  const boost::shared_ptr<client> agent = client::create(io, limits);
  // The client's own requests at connection would hold the command machine; the download is the test's.
  agent->on_connect_result.disconnect_all_slots();
  agent->on_force_update.connect([this](update_mode_t mode) { add_event("force " + std::to_string(mode)); });
  agent->on_snf_update.connect([this](const std::string& product, unsigned long long revision, int number,
                                      file_states_t& files, const std::string& section) {
    // For a body "9 1 3 dd x.bin" with product p and no section this records "snf p 9 1 [3 dd
    // x.bin] <>".
    add_event("snf " + product + " " + std::to_string(revision) + " " + std::to_string(number) + " " + describe(files) +
              " <" + section + ">");
  });
  // Declared after io and agent, so when an ASSERT leaves early it is destroyed before them.
  test_support_n::io_runner_t runner(io);
  net2::proto::a2s::session_layer::connect_opts options;
  options.id = "agent-1";
  options.password = "pw";
  agent->async_connect("tcp/127.0.0.1:" + std::to_string(server.port()), options);
  ASSERT_NE(server.wait_for("sent 3 AUTHORIZE OK .*"), "");
  ASSERT_NE(server.wait_for("app 1 .*"), "");  // the agent is in its application phase
  // Made for every row, so the check of the written text also covers rows that start no download.
  const auto writer = boost::make_shared<string_writer_t>();
  if (row.download) {
    agent->process_async_cmd(net2::proto::a2s::commands::update_download::create(
        "10-qltbases", 5, -1, {'1'}, writer, [this](net2::proto::a2s::cmd_outcome outcome) {
          // Every outcome other than delivered counts as "done 0", which is what the rows broken
          // off by a violation expect.
          add_event(outcome == net2::proto::a2s::cmd_outcome::delivered ? "done 1" : "done 0");
        }));
    // The pushes must not start before the server has the request: an SRS_UPDATE that nothing
    // awaits ends the connection, as the row srs_update_unasked shows.
    ASSERT_NE(server.wait_for("app 1 ARQ_UPDATE T6 10-qltbases"), "");
  }
  for (const std::string& step : row.steps) {
    // What follows the five characters "wait " is the pattern. The wait moves the server's read
    // position, so later waits see only lines after the one found.
    if (step.compare(0, 5, "wait ") == 0) {
      ASSERT_NE(server.wait_for(step.substr(5)), "") << step;
    } else {
      ASSERT_TRUE(server.control(control_line(step))) << step;
    }
  }
  if (row.violation != nullptr) {
    // The whole line has to match, so the agent must report exactly this message with nothing
    // after it.
    EXPECT_NE(server.wait_for("app 1 VIOLATION " + regex_quoted(escaped(row.violation))), "");
    EXPECT_NE(server.wait_for("closed"), "");
  } else {
    // Sent after all the pushes, so its PONG shows both that the connection survived them and that
    // the agent got past them.
    ASSERT_TRUE(server.control("push PING sync"));
    EXPECT_NE(server.wait_for("app 1 PONG sync .*"), "") << "the connection did not stay:\n"
                                                          << boost::algorithm::join(server.lines(), "\n");
  }
  EXPECT_EQ(events_when(row.events), row.events);
  EXPECT_EQ(writer->text(), row.written);
  lines_t recorded;
  // Goes through the server's record from its start, whatever the waits have consumed, so lines
  // from before the pushes are included.
  for (const std::string& line : server.lines()) {
    if (line.compare(0, 6, "app 1 ") == 0) recorded.push_back(line);
  }
  size_t at = 0;
  for (const std::string& line : recorded) {
    // Moves on only when the next expected line turns up, so other lines may stand between, but
    // the order counts. Afterwards at is the index of the first expected line not found, or the
    // size when all were.
    if (at < row.received.size() && line == row.received[at]) ++at;
    if (row.absent != nullptr) {
      // The prefix "app 1 " is cut off here, so absent is written without it, while the lines in
      // received carry it.
      EXPECT_FALSE(std::regex_match(line.substr(6), std::regex(row.absent))) << line;
    }
  }
  EXPECT_EQ(at, row.received.size()) << "missing " << (at < row.received.size() ? row.received[at] : "") << " in\n"
                                     << boost::algorithm::join(recorded, "\n");
  if (row.logged != nullptr) {
    bool found = false;
    for (const capture_logger_t::line_t& line : capture_->lines())
      found = found || (line.level == 1 && line.text == row.logged);
    EXPECT_TRUE(found) << row.logged << " at level 1";
  }
  // Comes after the events were compared, because losing the connection can complete a download
  // still awaited as "done 0".
  agent->disconnect();
  runner.stop();
}

TEST_F(update_handlers_row, each_update_command_against_the_fake_server) {
  for (const row_t& row : rows()) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Without this, events of the row before, including a completion at its disconnection, would
      // count against the exact comparison of the next.
      events_.clear();
    }
    // A failed ASSERT inside run() returns from run() only, so the remaining rows are still tried.
    run(row);
  }
}

}  // namespace
