#pragma once

// What a scheduled job does when it runs: run a program, write a log line or start an enterprise scan. A task is
// reference counted and held by its job; the scheduler calls run on an io thread, and every run ends in exactly one
// call of the completion (result, message), either before run returns or later from another thread. The fields are
// filled by the schedule builder or read back from the cache, and are not changed while the task runs.

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include "agent/subsystem.h"

namespace scheduler {

// Result true means success; the message says why not, and is empty on success unless a task says otherwise.
typedef boost::function<void(bool result, const std::string& message)> completion_t;

class task_t : public ref_counted_t {
 public:
  // Starts the task; never throws for errors of the standard family, it reports them through the completion.
  virtual void run(const completion_t& completion) = 0;
  // Asks a running task to end early without waiting for it.
  virtual void abort() = 0;

  std::string name;  // the job's name, shown in log lines and job reports
};

typedef boost::intrusive_ptr<task_t> task_ptr_t;

// Runs a program. Starting it needs the process manager's launcher, which has not landed: until then every run
// fails the way a failed start does, so no job report claims a run that did not happen.
class run_task_t : public task_t {
 public:
  void run(const completion_t& completion) override;
  void abort() override;

  bool synchronous = false;       // wait for the program's end and report its exit status
  std::string path;               // the program
  std::vector<std::string> args;  // already split by split_command_line
};

class log_task_t : public task_t {
 public:
  // Logs the message at level 4 and reports (true, "").
  void run(const completion_t& completion) override;
  void abort() override;

  std::string message;
};

// Starts an enterprise scan with the settings text, unparsed. Starting scans needs the scan manager, which has not
// landed: until then every run fails at once, as a refused start does.
class escan_task_t : public task_t {
 public:
  void run(const completion_t& completion) override;
  void abort() override;

  std::string settings;
};

// A section or key missing from a schedule item: "cannot find item \"<name>\"".
class not_found_t : public std::runtime_error {
 public:
  explicit not_found_t(const std::string& item);
};

// Appends the arguments of a command line to args: blanks and tabs separate, single quotes keep everything
// literally, double quotes keep everything but a backslash escape, a backslash outside quotes escapes any
// character; quotes join with adjacent text and empty arguments are dropped. Throws std::runtime_error
// "Unterminated quote or backslash in command parameters"; args then holds the arguments appended before.
void split_command_line(const std::string& text, std::vector<std::string>& args);

}  // namespace scheduler
