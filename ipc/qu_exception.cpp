/*
 * Composes the exceptions' texts at construction, from whatever parts the thrower supplies and
 * each class's fixed wording.
 */
#include "ipc/qu_exception.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>

#include "ipc/qu_socket.h"
#include "ipc/qu_time.h"

namespace quelt {
namespace base {

QuParameterError::QuParameterError(const std::string& where, const std::string& parameter)
    : QuException(where + ": the '" + parameter + "' parameter is invalid") {}

QuParameterError::QuParameterError(const std::string& where, const std::string& parameter, const std::string& value)
    : QuException(where + ": the '" + parameter + "' parameter contains invalid value '" + value + "'") {}

// The error number is handed in, not read from errno here, so the thrower can save it early. On
// Linux, "open" with 2 gives "open: [2] No such file or directory".
QuSystemError::QuSystemError(const std::string& text, int error)
    : QuException(text + ": [" + std::to_string(error) + "] " + std::strerror(error)), errno_(error) {}

QuTimedOut::QuTimedOut(const std::string& what, const QuTimeout& timeout)
    : QuException("a waiting of " + what + ": timed out (timeout=" + timeout.ToString() + ")") {}

QuTimedOut::QuTimedOut(const std::string& what, const QuDeadline& deadline)
    : QuException(what + ": timed out (deadline=" + deadline.ToString() + ")") {}

QuTimedOut::QuTimedOut(const std::string& what, const boost::posix_time::time_duration& duration)
    : QuException("a waiting of " + what + ": timed out (timeout=" + boost::posix_time::to_simple_string(duration) +
                  ")") {}

QuThreadCanceled::QuThreadCanceled() : QuException("thread has been canceled") {}

QuThreadCanceled::QuThreadCanceled(const std::string& where) : QuException(where + ": thread has been canceled") {}

// The tag picks the constructor that takes the text as it is; the public one-string form would add
// ": thread has been canceled" a second time.
QuSessionClosed::QuSessionClosed()
    : QuThreadCanceled("session has been closed: thread has been canceled", text_tag_t()) {}

// The where text is joined without a separator, so it has to end with its own.
QuSessionDestroyed::QuSessionDestroyed(const std::string& where)
    : QuThreadCanceled(where + "session has been deleted: thread has been canceled", text_tag_t()) {}

QuNeedRecall::QuNeedRecall() : QuException("function should be recalled") {}

}  // namespace base

namespace ipc {

// The base text stays empty because what() returns message_ instead. Copying this into a plain
// QuException would lose the text, so catch it by reference. The connection may be null and is not
// kept.
QuIpcError::QuIpcError(const std::string& where, const QuIfIPC* connection, const std::string& text)
    : base::QuException(std::string()),
      message_(where + (connection != nullptr ? connection->Description() : std::string()) + text) {}

}  // namespace ipc
}  // namespace quelt
