#pragma once

// The registry of the base library's named threads, per-thread named objects, the process's processor time and
// page faults, and the std::string append operators of the base library.
//
// A kern_n::runnable_t is the registry half of a thread: constructing one numbers it and enters it in the
// process-wide running list, destroying it removes it. Starting a thread and attaching handle, lwp and the
// thread's display name belong to whatever thread implementation builds on it: it publishes the name with
// kern_n::set_current_thread_name (kern/kernel.h), which the loggers read.

#include <pthread.h>
#include <signal.h>

#include <list>
#include <string>
#include <vector>

#include "kern/amtypes.h"
#include "kern/atomic.h"
#include "kern/exception.h"
#include "kern/sync.h"

namespace kern_n {

class runnable_t : public virtual if_root_t {
 public:
  // Takes the next sequence number and appends this object to the running list. A failure of the list's mutex
  // propagates.
  runnable_t();
  // Removes this object from the running list; a failure is logged, never thrown.
  ~runnable_t() override;
  runnable_t(const runnable_t&) = delete;
  runnable_t& operator=(const runnable_t&) = delete;

  // The kind of thread, as the running list shows it.
  virtual const char* type_name() const = 0;

  // Stores the object under the key for the calling thread, destroying an object stored before under an equal
  // key text. The map keeps the key pointer, so the text must outlive the entry. Raises thread_exception.
  static void set_tls_value(const char* key, if_root_t* object);
  // The calling thread's object under the key, or null.
  static if_root_t* get_tls_value(const char* key);
  // Destroys the calling thread's objects in key order and forgets its map. A thread that stored objects calls
  // it before it ends.
  static void cleanup_tls();

  // Appends one text per registered object: "<type>#<lwp>/<handle> <name>", the name quoted when it holds a
  // blank.
  static void running_list(std::vector<std::string>& out);
  // Logs at notice level how many threads are registered and running (the running count read from the
  // status file) and the running list, at most about 64 characters a line.
  static void show_threads(const char* status_path = "/proc/self/status");
  // Processor time of the process in 10-nanosecond ticks. Raises getrusage_exception when the clock tick size
  // is unknown; a thread file that cannot be read or parsed is logged and skipped.
  static void cpu_usage(d_uint64_t* user, d_uint64_t* system);
  // Minor and major page faults of the process; the third result is always 0.
  static void paging_usage(d_uint64_t* minor, d_uint64_t* major, d_uint64_t* third);
  // Stores 0 in each result.
  static void io_usage(d_uint64_t* a, d_uint64_t* b);

  unsigned long handle = ~0UL;  // pthread handle once a thread is attached
  std::string name;             // display name
  int lwp = 0;                  // kernel thread id once a thread is attached
  int seq_id;                   // 1 for the first object constructed, never reused

  static std::list<runnable_t*> runnables;  // guarded by runnables_guard
  static mutex_t runnables_guard;
  static atomic32_t SeqIdCnt;
  // The calling thread's map of named objects.
  static pthread_key_t tls_key;
  static const std::string unknown_name;
  // Whether the kernel shows each thread under /proc/<pid>/task.
  static bool NPTL;
  static d_uint32_t MIN_STACK_SIZE;
  static d_uint32_t MAX_STACK_SIZE;
  static sigset_t blocked_signals;
};

// The counts of one thread's /proc stat file. The text after the last ")" (the end of the command name) is
// read; a missing piece raises getrusage_exception naming the path.
void parse_stat_times(const std::string& stat, const char* path, d_uint64_t& utime, d_uint64_t& stime);
void parse_stat_faults(const std::string& stat, const char* path, d_uint64_t& minflt, d_uint64_t& majflt);
// The value of the "Threads" line of a status file's text; 0 when it is missing or not a number.
d_uint32_t status_thread_count(const std::string& status);

}  // namespace kern_n

// The empty text when count is 1, else suffix.
const char* plural_suffix(int count, const char* suffix);

// Append operators of the base library; each appends the value's text and returns the string.
std::string& operator<<(std::string& out, const void* value);  // "0x" and exactly 8 upper-case hex digits
std::string& operator<<(std::string& out, double value);       // printf "%f"
std::string& operator<<(std::string& out, float value);
std::string& operator<<(std::string& out, unsigned long long value);
std::string& operator<<(std::string& out, unsigned long value);
std::string& operator<<(std::string& out, unsigned int value);
std::string& operator<<(std::string& out, unsigned short value);
std::string& operator<<(std::string& out, long long value);
std::string& operator<<(std::string& out, long value);
std::string& operator<<(std::string& out, int value);
std::string& operator<<(std::string& out, short value);
