/*
 * Exercises request_queue, a list of outgoing byte buffers: how the factories store or borrow
 * bytes, how a reserved request's window moves, how queues are joined, moved and cloned, and when
 * completion callbacks run. Contents are compared through bytes_of for a queue as a whole or
 * pieces_of request by request, while completions_t logs callbacks in the order they run. A
 * callback runs when its request is destroyed, so several tests close an inner scope before
 * reading the log. The objects that callbacks write to are declared ahead of the queue, so they
 * outlive it.
 */
#include "net2/request_queue.h"
#include "tests/net2/queue_bytes.h"

#include <gtest/gtest.h>

#include <boost/iostreams/device/mapped_file.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kern/exception.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace {

using net2::request_queue;
typedef request_queue::request request;

using net2_test_n::bytes_of;

// Keeps the request boundaries that bytes_of loses: requests "a" and "b" give {"a", "b"} here but
// "ab" there, and a zero-length request shows up as an empty string.
std::vector<std::string> pieces_of(const request_queue& q) {
  std::vector<std::string> out;
  for (const request& r : q) out.push_back(bytes_of(r));
  return out;
}

// Records every completion: which request, with what outcome.
struct completions_t {
  // In the order the callbacks ran, so a comparison with a list checks order, outcome and the
  // absence of repeats at once.
  std::vector<std::pair<std::string, bool>> calls;
  // The callback captures this, so the log must stay at its address and outlive every request that
  // carries one of its tags.
  request_queue::callback_t tag(const std::string& name) {
    return [this, name](bool sent) { calls.emplace_back(name, sent); };
  }
};

// Copies the text, so callers may pass a temporary string. Without a callback argument the request
// gets an empty one.
request_queue cloned(const std::string& text, request_queue::callback_t callback = request_queue::callback_t()) {
  return request::create_cloned(text.data(), text.size(), std::move(callback));
}

// The front request must come from request::create; for another kind the cast throws
// std::bad_cast. The reference is good only while that request stays in the queue.
net2::request_with_reserved_size& reserved(request_queue& q) {
  return dynamic_cast<net2::request_with_reserved_size&>(q.front());
}

// Writes text at the end of a reserved request's window and takes it in.
void append(net2::request_with_reserved_size& r, const std::string& text) {
  // The first byte past the window still belongs to the request's storage. The copy comes before
  // advance_end checks the bound, so the caller must leave room for the text.
  const boost::asio::mutable_buffer window = r;
  std::memcpy(static_cast<char*>(window.data()) + window.size(), text.data(), text.size());
  // The cast is there because window moves are signed. On an empty window the text must not be
  // empty either: advance_end(0) stops the process there, as a death case below shows.
  r.advance_end(static_cast<long>(text.size()));
}

TEST(request_queue, every_kind_made_by_its_factory_holds_its_bytes) {
  const std::string text = "abcdef";
  // A separate copy, because take empties the string it is given and text is still needed for the
  // expected value and the cloned row.
  std::string taken = text;
  char writable[] = "mutable";
  const char constant[] = "constant";
  boost::shared_array<char> array(new char[4]);
  std::memcpy(array.get(), "arr!", 4);
  // A void pointer has lost the array type, so the deleter casts back to char* and matches new
  // char[] with delete[].
  boost::shared_ptr<void> pointer(new char[3], [](void* p) { delete[] static_cast<char*>(p); });
  std::memcpy(pointer.get(), "ptr", 3);

  struct case_t {
    const char* kind;
    request_queue queue;
    std::string expected;
  };
  // The reserved request has 16 bytes of storage but an empty window, so it holds nothing yet.
  // Kinds given a length take just that many bytes ("mut" from "mutable"), and the text forms stop
  // at the first NUL, which is why "cloned\0tail" gives "cloned".
  case_t cases[] = {
      {"reserved", request::create(16, {}), ""},
      {"string", request::take(taken, {}), text},
      {"shared string", request::create_sptr(boost::make_shared<const std::string>("shared"), {}), "shared"},
      {"shared array", request::create_sptr(array, 4, {}), "arr!"},
      {"shared pointer", request::create_sptr(pointer, 3, {}), "ptr"},
      {"cloned", request::create_cloned(text.data(), 3, {}), "abc"},
      {"cloned text", request::create_cloned("cloned\0tail", {}), "cloned"},
      {"mutable", request::wrap_mutable_buf(writable, 3, {}), "mut"},
      {"mutable text", request::wrap_mutable_buf(writable, {}), "mutable"},
      {"const", request::wrap_const_buf(constant, 5, {}), "const"},
      {"const text", request::wrap_const_buf(constant, {}), "constant"},
  };
  for (case_t& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_FALSE(c.queue.empty());
    // Front and back being one object proves that the factory made exactly one request.
    EXPECT_EQ(&c.queue.front(), &c.queue.back());
    EXPECT_EQ(bytes_of(c.queue), c.expected);
    EXPECT_EQ(c.queue.data_size(), c.expected.size());
  }
  EXPECT_TRUE(taken.empty());
}

TEST(request_queue, wrapping_kinds_view_the_callers_memory_without_copying) {
  char writable[] = "hello";
  request_queue q = request::wrap_mutable_buf(writable, {});
  const boost::asio::mutable_buffer view = q.front();
  EXPECT_EQ(view.data(), static_cast<void*>(writable));
  // Writing through the view changes the caller's array, so the request holds no copy and the
  // array has to outlive it.
  static_cast<char*>(view.data())[0] = 'J';
  EXPECT_STREQ(writable, "Jello");
}

TEST(request_queue, mapped_file_gives_its_mapping_and_a_null_writable_view_when_read_only) {
  test_support_n::temp_dir_t dir;
  const std::string path = dir.write("mapped", "mapped bytes");
  auto read_only = boost::make_shared<boost::iostreams::mapped_file>(path, boost::iostreams::mapped_file::readonly);
  request_queue ro = request::create_sptr(read_only, {});
  EXPECT_EQ(bytes_of(ro), "mapped bytes");
  const boost::asio::mutable_buffer none = ro.front();
  // The read-only mapping gives a null pointer but still reports its 12 bytes, so a caller has to
  // test data() and not size() before writing.
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 12u);

  auto writable = boost::make_shared<boost::iostreams::mapped_file>(path, boost::iostreams::mapped_file::readwrite);
  request_queue rw = request::create_sptr(writable, {});
  const boost::asio::mutable_buffer view = rw.front();
  EXPECT_EQ(view.data(), writable->data());
  EXPECT_EQ(view.size(), 12u);
}

TEST(request_queue, constant_request_refuses_a_mutable_view) {
  request_queue q = request::wrap_const_buf("fixed", {});
  try {
    // The conversion itself throws, before any byte could be written; the outer cast only discards
    // the result.
    static_cast<void>(static_cast<boost::asio::mutable_buffer>(q.front()));
    FAIL() << "no exception";
  } catch (const BUG_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "mutable buffer not available for constant request");
  }
}

TEST(request_queue, take_leaves_the_callers_string_empty_even_when_it_was_empty) {
  std::string empty;
  request_queue q = request::take(empty, {});
  // empty() asks about requests, not bytes: one zero-length request makes the queue non-empty
  // while data_size() stays 0.
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(q.data_size(), 0u);
  // At 1000 characters the text lives on the heap, so handing over the string keeps its address. A
  // short string may be stored inside the string object, and its address would then change.
  std::string text(1000, 'x');
  const char* storage = text.data();
  request_queue big = request::take(text, {});
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(static_cast<boost::asio::const_buffer>(big.front()).data(), storage);
}

// Trace of the window as [begin, end): it grows to [0, 8), then [0, 15) with COMMAND, and skipping
// the head room gives [8, 15). Moving begin by -2 gives [6, 15), which is 9 bytes, and +2 undoes
// it. Moving end by -3 leaves [8, 12), "COMM".
TEST(request_queue, reserved_window_moves_both_ways_inside_its_storage) {
  request_queue q = request::create(32, {});
  net2::request_with_reserved_size& r = reserved(q);
  EXPECT_EQ(r.capacity(), 32u);
  EXPECT_EQ(q.data_size(), 0u);
  // A builder reserves head room, writes after it, then skips the part it did not fill.
  r.advance_end(8);
  append(r, "COMMAND");
  EXPECT_EQ(q.data_size(), 15u);
  r.advance_begin(8);
  EXPECT_EQ(bytes_of(q), "COMMAND");
  r.advance_begin(-2);
  EXPECT_EQ(q.data_size(), 9u);
  r.advance_begin(2);
  r.advance_end(-3);
  EXPECT_EQ(bytes_of(q), "COMM");
  // The end stands at 8 + 4 = 12, so this move of 20 lands exactly on the capacity of 32 and
  // leaves 24 bytes in the window.
  r.advance_end(32 - 8 - 4);
  EXPECT_EQ(q.data_size(), 24u);
}

TEST(request_queue, reserved_window_starts_at_the_storage_and_takes_exactly_n_bytes) {
  request_queue q = request::create(5, {});
  net2::request_with_reserved_size& r = reserved(q);
  const boost::asio::const_buffer empty = r;
  r.advance_end(5);
  const boost::asio::const_buffer full = r;
  // Moving the end leaves the begin where it was, and a window may fill the storage to its last
  // byte.
  EXPECT_EQ(full.data(), empty.data());
  EXPECT_EQ(full.size(), 5u);
}

// One wrong move of a window, with the valid moves that lead up to it and a part of the assertion
// text it must print.
struct window_case_t {
  const char* name;
  long begin_first;  // moves applied before the faulty one
  long end_first;
  bool move_end;
  long faulty;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const window_case_t& c, std::ostream* os) { *os << c.name; }

class request_queue_death : public ::testing::TestWithParam<window_case_t> {};

TEST_P(request_queue_death, window_assertion_stops_the_process) {
  const window_case_t c = GetParam();
  // Everything happens inside the lambda, which EXPECT_DEATH runs in a child process, so the
  // stopped process is never the test runner's own.
  auto run = [&] {
    request_queue q = request::create(16, {});
    net2::request_with_reserved_size& r = reserved(q);
    // The end moves before the begin, although the fields are declared the other way round,
    // because begin has to stay below end. Zero moves are skipped, since advance_end(0) on an
    // empty window is itself one of the faults tested.
    if (c.end_first != 0) r.advance_end(c.end_first);
    if (c.begin_first != 0) r.advance_begin(c.begin_first);
    if (c.move_end) {
      r.advance_end(c.faulty);
    } else {
      r.advance_begin(c.faulty);
    }
  };
  EXPECT_DEATH(run(), c.text);
}

// Capacity is 16, so an end of 17 fails, whether reached at once or as 10 + 7. A move may not
// leave the window empty: 4 - 4 = 0 for the end and begin 8 against end 8 both stop the process,
// as does begin 2 + 7 = 9 past end 8.
INSTANTIATE_TEST_SUITE_P(
    windows, request_queue_death,
    ::testing::Values(
        window_case_t{"end_past_capacity", 0, 0, true, 17, "bottom bound of buffer's request"},
        window_case_t{"end_past_capacity_later", 0, 10, true, 7, "bottom bound of buffer's request"},
        window_case_t{"end_to_empty", 0, 4, true, -4, "real begin of request buffer"},
        window_case_t{"empty_window_cannot_stay_empty", 0, 0, true, 0, "real begin of request buffer"},
        window_case_t{"begin_before_storage", 0, 8, false, -1, "top bound of buffer's request"},
        window_case_t{"begin_to_end", 0, 8, false, 8, "real end of request buffer"},
        window_case_t{"begin_past_end", 2, 8, false, 7, "real end of request buffer"}),
    [](const ::testing::TestParamInfo<window_case_t>& info) { return std::string(info.param.name); });

// Popping from an empty queue is an assertion and not an exception, so callers have to check
// empty() first.
TEST(request_queue_death, pop_front_of_an_empty_queue_stops_the_process) {
  EXPECT_DEATH(
      {
        request_queue q;
        q.pop_front();
      },
      "pop front for empty queue");
}

TEST(request_queue, splice_pop_clone_and_size_edge_cases) {
  struct case_t {
    const char* name;
    std::vector<std::string> target;
    std::vector<std::string> other;
    bool front;
    std::vector<std::string> expected;
  };
  const case_t cases[] = {
      {"back empty into empty", {}, {}, false, {}},
      {"back empty into one", {"a"}, {}, false, {"a"}},
      {"front empty into two", {"a", "b"}, {}, true, {"a", "b"}},
      {"back one into empty", {}, {"x"}, false, {"x"}},
      {"front one into empty", {}, {"x"}, true, {"x"}},
      {"back two after two", {"a", "b"}, {"c", "d"}, false, {"a", "b", "c", "d"}},
      {"front two before two", {"a", "b"}, {"c", "d"}, true, {"c", "d", "a", "b"}},
      {"zero-length requests count", {"", "a"}, {""}, false, {"", "a", ""}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    request_queue target;
    request_queue other;
    for (const std::string& s : c.target) target.push_back(cloned(s));
    for (const std::string& s : c.other) other.push_back(cloned(s));
    // The whole other list goes in as a block and keeps its own order: {"c", "d"} in front of
    // {"a", "b"} gives c, d, a, b and not d, c, a, b.
    if (c.front) {
      target.push_front(other);
    } else {
      target.push_back(other);
    }
    // The requests change owner and are not copied, so the other queue has to end up empty.
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(pieces_of(target), c.expected);
    size_t size = 0;
    for (const std::string& s : c.expected) size += s.size();
    EXPECT_EQ(target.data_size(), size);

    // The clone copies the bytes and leaves the source as it was.
    request_queue copy = target.clone();
    EXPECT_EQ(pieces_of(copy), c.expected);
    EXPECT_EQ(pieces_of(target), c.expected);
    if (!c.expected.empty()) {
      EXPECT_NE(&copy.front(), &target.front());
      // Walks to the last request from the front and compares it with back(), which catches a tail
      // that did not follow the splice.
      request* last = nullptr;
      for (request& r : target) last = &r;
      EXPECT_EQ(&target.back(), last);
    }

    // Popping every request leaves an empty queue with both ends cleared, and a push works again afterwards.
    for (const std::string& s : c.expected) {
      // The popped request comes back as a queue of its own that holds nothing else.
      request_queue head = target.pop_front();
      EXPECT_EQ(pieces_of(head), std::vector<std::string>{s});
      EXPECT_EQ(&head.front(), &head.back());
    }
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(target.begin(), target.end());
    target.push_back(cloned("again"));
    // A tail left over from the drained queue would show here, because a single request must be
    // both ends.
    EXPECT_EQ(&target.front(), &target.back());
  }
}

TEST(request_queue, moving_a_queue_transfers_its_requests_and_empties_the_source) {
  request_queue a = cloned("one");
  a.push_back(cloned("two"));
  request_queue b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(pieces_of(b), (std::vector<std::string>{"one", "two"}));
  // The ref takes the requests out of b at once, so b is already empty before c is built from the
  // ref.
  request_queue::ref carried = b;
  EXPECT_TRUE(b.empty());
  request_queue c(carried);
  EXPECT_EQ(bytes_of(c), "onetwo");
  b = std::move(c);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(bytes_of(b), "onetwo");
}

TEST(request_queue, a_clone_carries_no_callback_and_completes_none_of_the_source) {
  completions_t log;
  request_queue q = request::wrap_const_buf("constant", log.tag("const"));
  q.push_back(cloned("x", log.tag("x")));
  {
    request_queue copy = q.clone();
    // A clone that kept the callbacks would complete the source's requests a second time when it
    // is destroyed.
    for (request& r : copy) EXPECT_FALSE(r.callback());
  }
  EXPECT_TRUE(log.calls.empty());
}

TEST(request_queue, every_callback_runs_once_true_only_when_marked) {
  completions_t log;
  {
    request_queue q = cloned("a", log.tag("marked"));
    q.push_back(cloned("b", log.tag("unmarked")));
    q.push_back(cloned("c"));  // no callback at all
    // Marks the front request alone; the second one still completes with false, and the third
    // shows that a missing callback is harmless.
    q.front().mark_as_send();
  }
  EXPECT_EQ(log.calls, (std::vector<std::pair<std::string, bool>>{{"marked", true}, {"unmarked", false}}));
}

TEST(request_queue, dropping_clearing_or_assigning_over_completes_with_false) {
  completions_t log;
  request_queue q = cloned("a", log.tag("cleared"));
  q.clear();
  EXPECT_TRUE(q.empty());
  // The queue is empty after clear(), so this assignment completes nothing. The next one replaces
  // "b" and so completes "assigned over".
  q = cloned("b", log.tag("assigned over"));
  q = cloned("c", log.tag("survivor"));
  {
    std::string text = "d";
    request_queue dropped = request::take(text, log.tag("dropped"));
  }
  const std::vector<std::pair<std::string, bool>> expected = {{"cleared", false}, {"assigned over", false},
                                                              {"dropped", false}};
  // "survivor" is missing because its request is still in q. It completes with true only after
  // being marked and cleared below, as the fourth call.
  EXPECT_EQ(log.calls, expected);
  q.front().mark_as_send();
  q.clear();
  EXPECT_EQ(log.calls.back(), (std::pair<std::string, bool>{"survivor", true}));
  EXPECT_EQ(log.calls.size(), 4u);
}

TEST(request_queue, callback_runs_after_the_kinds_holdings_are_released) {
  boost::weak_ptr<const std::string> watch;
  // Starts as true, so the test also fails if the callback never runs.
  bool alive_in_callback = true;
  {
    auto text = boost::make_shared<const std::string>("shared");
    watch = text;
    request_queue q = request::create_sptr(text, [&](bool) { alive_in_callback = !watch.expired(); });
    // Drops the test's own reference. The request is then the sole owner, and watch expires as
    // soon as it lets the string go.
    text.reset();
  }
  EXPECT_FALSE(alive_in_callback);
}

TEST(request_queue, a_throwing_callback_is_logged_and_the_rest_of_the_queue_completes) {
  // Installed before the scope below, since the errors are logged while the queue is being
  // destroyed.
  capture_logger_t* capture = install_capture_logger();
  completions_t log;
  {
    // Three sorts of exception in turn: one derived from std::exception, an allocation failure and
    // a plain int. The fourth request has to complete in spite of them.
    request_queue q = cloned("a", [](bool) { throw std::runtime_error("boom"); });
    q.push_back(cloned("b", [](bool) { throw std::bad_alloc(); }));
    q.push_back(cloned("c", [](bool) { throw 42; }));
    q.push_back(cloned("d", log.tag("last")));
  }
  EXPECT_EQ(log.calls, (std::vector<std::pair<std::string, bool>>{{"last", false}}));
  std::vector<std::string> errors;
  for (const capture_logger_t::line_t& line : capture->lines()) {
    if (line.level == 1) errors.push_back(line.text);
  }
  // The base library logs one line per " because of " piece.
  const std::string head = "[Request] Request callback handler has failed because of ";
  // Two lines for each failure, a common head and an indented cause. The cause is the exception's
  // own text for runtime_error, and fixed wording for bad_alloc and for the int.
  EXPECT_EQ(errors, (std::vector<std::string>{head, "  boom", head, "  no enough memory", head, "  general error"}));
  if_logger_t::Log.replace(nullptr);
}

}  // namespace
