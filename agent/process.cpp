#include "agent/process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "agent/agent.h"
#include "agent/log_mgr.h"
#include "agent/text_utils.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_passed_descriptors.h"
#include "kern/kernel.h"

const char pm_name[] = "Process manager";

namespace process {

status_t status_t::from_wait(int raw) {
  status_t status;
  const int signal_bits = raw & 0x7f;
  if (signal_bits == 0x7f) return status;
  if (signal_bits != 0) {
    status.state = killed;
    status.value = signal_bits;
    return status;
  }
  status.state = exited;
  status.value = (raw >> 8) & 0xff;
  return status;
}

std::string to_string(const status_t& status) {
  switch (status.state) {
    case status_t::exited:
      return "exited with code " + std::to_string(status.value);
    case status_t::killed:
      return "killed by signal " + std::to_string(status.value);
    case status_t::running:
      return "running";
    default:
      throw std::logic_error("invalid process state");
  }
}

}  // namespace process

namespace {

using process::desc_action_t;
using process::handler_t;
using process::status_t;
using process::stream_t;

const int log_error = 1;
const int log_info = 4;
const int log_debug2 = 11;
const int standard_descriptors = 3;
// The longest line read from a child, its "\n" not counted: every line read goes to the log, whose lines are cut
// at 8 KiB. A longer line is handed on cut to this length, the cut is logged, and the rest of it is skipped up to
// its "\n".
const size_t max_line = 4096;
// Once a child has ended, what is still in its streams is read for this long, again and again while more is there
// to read, and never for longer than the most: the agent's ends are then closed, whoever still holds the child's
// (something the child started in the background), so that no descendant holds the agent's descriptors.
const auto end_grace = std::chrono::seconds(1);
const auto end_grace_most = std::chrono::seconds(5);
// Descriptors a start always leaves free, for the agent's own work: the message queue's journals and cache items,
// the log, the central server's connection, root's daemons. A child that would take them is refused instead.
const long reserved_descriptors = 64;
// Process groups of ended children that still hold processes, remembered for the stop; past this many the oldest
// is forgotten, and what is left in it outlives the agent.
const size_t max_remembered_groups = 1024;

typedef boost::function<void(const std::string&)> line_handler_t;

std::logic_error not_connected(int descriptor) {
  return std::logic_error("Descriptor " + std::to_string(descriptor) + " is not connected");
}

class process_impl_t : public process::process_t {
 public:
  process_impl_t(boost::asio::io_service& io_service, const handler_t& on_status)
      : io_service_(io_service), handler_(on_status) {}

  ~process_impl_t() override {
    agent_log(log_debug2, "[Process mgr] Process with %d: destroyed.", pid_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler_.clear();
      signal_while_running(SIGKILL);
    }
    for (int descriptor = standard_descriptors - 1; descriptor >= 0; --descriptor) streams_[descriptor].reset();
  }

  stream_t& stdin_stream() override { return stream(0); }
  stream_t& stdout_stream() override { return stream(1); }
  stream_t& stderr_stream() override { return stream(2); }

  // No lock: the streams are made before the object is published and stay until it is destroyed.
  stream_t& stream(int descriptor) override {
    if (descriptor < 0 || descriptor >= standard_descriptors || !streams_[descriptor]) throw not_connected(descriptor);
    return *streams_[descriptor];
  }

  void terminate(bool drop_handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drop_handler) handler_.clear();
    signal_while_running(SIGKILL);
  }

  void kill(int signal) override {
    std::lock_guard<std::mutex> lock(mutex_);
    signal_while_running(signal);
  }

  int pid() const override { return pid_; }

  status_t status() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }

  // Spawn only, before the object is published: the parent's end of a new pair for the descriptor.
  stream_t& make_stream(int descriptor) {
    streams_[descriptor].reset(new stream_t(io_service_));
    return *streams_[descriptor];
  }
  void set_pid(int pid) { pid_ = pid; }

  // Launcher thread, once the child is known to have ended: reaps it under the object's mutex, so that kill and
  // terminate never signal a pid that the system has already freed for reuse. False with errno when waitpid failed.
  bool collect_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    int raw = 0;
    if (retry_on_eintr([&] { return ::waitpid(pid_, &raw, WNOHANG); }) != pid_) return false;
    status_ = status_t::from_wait(raw);
    return true;
  }

  // The handler for the final status; empty once it has been dropped.
  handler_t handler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
  }

  // Marks every descriptor of the set as read, or none: throws std::logic_error naming the first descriptor that is
  // not connected or was read before.
  void claim_reading(const std::set<int>& descriptors) {
    for (int descriptor : descriptors) stream(descriptor);
    std::lock_guard<std::mutex> lock(mutex_);
    for (int descriptor : descriptors) {
      if (read_[descriptor]) {
        throw std::logic_error("Descriptor " + std::to_string(descriptor) + " is already read");
      }
    }
    for (int descriptor : descriptors) read_[descriptor] = true;
  }

 private:
  // Only a child that was really forked and not yet reaped is signalled: a pid of 0 or -1 would reach the agent's
  // process group or every process.
  void signal_while_running(int signal) {
    if (status_.state == status_t::running && pid_ > 0) ::kill(pid_, signal);
  }

  mutable std::mutex mutex_;
  boost::asio::io_service& io_service_;
  std::unique_ptr<stream_t> streams_[standard_descriptors];
  int pid_ = 0;
  status_t status_;                       // guarded by mutex_
  handler_t handler_;                     // guarded by mutex_
  bool read_[standard_descriptors] = {};  // guarded by mutex_
};

// The child's side of a spawn, between fork and exec: only calls that are safe in a child of a threaded process.
// A failed step ends the child with errno as its exit code, without running any clean-up of the parent's.
[[noreturn]] void run_child(const char* path, char* const* argv, const int (&child_ends)[standard_descriptors],
                            const std::vector<desc_action_t>& actions) {
  const gid_t group = ::getegid();
  // A child that keeps differing real and effective group ids still runs.
  [[maybe_unused]] const int regid_result = ::setregid(group, group);
  // A process group of its own, which what the child starts shares, so that the agent's stop can end them all.
  [[maybe_unused]] const int pgid_result = ::setpgid(0, 0);
  sigset_t none;
  if (::sigemptyset(&none) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) ::_exit(errno);
  for (int descriptor = 0; descriptor < standard_descriptors; ++descriptor) {
    if (actions[descriptor] == process::desc_connect) {
      if (::dup2(child_ends[descriptor], descriptor) == -1) ::_exit(errno);
    } else if (actions[descriptor] == process::desc_close) {
      ::close(descriptor);
    }
  }
  // One call whatever RLIMIT_NOFILE is; the loop serves kernels without close_range.
  if (::close_range(standard_descriptors, ~0U, 0) != 0) {
    for (int descriptor = standard_descriptors; descriptor < ::getdtablesize(); ++descriptor) ::close(descriptor);
  }
  ::execvp(path, argv);
  ::_exit(errno);
}

// The child's ends of the socket pairs, -1 where none; the parent closes them when the spawn returns or fails.
struct child_ends_t : private boost::noncopyable {
  ~child_ends_t() {
    for (int end : ends) {
      if (end != -1) ::close(end);
    }
  }

  int ends[standard_descriptors] = {-1, -1, -1};
};

// The child could pass the agent descriptors over its end, and they would be dropped on the thread that reads or
// closes the parent's: the parent's end refuses them where the kernel can. Where it cannot, the end reads and closes
// as ever: only the child holds the other end, a program the administrator or the central server named, run as
// the agent's own user, and so able to hold the agent's threads in far more ways than this.
void refuse_passed_descriptors_from_child(int parent_end) {
  try {
    quelt::ipc::RefusePassedDescriptors(parent_end);
  } catch (const quelt::base::QuSystemError& error) {
    ::close(parent_end);
    throw boost::system::system_error(boost::system::error_code(error.Errno(), boost::system::system_category()),
                                      "connect_pair");
  }
}

// Makes the pair of one connected descriptor: the parent's end becomes the object's stream; the child's end stays
// a plain descriptor, so that no socket of the agent's io_service refers to what the child keeps.
void connect_pair(process_impl_t& child, int descriptor, int& child_end) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                      "connect_pair");
  }
  child_end = pair[1];
  refuse_passed_descriptors_from_child(pair[0]);
  boost::system::error_code error;
  child.make_stream(descriptor).assign(boost::asio::local::stream_protocol(), pair[0], error);
  if (error) {
    ::close(pair[0]);
    throw boost::system::system_error(error, "connect_pair");
  }
}

// The process's open descriptors, the one that reads them not counted; -1 with errno when they cannot be read.
long open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;
}

// Refuses a start whose socket pairs (both ends, while the spawn runs) would leave fewer than the reserved
// descriptors free. Where /proc cannot be read, the pairs are made and fail only at the limit itself.
void check_descriptor_room(int pairs) {
  rlimit limit;
  if (pairs == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const long open = open_descriptors();
  if (open < 0 && errno != EMFILE && errno != ENFILE) return;
  if (open >= 0 && open + 2 * pairs + reserved_descriptors <= static_cast<long>(limit.rlim_cur)) return;
  throw std::runtime_error(std::string("failed to start process:") + std::strerror(EMFILE) + " (the last " +
                           std::to_string(reserved_descriptors) + " descriptors are kept for the agent's own work)");
}

// Launcher thread only, so that forks never overlap. Everything that allocates happens before the fork.
boost::shared_ptr<process_impl_t> spawn_process(boost::asio::io_service& io_service, const handler_t& on_status,
                                                const std::string& path, const std::vector<std::string>& args,
                                                const std::vector<desc_action_t>& actions) {
  check_descriptor_room(static_cast<int>(std::count(actions.begin(), actions.end(), process::desc_connect)));
  auto child = boost::make_shared<process_impl_t>(io_service, on_status);
  child_ends_t child_ends;
  for (int descriptor = 0; descriptor < standard_descriptors; ++descriptor) {
    if (actions[descriptor] == process::desc_connect) connect_pair(*child, descriptor, child_ends.ends[descriptor]);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(path.c_str(), argv.data(), child_ends.ends, actions);
  if (pid == -1) throw std::runtime_error(std::string("failed to start process:") + std::strerror(errno));
  // Also here, so that the group exists once the spawn returns, whichever of the two runs first; the child's exec
  // may have come first, and then the child's own call made it.
  ::setpgid(pid, pid);
  child->set_pid(pid);
  return child;
}

// One create_process call waiting for its spawn on the launcher thread. The result, or the spawn's exception,
// passes under the request's mutex, so that the caller alone holds it afterwards.
class spawn_request_t {
 public:
  // Launcher thread; the request must not be touched afterwards.
  void finish(boost::shared_ptr<process_impl_t> child, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    child_ = std::move(child);
    error_ = std::move(error);
    done_ = true;
    done_changed_.notify_one();
  }

  // The new child, or the spawn's exception rethrown.
  boost::shared_ptr<process_impl_t> wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_changed_.wait(lock, [this] { return done_; });
    if (error_) std::rethrow_exception(error_);
    return child_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;                        // guarded by mutex_
  boost::shared_ptr<process_impl_t> child_;  // guarded by mutex_
  std::exception_ptr error_;                 // guarded by mutex_
};

class mgr_impl_t;

// The thread that forks the children and reaps them on SIGCHLD, with an io_service of its own.
class process_launcher_t {
 public:
  // Throws boost::system::system_error ("add") when SIGCHLD cannot be taken.
  explicit process_launcher_t(mgr_impl_t* owner);
  // Cancels the SIGCHLD wait and joins the thread after it has run every spawn posted before.
  ~process_launcher_t();

  boost::asio::io_service& io_service() { return io_service_; }

 private:
  static void restart_interrupted_calls();
  void wait_sigchld();
  void on_sigchld(const boost::system::error_code& error);
  void thread_body();

  boost::asio::io_service io_service_;
  boost::asio::signal_set signals_;
  bool stopping_ = false;  // launcher thread only
  mgr_impl_t* owner_;
  boost::thread thread_;
};

class mgr_impl_t : public process_mgr_t {
 public:
  explicit mgr_impl_t(agent_t* agent) : agent_(agent) {}
  ~mgr_impl_t() override { take_launcher().reset(); }

  void configure(const config_t&) override;
  void stop() override;
  void end_forced() noexcept override;
  boost::shared_ptr<process::process_t> create_process(const std::string& path, const std::vector<std::string>& args,
                                                       const std::vector<desc_action_t>& actions,
                                                       const handler_t& on_status) override;
  void read_output(const boost::shared_ptr<process::process_t>& process, const std::set<int>& descriptors,
                   const line_handler_t& on_line) override;

  // Launcher thread: forks the child and registers it as the owner of its pid before any SIGCHLD is handled.
  boost::shared_ptr<process_impl_t> spawn(const std::string& path, const std::vector<std::string>& args,
                                          const std::vector<desc_action_t>& actions, const handler_t& on_status);
  // Launcher thread: reaps every ended child and hands each status to its owner.
  void reap_children();

 private:
  // One descriptor being read; held by the pool and by its pending read.
  struct descr_data_t {
    boost::weak_ptr<process::process_t> process;
    int descriptor;
    line_handler_t on_line;
    boost::asio::streambuf buffer{max_line + 1};
    bool skipping = false;  // the rest of a cut line is being read past; only its reads touch it
  };
  typedef boost::shared_ptr<descr_data_t> reader_ptr_t;
  typedef std::map<int, reader_ptr_t> readers_t;
  // A process whose output is read: its readers and, once it has ended with readers left, the wait for them.
  struct pool_entry_t {
    readers_t readers;
    boost::shared_ptr<boost::asio::steady_timer> grace;
    std::chrono::steady_clock::time_point ended;
  };
  typedef std::map<boost::shared_ptr<process::process_t>, pool_entry_t> pool_t;

  std::unique_ptr<process_launcher_t> take_launcher();
  std::vector<boost::shared_ptr<process_impl_t>> living_children();
  void reap_ended();
  bool reap_one(int pid);
  void remember_group(int pid);
  void forget_empty_groups();
  void on_child_status(const boost::shared_ptr<process_impl_t>& child, const status_t& status);
  void start_read(const boost::shared_ptr<process::process_t>& process, const reader_ptr_t& reader);
  void on_read(const reader_ptr_t& reader, const boost::system::error_code& error, size_t length);
  void hand_on_lines(const boost::shared_ptr<process::process_t>& process, const reader_ptr_t& reader,
                     const boost::system::error_code& error, size_t length);
  void end_reader(const boost::shared_ptr<process::process_t>& process, const reader_ptr_t& reader);
  bool remove_if_done(pool_t::iterator entry);
  void wait_for_readers(pool_t::iterator entry);
  void on_grace_end(const boost::shared_ptr<process::process_t>& process, const boost::system::error_code& error);

  // Processes whose output is read, kept until their status has arrived and their last reader has ended, or the
  // wait for it has.
  pool_t pool_;  // guarded by mutex_
  // The children whose end status has not been taken yet, by pid; written only on the launcher thread while it
  // runs, walked by stop after it has ended.
  std::map<int, boost::weak_ptr<process_impl_t>> owners_;  // guarded by mutex_
  // The process groups of reaped children that still held processes, oldest first: the stop ends them. A group
  // whose last process ends is dropped at the next reaping (the agent is their subreaper, so its end is one), before
  // its number may pass to another group.
  std::vector<int> groups_;  // guarded by mutex_
  agent_t* agent_;
  // Never destroyed under mutex_: the launcher thread takes mutex_, and its destruction joins that thread.
  std::unique_ptr<process_launcher_t> launcher_;  // guarded by mutex_
  std::mutex mutex_;
};

process_launcher_t::process_launcher_t(mgr_impl_t* owner) : signals_(io_service_), owner_(owner) {
  signals_.add(SIGCHLD);
  restart_interrupted_calls();
  wait_sigchld();
  thread_ = boost::thread(&process_launcher_t::thread_body, this);
}

// The cancel runs on the launcher thread: a SIGCHLD handler already queued there would otherwise wait again after
// a cancel from this thread, and the signal set is not safe to use from two threads.
process_launcher_t::~process_launcher_t() {
  io_service_.post([this] {
    stopping_ = true;
    boost::system::error_code ignored;
    signals_.cancel(ignored);
  });
  thread_.join();
}

// The signal set installs its handler without SA_RESTART: the end of every child would then break a blocking call
// of any other thread of the agent with EINTR.
void process_launcher_t::restart_interrupted_calls() {
  struct sigaction action;
  if (::sigaction(SIGCHLD, nullptr, &action) != 0 || (action.sa_flags & SA_RESTART) != 0) return;
  action.sa_flags |= SA_RESTART;
  ::sigaction(SIGCHLD, &action, nullptr);
}

void process_launcher_t::wait_sigchld() {
  signals_.async_wait(boost::bind(&process_launcher_t::on_sigchld, this, boost::placeholders::_1));
}

void process_launcher_t::on_sigchld(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  owner_->reap_children();
  if (!stopping_) wait_sigchld();
}

void process_launcher_t::thread_body() {
  set_thread_log_name("launcher");
  for (;;) {
    try {
      io_service_.run();
      break;
    } catch (const std::exception& e) {
      agent_log(log_error, "[Process mgr] Exception in process launcher thread: %s", e.what());
    }
  }
  agent_log(log_debug2, "[Process mgr] Process launcher thread exited.");
}

std::unique_ptr<process_launcher_t> mgr_impl_t::take_launcher() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(launcher_);
}

// The agent becomes the subreaper of what its children leave behind: an orphan of theirs is reaped here, so that the
// end of a remembered group is seen as it happens.
void mgr_impl_t::configure(const config_t&) {
  if (is_started()) return;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  take_launcher().reset();
  std::unique_ptr<process_launcher_t> launcher(new process_launcher_t(this));
  std::lock_guard<std::mutex> lock(mutex_);
  launcher_ = std::move(launcher);
}

void mgr_impl_t::stop() {
  take_launcher().reset();
  pool_t pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pool.swap(pool_);
    for (auto& entry : pool) {
      boost::system::error_code ignored;
      if (entry.second.grace) entry.second.grace->cancel(ignored);
    }
  }
  pool.clear();
  std::vector<boost::shared_ptr<process_impl_t>> children;
  std::vector<int> groups;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    children = living_children();
    groups.swap(groups_);
    // Every registered child is unreaped (the entry goes before the reaping), also one whose owner was dropped: as
    // its leader, it keeps its group's number from passing to another group.
    for (const auto& owner : owners_) groups.push_back(owner.first);
  }
  for (const auto& child : children) child->terminate(true);
  // With the launcher gone nothing is reaped any more: a group's last process stays a zombie of the agent's, and
  // its number stays the group's.
  for (int group : groups) ::kill(-group, SIGKILL);
}

// The manager's mutex is held only for short steps, but a forced end must not wait on a thread that holds it: it
// polls for a while (a timed lock would be the only one of its kind, and ThreadSanitizer does not see it taken).
void mgr_impl_t::end_forced() noexcept {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!mutex_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<boost::shared_ptr<process_impl_t>> children;
  try {
    children = living_children();
  } catch (const std::bad_alloc&) {
  }
  mutex_.unlock();
  // Their handlers are left alone: dropping one could run destructors beside the held thread.
  for (const auto& child : children) child->kill(SIGKILL);
}

// Under mutex_.
std::vector<boost::shared_ptr<process_impl_t>> mgr_impl_t::living_children() {
  std::vector<boost::shared_ptr<process_impl_t>> children;
  for (const auto& owner : owners_) {
    if (boost::shared_ptr<process_impl_t> child = owner.second.lock()) children.push_back(child);
  }
  return children;
}

boost::shared_ptr<process::process_t> mgr_impl_t::create_process(const std::string& path,
                                                                 const std::vector<std::string>& args,
                                                                 const std::vector<desc_action_t>& actions,
                                                                 const handler_t& on_status) {
  if (actions.size() != standard_descriptors) throw std::logic_error("Actions for 3 descriptors should be provided");
  if (log_debug_enabled()) {
    std::string text;
    for (const std::string& arg : args) text += escape_special_chars(arg) + " ";
    agent_log(log_debug2, "[Process mgr] Starting %s %s", path.c_str(), text.c_str());
  }
  // The request lives on this stack: the caller waits until the launcher has finished with it.
  spawn_request_t request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launcher_) throw std::logic_error("Process manager is not started");
    launcher_->io_service().post([&] {
      boost::shared_ptr<process_impl_t> child;
      std::exception_ptr error;
      try {
        child = spawn(path, args, actions, on_status);
      } catch (...) {
        error = std::current_exception();
      }
      request.finish(std::move(child), std::move(error));
    });
  }
  return request.wait();
}

boost::shared_ptr<process_impl_t> mgr_impl_t::spawn(const std::string& path, const std::vector<std::string>& args,
                                                    const std::vector<desc_action_t>& actions,
                                                    const handler_t& on_status) {
  boost::shared_ptr<process_impl_t> child = spawn_process(agent_->io_service(), on_status, path, args, actions);
  std::lock_guard<std::mutex> lock(mutex_);
  owners_[child->pid()] = child;
  return child;
}

// Each ended child is first seen without being reaped (WNOWAIT), so that its owner can reap it under the owner's
// own mutex.
void mgr_impl_t::reap_children() {
  reap_ended();
  forget_empty_groups();
}

void mgr_impl_t::reap_ended() {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (retry_on_eintr([&] { return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT); }) == -1) {
      if (errno != ECHILD) agent_log(log_error, "[Process mgr] Call to waitpid failed: %s", std::strerror(errno));
      return;
    }
    if (info.si_pid == 0 || !reap_one(info.si_pid)) return;
  }
}

// False when the child could not be reaped; the pass then ends.
bool mgr_impl_t::reap_one(int pid) {
  bool registered = false;
  boost::shared_ptr<process_impl_t> child;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto owner = owners_.find(pid);
    if (owner != owners_.end()) {
      registered = true;
      child = owner->second.lock();
      owners_.erase(owner);
    }
  }
  if (child) {
    if (!child->collect_status()) {
      agent_log(log_error, "[Process mgr] Call to waitpid failed: %s", std::strerror(errno));
      return false;
    }
    remember_group(pid);
    const status_t status = child->status();
    agent_->io_service().post([this, child, status] { on_child_status(child, status); });
    return true;
  }
  int raw = 0;
  if (retry_on_eintr([&] { return ::waitpid(pid, &raw, WNOHANG); }) == -1) {
    agent_log(log_error, "[Process mgr] Call to waitpid failed: %s", std::strerror(errno));
    return false;
  }
  if (registered) {
    remember_group(pid);
    agent_log(log_debug2, "[Process mgr] SIGCHLD about process %d: owner was destroyed", pid);
  } else {
    agent_log(log_debug2, "[Process mgr] SIGCHLD about process %d: not started by the process manager, dropped", pid);
  }
  return true;
}

// Launcher thread, right after the child was reaped: its group, when something the child started is still in it.
void mgr_impl_t::remember_group(int pid) {
  if (::kill(-pid, 0) != 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (groups_.size() >= max_remembered_groups) groups_.erase(groups_.begin());
  groups_.push_back(pid);
}

// Launcher thread.
void mgr_impl_t::forget_empty_groups() {
  std::lock_guard<std::mutex> lock(mutex_);
  groups_.erase(std::remove_if(groups_.begin(), groups_.end(),
                               [](int group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }),
                groups_.end());
}

void mgr_impl_t::on_child_status(const boost::shared_ptr<process_impl_t>& child, const status_t& status) {
  agent_log(log_debug2, "[Process mgr] Process %d: %s", child->pid(), process::to_string(status).c_str());
  agent_log(log_debug2, "[Process mgr] SIGCHLD about process %d will be delivered now", child->pid());
  const handler_t handler = child->handler();
  {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = pool_.find(child);
    if (entry != pool_.end() && !remove_if_done(entry)) wait_for_readers(entry);
  }
  if (handler && status.state != status_t::running) handler(status);
}

// Under mutex_. The caller holds the process, so the erase never destroys it here. True when it was removed.
bool mgr_impl_t::remove_if_done(pool_t::iterator entry) {
  if (!entry->second.readers.empty() || entry->first->status().state == status_t::running) return false;
  agent_log(log_debug2, "[Process mgr] Process %d removed from pool", entry->first->pid());
  if (entry->second.grace) {
    boost::system::error_code ignored;
    entry->second.grace->cancel(ignored);
  }
  pool_.erase(entry);
  return true;
}

// Under mutex_, for an ended process whose readers have not all ended.
void mgr_impl_t::wait_for_readers(pool_t::iterator entry) {
  if (entry->second.grace) return;
  entry->second.grace = boost::make_shared<boost::asio::steady_timer>(agent_->io_service());
  entry->second.ended = std::chrono::steady_clock::now();
  entry->second.grace->expires_after(end_grace);
  entry->second.grace->async_wait(
      boost::bind(&mgr_impl_t::on_grace_end, this, entry->first, boost::placeholders::_1));
}

// What poll says of the agent's end of a stream: something is there to read (the end of the stream included), and
// whether the other end is closed.
struct stream_state_t {
  bool readable = false;
  bool hung_up = false;
};

stream_state_t stream_state(stream_t& stream) {
  pollfd polled{stream.native_handle(), POLLIN | POLLRDHUP, 0};
  stream_state_t state;
  if (retry_on_eintr([&] { return ::poll(&polled, 1, 0); }) != 1) return state;
  state.readable = (polled.revents & (POLLIN | POLLHUP | POLLRDHUP | POLLERR)) != 0;
  state.hung_up = (polled.revents & (POLLHUP | POLLRDHUP)) != 0;
  return state;
}

// While something is still there to read, the readers get another while, within the most; then the ends are
// closed: the pending reads end as cancelled, their readers with them, and the process leaves the pool. A
// descendant's later write to its end meets a closed socket (EPIPE, and SIGPIPE unless it ignores that).
void mgr_impl_t::on_grace_end(const boost::shared_ptr<process::process_t>& process,
                              const boost::system::error_code& error) {
  if (error) return;
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = pool_.find(process);
  if (entry == pool_.end()) return;
  bool readable = false;
  bool held = false;
  for (const auto& reader : entry->second.readers) {
    const stream_state_t state = stream_state(process->stream(reader.first));
    readable = readable || state.readable;
    held = held || !state.hung_up;
  }
  const auto now = std::chrono::steady_clock::now();
  if (readable && now + end_grace <= entry->second.ended + end_grace_most) {
    entry->second.grace->expires_after(end_grace);
    entry->second.grace->async_wait(boost::bind(&mgr_impl_t::on_grace_end, this, process, boost::placeholders::_1));
    return;
  }
  if (held) {
    agent_log(log_info,
              "[Process mgr] Process %d has ended, but something it started still holds its output: the agent's "
              "ends of it are closed",
              process->pid());
  }
  for (const auto& reader : entry->second.readers) {
    boost::system::error_code ignored;
    process->stream(reader.first).close(ignored);
  }
}

void mgr_impl_t::read_output(const boost::shared_ptr<process::process_t>& process, const std::set<int>& descriptors,
                             const line_handler_t& on_line) {
  if (descriptors.empty()) return;
  const auto child = boost::dynamic_pointer_cast<process_impl_t>(process);
  if (!child) throw std::logic_error("Process was not started by the process manager");
  child->claim_reading(descriptors);
  std::vector<reader_ptr_t> readers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readers_t& entry = pool_[process].readers;
    for (int descriptor : descriptors) {
      reader_ptr_t reader = boost::make_shared<descr_data_t>();
      reader->process = process;
      reader->descriptor = descriptor;
      reader->on_line = on_line;
      entry[descriptor] = reader;
      readers.push_back(reader);
    }
  }
  for (const reader_ptr_t& reader : readers) start_read(process, reader);
}

// Under mutex_, which the close at the end of the grace takes too: the stream is never read and closed at once.
void mgr_impl_t::start_read(const boost::shared_ptr<process::process_t>& process, const reader_ptr_t& reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  boost::asio::async_read_until(process->stream(reader->descriptor), reader->buffer, '\n',
                                boost::bind(&mgr_impl_t::on_read, this, reader, boost::placeholders::_1,
                                            boost::placeholders::_2));
}

void mgr_impl_t::on_read(const reader_ptr_t& reader, const boost::system::error_code& error, size_t length) {
  const boost::shared_ptr<process::process_t> process = reader->process.lock();
  hand_on_lines(process, reader, error, length);
  if (!process) {
    agent_log(log_debug2, "[Process mgr] Stopping work with descriptor %d: process was destroyed", reader->descriptor);
    return;
  }
  if (!error || error == boost::asio::error::not_found) {
    start_read(process, reader);
    return;
  }
  agent_log(log_debug2, "[Process mgr] Stopping work with descriptor %d: %s", reader->descriptor,
            error.message().c_str());
  end_reader(process, reader);
}

// A full buffer without "\n" (not_found) is a line past max_line: its start is handed on, the cut is logged (the
// log's guard limits a child that writes nothing else), and the rest of it is read past, up to its "\n" or the end
// of the stream.
void mgr_impl_t::hand_on_lines(const boost::shared_ptr<process::process_t>& process, const reader_ptr_t& reader,
                               const boost::system::error_code& error, size_t length) {
  boost::asio::streambuf& buffer = reader->buffer;
  const char* data = static_cast<const char*>(buffer.data().data());
  const bool was_skipping = reader->skipping;
  std::string line;
  if (error == boost::asio::error::not_found) {
    line.assign(data, max_line);
    reader->skipping = true;
    if (process && !was_skipping) {
      agent_log(log_info, "[Process mgr] Process %d wrote a line longer than %lu bytes on descriptor %d: line cut",
                process->pid(), static_cast<unsigned long>(max_line), reader->descriptor);
    }
  } else if (!error) {
    line.assign(data, length - 1);
    reader->skipping = false;
    buffer.consume(length);
  } else {
    // A script's last words without a final "\n" still reach the caller.
    line.assign(data, buffer.size());
  }
  if (error) buffer.consume(buffer.size());
  if (was_skipping || (error && error != boost::asio::error::not_found && line.empty())) return;
  reader->on_line(line);
}

void mgr_impl_t::end_reader(const boost::shared_ptr<process::process_t>& process, const reader_ptr_t& reader) {
  const log_after_unlock_t lines;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = pool_.find(process);
  if (entry == pool_.end()) {
    agent_log(log_debug2, "[Process mgr] No such process in pool.");
    return;
  }
  entry->second.readers.erase(reader->descriptor);
  remove_if_done(entry);
}

}  // namespace

process_mgr_t* create_process_mgr(agent_t* agent) { return new mgr_impl_t(agent); }
