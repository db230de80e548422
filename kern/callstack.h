#pragma once

// Catch points: where a thread currently is. Every base-library method opens one on entry (KERN_CATCH_POINT), so an
// error raised inside carries a snapshot of it. While recording is off a frame costs two stores and one flag test.

#include <pthread.h>

#include <cstdint>

#include "kern/exception_switches.h"

// One catch point; a snapshot is a heap chain of them owned by the error that took it.
class point_t {
 public:
  point_t() = default;
  ~point_t();
  point_t(const point_t&) = delete;
  point_t& operator=(const point_t&) = delete;

  // Deep copy of the chain, without the cached texts; null gives null.
  static point_t* clone(const point_t* source);

  // "\"function\" file:line" per point along the chain, joined by ", "; built once and kept.
  const char* text();

  const char* file() const { return file_; }
  int32_t line() const { return line_; }
  const char* function() const { return function_; }
  const point_t* link() const { return link_; }

 protected:
  const char* file_ = nullptr;
  int32_t line_ = 0;
  const char* function_ = nullptr;
  point_t* link_ = nullptr;  // owned
  char* text_ = nullptr;     // owned
};

// The frame a method opens on its own stack. Closing it leaves the thread without a current catch point.
class callstack_t : public point_t {
 public:
  callstack_t(const char* file, int line, const char* function) {
    if (_d_exception_t::backtrace_enabled) init(file, line, function);
  }
  ~callstack_t() {
    if (_d_exception_t::backtrace_enabled) pop();
  }
  callstack_t(const callstack_t&) = delete;
  callstack_t& operator=(const callstack_t&) = delete;

  void init(const char* file, int line, const char* function);
  void pop();

  // The calling thread's current catch point, or null.
  static callstack_t* current();

  static pthread_key_t key;
};

// Creates callstack_t::key once; ends the process with status 1 when that is impossible.
void create_callstack_key();

#define KERN_CATCH_POINT() callstack_t kern_catch_point_(__FILE_NAME__, __LINE__, __PRETTY_FUNCTION__)
