#pragma once

// The error of a server command whose parameters do not parse; raised with KERN_RAISE like the base library's kinds.

#include "kern/exception.h"

KERN_DECLARE_EXCEPTION(protocommand_exception, parse_exception);
