#pragma once

// The error kind of the text protocol and of its command handlers. A handler rejects a command by raising it:
//
//   KERN_RAISE(net2::proto::text_protocol_error, "unexpected parameter count %zu", count);
//
// The command parser catches it around every signal it raises and reports its text as a protocol violation.

#include "kern/exception.h"

namespace net2 {
namespace proto {

KERN_DECLARE_EXCEPTION(text_protocol_error, d_exception_t);

}  // namespace proto
}  // namespace net2
