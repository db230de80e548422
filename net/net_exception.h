#pragma once

// Error kinds of the network library. Catching network_exception_shell_t
// catches every network error (DNS and HTTP ones included); catching
// http_exception_shell_t also catches socket option failures.

#include "kern/exception.h"

KERN_DECLARE_EXCEPTION(network_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(http_exception, network_exception);
KERN_DECLARE_EXCEPTION(socket_exception, http_exception);
