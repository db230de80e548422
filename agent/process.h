#pragma once

// "Process manager": runs the agent's child programs (the enterprise scanner, scheduled commands, the update
// script). A caller names a program, its arguments and a plan for the child's descriptors 0, 1 and 2; the manager
// forks and executes the child on its own "launcher" thread, reaps every ended child there, and delivers each end
// status to the process object that owns the child. read_output hands a child's output to a handler line by line.
//
// Threads: create_process blocks its caller until the fork has happened (and any spawn queued before it). Status
// handlers and line handlers run later on the agent's io_service threads, never under a lock of the manager, with no
// ordering between a child's status handler and its last lines; lines of one descriptor arrive in order, one at a
// time, while lines of descriptors 1 and 2 may be handled at once on two threads.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "agent/subsystem.h"

namespace process {

// What happens to one of the child's descriptors 0, 1, 2. Every value but desc_close and desc_connect acts as
// desc_inherit.
enum desc_action_t {
  desc_close = 0,    // closed before the program runs
  desc_connect = 1,  // one end of a new local stream socket pair; the other end is the process object's stream
  desc_inherit = 2,  // left as the agent has it
};

struct status_t {
  enum : int32_t { exited = 0, killed = 1, running = 2 };

  // The status of a raw wait status: killed by signal (w & 0x7f in 1..126), running for a stop or continue report
  // (0x7f), otherwise exited with bits 8..15 as the code.
  static status_t from_wait(int raw);

  int32_t state = running;
  int32_t value = 0;  // the exit code, the signal number, or 0 while running
};

// "exited with code N", "killed by signal N" or "running"; any other state throws std::logic_error
// "invalid process state".
std::string to_string(const status_t& status);

// Receives the final status once; may be empty.
typedef boost::function<void(const status_t&)> handler_t;

typedef boost::asio::local::stream_protocol::socket stream_t;

// A started child. Held by shared pointer; dropping the last reference while the child runs kills it (SIGKILL) and
// drops its status handler. Its operations may be called from any thread; each stream is an asio socket, used by
// one thread at a time, and a stream given to read_output belongs to the manager from then on.
class process_t : private boost::noncopyable {
 public:
  // The parent's end of descriptor 0, 1 or 2, a local stream socket on the agent's io_service. Exists only for a
  // descriptor the plan connected; any other descriptor throws std::logic_error.
  virtual stream_t& stdin_stream() = 0;
  virtual stream_t& stdout_stream() = 0;
  virtual stream_t& stderr_stream() = 0;
  virtual stream_t& stream(int descriptor) = 0;
  // Drops the status handler when asked (the end status then reaches nobody) and sends SIGKILL while the child runs.
  virtual void terminate(bool drop_handler) = 0;
  // Sends the signal while the child runs; nothing once its end status has been taken.
  virtual void kill(int signal) = 0;
  virtual int pid() const = 0;
  virtual status_t status() const = 0;
  virtual ~process_t() = default;
};

}  // namespace process

extern const char pm_name[];

class process_mgr_t : public subsystem_base_t<&pm_name> {
 public:
  // Starts path (looked up in PATH when it holds no slash; also the child's argument 0) with args as arguments 1
  // onward and the plan for descriptors 0, 1, 2 (exactly three entries, else std::logic_error "Actions for 3
  // descriptors should be provided"). A program that cannot be executed still starts a child, which exits with the
  // exec error's number as its code (2 for a missing program, 13 for one that may not be executed). The child runs
  // in a process group of its own. Throws std::logic_error when the manager is not started,
  // boost::system::system_error "connect_pair" when a socket pair cannot be made, and std::runtime_error
  // "failed to start process:..." when fork fails or when the pairs would leave the agent fewer than its 64 reserved
  // descriptors; nothing is kept then.
  virtual boost::shared_ptr<process::process_t> create_process(const std::string& path,
                                                               const std::vector<std::string>& args,
                                                               const std::vector<process::desc_action_t>& actions,
                                                               const process::handler_t& on_status) = 0;

  // Reads each connected descriptor of the set and gives every line, without its "\n", to on_line; a last line
  // without "\n" is given at the end of the stream. A line longer than 4 KiB is given cut to 4 KiB, the cut is logged
  // ("[Process mgr] Process N wrote a line longer than 4096 bytes on descriptor D: line cut"), the rest of the line is
  // skipped and reading goes on. Does not block. The manager keeps
  // the process object until its end status has arrived and its last descriptor has ended; once the child has ended,
  // what is still in its descriptors is read for a second, again while more is there and for five seconds at most,
  // and then the agent's ends are closed, whatever the child started still holds the other ends. A descriptor that
  // is not connected or that has been read before throws std::logic_error, and then no descriptor of the set is
  // read.
  virtual void read_output(const boost::shared_ptr<process::process_t>& process, const std::set<int>& descriptors,
                           const boost::function<void(const std::string&)>& on_line) = 0;
};

// The first configure starts the launcher thread and makes the agent the subreaper of what its children leave
// behind; a reload keeps it; stop ends it, empties the reading pool, kills the children still running with their
// process groups, dropping their status handlers, and kills the groups of ended children that still hold processes.
process_mgr_t* create_process_mgr(agent_t* agent);
