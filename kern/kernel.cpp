/*
 * Gives the lowest layer its text formatting, error texts, thread identity, time calls and type
 * name demangling. The formatting calls all end in str_vformat_to, which turns a failure into text
 * in the target. It and get_last_error use each other: the error text is built by the formatter,
 * and a failed format asks for the error text. The thread name is kept per thread, so reading it
 * needs no lock.
 */
#include "kern/kernel.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "kern/callstack.h"

namespace {

constexpr int first_pass_size = 1024;

thread_local const char* thread_name = nullptr;

void set_format_failure(std::string& target, const std::string& cause) {
  // Building the message allocates and may throw as well; the target is then left empty.
  try {
    target = "vsnprintf failed because of " + cause;
  } catch (const std::exception&) {
    target.clear();
  }
}

}  // namespace

void str_vformat_to(std::string& target, const char* format, va_list args) {
  try {
    target.resize(first_pass_size);
    va_list first;
    // vsnprintf uses up the list it is given, so each pass works on its own copy.
    va_copy(first, args);
    int length = vsnprintf(&target[0], first_pass_size, format, first);
    va_end(first);
    // The returned length excludes the terminating null: 1023 characters fit the first pass, while
    // 1024 need a second one with 1025 bytes.
    if (length >= 0 && length < first_pass_size) {
      target.resize(length);
      return;
    }
    if (length >= first_pass_size) {
      target.resize(static_cast<size_t>(length) + 1);
      va_list second;
      va_copy(second, args);
      length = vsnprintf(&target[0], target.size(), format, second);
      va_end(second);
      if (length >= 0) {
        target.resize(length);
        return;
      }
    }
    set_format_failure(target, get_last_error());
  } catch (const std::exception& e) {
    set_format_failure(target, e.what());
  }
}

void str_format_to(std::string& target, const char* format, ...) {
  va_list args;
  va_start(args, format);
  str_vformat_to(target, format, args);
  va_end(args);
}

std::string str_vformat(const char* format, va_list args) {
  std::string text;
  str_vformat_to(text, format, args);
  return text;
}

std::string str_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = str_vformat(format, args);
  va_end(args);
  return text;
}

namespace kern_n {

const char* const unknown_thread_name = "noname";

void clear_string(std::string& text) {
  KERN_CATCH_POINT();
  text.resize(0);
  text.reserve(0);
  // The temporary takes over the old buffer and frees it at the end of this statement; reserve(0)
  // alone is only a request.
  std::string().swap(text);
}

const char* current_thread_name() { return thread_name ? thread_name : unknown_thread_name; }

// Only the pointer is kept, so the name must outlive its use by this thread.
void set_current_thread_name(const char* name) { thread_name = name; }

}  // namespace kern_n

void set_errno(int value) { errno = value; }

std::string get_last_error() {
  KERN_CATCH_POINT();
  // Restores errno on return, after the calls below may have changed it.
  errno_keeper_t keeper;
  const int error = errno;
  if (error == 0) return "No errors detected";
  char buffer[256];
  // This strerror_r may return a static text and leave buffer untouched, so only the returned
  // pointer is used.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return str_format("%s (errno=%d)", text, error);
}

unsigned long get_lwp_id() {
  const long id = syscall(SYS_gettid);
  if (id == 0) return static_cast<unsigned long>(pthread_self());
  return static_cast<unsigned long>(id);
}

pid_t get_process_id() { return static_cast<pid_t>(syscall(SYS_getpid)); }

void safe_gmtime(time_t time, struct tm* out) { gmtime_r(&time, out); }

void safe_localtime(time_t time, struct tm* out) { localtime_r(&time, out); }

void safe_gettimeofday(struct timeval* out) { gettimeofday(out, nullptr); }

demangled_name_t::demangled_name_t(const char* mangled) {
  if (!mangled) return;
  int status = 0;
  // Given no buffer, __cxa_demangle allocates the result with malloc, hence free rather than
  // delete. text_ merely points into it.
  buffer_ = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status == 0) {
    text_ = buffer_;
    return;
  }
  free(buffer_);
  buffer_ = nullptr;
}

demangled_name_t::~demangled_name_t() { free(buffer_); }

demangled_name_t::demangled_name_t(demangled_name_t&& other) noexcept
    : text_(std::exchange(other.text_, nullptr)), buffer_(std::exchange(other.buffer_, nullptr)) {}

demangled_name_t& demangled_name_t::operator=(demangled_name_t&& other) noexcept {
  // Without this test a self-move would free the buffer and then keep pointing to it.
  if (this != &other) {
    free(buffer_);
    text_ = std::exchange(other.text_, nullptr);
    buffer_ = std::exchange(other.buffer_, nullptr);
  }
  return *this;
}
