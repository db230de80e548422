/*
 * Records the catch point a thread is in and turns chains of points into text. A frame puts its
 * own address into a thread-specific slot, current reads it back, and clone copies a chain to the
 * heap so that it can outlive the stack frame. With backtrace_enabled off, init and current leave
 * the slot alone.
 */
#include "kern/callstack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

bool _d_exception_t::backtrace_enabled = false;
bool _d_exception_t::no_catch_all = false;

pthread_key_t callstack_t::key;

namespace {

pthread_once_t key_once = PTHREAD_ONCE_INIT;

// A value left in the slot at thread end is a live frame on that thread's stack: it must not be freed.
void forget_frame(void*) {}

void make_key() {
  if (pthread_key_create(&callstack_t::key, forget_frame) != 0) {
    fputs("Cannot initialize exception engine", stdout);
    fflush(stdout);
    exit(1);
  }
}

}  // namespace

void create_callstack_key() { pthread_once(&key_once, make_key); }

point_t::~point_t() {
  delete link_;
  delete[] text_;
}

point_t* point_t::clone(const point_t* source) {
  if (!source) return nullptr;
  point_t* copy = new point_t;
  copy->file_ = source->file_;
  copy->line_ = source->line_;
  copy->function_ = source->function_;
  try {
    copy->link_ = clone(source->link_);
  } catch (...) {
    // The copy's link_ is still null here, so this delete frees one point; each outer level of the
    // recursion then does the same for its own.
    delete copy;
    throw;
  }
  return copy;
}

const char* point_t::text() {
  if (text_) return text_;
  // Built in a local string first, so a failed allocation leaves text_ null. Two points give, for
  // example, "f" a.cpp:3, "g" b.cpp:7.
  std::string joined;
  for (const point_t* point = this; point; point = point->link_) {
    if (point != this) joined += ", ";
    if (point->function_) {
      joined += '"';
      joined += point->function_;
      joined += "\" ";
    }
    joined += point->file_ ? point->file_ : "";
    joined += ':';
    joined += std::to_string(static_cast<uint32_t>(point->line_));
  }
  text_ = new char[joined.size() + 1];
  memcpy(text_, joined.c_str(), joined.size() + 1);
  return text_;
}

void callstack_t::init(const char* file, int line, const char* function) {
  file_ = file;
  line_ = line;
  function_ = function;
  // No link to the enclosing frame is made, so a clone of this frame holds a single point.
  link_ = nullptr;
  text_ = nullptr;
  if (!_d_exception_t::backtrace_enabled) return;
  create_callstack_key();
  pthread_setspecific(key, this);
}

void callstack_t::pop() {
  create_callstack_key();
  pthread_setspecific(key, link_);
}

callstack_t* callstack_t::current() {
  if (!_d_exception_t::backtrace_enabled) return nullptr;
  create_callstack_key();
  return static_cast<callstack_t*>(pthread_getspecific(key));
}
