#pragma once

#include <exception>

// Root of the error objects and holder of the framework's two switches. Both stay off unless a host sets them once,
// before its threads start; they are read without locks.
class _d_exception_t : public std::exception {
 public:
  // Catch points are recorded, new errors take a snapshot and the printers add chain and catch-point lines.
  static bool backtrace_enabled;
  // The last rung of the catch ladder rethrows unknown exceptions instead of logging them.
  static bool no_catch_all;
};
