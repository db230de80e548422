/*
 * Builds an array of poll records parallel to the caller's entries, waits on it for the converted
 * time-out and copies each result back to the entry of the same index. When poll times out or
 * fails, the entries' revents keep the values they had before the call.
 */
#include "ipc/session/qu_ready.h"

#include <poll.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>

#include "ipc/qu_exception.h"
#include "ipc/session/qu_log_if.h"

namespace quelt {
namespace ipc {

namespace {

int PollMillis(const boost::posix_time::time_duration& timeout) {
  if (timeout.is_pos_infinity()) return -1;
  // Negative infinity and not-a-date-time have no usable count, and a negative number passed on
  // would make poll wait without limit, so all of them become a poll that does not block.
  if (timeout.is_special() || timeout.is_negative()) return 0;
  // Rounds down: 1999 microseconds give 1, and 999 give 0, which does not block.
  const long long millis = timeout.total_microseconds() / 1000;
  return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

}  // namespace

size_t SelectReady(QuEventList& entries, const boost::posix_time::time_duration& timeout) {
  if (entries.empty()) {
    LogIf(LogClass::kFatal, [] {
      return std::string("::SelectReady: nothing for waiting - control fd is invalid and not IPC descriptors");
    });
    throw base::QuParameterError("::SelectReady", "connections for waiting");
  }
  std::vector<struct pollfd> records;
  records.reserve(entries.size());
  for (const QuEventEntry& entry : entries) records.push_back({entry.descriptor, entry.events, 0});
  const int millis = PollMillis(timeout);
  int count = 0;
  while ((count = ::poll(records.data(), records.size(), millis)) < 0 && errno == EINTR) {
  }
  if (count < 0) {
    // Saved first, because building and writing the log line may change errno.
    const int error = errno;
    LogIf(LogClass::kError, [&] {
      return "multiplexor waiting for " + std::to_string(entries.size()) + " connections was failed : " +
             std::strerror(error);
    });
    throw base::QuSystemError("multiplexor fails", error);
  }
  if (count == 0) {
    LogIf(LogClass::kDebug, [&] {
      return "::SelectReady: waiting for " + std::to_string(entries.size()) + " connections is timed out (timeout=" +
             boost::posix_time::to_simple_string(timeout) + ")";
    });
    return kSelectTimedOut;
  }
  assert(records.size() == entries.size());
  size_t first = kSelectTimedOut;
  for (size_t i = 0; i < records.size(); ++i) {
    // Written before the zero check, so an entry without an event loses a value left from an
    // earlier wait.
    entries[i].revents = records[i].revents;
    if (records[i].revents == 0) continue;
    if (first == kSelectTimedOut) first = i;
    LogIf(LogClass::kDebug, [&] {
      return "::SelectReady: an event(0x" + HexText(static_cast<unsigned short>(records[i].revents)) +
             ") is occured for connection(fd=" + std::to_string(records[i].fd) + ")";
    });
  }
  if (first == kSelectTimedOut) {
    throw base::QuException("::SelectReady - poller method doesn't return ready connections");
  }
  return first;
}

}  // namespace ipc
}  // namespace quelt
