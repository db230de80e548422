#pragma once

// The IPC library's own logger. One process-wide instance named "ipc" (quelt::ipc::GetLog) serves the whole
// library; every logger has its level, facility, console flag and name, and all loggers share one output: syslog,
// or one log file opened for appending. Any thread may log; level, facility and console flag may be changed while
// others log (a line follows either the old or the new settings). The name is set before the logger is shared.

#include <atomic>
#include <cstdarg>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>

#include "kern/log_guard.h"

class LogClass : private boost::noncopyable {
 public:
  enum Level { kQuiet = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kAll = 6 };

  // Returns the (last message, collected log) pair that LocalLog fills, or a pair whose first is null.
  typedef std::pair<std::string*, std::string*> (*local_callback_t)();
  static local_callback_t m_local_callback;

  explicit LogClass(const std::string& name);
  virtual ~LogClass();
  static boost::shared_ptr<LogClass> Create(const std::string& name);

  // Sets the logger from text settings; unused_flag and unused_layout are accepted and ignored. The facility is
  // checked first ("Daemon", "Mail", "Local0".."Local7"), then the level ("Quiet", "Error", "Alert", "Info",
  // "Debug"), both without regard to case; a bad name throws std::invalid_argument and changes nothing. An empty
  // target or "syslog" sends every logger's output to syslog; any other target is a file opened for appending
  // (std::domain_error when it cannot be opened; level and facility are then already changed). Returns true.
  bool Configure(const std::string& target, const std::string& level, const std::string& facility, bool console,
                 bool unused_flag, const std::string& unused_layout);
  // The same with the level as a number and the facility as a syslog value.
  bool Configure(const std::string& target, int level, int facility, bool console, bool unused_flag,
                 const std::string& unused_layout);

  static int ParseLevel(const std::string& text);
  static int ParseFacility(const std::string& text);
  // Syslog priority 0..2 gives kFatal, 3 kError, 4 kWarn, 7 kDebug, anything else kInfo.
  static int LevelFromPriority(int priority);

  bool IsEnabled(int level) const { return GetLevel() >= level; }
  bool IsFatal() const { return GetLevel() > kQuiet; }
  bool IsError() const { return GetLevel() > kFatal; }
  bool IsWarn() const { return GetLevel() > kError; }
  bool IsInfo() const { return GetLevel() > kWarn; }
  bool IsDebug() const { return GetLevel() > kInfo; }
  int GetLevel() const;
  int GetFacility() const;
  bool GetConsole() const;
  const std::string& GetName() const;

  void SetLevel(int level);
  void SetLevel(const std::string& name);  // by ParseLevel
  void SetConsole(bool console);
  void SetName(const std::string& name);

  // Takes the parent's level, facility and console flag and prefixes the parent's name (unless this name is empty
  // or already begins with it); a non-empty level name then sets the level.
  void Inherit(const LogClass& parent, const std::string& level = std::string());

  // Writes one line whatever the level; the caller has checked it. The line passes the guard of every log line
  // (kern/log_guard.h): escaped, cut at 8 KiB, and, up to kInfo, within the budget of its call site, which is where
  // Write was called from (a helper that writes for its caller passes its own caller's place on), unless a budget
  // was named on the thread before (a peer's line: kern/log_guard.h line_site_t).
  void Write(int level, const std::string& text, log_guard_n::site_t place = log_guard_n::here());
  // printf-style; writes only when the level is enabled. Texts of any length are written whole.
  void Printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // The error helpers understand only "%s", "%u", "%i" and "%%" ("%" and another character gives that character).
  // LogErrno writes at kError the text and the message of errno (or ": See above" when errno is 0).
  void LogErrno(const char* format, ...);
  // Write the text and errno's message at kFatal, then abort() / exit(1).
  [[noreturn]] void FatalAbort(const char* format, ...);
  [[noreturn]] void FatalExit(const char* format, ...);
  static void LogErrno(LogClass* log, const char* format, ...);
  [[noreturn]] static void FatalAbort(LogClass* log, const char* format, ...);
  [[noreturn]] static void FatalExit(LogClass* log, const char* format, ...);

  // Fills the hook's pair: flag 0x10 replaces the last message, flag 0x20 appends a time-stamped line to the log.
  static void LocalLog(int flags, const std::string& text);

 protected:
  // Hands one line to syslog; tests replace it to see the priority and the line.
  virtual void Syslog(int priority, const std::string& line);

 private:
  // Printf's way once the level is found written, apart, so that a disabled level pays for none of it.
  __attribute__((noinline)) void WriteFormatted(int level, const char* format, va_list args);
  // The guard's verdict on the line made from the format (null: none), then its way to the outputs.
  void WriteLine(int level, const std::string& text, const char* format);
  // The line's way to its outputs, once the guard has let it through; returns the length of the line as the file
  // would have it.
  size_t Emit(int level, const std::string& text);

  struct Pimpl;
  boost::scoped_ptr<Pimpl> m_pimpl;
};

// The nested diagnostic context of the calling thread: its top text goes into every line the thread logs.
class QuNDC {
 public:
  static void Push(const std::string& text);
  static void Pop();  // does nothing on an empty stack
  static size_t GetDepth();
  static bool IsEmpty();
  static const std::string* Top();  // null when empty
};

namespace quelt {
namespace ipc {

// The process-wide "ipc" logger; never null.
LogClass& GetLog();

// Text a peer sent, quoted in a log line: only the first kMaxPrintable bytes are shown, then "... (N bytes)", since
// a message may carry megabytes in one string and a line that quotes it must not cost the log as much. Every line
// passes the guard (kern/log_guard.h), which escapes what could end the line, forge the next one or drive a terminal,
// and doubles a backslash, once for the whole line: so the text is left as it came, and an escape in the log always
// means a byte that was sent.
const size_t kMaxPrintable = 1024;
std::string Printable(const std::string& text);

}  // namespace ipc
}  // namespace quelt
