/*
 * Builds, hands over and prints errors made of a thrown shell and a heap object with its chain of
 * causes. A shell first formats its message, then install puts the new object in and moves that
 * message into the object's reason. From then on the shell forwards its queries to the object, and
 * each copy of the shell takes the object away from its source. Class names and the info text are
 * worked out on first use and kept in mutable members without a lock, so even const calls on one
 * error must not run on two threads at once.
 */
#include "kern/exception.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <typeinfo>

namespace {

// An array, not a pointer: set_reason_v relies on sizeof to count the text with its terminating
// null.
const char set_reason_failure_text[] = "d_exception_t::set_reason failed because of exception";

// Null stays null, so a missing reason remains distinct from an empty one. The caller frees the
// copy with delete[].
char* copy_text(const char* text) {
  if (!text) return nullptr;
  const size_t size = strlen(text) + 1;
  char* copy = new char[size];
  memcpy(copy, text, size);
  return copy;
}

// A snapshot is taken only while recording is on and the thread is inside a catch point.
point_t* take_snapshot() {
  if (!_d_exception_t::backtrace_enabled) return nullptr;
  return point_t::clone(callstack_t::current());
}

// A separate flag marks the work as done because a failed demangling leaves a null name, which
// would otherwise be tried again on every call.
const char* fill_class_name(demangled_name_t& name, bool& filled, const std::type_info& type) {
  if (!filled) {
    name = demangled_name_t(type.name());
    filled = true;
  }
  return name.text();
}

unsigned long long address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

d_exception_t::d_exception_t(const char* file, int line, const char* reason)
    : d_exception_t(file, line, nullptr, reason) {}

d_exception_t::d_exception_t(const char* file, int line, d_exception_t* cause, const char* reason)
    : file_(file), line_(line) {
  reason_ = copy_text(reason);
  // The destructor does not run for an object whose constructor throws, so the reason copied above
  // has to be freed by hand.
  try {
    snapshot_ = take_snapshot();
  } catch (...) {
    delete[] reason_;
    throw;
  }
  // Taken last, when nothing can throw any more: if construction fails, the cause still belongs to
  // the caller, and attach_object's unique_ptr deletes it exactly once.
  cause_ = cause;
}

d_exception_t::~d_exception_t() {
  // Deleting the cause runs this same destructor on it, so the whole chain goes with its first
  // error.
  delete cause_;
  delete[] reason_;
  delete[] info_;
  delete snapshot_;
}

const char* d_exception_t::what() const noexcept {
  if (reason_) return reason_;
  if (cause_) return cause_->what();
  return "NO REASON";
}

void d_exception_t::set_reason(const char* format, ...) {
  va_list args;
  va_start(args, format);
  set_reason_v(format, args);
  va_end(args);
}

// The old reason is freed before formatting, so args must not point into it. If even the small
// fallback text cannot be allocated, reason_ stays null and what() moves on to the cause or "NO
// REASON".
void d_exception_t::set_reason_v(const char* format, va_list args) {
  delete[] reason_;
  reason_ = nullptr;
  try {
    reason_ = copy_text(str_vformat(format, args).c_str());
  } catch (...) {
    reason_ = new (std::nothrow) char[sizeof set_reason_failure_text];
    if (reason_) memcpy(reason_, set_reason_failure_text, sizeof set_reason_failure_text);
  }
}

const char* d_exception_t::class_name() const {
  return fill_class_name(class_name_, class_name_filled_, typeid(*this));
}

const char* d_exception_t::where() const { return snapshot_ ? snapshot_->text() : "zero stack"; }

// Walks from this error to its last cause. With no snapshots, an error A with reason x caused by a
// B without a reason reads: A( "x" ) at a.cpp:12 [ zero stack ], B at b.cpp:7 [ zero stack ]. The
// text is kept, so the pointer stays valid as long as this object lives.
const char* d_exception_t::info() const {
  if (info_) return info_;
  std::string text;
  for (const d_exception_t* error = this; error; error = error->cause_) {
    if (error != this) text += ", ";
    const char* name = error->class_name();
    text += name ? name : "unknown_type";
    if (error->reason_) {
      text += "( \"";
      text += error->reason_;
      text += "\" )";
    }
    text += " at ";
    text += error->file_ ? error->file_ : "(unknown file)";
    text += ':';
    text += std::to_string(static_cast<unsigned>(error->line_));
    text += " [ ";
    text += error->where();
    text += " ]";
  }
  info_ = copy_text(text.c_str());
  return info_;
}

void d_exception_t::dump(const char* prefix, bool recursive, int depth) const {
  if (recursive) {
    printf("%3d. ", depth);
    fflush(stdout);
  }
  const char* name = class_name();
  printf("%s%s@0x%08llX \"%s\" @0x%08llX %s:%u -> 0x%08llX [0x%08llX]\n", prefix ? prefix : "", name ? name : "",
         address(this), reason_ ? reason_ : "NO REASON", address(reason_), file_ ? file_ : "",
         static_cast<unsigned>(line_), address(cause_), address(snapshot_));
  fflush(stdout);
  if (recursive && cause_) cause_->dump(prefix, true, depth + 1);
}

// Only formats the message; there is no object until attach runs, and what() does not show the
// message before that.
d_exception_t_shell_t::d_exception_t_shell_t(const char* format, ...) {
  va_list args;
  va_start(args, format);
  set_message_v(format, args);
  va_end(args);
}

// The object pointer is mutable so that a const source can give it up; otherwise two shells would
// delete the same object. The cached class name is not copied, so a shell copied as its base type
// finds its own name.
d_exception_t_shell_t::d_exception_t_shell_t(const d_exception_t_shell_t& other)
    : std::exception(other), message_(other.message_), object_(other.object_) {
  other.object_ = nullptr;
}

d_exception_t_shell_t& d_exception_t_shell_t::operator=(const d_exception_t_shell_t& other) {
  // Without this check, self-assignment would delete the object and then lose it.
  if (this == &other) return *this;
  // Copying the text may throw, so it comes first, while both shells still hold their own objects.
  message_ = other.message_;
  delete object_;
  object_ = other.object_;
  other.object_ = nullptr;
  return *this;
}

d_exception_t_shell_t::~d_exception_t_shell_t() { delete object_; }

void d_exception_t_shell_t::set_message_v(const char* format, va_list args) { str_vformat_to(message_, format, args); }

void d_exception_t_shell_t::install(d_exception_t* object) {
  delete object_;
  object_ = object;
  // The "%s" keeps percent signs in the finished message from being read as conversions.
  object_->set_reason("%s", message_.c_str());
  kern_n::clear_string(message_);
}

const char* d_exception_t_shell_t::what() const noexcept {
  return object_ ? object_->what() : "NOTHING: I am cloned shell.";
}

d_exception_t* d_exception_t_shell_t::release() {
  d_exception_t* object = object_;
  object_ = nullptr;
  return object;
}

const char* d_exception_t_shell_t::where() const {
  return object_ ? object_->where() : "NOWHERE: I am cloned shell.";
}

const char* d_exception_t_shell_t::info() const {
  return object_ ? object_->info() : "NO INFO: I am cloned shell.";
}

// An error "load failed" caused by "cannot open x" gives "load failed because of cannot open x".
// An empty shell gives just its placeholder text.
std::string d_exception_t_shell_t::full_what() const {
  std::string text = what();
  for (const d_exception_t* error = object_ ? object_->cause() : nullptr; error; error = error->cause()) {
    if (!text.empty()) text += " because of ";
    text += error->what();
  }
  return text;
}

const char* d_exception_t_shell_t::class_name() const {
  return fill_class_name(class_name_, class_name_filled_, typeid(*this));
}

void d_exception_t_shell_t::dump(const char* prefix, bool recursive) const {
  const char* name = class_name();
  printf("%s%s@0x%08llX -> 0x%08llX\n", prefix ? prefix : "", name ? name : "", address(this), address(object_));
  fflush(stdout);
  if (!recursive) return;
  if (object_) {
    // The shell's own line counts as level 1, so the object starts at 2 and its causes follow from
    // 3.
    object_->dump(prefix, true, 2);
  } else {
    printf("  2. %sNo impl\n", prefix ? prefix : "");
    fflush(stdout);
  }
}
