// The command parser, driven through the text protocol layer it belongs to: bytes are delivered as if received
// and the layer's signals are recorded.

#include <gtest/gtest.h>

#include <boost/iostreams/device/mapped_file.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kern/exception.h"
#include "net2/proto/text_protocol_error.h"
#include "net2/proto/text_protocol_layer.h"
#include "tests/net2/proto/proto_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using net2::proto::text_protocol_layer;
using proto_test_n::deliver;
using proto_test_n::recorder_t;

class parser_test : public ::testing::Test {
 protected:
  void make(bool numbered) {
    net2::proto::text_protocol_layer_options options;
    options.seq_numbers = numbered;
    lower_ = boost::make_shared<proto_test_n::recording_lower_t>();
    layer_ = text_protocol_layer::create(lower_, options);
    recorder_.reset(new recorder_t(*layer_));
  }
  void SetUp() override { make(true); }

  // Delivers the bytes; returns the text of the violation for which the layer closed the connection, or "" when
  // none did.
  std::string feed(const std::string& bytes) {
    return proto_test_n::deliver_to_violation(*layer_, *lower_, *recorder_, bytes);
  }

  // One byte per block, up to the first violation.
  std::string feed_bytewise(const std::string& bytes) {
    for (char c : bytes) {
      const std::string error = feed(std::string(1, c));
      if (!error.empty()) return error;
    }
    return "";
  }

  boost::shared_ptr<proto_test_n::recording_lower_t> lower_;
  boost::shared_ptr<text_protocol_layer> layer_;
  std::unique_ptr<recorder_t> recorder_;
};

const std::string stream =
    "0 PING\r\n"
    "1 CONFIG T5 a%Sb  c\r\nhe\r\no\r\n"
    "2 NAME N p\r\n"
    "3 EMPTY T0\r\n"
    "4   SPACED   x  \r\n";

const std::vector<std::string> stream_signals = {
    "H 0 PING - ",    "A 0 PING ",       "H 1 CONFIG 5 a%Sb  c", "A 1 CONFIG he\r\no", "H 2 NAME 0 p",
    "A 2 NAME ",      "H 3 EMPTY 0 ",    "A 3 EMPTY ",           "H 4 SPACED - x",     "A 4 SPACED ",
};

TEST_F(parser_test, stream_cut_anywhere_gives_the_same_signals) {
  ASSERT_EQ(feed(stream), "");
  EXPECT_EQ(recorder_->without_pieces(), stream_signals);

  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    make(true);
    ASSERT_EQ(feed(stream.substr(0, cut)), "");
    ASSERT_EQ(feed(stream.substr(cut)), "");
    EXPECT_EQ(recorder_->without_pieces(), stream_signals);
  }
}

TEST_F(parser_test, one_byte_blocks_count_body_pieces_one_by_one) {
  for (char c : stream) ASSERT_EQ(feed(std::string(1, c)), "");
  EXPECT_EQ(recorder_->without_pieces(), stream_signals);
  std::vector<std::string> pieces;
  for (const std::string& line : recorder_->lines()) {
    if (line[0] == 'P') pieces.push_back(line);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"P 5 1", "P 5 2", "P 5 3", "P 5 4", "P 5 5"}));
}

TEST_F(parser_test, every_format_error_has_its_text) {
  struct case_t {
    bool numbered;
    std::string bytes;
    std::string text;
  };
  const std::vector<case_t> cases = {
      {true, "x PING\r\n", "cannot convert sequence number \"x\" to uint"},
      {true, "+ PING\r\n", "cannot convert sequence number \"+\" to uint"},
      {true, "4294967296 PING\r\n", "cannot convert sequence number \"4294967296\" to uint"},
      {true, "5 PING\r\n", "invalid sequence number 5, must be 0"},
      {true, "-1 PING\r\n", "invalid sequence number -1, must be 0"},
      {true, "+4294967295 PING\r\n", "invalid sequence number +4294967295, must be 0"},
      {true, "999999999999", "cannot convert sequence number \"999999999999\" to uint"},
      {true, "0 PING\rX", "didn`t got \\n symbol after \\r after command"},
      {true, "0    \r\n", "empty request without even command name"},
      {false, "\r\n", "empty request without even command name"},
      {false, " \t \r\n", "empty request without even command name"},
      {true, "0 A T2\r\nabX", "didn`t got \\r after command body"},
      {true, "0 A T2\r\nab\rX", "didn`t got \\n after \\r after command body"},
  };
  // Whole, a sequence number is read in place; one byte per block, it is collected first.
  for (const case_t& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(c.bytes + (whole ? " whole" : " one byte per block"));
      make(c.numbered);
      EXPECT_EQ(whole ? feed(c.bytes) : feed_bytewise(c.bytes), c.text);
      const std::vector<std::string> lines = recorder_->lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "V " + c.text);
    }
  }
}

// "0 PING" advanced the counter; the body end after "T0" is read as a broken next line.
TEST_F(parser_test, sequence_numbers_are_expected_in_order_and_wrong_ones_do_not_advance) {
  ASSERT_EQ(feed("0 A\r\n1 B\r\n"), "");
  EXPECT_EQ(feed("5 PING\r\n"), "invalid sequence number 5, must be 2");
  make(true);
  EXPECT_EQ(feed("0 X T0\r\n\r\n1 Y\r\n"), "cannot convert sequence number \"\r\n1\" to uint");
}

TEST_F(parser_test, header_of_four_mebibytes_is_accepted_and_one_byte_more_refused) {
  make(false);
  const std::string longest = "A " + std::string(4194304 - 2, 'x');
  ASSERT_EQ(feed(longest + "\r\n"), "");
  EXPECT_EQ(recorder_->lines().size(), 2u);
  // The next header starts over in that storage (which it gives back): nothing of the long one shows through.
  recorder_->clear();
  ASSERT_EQ(feed("B x\r\n"), "");
  EXPECT_EQ(recorder_->lines(), (std::vector<std::string>{"H 4294967295 B - x", "A 4294967295 B "}));
  EXPECT_EQ(feed(longest + "y\r\n"), "command header exceed maximum header size");
}

// The name is kept from one command to the next and replaced only when it differs: no byte of the one before may
// show through, whatever the lengths.
TEST_F(parser_test, each_command_carries_its_own_name_only) {
  make(false);
  ASSERT_EQ(feed("PING\r\nPONG\r\nPON\r\nPONGS a\r\nPONG\r\nP\r\n"), "");
  std::vector<std::string> names;
  for (const std::string& line : recorder_->lines()) {
    if (line[0] == 'A') names.push_back(line.substr(13, line.find(' ', 13) - 13));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PING", "PONG", "PON", "PONGS", "PONG", "P"}));
}

TEST_F(parser_test, body_markers_follow_the_name_only) {
  struct case_t {
    std::string bytes;
    std::vector<std::string> signals;
  };
  const std::vector<case_t> cases = {
      {"NAME T\r\n", {"H 4294967295 NAME - T", "A 4294967295 NAME "}},
      {"NAME Tx\r\n", {"H 4294967295 NAME - Tx", "A 4294967295 NAME "}},
      {"NAME T0007\r\n1234567\r\n", {"H 4294967295 NAME 7 ", "A 4294967295 NAME 1234567"}},
      {"NAME T+3 q\r\nabc\r\n", {"H 4294967295 NAME 3 q", "A 4294967295 NAME abc"}},
      {"NAME N p\r\n", {"H 4294967295 NAME 0 p", "A 4294967295 NAME "}},
      {"NAME p N\r\n", {"H 4294967295 NAME - p N", "A 4294967295 NAME "}},
      {"NAME   a  b  \r\n", {"H 4294967295 NAME - a  b", "A 4294967295 NAME "}},
      {"NAME\tx\r\n", {"H 4294967295 NAME\tx - ", "A 4294967295 NAME\tx "}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.bytes);
    make(false);
    ASSERT_EQ(feed(c.bytes), "");
    EXPECT_EQ(recorder_->without_pieces(), c.signals);
  }
}

TEST_F(parser_test, memory_body_is_capped_at_64_mebibytes) {
  const size_t cap = 64 * 1024 * 1024;
  ASSERT_EQ(feed("0 BIG T" + std::to_string(cap + 1) + "\r\n"), "");
  ASSERT_EQ(feed(std::string(cap, 'b')), "");
  EXPECT_EQ(feed("b"), "command body exceed maximum body size");
}

// A handler rejects a command: the violation carries its text, the rest of that block is dropped, later blocks
// are parsed.
TEST_F(parser_test, handler_error_drops_only_the_rest_of_the_block) {
  layer_->sig_header_arrived.connect(
      [](uint32_t, const std::string& name, boost::optional<unsigned int>, const text_protocol_layer::params_range_t&) {
        if (name == "BAD") KERN_RAISE(net2::proto::text_protocol_error, "bad command %s", name.c_str());
      });
  ASSERT_EQ(feed("0 BAD\r\n1 LOST\r\n"), "");
  ASSERT_EQ(feed("1 NEXT\r\n"), "");
  EXPECT_EQ(recorder_->lines(),
            (std::vector<std::string>{"H 0 BAD - ", "V bad command BAD", "H 1 NEXT - ", "A 1 NEXT "}));
}

// A rejected header of a command with a body leaves the parser waiting for that body.
TEST_F(parser_test, handler_error_on_a_body_header_keeps_waiting_for_the_body) {
  layer_->sig_header_arrived.connect(
      [](uint32_t, const std::string& name, boost::optional<unsigned int>, const text_protocol_layer::params_range_t&) {
        if (name == "BAD") KERN_RAISE(net2::proto::text_protocol_error, "no");
      });
  ASSERT_EQ(feed("0 BAD T2\r\n"), "");
  ASSERT_EQ(feed("ab\r\n1 OK\r\n"), "");
  EXPECT_EQ(recorder_->lines(), (std::vector<std::string>{"H 0 BAD 2 ", "V no", "P 2 2", "A 0 BAD ab",
                                                          "H 1 OK - ", "A 1 OK "}));
}

// A handler whose reading of a field fails with the base library's format errors refuses the command as with
// text_protocol_error: a violation the session answers, not an error that leaves the layer and closes the stream.
TEST_F(parser_test, field_a_handler_cannot_read_is_a_violation_of_its_command_only) {
  struct case_t {
    std::function<void()> raise;
    std::string text;
  };
  const std::vector<case_t> cases = {
      {[] { KERN_RAISE(parse_exception, "not at EOS after all"); }, "not at EOS after all"},
      {[] { KERN_RAISE(number_format_exception, "not a number"); }, "not a number"},
      {[] { KERN_RAISE(timestamp_format_exception, "not a time"); }, "not a time"},
      {[] { KERN_RAISE(quoted_format_exception, "bad escape"); }, "bad escape"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    make(true);
    layer_->sig_header_arrived.connect([raise = c.raise](uint32_t, const std::string& name, boost::optional<unsigned int>,
                                            const text_protocol_layer::params_range_t&) {
      if (name == "BAD") raise();
    });
    ASSERT_EQ(feed("0 BAD\r\n1 LOST\r\n"), "");
    ASSERT_EQ(feed("1 NEXT\r\n"), "");
    EXPECT_EQ(recorder_->lines(), (std::vector<std::string>{"H 0 BAD - ", "V " + c.text, "H 1 NEXT - ", "A 1 NEXT "}));
    EXPECT_EQ(lower_->disconnects(), 0u);
  }
}

// A sequence number of control bytes closes the connection once; what still arrives on it is not read (no second
// violation, no command), and the next connection is read from its start. The violation's text ends at the NUL.
TEST_F(parser_test, stream_that_broke_the_format_is_not_read_until_its_connection_ends) {
  const std::string bad("\x1b\n\r\x07\x00", 5);
  const std::string violation = "cannot convert sequence number \"\x1b\n\r\x07";
  EXPECT_EQ(feed("0 A\r\n" + bad + " B\r\n2 C\r\n"), violation);
  EXPECT_EQ(feed("1 D\r\n"), "");
  EXPECT_EQ(lower_->disconnects(), 1u);
  EXPECT_EQ(recorder_->lines(), (std::vector<std::string>{"H 0 A - ", "A 0 A ", "V " + violation}));
  recorder_->clear();
  layer_->on_disconnected();
  ASSERT_EQ(feed("0 E\r\n"), "");
  EXPECT_EQ(recorder_->lines(), (std::vector<std::string>{"D", "H 0 E - ", "A 0 E "}));
}

// ---- body sinks ----

class sink_test : public parser_test {
 protected:
  // Installs the sink from inside the header signal of the command named BODY.
  void on_body_header(std::function<void()> install) {
    layer_->sig_header_arrived.connect([install](uint32_t, const std::string& name, boost::optional<unsigned int>,
                                                 const text_protocol_layer::params_range_t&) {
      if (name == "BODY") install();
    });
  }
  test_support_n::temp_dir_t dir_;
};

class string_writer_t : public text_protocol_layer::writer_iface {
 public:
  void append_impl(const char* data, size_t size) override { text.append(data, size); }
  std::string text;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(sink_test, custom_writer_receives_the_body_and_all_arrived_carries_none) {
  const boost::shared_ptr<string_writer_t> writer = boost::make_shared<string_writer_t>();
  on_body_header([&] { layer_->set_body_writer(writer); });
  ASSERT_EQ(feed("0 BODY T10\r\n0123456789\r\n"), "");
  EXPECT_EQ(writer->text, "0123456789");
  EXPECT_EQ(writer->written_, 10u);
  EXPECT_EQ(recorder_->lines().back(), "A 0 BODY ");
}

TEST_F(sink_test, file_writer_truncates_or_appends) {
  const std::string path = dir_ / "body";
  std::ofstream(path) << "old";
  on_body_header([&] { layer_->set_file_for_body(path.c_str(), true); });
  ASSERT_EQ(feed("0 BODY T3\r\nnew\r\n"), "");
  EXPECT_EQ(read_file(path), "oldnew");
  make(true);
  on_body_header([&] { layer_->set_file_for_body(path.c_str(), false); });
  ASSERT_EQ(feed("0 BODY T4\r\nlast\r\n"), "");
  EXPECT_EQ(read_file(path), "last");
}

TEST_F(sink_test, file_that_cannot_be_opened_is_a_violation_naming_it) {
  const std::string path = dir_ / "missing/body";
  on_body_header([&] { layer_->set_file_for_body(path.c_str(), false); });
  EXPECT_EQ(feed("0 BODY T3\r\nabc\r\n"), "cannot open file " + path);
  EXPECT_EQ(recorder_->lines().back(), "V cannot open file " + path);
}

// A write that the device takes only in part (past stdio's buffer, so fwrite itself reports it).
TEST_F(sink_test, short_file_write_is_a_violation) {
  on_body_header([&] { layer_->set_file_for_body("/dev/full", false); });
  const size_t size = 1 << 20;
  EXPECT_EQ(feed("0 BODY T" + std::to_string(size) + "\r\n" + std::string(size, 'x')),
            "cannot write data piece to file complitely");
}

boost::shared_ptr<boost::iostreams::mapped_file> map_file(const std::string& path, size_t size, bool writable) {
  std::ofstream(path) << std::string(size, '.');
  boost::iostreams::mapped_file_params params(path);
  params.flags = writable ? boost::iostreams::mapped_file::readwrite : boost::iostreams::mapped_file::readonly;
  return boost::make_shared<boost::iostreams::mapped_file>(params);
}

TEST_F(sink_test, mapped_file_writer_writes_at_the_offset) {
  const std::string path = dir_ / "mapped";
  {
    const boost::shared_ptr<boost::iostreams::mapped_file> file = map_file(path, 8, true);
    on_body_header([&] { layer_->set_file_for_body(file, 2); });
    ASSERT_EQ(feed("0 BODY T3\r\nabc\r\n"), "");
    EXPECT_EQ(recorder_->lines().back(), "A 0 BODY ");
  }
  EXPECT_EQ(read_file(path), "..abc...");
}

TEST_F(sink_test, mapped_file_writer_refuses_what_does_not_fit_or_cannot_be_written) {
  struct case_t {
    const char* what;
    size_t size;
    bool writable;
    long offset;
    std::string text;
  };
  const case_t cases[] = {
      {"read-only", 8, false, 0, "mapped file for body is not writable"},
      {"past the end", 8, true, 6, "body piece does not fit into mapped file"},
      {"offset past the end", 8, true, 9, "body piece does not fit into mapped file"},
      {"negative offset", 8, true, -1, "body piece does not fit into mapped file"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    make(true);
    const boost::shared_ptr<boost::iostreams::mapped_file> file = map_file(dir_ / "m", c.size, c.writable);
    on_body_header([&] { layer_->set_file_for_body(file, c.offset); });
    EXPECT_EQ(feed("0 BODY T3\r\nabc\r\n"), c.text);
  }
}

TEST_F(sink_test, second_writer_for_one_command_stops_the_process) {
  EXPECT_DEATH(
      {
        on_body_header([&] {
          layer_->set_body_writer(boost::make_shared<string_writer_t>());
          layer_->set_body_writer(boost::make_shared<string_writer_t>());
        });
        feed("0 BODY T3\r\nabc\r\n");
      },
      "no writer exists");
}

TEST_F(sink_test, writer_for_a_command_without_body_stops_the_process) {
  EXPECT_DEATH(
      {
        on_body_header([&] { layer_->set_body_writer(boost::make_shared<string_writer_t>()); });
        feed("0 BODY\r\n");
      },
      "no writer exists");
}

// Installed after the first body byte, the sink would miss the bytes already kept in memory.
TEST_F(sink_test, writer_after_the_first_body_byte_stops_the_process) {
  EXPECT_DEATH(
      {
        layer_->sig_body_piece_arrived.connect(
            [&](size_t, size_t) { layer_->set_body_writer(boost::make_shared<string_writer_t>()); });
        feed("0 BODY T3\r\na");
      },
      "no writer exists");
}

}  // namespace
