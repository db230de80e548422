/*
 * Checks the bytes a command builder puts on the wire, and the helpers that take such text apart
 * again. A typical test gives a builder its name and body flag, adds parameters and body pieces,
 * then calls get() and either flattens the resulting queue for comparison or measures the unused
 * storage of its first request. Further tests cover when the completion callback runs, how long a
 * body the header can announce, and misuse that stops the process. The last ones check splitting,
 * unescaping and the body rate on their own, from tables of inputs and results.
 */
#include "net2/proto/cmd_builder.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kern/exception.h"
#include "net2/proto/cmd_handler_base.h"
#include "net2/proto/text_protocol_error.h"

namespace {

using net2::request_queue;
using net2::proto::cmd_builder;

// Joins the requests' windows in queue order, so the result does not depend on how the bytes are
// divided among requests. It reads as many bytes as each request claims to have, so those bytes
// must really exist.
std::string bytes_of(const request_queue& queue) {
  std::string all;
  for (const request_queue::request& r : queue) {
    const boost::asio::const_buffer b = r;
    all.append(static_cast<const char*>(b.data()), b.size());
  }
  return all;
}

// Storage of the first request outside its window: the head room in front of the name plus the room the parameters
// did not fill. Measured where the parameters fill their room exactly, so that it is the head room alone.
long head_room_of(const request_queue& queue) {
  // The cast is unchecked: the queue must not be empty, and its first request must really be a
  // request_with_reserved_size.
  const auto& head = static_cast<const net2::request_with_reserved_size&>(queue.front());
  const boost::asio::const_buffer window = queue.front();
  return static_cast<long>(head.capacity()) - static_cast<long>(window.size());
}

// The mode given last to params() applies to that call's arguments only: "a b" under esc followed
// by a second call with 7 and "c d" under raw gives "a%Sb 7 c d".
const cmd_builder::quote_opts esc = cmd_builder::quote_escape;
const cmd_builder::quote_opts raw = cmd_builder::quote_none;

std::string repeated(const std::string& text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

TEST(cmd_builder, writes_the_exact_bytes_of_every_form) {
  struct case_t {
    const char* what;
    // With true, the header carries a marker after the name: N when no body was attached, T and
    // the length otherwise. With false there is no marker at all.
    bool has_body;
    std::function<void(cmd_builder&)> build;
    std::string expected;
    long head_room;  // -1: not measured (the parameters leave room unused)
  };
  const std::string big(12345, 'x');
  // Head room is 11 bytes, the width of " T999999999", less the marker actually written: " N"
  // leaves 9 and " T12345" leaves 4. A value of 11 in the escaping and integer cases therefore
  // shows that the parameters filled their room exactly: 4096 high bytes need three bytes each,
  // 4097 line feeds two each, and INT_MIN takes 11 characters. The unsigned long case expects 20
  // digits, so it relies on a 64-bit long.
  const std::vector<case_t> cases = {
      {"no parameters", false, [](cmd_builder&) {}, "NAME\r\n", 11},
      {"body declared, none attached", true, [](cmd_builder&) {}, "NAME N\r\n", 9},
      {"12345-byte body", true,
       [&](cmd_builder& b) {
         // This string is gone when the lambda returns, before get() is called, so the bytes
         // compared later cannot depend on it still existing.
         std::string body = big;
         b.bodyD(body);
       },
       "NAME T12345\r\n" + big + "\r\n", 4},
      {"marker before parameters", true,
       [](cmd_builder& b) {
         std::string body = "abc";
         b.params(std::string("p"), esc).bodyD(body);
       },
       "NAME T3 p\r\nabc\r\n", -1},
      {"blank and comma-blank", false, [](cmd_builder& b) { b.params(std::string("a b, c"), esc); },
       "NAME a%Sb%Mc\r\n", -1},
      {"high byte", false, [](cmd_builder& b) { b.params(std::string("\xE9"), esc); }, "NAME %E9\r\n", -1},
      {"worst escaping of a short text", false, [](cmd_builder& b) { b.params(std::string(4096, '\xE9'), esc); },
       "NAME " + repeated("%E9", 4096) + "\r\n", 11},
      {"worst escaping of a long text", false, [](cmd_builder& b) { b.params(std::string(4097, '\n'), esc); },
       "NAME " + repeated("%N", 4097) + "\r\n", 11},
      {"empty text", false, [](cmd_builder& b) { b.params(std::string(), esc); }, "NAME %Z\r\n", -1},
      {"the text %Z", false, [](cmd_builder& b) { b.params(std::string("%Z"), esc); }, "NAME %PZ\r\n", -1},
      {"CR LF, lone CR, LF, TAB", false, [](cmd_builder& b) { b.params(std::string("a\r\nb\rc\nd\te\r"), esc); },
       "NAME a%Lb%Rc%Nd%Te%R\r\n", -1},
      {"trailing comma", false, [](cmd_builder& b) { b.params(std::string("a,"), esc); }, "NAME a,\r\n", -1},
      {"quote_none keeps bytes", false, [](cmd_builder& b) { b.params(std::string("a b"), std::string(), raw); },
       "NAME a b \r\n", -1},
      {"char % under escape", false, [](cmd_builder& b) { b.params('%', esc); }, "NAME %\r\n", -1},
      {"C strings", false,
       [](cmd_builder& b) {
         char text[] = "x y";
         b.params("a b", static_cast<char*>(text), esc);
       },
       "NAME a%Sb x%Sy\r\n", -1},
      {"widest int last", false, [](cmd_builder& b) { b.params(INT_MIN, esc); }, "NAME -2147483648\r\n",11},
      {"widest uint32_t last", false, [](cmd_builder& b) { b.params(uint32_t(4294967295u), esc); },
       "NAME 4294967295\r\n",11},
      {"widest uint64_t last", false, [](cmd_builder& b) { b.params(UINT64_MAX, esc); },
       "NAME 18446744073709551615\r\n",11},
      {"long unsigned int", false, [](cmd_builder& b) { b.params(static_cast<unsigned long>(ULONG_MAX), esc); },
       "NAME 18446744073709551615\r\n",11},
      {"widest int64_t last", false, [](cmd_builder& b) { b.params(INT64_MIN, esc); },
       "NAME -9223372036854775808\r\n",11},
      {"several groups", false,
       [](cmd_builder& b) { b.params(std::string("a b"), esc).params(7u, std::string("c d"), raw); },
       "NAME a%Sb 7 c d\r\n", -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    cmd_builder builder("NAME", c.has_body);
    c.build(builder);
    const request_queue queue = builder.get();
    EXPECT_EQ(bytes_of(queue), c.expected);
    if (c.head_room >= 0) {
      EXPECT_EQ(head_room_of(queue), c.head_room);
    }
  }
}

// A reader takes "T0" as no body; a body end after it would be read as a broken next command.
TEST(cmd_builder, zero_byte_body_has_no_body_end) {
  cmd_builder builder("NAME", true);
  std::string empty;
  builder.bodyD(empty);
  EXPECT_EQ(bytes_of(builder.get()), "NAME T0\r\n");
}

TEST(cmd_builder, body_pieces_are_referenced_in_order) {
  const boost::shared_array<char> array(new char[3]{'a', 'b', 'c'});
  // The second body piece is an aliasing pointer: it points at the characters but shares ownership
  // of the whole string. The three pieces add up to 3 + 3 + 2 = 8, because the cloned literal
  // counts without its terminating NUL.
  const boost::shared_ptr<std::string> held = boost::make_shared<std::string>("def");
  cmd_builder builder("PUT", true);
  builder.body(array, 3).body(boost::shared_ptr<void>(held, &(*held)[0]), 3);
  builder.body(request_queue::request::create_cloned("gh", request_queue::callback_t()));
  EXPECT_EQ(builder.body_size(), 8u);
  EXPECT_EQ(bytes_of(builder.get()), "PUT T8\r\nabcdefgh\r\n");
}

TEST(cmd_builder, largest_nine_digit_body_fits_and_ten_digits_are_refused) {
  // Only one byte is really allocated while the lengths passed below run to a billion, so the body
  // must never be read. That is why only the queue's front is inspected here instead of calling
  // bytes_of. The deleter matches new char[1] with delete[].
  const boost::shared_ptr<void> fake(new char[1], [](void* p) { delete[] static_cast<char*>(p); });
  {
    cmd_builder builder("BIG", true);
    builder.body(fake, 999999999);
    const request_queue queue = builder.get();
    const boost::asio::const_buffer head = queue.front();
    EXPECT_EQ(std::string(static_cast<const char*>(head.data()), head.size()), "BIG T999999999\r\n");
    // The marker " T999999999" takes all 11 bytes of head room, which is why a tenth digit has
    // nowhere to go.
    EXPECT_EQ(head_room_of(queue), 0);
  }
  int completions = 0;
  cmd_builder builder("BIG", true, [&](bool) { ++completions; });
  builder.body(fake, 1000000000);
  try {
    builder.get();
    FAIL() << "a ten-digit body was accepted";
  } catch (const net2::proto::text_protocol_error_shell_t& e) {
    EXPECT_NE(std::string(e.what()).find("1000000000"), std::string::npos) << e.what();
  }
  // Checked while the builder is still alive: a get() that throws must not have reported a
  // completion, neither true nor false.
  EXPECT_EQ(completions, 0);
}

struct completion_case_t {
  const char* what;
  bool with_body;
  bool sent;
};

// Marking every request as sent should make the completion report true, and dropping the queue
// unmarked should make it report false. The recorded order also proves that the body piece's own
// callback comes before the completion.
TEST(cmd_builder, completion_runs_once_after_the_last_byte) {
  const completion_case_t cases[] = {
      {"header only, sent", false, true},
      {"header only, dropped", false, false},
      {"with body, sent", true, true},
      {"with body, dropped", true, false},
  };
  for (const completion_case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> order;
    cmd_builder builder("NAME", c.with_body, [&](bool sent) { order.push_back(sent ? "done:true" : "done:false"); });
    builder.params(std::string("p"), esc);
    if (c.with_body) {
      builder.body(request_queue::request::create_cloned("body", [&](bool) { order.push_back("piece"); }));
    }
    request_queue queue = builder.get();
    if (c.sent) {
      for (request_queue::request& r : queue) r.mark_as_send();
    }
    // Destroys the requests before the comparison, so that callbacks of requests that were never
    // marked have run as well.
    queue.clear();
    std::vector<std::string> expected;
    if (c.with_body) expected.push_back("piece");
    expected.push_back(c.sent ? "done:true" : "done:false");
    EXPECT_EQ(order, expected);
  }
}

TEST(cmd_builder, completion_never_runs_without_get) {
  // The inner braces destroy the builder before the count is read, so a completion run from its
  // destructor would be seen.
  int completions = 0;
  { cmd_builder builder("NAME", false, [&](bool) { ++completions; }); }
  EXPECT_EQ(completions, 0);
}

// EXPECT_DEATH runs the block in a child process and matches the text against its error output, so
// the test program itself survives. This test is outside the NDEBUG switch: the check has to hold
// in release builds too.
TEST(cmd_builder_death, body_on_builder_without_body_stops) {
  EXPECT_DEATH(
      {
        cmd_builder builder("NAME", false);
        std::string body = "x";
        builder.bodyD(body);
      },
      "Check that body existence was specified in constructor");
}

#ifdef NDEBUG
// Without assertions the parameter goes out unchanged, and "NAME T12" is also how a header
// announces a 12-byte body. Callers must therefore not pass such text as the first parameter;
// debug builds stop on it, as the other branch shows.
TEST(cmd_builder, marker_like_first_parameter_keeps_its_wire_form) {
  cmd_builder builder("NAME", false);
  builder.params(std::string("T12"), esc);
  EXPECT_EQ(bytes_of(builder.get()), "NAME T12\r\n");
}
#else
TEST(cmd_builder_death, marker_like_first_parameter_fails_the_debug_assertion) {
  EXPECT_DEATH(
      {
        cmd_builder builder("NAME", false);
        builder.params(std::string("N"), esc);
        builder.get();
      },
      "body marker");
}
#endif

// Taking the text by value provides a writable buffer that lives until the call returns, and the
// returned strings own their characters. For empty text, &text[0] is the terminator, so the range
// is simply empty.
std::vector<std::string> split(std::string text) {
  return net2::proto::split_and_dequote_params(net2::proto::ch_ptr_rng(&text[0], &text[0] + text.size()));
}

// A run of blanks cuts once, yet a blank at either end still yields an empty field there, while
// empty input yields no fields. A tab does not separate. Escapes are decoded within a field, so
// the blank from "x%S" does not cut it.
TEST(split_and_dequote_params, cuts_at_blank_runs_and_decodes) {
  struct case_t {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<case_t> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a  b", {"a", "b"}},
      {"%Z x%S", {"", "x "}},
      {"%e9%E9", {"\xE9\xE9"}},
      {"a%Lb %M %P %R%N%T", {"a\r\nb", ", ", "%", "\r\n\t"}},
      {"a\tb", {"a\tb"}},
      {" a", {"", "a"}},
      {"a ", {"a", ""}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text), c.expected);
  }
}

// The cases are a hex escape cut short, %Z sharing a field with other text, a lone percent sign
// and non-hex digits. %Z is valid only as a whole field.
TEST(split_and_dequote_params, bad_escapes_raise_the_decoder_error) {
  const char* const cases[] = {"%4", "x%Zy", "a %", "%GG"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(split(text), quoted_format_exception_shell_t);
  }
}

// Zero elapsed seconds gives 0 instead of a division by zero. In the wrapping cases, 2^32 + 3000
// is reduced to 3000 and divided by 3 gives 1000, while INT32_MIN becomes 2147483648, which goes
// into 3000000000 once.
TEST(body_rate, divides_received_bytes_by_whole_elapsed_seconds) {
  struct case_t {
    size_t received;
    int64_t elapsed;
    size_t expected;
  };
  const case_t cases[] = {{400, 10, 40}, {400, 0, 0}, {999, 1, 999}, {5, -3, 0}, {3000, 3, 1000},
                          // unsigned 32-bit arithmetic: the count wraps, a negative span is a huge divisor
                          {(size_t{1} << 32) + 3000, 3, 1000}, {3000000000u, INT32_MIN, 1}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(net2::proto::body_rate(c.received, c.elapsed), c.expected);
  }
}

}  // namespace
