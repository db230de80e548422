#pragma once

// The logger interface of the base library and the one process-wide logger, if_logger_t::Log.
//
// A logger writes a message when its level is at or below the logger's current level (lower is more severe).
// log() filters, format() builds the finished line, write() puts it somewhere; concrete loggers override the
// steps separately. Call sites test the process-wide logger before building any argument text:
//
//   if (if_logger_t::Log && if_logger_t::Log->is_enabled(1)) if_logger_t::Log->error("[Tag] %s", text);

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

#include "kern/amtypes.h"
#include "kern/sync.h"

class if_logger_t;

// Receives the failures of a logger's output. Nothing in this system registers one.
class if_logger_error_t {
 public:
  virtual ~if_logger_error_t() = default;
  virtual void on_logger_error(if_logger_t* logger, int level, const std::string& error) = 0;
};

// Holder of the process-wide logger. Any thread may call through it at any time without a lock: each call pins the
// slot for its own duration (operator-> returns a pin that lives to the end of the full expression), and a replaced
// logger is destroyed only once every call that may have reached it has left. Replacing thus waits for the calls
// under way (a log line, a rotation) and must never be done by a thread that holds a pin itself.
//
//   if (if_logger_t::Log && if_logger_t::Log->is_enabled(1)) if_logger_t::Log->error("[Tag] %s", text);
//   const logger_slot_t::pin_t log = if_logger_t::Log.pin();   // one logger for several calls
class logger_slot_t {
 public:
  // The logger published when the pin was taken, kept alive while the pin lives. Not to be kept across a
  // replacement made by the same thread.
  class pin_t {
   public:
    explicit pin_t(const logger_slot_t& slot) noexcept;
    ~pin_t();
    pin_t(const pin_t&) = delete;
    pin_t& operator=(const pin_t&) = delete;

    if_logger_t* get() const noexcept { return logger_; }
    if_logger_t* operator->() const noexcept { return logger_; }
    explicit operator bool() const noexcept { return logger_ != nullptr; }

   private:
    const logger_slot_t& slot_;
    unsigned side_;
    if_logger_t* logger_;
  };

  constexpr logger_slot_t() = default;
  // At exit: the current logger is deleted and the slot is left null.
  ~logger_slot_t();
  logger_slot_t(const logger_slot_t&) = delete;
  logger_slot_t& operator=(const logger_slot_t&) = delete;

  pin_t pin() const noexcept { return pin_t(*this); }
  pin_t operator->() const noexcept { return pin_t(*this); }
  explicit operator bool() const noexcept { return get() != nullptr; }
  // The published logger, for comparing and for its owner; calls through it need a pin.
  if_logger_t* get() const noexcept { return current_.load(std::memory_order_seq_cst); }

  // Publishes the logger (null allowed) and retires the one it replaces.
  void replace(if_logger_t* logger);
  // Publishes the logger and hands the previous one to the caller, who must retire it, keep it published
  // elsewhere (in a chain) or pass it on; it must never be deleted directly.
  if_logger_t* exchange(if_logger_t* logger) noexcept;
  // Deletes a logger (or a chain node) that is no longer reachable from the slot once no call can be inside it any
  // more: waits for every pin taken before. Null is ignored; a logger must be retired at most once.
  void retire(if_logger_t* logger);

 private:
  // Pins count on one of two sides. A grace period moves new pins to the other side and waits until the old side
  // is empty: every pin there was taken before the logger left the slot.
  unsigned enter() const noexcept;
  void leave(unsigned side) const noexcept;
  void wait_for_pins_before();

  std::atomic<if_logger_t*> current_{nullptr};
  std::atomic<unsigned> side_{0};
  mutable std::atomic<long> pins_[2] = {};
  std::mutex grace_mutex_;  // one grace period at a time
};

class if_logger_t : public virtual if_root_t {
 public:
  // The process-wide logger; may be null. See logger_slot_t for replacing it.
  static logger_slot_t Log;

  if_logger_t();
  ~if_logger_t() override;
  if_logger_t(const if_logger_t&) = delete;
  if_logger_t& operator=(const if_logger_t&) = delete;

  // Formats and writes the message when the level is enabled.
  virtual void log(int level, const char* format, va_list args);
  virtual void set_level(int level);
  virtual int get_level() const;
  // True when the current level is at or above the given one. A negative current level disables everything.
  virtual bool is_enabled(int level) const;
  // Three-letter tag of a level; anything outside 0..12 gives "db3".
  virtual const char* level_tag(int level) const;
  // Replaces out with the line header for the level followed by the formatted message (no newline).
  virtual void format(int level, std::string& out, const char* format, va_list args);
  // Puts a finished line somewhere; returns the number of bytes written.
  virtual size_t write(const char* text) = 0;
  // Error handlers are not owned; null is ignored.
  virtual void add_key(if_logger_error_t* handler);
  virtual void remove_key(if_logger_error_t* handler);

  // The printf-style call family; each forwards to log() with its level.
  void crit(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void notice(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void trace3(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug1(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug2(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug3(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Tells every handler about an output failure. While the handlers run the level is -1, so nothing a handler
  // logs through this logger is written.
  void notify_error_handlers(int level, const std::string& error);

 protected:
  // Replaces out with the line header for the level:
  // "YYYYMMDD.hhmmss.cc tag [  pid mark] name   " in local time, mark being the last five digits of the kernel
  // thread id.
  void build_header(int level, std::string& out);

 private:
  std::atomic<d_int32_t> level_;
  std::unordered_set<if_logger_error_t*> handlers_;  // guarded by handlers_lock_
  fast_mutex_t handlers_lock_;
};

// Name of a level ("CRIT" ... "DEBUG3"); any other number gives "ALL".
const char* log_level_name(int level);
// Level of a name, compared without regard to case ("ALL" is 12). On no match returns false and leaves level alone.
bool parse_log_level(const char* name, int& level);
// Level of a three-letter tag, compared without regard to case ("unk" is 13). On no match returns false.
bool log_level_by_tag(const char* tag, int& level);
