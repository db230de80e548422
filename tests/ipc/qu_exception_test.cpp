/*
 * Checks the texts, the error number and the base types of the library's exceptions. One table
 * compares what() of each listed constructor call with the text expected of it; the other tests
 * catch derived exceptions by their bases and look at the std::logic_error layer beneath an IPC
 * error.
 */
#include "ipc/qu_exception.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ipc/qu_time.h"

using namespace quelt::base;
using quelt::ipc::QuIpcError;
using quelt::ipc::QuIpcErrorClosed;
using quelt::ipc::QuIpcErrorClosedByPeer;

namespace {

TEST(qu_exception, every_constructor_composes_its_text) {
  // The zone is fixed, and tzset makes the C library take it up, before a deadline is turned into
  // text.
  setenv("TZ", "UTC", 1);
  tzset();
  QuDeadline deadline(kTimeoutInfinite);
  deadline = QuDeadline(QuTimeout(0, QuTimeout::kMilliseconds));
  // A deadline is a point in time, so its text can't be a literal; the expected string is built
  // from the same object.
  const std::string deadline_text = deadline.ToString();
  // Both fields are std::string, so each text is copied before the temporary exception it came
  // from is destroyed.
  struct case_t {
    std::string what;
    std::string expected;
  } cases[] = {
      {QuException("plain").what(), "plain"},
      {QuParameterError("Session::ctor", "PoolManager").what(),
       "Session::ctor: the 'PoolManager' parameter is invalid"},
      {QuParameterError("Timeout::Set", "Unit", "7").what(),
       "Timeout::Set: the 'Unit' parameter contains invalid value '7'"},
      {QuSystemError("poll", 4).what(), std::string("poll: [4] ") + std::strerror(4)},
      {QuTimedOut("QuSocket::Receive", QuTimeout(100, QuTimeout::kMilliseconds)).what(),
       "a waiting of QuSocket::Receive: timed out (timeout= 100 ms)"},
      {QuTimedOut("the 'x' event", deadline).what(), "the 'x' event: timed out (deadline=" + deadline_text + ")"},
      {QuTimedOut("op", boost::posix_time::milliseconds(1500)).what(),
       "a waiting of op: timed out (timeout=00:00:01.500000)"},
      {QuThreadCanceled().what(), "thread has been canceled"},
      {QuThreadCanceled("RefCounter").what(), "RefCounter: thread has been canceled"},
      {QuSessionClosed().what(), "session has been closed: thread has been canceled"},
      {QuSessionDestroyed("TerminalSessionState").what(),
       "TerminalSessionStatesession has been deleted: thread has been canceled"},
      {QuNeedRecall().what(), "function should be recalled"},
      {QuIpcError("where ", nullptr, "text").what(), "where text"},
      {QuIpcErrorClosed("Socket::WaitReadable for ", nullptr, "- closed").what(), "Socket::WaitReadable for - closed"},
      {QuIpcErrorClosedByPeer("QuSocket::Receive for ", nullptr, "- closed by peer").what(),
       "QuSocket::Receive for - closed by peer"},
  };
  for (const case_t& c : cases) EXPECT_EQ(c.expected, c.what);
}

TEST(qu_exception, system_error_keeps_its_number) { EXPECT_EQ(110, QuSystemError("x", 110).Errno()); }

TEST(qu_exception, family_is_caught_by_its_roots) {
  EXPECT_THROW(throw QuSessionClosed(), QuThreadCanceled);
  EXPECT_THROW(throw QuSessionDestroyed("x"), QuThreadCanceled);
  EXPECT_THROW(throw QuNeedRecall(), QuException);
  EXPECT_THROW(throw QuIpcErrorClosedByPeer("a", nullptr, "b"), QuIpcErrorClosed);
  EXPECT_THROW(throw QuIpcErrorClosed("a", nullptr, "b"), QuException);
  EXPECT_THROW(throw QuTimedOut("a", kTimeoutNowait), std::logic_error);
}

TEST(qu_exception, ipc_error_keeps_the_logic_error_text_empty) {
  const QuIpcErrorClosed error("where", nullptr, "text");
  // The qualified name skips the virtual what() and reads the base's own text. The full text is
  // the two parts joined with no separator, so any space must come from the caller, as in "where "
  // in the table above.
  EXPECT_STREQ("", error.std::logic_error::what());
  EXPECT_STREQ("wheretext", error.what());
}

}  // namespace
