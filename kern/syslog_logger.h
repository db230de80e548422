#pragma once

// The system-log logger, the chain logger that fans one call out to two loggers, and the set-up routine that
// installs a file or standard-error logger as the process-wide logger.

#include <atomic>
#include <string>

#include "kern/logger.h"

// Syslog facility code of a name ("daemon", "local3", ...; any case), or -1.
int parse_syslog_facility(const char* name);
// Syslog priority of a level: 0 LOG_EMERG, 1 LOG_ERR, 2 LOG_WARNING, 3 LOG_NOTICE, 4 LOG_INFO, else LOG_DEBUG.
int syslog_priority(int level);

// Hands every line to the system log under the identity "divodu" (with the process id). The system log adds the
// time and the process id, so a line is "<6-digit thread id><thread name>; <tag>; <message>".
class syslog_logger_t : public if_logger_t {
 public:
  explicit syslog_logger_t(int facility);
  ~syslog_logger_t() override;

  void log(int level, const char* format, va_list args) override;
  // Appends the line (without time stamp and process id) to out.
  void format(int level, std::string& out, const char* format, va_list args) override;
  // A misuse: lines go out through log(). Reports the misuse and the text to the system log and returns 0.
  size_t write(const char* text) override;

  int facility() const { return facility_; }

 protected:
  // Sends one finished line with its priority (facility included); syslog() unless a derived class knows better.
  virtual void send(int priority, const std::string& line);

 private:
  // The way of a line whose level is sent, apart from the level's check, so that a call at a level that is not
  // sent pays for none of it.
  __attribute__((noinline)) void send_guarded(int level, const char* format, va_list args);

  int facility_;
};

// Passes every call to its two members (either may be null); each filters by its own level. Owns both.
// Chains hang under if_logger_t::Log, linked through their second member.
class chain_logger_t : public if_logger_t {
 public:
  // The second member is dropped when it is the first one again.
  chain_logger_t(if_logger_t* first, if_logger_t* second);
  ~chain_logger_t() override;

  void log(int level, const char* format, va_list args) override;
  void set_level(int level) override;
  // True when a member has the level enabled; the chain's own level plays no part.
  bool is_enabled(int level) const override;
  // A misuse: raises BUG_exception.
  size_t write(const char* text) override;
  void add_key(if_logger_error_t* handler) override;
  void remove_key(if_logger_error_t* handler) override;

  // True when a member is a descriptor logger on standard error or a chain that has one.
  bool has_stderr_again() const;
  if_logger_t* first() const { return first_.load(std::memory_order_acquire); }
  if_logger_t* second() const { return second_.load(std::memory_order_acquire); }
  // Lets go of a member without destroying it, so that it can live on elsewhere when this chain goes.
  void forget(if_logger_t* member);

  // Puts the logger in front of if_logger_t::Log: Log becomes a chain of it and the previous Log.
  static void add(if_logger_t* logger);
  // Takes the chain node whose first member is the logger out of the chain. The logger is handed back to the
  // caller, who must retire it (if_logger_t::Log.retire) rather than delete it: a thread that entered the chain
  // before may still be inside it. Raises BUG_exception when the chain does not hold it. Null does nothing.
  static void remove(if_logger_t* logger);
  // Describes the chain under if_logger_t::Log.
  static void collect_info(std::string& out);

 private:
  std::atomic<if_logger_t*> first_;   // owned
  std::atomic<if_logger_t*> second_;  // owned
};

// Installs a file logger at the named level as if_logger_t::Log (chained with extra when given), or, for the
// path "-" or a file that cannot be opened, a standard-error logger chained with extra, unless Log already
// writes to standard error. The replaced logger is retired. False for an unknown level name.
bool setup_logging(const char* level_name, const std::string& path, const std::string& rotation,
                   if_logger_t* extra);
