#pragma once

// What a scheduled job does when it runs: run a program, write a log line or start an enterprise scan. A task is
// reference counted and held by its job; the scheduler calls run on an io thread, and every run ends in exactly one
// call of the completion (result, message), either before run returns or later from another thread. The fields are
// filled by the schedule builder or read back from the cache, and are not changed while the task runs.

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "agent/subsystem.h"

namespace process {
class process_t;
struct status_t;
}  // namespace process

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

// The agent whose process manager and scan manager the tasks use; set by the scheduler when it is made. Tasks
// built or loaded before that fail their runs with "no agent for scheduled tasks".
void set_task_agent(agent_t* agent);

// Runs a program through the process manager with its standard input closed and its output lines logged as
// "[Scheduler] Task <name> output: <line>". An asynchronous run reports (true, "") once the program has started;
// a synchronous one reports when the program ends: true exactly for exit code 0, with the status text as message
// ("exited with code 0"). A failed start reports (false, the error's text).
class run_task_t : public task_t {
 public:
  void run(const completion_t& completion) override;
  // Lets go of a synchronous run's child without signalling it; the run still reports when the child ends.
  void abort() override;

  bool synchronous = false;       // wait for the program's end and report its exit status
  std::string path;               // the program
  std::vector<std::string> args;  // already split by split_command_line

 private:
  void start(const completion_t& completion);
  void on_finished(uint64_t run, const completion_t& completion, const process::status_t& status);
  void forget_run();

  std::mutex mutex_;                             // the end of a child may race with the end of run
  boost::shared_ptr<process::process_t> child_;  // guarded by mutex_; set while a synchronous run goes on
  uint64_t runs_ = 0;                            // guarded by mutex_; synchronous runs started so far
  uint64_t open_run_ = 0;                        // guarded by mutex_; the run that is still to report, 0 for none
};

class log_task_t : public task_t {
 public:
  // Logs the message at level 4 and reports (true, "").
  void run(const completion_t& completion) override;
  void abort() override;

  std::string message;
};

// Starts an enterprise scan with the settings text, unparsed, through the scan manager. A refused start (any
// std::exception, among them "Scanner is already running") reports (false, its text) at once; otherwise the scan's
// end reports (true, "") for an empty result text and (false, the text) for any other.
class escan_task_t : public task_t {
 public:
  void run(const completion_t& completion) override;
  // Interrupts whatever scanner runs; the scan then ends through its completion.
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
