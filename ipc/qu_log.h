#pragma once

// The IPC library's own logger. One process-wide instance named "ipc" (quelt::ipc::GetLog) serves the whole
// library; every logger has its level, facility, console flag and name, and all loggers share one output: syslog,
// or one log file opened for appending.

#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <string>

class LogClass : private boost::noncopyable {
 public:
  enum Level { kQuiet = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kAll = 6 };

  explicit LogClass(const std::string& name);
  virtual ~LogClass();

  // Sets the logger from text settings; unused_flag and unused_layout are accepted and ignored. The facility is
  // checked first ("Daemon", "Mail", "Local0".."Local7"), then the level ("Quiet", "Error", "Alert", "Info",
  // "Debug"), both without regard to case; a bad name throws std::invalid_argument and changes nothing. An empty
  // target or "syslog" sends every logger's output to syslog; any other target is a file opened for appending
  // (std::domain_error when it cannot be opened). Returns true.
  bool Configure(const std::string& target, const std::string& level, const std::string& facility, bool console,
                 bool unused_flag, const std::string& unused_layout);

  static int ParseLevel(const std::string& text);
  static int ParseFacility(const std::string& text);

  bool IsEnabled(int level) const { return level_ >= level; }
  bool IsFatal() const { return level_ > kQuiet; }
  bool IsError() const { return level_ > kFatal; }
  bool IsWarn() const { return level_ > kError; }
  bool IsInfo() const { return level_ > kWarn; }
  bool IsDebug() const { return level_ > kInfo; }
  int GetLevel() const { return level_; }
  int GetFacility() const { return facility_; }

  // Writes one line whatever the level; the caller has checked it.
  void Write(int level, const std::string& text);

 private:
  int level_;
  int facility_;
  bool console_;
  std::string name_;
};

namespace quelt {
namespace ipc {

// The process-wide "ipc" logger; never null.
LogClass& GetLog();

}  // namespace ipc
}  // namespace quelt
