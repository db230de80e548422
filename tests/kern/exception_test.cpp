/*
 * Tests the error objects and the shells that carry them through throw and catch. KERN_RAISE
 * throws a shell that owns an object with the reason and the place, and KERN_RAISE_CAUSE also
 * links an earlier object as the cause. The tests follow that ownership through release, copying
 * and chaining, then switch backtraces on to see which catch points an error records. The
 * remaining tests cover helpers for formatting, errno texts, demangling, thread names and strings.
 */
#include "kern/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Raises from a fixed line so the tests can check the recorded place.
constexpr int raise_line = __LINE__ + 2;
[[noreturn]] void raise_eof(const char* text) {
  KERN_RAISE(eof_io_exception, "%s", text);
}

// raise_inside_catch_point fills these two before it throws, since the name and line it records
// can only be taken inside that function. The test then builds the expected text from them.
std::string catch_point_function;
int catch_point_line = 0;

void raise_inside_catch_point() {
  // The offset of 1 counts on KERN_CATCH_POINT standing on the very next line, so nothing may be
  // put between the two.
  catch_point_line = __LINE__ + 1;
  KERN_CATCH_POINT();
  catch_point_function = __PRETTY_FUNCTION__;
  KERN_RAISE(parse_exception, "inner");
}

// The catch point ends with the function, so nothing of it is open once the call returns.
void open_and_close_catch_point() { KERN_CATCH_POINT(); }

class backtrace_on_t : public ::testing::Test {
 protected:
  // The switch is static and outlives the test. It has to be off again afterwards, because other
  // tests expect "zero stack".
  void SetUp() override { _d_exception_t::backtrace_enabled = true; }
  void TearDown() override { _d_exception_t::backtrace_enabled = false; }
};

}  // namespace

TEST(exception, raise_records_reason_file_and_line) {
  try {
    raise_eof("end of file reached");
    FAIL() << "nothing thrown";
  } catch (const eof_io_exception_shell_t& e) {
    EXPECT_STREQ("end of file reached", e.what());
    ASSERT_NE(nullptr, e.object());
    EXPECT_STREQ("exception_test.cpp", e.object()->file());
    // raise_line is counted from its own definition, two lines above the KERN_RAISE in raise_eof.
    // A line added between them would make this check fail.
    EXPECT_EQ(raise_line, e.object()->line());
    EXPECT_STREQ("zero stack", e.where());
  }
}

TEST(exception, shell_of_a_parent_kind_catches_every_kind_below_it) {
  // The first four lines climb one chain, from end of file through read error and I/O error to the
  // base shell and std::exception. The last two check a creation error as an open error and a
  // mutex error as a sync error.
  EXPECT_THROW(raise_eof("x"), read_io_error_exception_shell_t);
  EXPECT_THROW(raise_eof("x"), io_error_exception_shell_t);
  EXPECT_THROW(raise_eof("x"), d_exception_t_shell_t);
  EXPECT_THROW(raise_eof("x"), std::exception);
  EXPECT_THROW(KERN_RAISE(creat_io_error_exception, "c"), open_io_error_exception_shell_t);
  EXPECT_THROW(KERN_RAISE(mutex_exception, "m"), sync_exception_shell_t);
}

TEST(exception, what_falls_back_from_reason_to_cause_to_no_reason) {
  try {
    // Formatting "%s" with an empty argument gives a reason that is present but empty, so the
    // fallback texts must not appear.
    KERN_RAISE(parse_exception, "%s", "");
  } catch (const parse_exception_shell_t& e) {
    EXPECT_STREQ("", e.what()) << "an empty message is a reason, not a missing one";
  }
  d_exception_t bare;
  EXPECT_STREQ("NO REASON", bare.what());
  // The reason is null here, so what() takes the text of the cause. The cause is allocated with
  // new and handed over, and the test does not delete it.
  d_exception_t with_cause("f.cpp", 1, new d_exception_t("g.cpp", 2, "root cause"), nullptr);
  EXPECT_STREQ("root cause", with_cause.what());
}

TEST(exception, released_shell_is_an_empty_clone) {
  try {
    raise_eof("gone");
  } catch (eof_io_exception_shell_t& e) {
    // After release the caller owns the object and has to delete it. The shell holds none from
    // then on and answers with fixed texts.
    d_exception_t* object = e.release();
    ASSERT_NE(nullptr, object);
    EXPECT_STREQ("gone", object->what());
    delete object;
    EXPECT_STREQ("NOTHING: I am cloned shell.", e.what());
    EXPECT_STREQ("NOWHERE: I am cloned shell.", e.where());
    EXPECT_STREQ("NO INFO: I am cloned shell.", e.info());
    EXPECT_EQ("NOTHING: I am cloned shell.", e.full_what());
  }
}

TEST(exception, chained_errors_join_with_because_of) {
  try {
    try {
      raise_eof("B");
    } catch (d_exception_t_shell_t& inner) {
      // release takes the object out of the inner shell, so it survives the end of this catch
      // block as the cause of the new error.
      KERN_RAISE_CAUSE(open_io_error_exception, inner.release(), "A");
    }
  } catch (const io_error_exception_shell_t& e) {
    EXPECT_STREQ("A", e.what());
    EXPECT_EQ("A because of B", e.full_what());
    const std::string info = e.info();
    // The outer line is asked from the object, as no constant records it. Entries run from the
    // newest error to its cause, each with its own place and stack.
    const std::string expected = "open_io_error_exception( \"A\" ) at exception_test.cpp:" +
                                 std::to_string(e.object()->line()) +
                                 " [ zero stack ], eof_io_exception( \"B\" ) at exception_test.cpp:" +
                                 std::to_string(raise_line) + " [ zero stack ]";
    EXPECT_EQ(expected, info);
    EXPECT_EQ(info.c_str(), std::string(e.info())) << "info is built once and kept";
  }
}

TEST(exception, full_what_skips_separator_while_text_is_empty) {
  try {
    try {
      raise_eof("B");
    } catch (d_exception_t_shell_t& inner) {
      // The outer reason is empty, so the joined text is plain "B" without a leading "because of".
      KERN_RAISE_CAUSE(parse_exception, inner.release(), "%s", "");
    }
  } catch (const d_exception_t_shell_t& e) {
    EXPECT_EQ("B", e.full_what());
  }
}

TEST(exception, copying_a_shell_hands_the_object_over) {
  parse_exception_shell_t original("moved");
  original.attach("here.cpp", 7);
  // Copying moves the object: the new shell owns it and the source is left empty, although the
  // syntax looks like a plain copy. Assignment below does the same and also replaces the object
  // that the target held.
  parse_exception_shell_t copy(original);
  EXPECT_STREQ("moved", copy.what());
  EXPECT_STREQ("NOTHING: I am cloned shell.", original.what());
  parse_exception_shell_t assigned("other");
  assigned.attach("there.cpp", 9);
  assigned = copy;
  EXPECT_STREQ("moved", assigned.what());
  EXPECT_EQ(nullptr, copy.object());
}

TEST(exception, set_reason_formats_and_replaces) {
  d_exception_t error("f.cpp", 3, "old");
  error.set_reason("%s-%d", "new", 42);
  EXPECT_STREQ("new-42", error.what());
}

TEST(exception, class_names_are_demangled) {
  parse_exception_shell_t shell("x");
  shell.attach("f.cpp", 1);
  EXPECT_STREQ("parse_exception_shell_t", shell.class_name());
  EXPECT_STREQ("parse_exception", shell.object()->class_name());
}

TEST_F(backtrace_on_t, error_raised_inside_a_catch_point_carries_it) {
  try {
    raise_inside_catch_point();
  } catch (const parse_exception_shell_t& e) {
    // where() gives the function and line of the catch point, not the line of the raise inside it.
    const std::string expected =
        "\"" + catch_point_function + "\" exception_test.cpp:" + std::to_string(catch_point_line);
    EXPECT_EQ(expected, e.where());
  }
}

TEST_F(backtrace_on_t, error_raised_after_the_inner_frame_closed_has_no_snapshot) {
  open_and_close_catch_point();
  try {
    KERN_RAISE(parse_exception, "outer");
  } catch (const parse_exception_shell_t& e) {
    EXPECT_STREQ("zero stack", e.where());
    EXPECT_EQ(nullptr, callstack_t::current());
  }
}

TEST(kernel, formatting_switches_to_a_second_pass_at_1024_characters) {
  struct case_t {
    size_t length;
  };
  // 1023 characters and their terminator fill 1024 bytes exactly, and 1024 characters need one
  // byte more, so these two lengths stand on either side of the switch.
  for (const case_t& c : {case_t{0}, case_t{1023}, case_t{1024}, case_t{5000}}) {
    SCOPED_TRACE(c.length);
    // The filler is one character short because the format adds the final z. A result cut at its
    // end would lose that z.
    const std::string body(c.length ? c.length - 1 : 0, 'a');
    const std::string text = c.length ? str_format("%sz", body.c_str()) : str_format("%s", "");
    EXPECT_EQ(c.length, text.size());
    if (c.length) {
      EXPECT_EQ('z', text.back());
    }
  }
}

TEST(kernel, last_error_text_keeps_errno) {
  errno = 0;
  EXPECT_EQ("No errors detected", get_last_error());
  EXPECT_EQ(0, errno);
  // The helper must leave errno as it was, so that a caller can still examine the code after
  // building the text.
  errno = ENOENT;
  EXPECT_EQ("No such file or directory (errno=2)", get_last_error());
  EXPECT_EQ(ENOENT, errno);
}

TEST(kernel, demangled_names) {
  EXPECT_EQ(nullptr, demangled_name_t(nullptr).text());
  EXPECT_STREQ("d_exception_t", demangled_name_t(typeid(d_exception_t).name()).text());
  EXPECT_EQ(nullptr, demangled_name_t("not a mangled name!").text());
}

TEST(kernel, threads_without_a_published_name_are_noname) {
  EXPECT_STREQ("noname", kern_n::current_thread_name());
  kern_n::set_current_thread_name("worker");
  EXPECT_STREQ("worker", kern_n::current_thread_name());
  // Taking the name back also keeps it out of later tests that run on this same thread.
  kern_n::set_current_thread_name(nullptr);
  EXPECT_STREQ("noname", kern_n::current_thread_name());
}

TEST(kernel, clear_string_gives_back_the_buffer) {
  // Emptying a string normally keeps its storage, so the small capacity checked below shows that
  // the large buffer was really given up.
  std::string text(100000, 'x');
  kern_n::clear_string(text);
  EXPECT_TRUE(text.empty());
  EXPECT_LT(text.capacity(), 100u);
}
