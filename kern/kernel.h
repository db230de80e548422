#pragma once

// The helpers that the exception framework and the loggers need before anything else of the base library exists.
// None of them raises: formatting reports its own failure inside the text it produces.

#include <sys/time.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <string>

// printf-style formatting into a string. The first pass uses a 1024-character buffer, so almost every log line is
// formatted once; a failure leaves "vsnprintf failed because of " and its cause in the target.
void str_vformat_to(std::string& target, const char* format, va_list args);
void str_format_to(std::string& target, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string str_vformat(const char* format, va_list args);
std::string str_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace kern_n {

// Empties the string and gives its buffer back at once, so a large text's memory is freed now.
void clear_string(std::string& text);

// Display name of the calling thread: the name a registered library thread published, "noname" for any other.
const char* current_thread_name();

// The thread registry publishes a registered thread's name here for the thread's life; null clears it.
void set_current_thread_name(const char* name);

extern const char* const unknown_thread_name;

}  // namespace kern_n

void set_errno(int value);

// Keeps errno across clean-up code that must not disturb the error of a failed call.
class errno_keeper_t {
 public:
  errno_keeper_t() : saved_(errno) {}
  ~errno_keeper_t() { errno = saved_; }
  errno_keeper_t(const errno_keeper_t&) = delete;
  errno_keeper_t& operator=(const errno_keeper_t&) = delete;

 private:
  int saved_;
};

// Repeats a system call (returning -1 and setting errno on failure) while it fails with EINTR.
template <typename call_t>
auto retry_on_eintr(call_t call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

// The "because of" text of every system failure: strerror's text and " (errno=N)", or "No errors detected".
// Leaves errno unchanged.
std::string get_last_error();

// Kernel thread id of the caller (gettid); pthread_self when that yields 0.
unsigned long get_lwp_id();

// The process id through the getpid system call itself, not the C library's cached value.
pid_t get_process_id();

void safe_gmtime(time_t time, struct tm* out);
void safe_localtime(time_t time, struct tm* out);
void safe_gettimeofday(struct timeval* out);

// Owns the demangled form of a mangled type name; text() is null when no demangled name is available.
class demangled_name_t {
 public:
  demangled_name_t() = default;
  explicit demangled_name_t(const char* mangled);
  ~demangled_name_t();
  demangled_name_t(demangled_name_t&& other) noexcept;
  demangled_name_t& operator=(demangled_name_t&& other) noexcept;
  demangled_name_t(const demangled_name_t&) = delete;
  demangled_name_t& operator=(const demangled_name_t&) = delete;

  const char* text() const { return text_; }

 private:
  const char* text_ = nullptr;
  char* buffer_ = nullptr;
};
