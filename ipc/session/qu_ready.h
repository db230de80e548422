#pragma once

// The maintain loops' multiplexor: one poll(2) over a list of descriptors, reporting every ready entry. No shared
// state; the entries' shared pointers keep their connections alive while it waits.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <vector>

#include "ipc/session/qu_pool_manager.h"

namespace quelt {
namespace ipc {

struct QuEventEntry {
  int descriptor;
  short events;
  short revents;
  QuConnection connection;  // empty for the control pipe
};

typedef std::vector<QuEventEntry> QuEventList;

const size_t kSelectTimedOut = static_cast<size_t>(-1);

// Fills in every entry's revents (0 for those without an event) and returns the index of the first entry with an
// event, or kSelectTimedOut. Positive infinity waits without limit; shorter time-outs are taken in whole
// milliseconds. Interruptions by signals are invisible. QuParameterError for an empty list, QuSystemError when poll
// fails.
size_t SelectReady(QuEventList& entries, const boost::posix_time::time_duration& timeout);

}  // namespace ipc
}  // namespace quelt
