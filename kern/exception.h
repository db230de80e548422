#pragma once

// The base library's error family. An error is a heap object of a class derived from d_exception_t, one class per
// kind; what is thrown is a by-value shell (<kind>_shell_t) that owns the object. Errors chain through their cause,
// and the texts of a chain are joined with " because of ".
//
// Raise: KERN_RAISE(io_error_exception, "cannot open \"%s\" because of %s", path, get_last_error().c_str());
// Chain: catch (d_exception_t_shell_t& e) { KERN_RAISE_CAUSE(kind, e.release(), "... because of %s", e.what()); }
// (read e.what() before release() hands the object on: arguments are evaluated before the raise).

#include <cstdarg>
#include <memory>
#include <string>

#include "kern/callstack.h"
#include "kern/exception_switches.h"
#include "kern/kernel.h"

class d_exception_t : public _d_exception_t {
 public:
  d_exception_t() = default;
  d_exception_t(const char* file, int line, const char* reason);
  // Takes over the cause (null allowed).
  d_exception_t(const char* file, int line, d_exception_t* cause, const char* reason);
  ~d_exception_t() override;
  d_exception_t(const d_exception_t&) = delete;
  d_exception_t& operator=(const d_exception_t&) = delete;

  // The reason; else the cause's what; else "NO REASON". Never null.
  const char* what() const noexcept override;

  // Never throws: a failure leaves the reason "d_exception_t::set_reason failed because of exception".
  void set_reason(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void set_reason_v(const char* format, va_list args);

  // Demangled name of the dynamic type, filled on the first call; null when demangling fails.
  const char* class_name() const;
  // The snapshot's text, or "zero stack".
  const char* where() const;
  // One text for this error and its causes, built once.
  const char* info() const;
  // Debugging print to standard output.
  void dump(const char* prefix, bool recursive, int depth = 1) const;

  const char* file() const { return file_; }
  int line() const { return line_; }
  const char* reason() const { return reason_; }
  const d_exception_t* cause() const { return cause_; }
  const point_t* snapshot() const { return snapshot_; }

 private:
  mutable demangled_name_t class_name_;
  mutable bool class_name_filled_ = false;
  const char* file_ = nullptr;
  int line_ = 0;
  char* reason_ = nullptr;           // owned
  d_exception_t* cause_ = nullptr;   // owned
  mutable char* info_ = nullptr;     // owned
  point_t* snapshot_ = nullptr;      // owned
};

class d_exception_t_shell_t : public std::exception {
 public:
  explicit d_exception_t_shell_t(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Copying, as throwing by value does, hands the object over: the source becomes an empty ("cloned") shell.
  d_exception_t_shell_t(const d_exception_t_shell_t& other);
  d_exception_t_shell_t& operator=(const d_exception_t_shell_t& other);
  ~d_exception_t_shell_t() override;

  const char* what() const noexcept override;
  // Hands the object to the caller (to become the cause of a new error); the shell keeps none.
  d_exception_t* release();
  const char* where() const;
  const char* info() const;
  // what, then " because of " and the what of each error along the cause chain.
  std::string full_what() const;
  const char* class_name() const;
  void dump(const char* prefix, bool recursive) const;

  // Creates the root-kind object; a cause is owned by the new object, even when this throws.
  d_exception_t_shell_t& attach(const char* file, int line, d_exception_t* cause = nullptr) {
    attach_object<d_exception_t>(file, line, cause);
    return *this;
  }

  const d_exception_t* object() const { return object_; }

 protected:
  d_exception_t_shell_t() = default;
  template <class kind>
  void attach_object(const char* file, int line, d_exception_t* cause) {
    std::unique_ptr<d_exception_t> owned_cause(cause);
    d_exception_t* object = new kind(file, line, owned_cause.get(), nullptr);
    owned_cause.release();
    install(object);
  }
  void set_message_v(const char* format, va_list args);
  // Installs a new object built for this shell, moving the formatted message into its reason.
  void install(d_exception_t* object);

 private:
  mutable demangled_name_t class_name_;
  mutable bool class_name_filled_ = false;
  std::string message_;
  mutable d_exception_t* object_ = nullptr;  // owned; taken over by copies
};

// Declares a kind of error and its shell. Header-only, so any module can add kinds under the base library's.
#define KERN_DECLARE_EXCEPTION(kind, parent)                                                        \
  class kind : public parent {                                                                      \
   public:                                                                                          \
    using parent::parent;                                                                           \
  };                                                                                                \
  class kind##_shell_t : public parent##_shell_t {                                                  \
   public:                                                                                          \
    explicit kind##_shell_t(const char* format, ...) __attribute__((format(printf, 2, 3))) {        \
      va_list args;                                                                                 \
      va_start(args, format);                                                                       \
      set_message_v(format, args);                                                                  \
      va_end(args);                                                                                 \
    }                                                                                               \
    kind##_shell_t& attach(const char* file, int line, d_exception_t* cause = nullptr) {            \
      d_exception_t_shell_t::attach_object<kind>(file, line, cause);                                \
      return *this;                                                                                 \
    }                                                                                               \
                                                                                                    \
   protected:                                                                                       \
    kind##_shell_t() = default;                                                                     \
  }

#define KERN_RAISE(kind, ...) throw kind##_shell_t(__VA_ARGS__).attach(__FILE_NAME__, __LINE__)
#define KERN_RAISE_CAUSE(kind, cause, ...) \
  throw kind##_shell_t(__VA_ARGS__).attach(__FILE_NAME__, __LINE__, (cause))

// Named first by the catch ladder; nothing in this system raises it.
class SEH_exception_shell_t : public d_exception_t_shell_t {
 public:
  using d_exception_t_shell_t::d_exception_t_shell_t;
};

// The kinds of error of the base library.
KERN_DECLARE_EXCEPTION(BUG_exception, d_exception_t);
KERN_DECLARE_EXCEPTION(parse_exception, d_exception_t);
KERN_DECLARE_EXCEPTION(number_format_exception, d_exception_t);
KERN_DECLARE_EXCEPTION(timestamp_format_exception, d_exception_t);
KERN_DECLARE_EXCEPTION(quoted_format_exception, d_exception_t);
KERN_DECLARE_EXCEPTION(sync_exception, d_exception_t);
KERN_DECLARE_EXCEPTION(mutex_exception, sync_exception);
KERN_DECLARE_EXCEPTION(condvar_exception, sync_exception);
KERN_DECLARE_EXCEPTION(thread_exception, d_exception_t);
KERN_DECLARE_EXCEPTION(getrusage_exception, d_exception_t);
KERN_DECLARE_EXCEPTION(io_error_exception, d_exception_t);
KERN_DECLARE_EXCEPTION(open_io_error_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(read_io_error_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(write_io_error_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(close_io_error_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(rename_io_error_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(dir_create_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(noent_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(invalid_io_range_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(zstream_error_exception, io_error_exception);
KERN_DECLARE_EXCEPTION(creat_io_error_exception, open_io_error_exception);
KERN_DECLARE_EXCEPTION(eof_io_exception, read_io_error_exception);
