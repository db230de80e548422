#include "agent/process.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/system/system_error.hpp>
#include <boost/weak_ptr.hpp>

#include "agent/config.h"
#include "agent/log_mgr.h"
#include "fake_agent.h"
#include "ipc/qu_passed_descriptors.h"
#include "kern/fs.h"
#include "tests/support/capture_logger.h"
#include "tests/support/poll_wait.h"
#include "tests/support/temp_dir.h"

namespace {

using process::desc_action_t;
using process::status_t;
using std::chrono::seconds;

typedef boost::shared_ptr<process::process_t> process_ptr_t;

const std::vector<desc_action_t> plan_011 = {process::desc_close, process::desc_connect, process::desc_connect};
const std::vector<desc_action_t> plan_111 = {process::desc_connect, process::desc_connect, process::desc_connect};
const std::vector<desc_action_t> plan_112 = {process::desc_connect, process::desc_connect, process::desc_inherit};
const auto patience = seconds(20);

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = patience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream stream(path.c_str(), std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

std::string link_of(const std::string& path) {
  char target[256] = {};
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, length);
}

std::string proc_path(int pid, const std::string& name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The first word of /proc/<pid>/stat after the command: 'Z' for a zombie; empty once the pid is gone.
std::string proc_state(int pid) {
  const std::string stat = read_file(proc_path(pid, "stat"));
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? std::string() : stat.substr(end + 2, 1);
}

// Records the status handler's one call: the status and the thread it ran on.
class status_sink_t {
 public:
  process::handler_t handler() {
    return [this](const status_t& status) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
      thread_ = std::this_thread::get_id();
      changed_.notify_all();
    };
  }

  // The first status; fails the test when none arrives in time.
  status_t wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, patience, [this] { return !statuses_.empty(); })) << "no status arrived";
    return statuses_.empty() ? status_t() : statuses_.front();
  }

  size_t calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_.size();
  }

  std::thread::id thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<status_t> statuses_;  // guarded by mutex_
  std::thread::id thread_;          // guarded by mutex_
};

// Collects the lines of one line handler in arrival order.
class line_sink_t {
 public:
  boost::function<void(const std::string&)> handler() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  bool wait_for_count(size_t count) const {
    return wait_until([&] { return lines().size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// A started process manager on a fake agent whose io_service runs on two threads of the test, as the agent's
// workers do.
class process_mgr_test : public ::testing::Test {
 protected:
  process_mgr_test() : agent(run_mode_t::daemon, true), work(new boost::asio::io_service::work(agent.io_service())) {
    log = install_capture_logger();
    for (int i = 0; i < 2; ++i) {
      io_threads.emplace_back([this] { agent.io_service().run(); });
    }
    mgr.reset(create_process_mgr(&agent));
    mgr->configure(config);
    mgr->set_started(true);
  }

  ~process_mgr_test() override {
    mgr->stop();
    work.reset();
    for (std::thread& thread : io_threads) thread.join();
  }

  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  bool io_thread(std::thread::id id) const {
    return std::any_of(io_threads.begin(), io_threads.end(), [id](const std::thread& t) { return t.get_id() == id; });
  }

  bool logged(const std::string& text) const {
    const std::vector<std::string> texts = log->texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  size_t count_logged(const std::string& text) const {
    const std::vector<std::string> texts = log->texts();
    return std::count(texts.begin(), texts.end(), text);
  }

  // Waits until the child has become the program (its command is no longer the test's).
  static bool wait_exec(int pid, const std::string& command) {
    return wait_until([&] { return read_file(proc_path(pid, "comm")) == command + "\n"; });
  }

  test_support_n::temp_dir_t dir;
  fake_agent_t agent;
  std::unique_ptr<boost::asio::io_service::work> work;
  std::vector<std::thread> io_threads;
  config_t config;
  capture_logger_t* log = nullptr;
  boost::intrusive_ptr<process_mgr_t> mgr;
};

TEST(process_status_test, raw_wait_statuses_and_their_texts) {
  struct case_t {
    int raw;
    int32_t state;
    int32_t value;
    const char* text;
  };
  const case_t cases[] = {
      {0x0000, status_t::exited, 0, "exited with code 0"},
      {0x0300, status_t::exited, 3, "exited with code 3"},
      {0xff00, status_t::exited, 255, "exited with code 255"},
      {15, status_t::killed, 15, "killed by signal 15"},
      {0x80 | 11, status_t::killed, 11, "killed by signal 11"},  // with a core dump
      {0x137f, status_t::running, 0, "running"},                 // stopped by SIGSTOP
      {0xffff, status_t::running, 0, "running"},                 // continued
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.raw);
    const status_t status = status_t::from_wait(c.raw);
    EXPECT_EQ(c.state, status.state);
    EXPECT_EQ(c.value, status.value);
    EXPECT_EQ(c.text, process::to_string(status));
  }
  status_t invalid;
  invalid.state = 3;
  try {
    process::to_string(invalid);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("invalid process state", e.what());
  }
}

TEST_F(process_mgr_test, end_statuses_reach_the_handler_on_an_io_thread) {
  const std::string not_executable = dir.write("plain", "#!/bin/sh\nexit 0\n");
  struct case_t {
    std::string path;
    std::string text;
  };
  const case_t cases[] = {
      {script("three", "exit 3\n"), "exited with code 3"},
      {script("term", "kill -TERM $$\nsleep 5\n"), "killed by signal 15"},
      {dir / "missing", "exited with code 2"},
      {"quelt-no-such-program", "exited with code 2"},
      {not_executable, "exited with code 13"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.path);
    status_sink_t sink;
    process_ptr_t child = mgr->create_process(c.path, {}, plan_011, sink.handler());
    EXPECT_EQ(c.text, process::to_string(sink.wait()));
    EXPECT_EQ(c.text, process::to_string(child->status()));
    EXPECT_TRUE(io_thread(sink.thread()));
    EXPECT_TRUE(wait_until([&] { return logged("[Process mgr] Process " + std::to_string(child->pid()) + ": " +
                                               c.text); }));
  }
}

TEST_F(process_mgr_test, a_debug_log_shows_the_command_line_with_special_characters_escaped) {
  make_logger(dir / "agent.log", "debug", "daemon", "error", false);
  log = install_capture_logger();
  status_sink_t sink;
  process_ptr_t child = mgr->create_process("printf", {"%s", "a b", "x&y;'\""}, plan_011, sink.handler());
  sink.wait();
  EXPECT_TRUE(logged("[Process mgr] Starting printf %s a\\ b x\\&y\\;\\'\\\" "))
      << ::testing::PrintToString(log->texts());
}

TEST_F(process_mgr_test, plans_give_the_child_closed_connected_or_inherited_descriptors) {
  // A descriptor of the test above 2 without close-on-exec, which no child may see.
  const fd_holder_t stray(::open((dir / "stray").c_str(), O_CREAT | O_RDWR, 0600));
  ASSERT_NE(-1, stray.get());
  const std::string own_stderr = link_of("/proc/self/fd/2");
  struct case_t {
    std::vector<desc_action_t> plan;
    std::set<std::string> descriptors;
    bool own_stderr;
  };
  const case_t cases[] = {
      {plan_011, {"1", "2"}, false},
      {plan_111, {"0", "1", "2"}, false},
      {plan_112, {"0", "1", "2"}, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.plan[0] * 100 + c.plan[1] * 10 + c.plan[2]);
    process_ptr_t child = mgr->create_process("sleep", {"30"}, c.plan, process::handler_t());
    // The kernel renames the process before it sets up the new program's arguments: "comm" can read "sleep"
    // while "cmdline" still reads empty, so the wait is for the arguments themselves.
    const std::string cmdline = proc_path(child->pid(), "cmdline");
    EXPECT_TRUE(wait_until([&] { return read_file(cmdline) == std::string("sleep\0" "30\0", 9); }))
        << "argument 0 is the path as passed, found through PATH: " << ::testing::PrintToString(read_file(cmdline));
    // The program may open a file of its own for a moment while it starts; an inherited descriptor would stay.
    const std::string fd_dir = proc_path(child->pid(), "fd");
    EXPECT_TRUE(wait_until([&] { return test_support_n::entries_of(fd_dir) == c.descriptors; }))
        << ::testing::PrintToString(test_support_n::entries_of(fd_dir));
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
      SCOPED_TRACE(descriptor);
      const std::string target = link_of(proc_path(child->pid(), "fd/" + std::to_string(descriptor)));
      if (c.plan[descriptor] == process::desc_connect) {
        EXPECT_EQ(0u, target.find("socket:")) << target;
        EXPECT_NO_THROW(child->stream(descriptor));
      } else {
        EXPECT_THROW(child->stream(descriptor), std::logic_error);
      }
    }
    if (c.own_stderr) {
      EXPECT_EQ(own_stderr, link_of(proc_path(child->pid(), "fd/2")));
    }
    child->terminate(true);
  }
}

TEST_F(process_mgr_test, connected_descriptors_carry_input_and_both_outputs) {
  const std::string path = script("echo", "read line\necho \"out:$line\"\necho \"err:$line\" >&2\n");
  line_sink_t lines;
  status_sink_t status;
  process_ptr_t child = mgr->create_process(path, {}, plan_111, status.handler());
  mgr->read_output(child, {1, 2}, lines.handler());
  boost::asio::write(child->stdin_stream(), boost::asio::buffer(std::string("hello\n")));
  child->stdin_stream().close();
  EXPECT_EQ("exited with code 0", process::to_string(status.wait()));
  ASSERT_TRUE(lines.wait_for_count(2));
  std::vector<std::string> got = lines.lines();
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"err:hello", "out:hello"}), got);
}

// A child could pass descriptors over its end of a pair, to be dropped on the thread that reads or closes the
// parent's: where the kernel can, the parent's end refuses them, and the child's sendmsg fails.
TEST_F(process_mgr_test, the_parents_end_of_a_pair_refuses_descriptors_the_child_passes) {
  if (!quelt::ipc::KernelRefusesPassedDescriptors()) GTEST_SKIP() << "the kernel cannot refuse them (before 6.16)";
  const std::string path = script("pass",
                                  "exec python3 -c '\n"
                                  "import array, errno, os, socket\n"
                                  "pair = socket.socket(fileno=1)\n"
                                  "rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array(\"i\", [2]))]\n"
                                  "try:\n"
                                  "    pair.sendmsg([b\"x\\n\"], rights)\n"
                                  "    os.write(2, b\"passed\\n\")\n"
                                  "except OSError as error:\n"
                                  "    os.write(2, errno.errorcode[error.errno].encode() + b\"\\n\")\n"
                                  "'\n");
  line_sink_t err;
  status_sink_t status;
  process_ptr_t child = mgr->create_process(path, {}, plan_011, status.handler());
  mgr->read_output(child, {2}, err.handler());
  EXPECT_EQ("exited with code 0", process::to_string(status.wait()));
  ASSERT_TRUE(err.wait_for_count(1));
  EXPECT_EQ(std::vector<std::string>{"EPERM"}, err.lines());
}

TEST_F(process_mgr_test, closed_standard_input_fails_a_read_and_both_outputs_reach_the_parent) {
  const std::string path =
      script("stdin", "if read line 2>/dev/null; then echo \"read:$line\"; else echo failed; fi\necho errors >&2\n");
  line_sink_t out;
  line_sink_t err;
  status_sink_t status;
  process_ptr_t child = mgr->create_process(path, {}, plan_011, status.handler());
  mgr->read_output(child, {1}, out.handler());
  mgr->read_output(child, {2}, err.handler());
  status.wait();
  ASSERT_TRUE(out.wait_for_count(1));
  ASSERT_TRUE(err.wait_for_count(1));
  EXPECT_EQ(std::vector<std::string>{"failed"}, out.lines());
  EXPECT_EQ(std::vector<std::string>{"errors"}, err.lines());
}

TEST_F(process_mgr_test, lines_arrive_in_order_whole_and_the_last_one_without_newline) {
  const std::string path = script("lines", "seq 1 3000\nhead -c 4096 /dev/zero | tr '\\0' x\nprintf '\\nlast'\n");
  line_sink_t lines;
  status_sink_t status;
  process_ptr_t child = mgr->create_process(path, {}, plan_011, status.handler());
  mgr->read_output(child, {1}, lines.handler());
  status.wait();
  ASSERT_TRUE(lines.wait_for_count(3002));
  const std::vector<std::string> got = lines.lines();
  ASSERT_EQ(3002u, got.size());
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(std::to_string(i + 1), got[i]);
  EXPECT_EQ(std::string(4096, 'x'), got[3000]);
  EXPECT_EQ("last", got[3001]);
}

// One byte past the longest line, and far past it: each is handed on cut, the cut is logged once a line, its rest is
// skipped, and the lines after it arrive as ever, also a last one without its newline that is too long.
TEST_F(process_mgr_test, a_line_longer_than_4_kib_is_cut_and_reading_goes_on) {
  const std::string path = script("long",
                                  "echo first\nhead -c 4097 /dev/zero | tr '\\0' x\necho\n"
                                  "head -c 8388608 /dev/zero | tr '\\0' y\necho\necho after\n"
                                  "head -c 5000 /dev/zero | tr '\\0' z\n");
  line_sink_t lines;
  status_sink_t status;
  process_ptr_t child = mgr->create_process(path, {}, plan_011, status.handler());
  mgr->read_output(child, {1}, lines.handler());
  EXPECT_EQ("exited with code 0", process::to_string(status.wait()));
  ASSERT_TRUE(wait_until([&] { return logged("[Process mgr] Process " + std::to_string(child->pid()) +
                                             " removed from pool"); }));
  EXPECT_EQ((std::vector<std::string>{"first", std::string(4096, 'x'), std::string(4096, 'y'), "after",
                                      std::string(4096, 'z')}),
            lines.lines());
  EXPECT_EQ(3u, count_logged("[Process mgr] Process " + std::to_string(child->pid()) +
                             " wrote a line longer than 4096 bytes on descriptor 1: line cut"));
}

// A child that leaves something behind which holds the other ends of its descriptors: once the child has ended,
// the agent reads on for a while, then closes its ends and says so once; the descendant's later write fails
// (EPIPE: it ignores SIGPIPE here, which would end it otherwise).
TEST_F(process_mgr_test, the_ends_a_descendant_still_holds_are_closed_soon_after_the_child_ended) {
  const std::string result = dir / "late-write";
  const std::string path = script("leave", "( trap '' PIPE; sleep 2; echo late; echo \"$?\" > '" + result +
                                               "' ) &\necho started\n");
  line_sink_t lines;
  status_sink_t status;
  process_ptr_t child = mgr->create_process(path, {}, plan_011, status.handler());
  mgr->read_output(child, {1, 2}, lines.handler());
  const boost::weak_ptr<process::process_t> watched = child;
  const int pid = child->pid();
  child.reset();
  EXPECT_EQ("exited with code 0", process::to_string(status.wait()));
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return watched.expired(); })) << "the pool kept the process";
  EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(1900)) << "closed only after the write";
  const std::string held = "[Process mgr] Process " + std::to_string(pid) +
                           " has ended, but something it started still holds its output: the agent's ends of it are "
                           "closed";
  EXPECT_EQ(1u, count_logged(held));
  ASSERT_TRUE(wait_until([&] { return read_file(result) == "1\n"; })) << read_file(result);
  EXPECT_EQ(std::vector<std::string>{"started"}, lines.lines());
}

// At the stop, each child goes with its process group: a running child with what it started, and an ended child's
// background child, which the agent, their subreaper, then holds as zombies.
TEST_F(process_mgr_test, stop_ends_the_process_groups_of_running_and_ended_children) {
  struct case_t {
    const char* name;
    const char* body;
  } cases[] = {{"running", "sleep 30 &\necho $!\nsleep 30\n"}, {"ended", "sleep 30 &\necho $!\n"}};
  std::vector<int> descendants;
  std::vector<process_ptr_t> children;
  line_sink_t sinks[2];
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    line_sink_t& lines = sinks[children.size()];
    children.push_back(mgr->create_process(script(c.name, c.body), {}, plan_011, process::handler_t()));
    mgr->read_output(children.back(), {1}, lines.handler());
    ASSERT_TRUE(lines.wait_for_count(1));
    descendants.push_back(std::stoi(lines.lines()[0]));
    ASSERT_TRUE(wait_exec(descendants.back(), "sleep"));
  }
  ASSERT_TRUE(wait_until([&] { return children[1]->status().state == status_t::exited; }));
  mgr->stop();
  for (int descendant : descendants) {
    SCOPED_TRACE(descendant);
    EXPECT_TRUE(wait_until([&] { return proc_state(descendant) == "Z" || proc_state(descendant).empty(); }));
  }
  EXPECT_TRUE(wait_until([&] { return proc_state(children[0]->pid()) == "Z"; }));
}

TEST_F(process_mgr_test, read_output_refuses_descriptors_not_connected_or_read_before) {
  process_ptr_t child = mgr->create_process("sleep", {"30"}, plan_011, process::handler_t());
  line_sink_t lines;
  struct case_t {
    std::set<int> descriptors;
    const char* error;
  };
  const case_t refused_first[] = {
      {{0}, "Descriptor 0 is not connected"},
      {{1, 3}, "Descriptor 3 is not connected"},
      {{-1}, "Descriptor -1 is not connected"},
  };
  for (const case_t& c : refused_first) {
    SCOPED_TRACE(c.error);
    try {
      mgr->read_output(child, c.descriptors, lines.handler());
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(c.error, e.what());
    }
  }
  mgr->read_output(child, {1}, lines.handler());
  try {
    mgr->read_output(child, {1, 2}, lines.handler());
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("Descriptor 1 is already read", e.what());
  }
  EXPECT_NO_THROW(mgr->read_output(child, {2}, lines.handler())) << "a refused set claims none of its descriptors";
  child->terminate(true);
}

TEST_F(process_mgr_test, a_descriptor_read_to_its_end_is_never_read_again) {
  status_sink_t status;
  line_sink_t lines;
  process_ptr_t child = mgr->create_process("true", {}, plan_011, status.handler());
  mgr->read_output(child, {1}, lines.handler());
  status.wait();
  const std::string end = "[Process mgr] Stopping work with descriptor 1: End of file";
  ASSERT_TRUE(wait_until([&] { return logged(end); }));
  EXPECT_THROW(mgr->read_output(child, {1}, lines.handler()), std::logic_error);
}

TEST_F(process_mgr_test, create_process_refuses_a_plan_without_three_actions) {
  for (size_t size : {0u, 2u, 4u}) {
    SCOPED_TRACE(size);
    try {
      mgr->create_process("true", {}, std::vector<desc_action_t>(size, process::desc_close), process::handler_t());
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ("Actions for 3 descriptors should be provided", e.what());
    }
  }
}

TEST_F(process_mgr_test, the_pool_keeps_a_process_until_its_status_and_its_last_reader_are_done) {
  const std::string go = dir / "go";
  const std::string wait_go = "while [ ! -e '" + go + "' ]; do sleep 0.05; done\n";
  struct case_t {
    const char* name;
    std::string body;
    std::function<std::string(int pid)> first_end;  // the log text showing that one of the two ends has come
    std::vector<std::string> lines;
  };
  const case_t cases[] = {
      // A grandchild holds descriptor 1 open after the child has ended, and writes there only after the status has
      // been delivered and the caller has let the process go: its line still arrives.
      {"status_first", "(" + wait_go + "echo late) &\nexit 0\n",
       [](int pid) { return "[Process mgr] SIGCHLD about process " + std::to_string(pid) + " will be delivered now"; },
       {"late"}},
      // The child closes its output and lives on.
      {"output_first", "echo early\nexec >&-\n" + wait_go + "exit 0\n",
       [](int) { return std::string("[Process mgr] Stopping work with descriptor 1: End of file"); }, {"early"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    log = install_capture_logger();
    std::remove(go.c_str());
    status_sink_t status;
    line_sink_t lines;
    process_ptr_t child = mgr->create_process(script(c.name, c.body), {}, plan_011, status.handler());
    const int pid = child->pid();
    mgr->read_output(child, {1}, lines.handler());
    const boost::weak_ptr<process::process_t> watched = child;
    child.reset();
    ASSERT_TRUE(wait_until([&] { return logged(c.first_end(pid)); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(watched.expired()) << "released before both ends";
    dir.write("go", "");
    EXPECT_TRUE(wait_until([&] { return watched.expired(); })) << "never released";
    EXPECT_TRUE(logged("[Process mgr] Process " + std::to_string(pid) + " removed from pool"));
    EXPECT_EQ(1u, status.calls());
    EXPECT_EQ(c.lines, lines.lines());
  }
}

TEST_F(process_mgr_test, an_empty_descriptor_set_keeps_nothing) {
  process_ptr_t child = mgr->create_process("sleep", {"30"}, plan_011, process::handler_t());
  line_sink_t lines;
  mgr->read_output(child, {}, lines.handler());
  const boost::weak_ptr<process::process_t> watched = child;
  child.reset();
  EXPECT_TRUE(watched.expired());
}

TEST_F(process_mgr_test, terminate_kills_and_drops_the_handler_only_when_asked) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    status_sink_t sink;
    process_ptr_t child = mgr->create_process("sleep", {"30"}, plan_011, sink.handler());
    child->terminate(drop);
    ASSERT_TRUE(wait_until([&] { return child->status().state != status_t::running; }));
    EXPECT_EQ("killed by signal 9", process::to_string(child->status()));
    if (drop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(0u, sink.calls());
    } else {
      EXPECT_EQ("killed by signal 9", process::to_string(sink.wait()));
    }
  }
}

TEST_F(process_mgr_test, a_dropped_running_child_is_killed_and_its_handler_never_runs) {
  status_sink_t sink;
  process_ptr_t child = mgr->create_process("sleep", {"30"}, plan_011, sink.handler());
  const int pid = child->pid();
  child.reset();
  EXPECT_TRUE(wait_until([&] {
    return logged("[Process mgr] SIGCHLD about process " + std::to_string(pid) + ": owner was destroyed");
  }));
  EXPECT_TRUE(logged("[Process mgr] Process with " + std::to_string(pid) + ": destroyed."));
  EXPECT_EQ("", proc_state(pid)) << "reaped";
  EXPECT_EQ(0u, sink.calls());
}

// After its end a child's pid is free for any new process: kill and terminate must not reach whoever gets it.
// The test makes a process of its own with that very pid (clone3 with set_tid, which needs CAP_SYS_ADMIN).
TEST_F(process_mgr_test, kill_after_the_end_reaches_no_process_that_reuses_the_pid) {
  status_sink_t sink;
  process_ptr_t child = mgr->create_process("true", {}, plan_011, sink.handler());
  sink.wait();
  const int rt_signal = SIGRTMIN;
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGTERM);
  sigaddset(&awaited, rt_signal);
  sigset_t before;
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &awaited, &before));
  int report[2];
  ASSERT_EQ(0, ::pipe(report));
  const fd_holder_t report_read(report[0]);
  pid_t tid = child->pid();
  struct clone_args args;
  std::memset(&args, 0, sizeof args);
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&tid);
  args.set_tid_size = 1;
  const long made = ::syscall(SYS_clone3, &args, sizeof args);
  if (made == 0) {
    // The stand-in reports the first signal it gets: SIGTERM if the manager sent one, else the test's marker.
    int number = 0;
    sigwait(&awaited, &number);
    [[maybe_unused]] const ssize_t written = ::write(report[1], &number, sizeof number);
    ::_exit(0);
  }
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (made == -1) GTEST_SKIP() << "cannot make a process with a chosen pid: " << std::strerror(clone_error);
  child->kill(SIGTERM);
  child->terminate(false);
  ASSERT_EQ(0, ::kill(tid, rt_signal));
  ASSERT_TRUE(test_support_n::readable_within(report[0], 20000));
  int number = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof number), ::read(report[0], &number, sizeof number));
  EXPECT_EQ(rt_signal, number);
}

// A status that no child of the manager owns is dropped at once; it is never kept and later taken for the end of a
// new child with the same pid.
TEST_F(process_mgr_test, a_foreign_child_is_dropped_and_many_short_children_each_get_their_own_status) {
  const pid_t foreign = ::fork();
  if (foreign == 0) ::_exit(7);
  ASSERT_NE(-1, foreign);
  EXPECT_TRUE(wait_until([&] {
    return logged("[Process mgr] SIGCHLD about process " + std::to_string(foreign) +
                  ": not started by the process manager, dropped");
  }));
  const std::string path = script("code", "exit $1\n");
  const int children = 200;
  std::vector<std::unique_ptr<status_sink_t>> sinks;
  std::vector<process_ptr_t> started;
  for (int i = 0; i < children; ++i) {
    sinks.emplace_back(new status_sink_t);
    started.push_back(mgr->create_process(path, {std::to_string(i % 256)}, plan_011, sinks.back()->handler()));
  }
  for (int i = 0; i < children; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("exited with code " + std::to_string(i % 256), process::to_string(sinks[i]->wait()));
    EXPECT_EQ(1u, sinks[i]->calls());
  }
}

TEST_F(process_mgr_test, a_reload_keeps_the_launcher_and_its_children) {
  status_sink_t sink;
  const std::string go = dir / "go";
  process_ptr_t child =
      mgr->create_process(script("wait", "while [ ! -e '" + go + "' ]; do sleep 0.05; done\nexit 4\n"), {}, plan_011,
                          sink.handler());
  mgr->configure(config);
  dir.write("go", "");
  EXPECT_EQ("exited with code 4", process::to_string(sink.wait()));
  EXPECT_EQ(0u, count_logged("[Process mgr] Process launcher thread exited."));
}

TEST_F(process_mgr_test, stop_kills_running_children_silently_and_a_new_configure_starts_again) {
  status_sink_t dropped;
  process_ptr_t child = mgr->create_process("sleep", {"30"}, plan_011, dropped.handler());
  ASSERT_TRUE(wait_exec(child->pid(), "sleep"));
  mgr->stop();
  mgr->set_started(false);
  EXPECT_TRUE(wait_until([&] { return count_logged("[Process mgr] Process launcher thread exited.") == 1; }));
  EXPECT_TRUE(wait_until([&] { return proc_state(child->pid()) == "Z"; })) << "killed, and no longer reaped";
  EXPECT_THROW(mgr->create_process("true", {}, plan_011, process::handler_t()), std::logic_error);

  mgr->configure(config);
  mgr->set_started(true);
  status_sink_t fresh;
  process_ptr_t next = mgr->create_process("true", {}, plan_011, fresh.handler());
  EXPECT_EQ("exited with code 0", process::to_string(fresh.wait()));
  EXPECT_TRUE(wait_until([&] { return proc_state(child->pid()).empty(); })) << "reaped by the new launcher";
  EXPECT_EQ(0u, dropped.calls());
}

TEST_F(process_mgr_test, a_sigchld_breaks_no_blocking_call_of_another_thread) {
  int channel[2];
  ASSERT_EQ(0, ::pipe(channel));
  const fd_holder_t reading(channel[0]);
  const fd_holder_t writing(channel[1]);
  std::atomic<pid_t> reader_tid{0};
  ssize_t result = 0;
  int error = 0;
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    char byte = 0;
    result = ::read(reading.get(), &byte, 1);
    error = errno;
  });
  ASSERT_TRUE(wait_until([&] { return reader_tid != 0 && proc_state(reader_tid) == "S"; }));
  // Straight to the blocked thread, as the end of a child may come to any thread.
  ASSERT_EQ(0, ::syscall(SYS_tgkill, ::getpid(), reader_tid.load(), SIGCHLD));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(1, ::write(writing.get(), "x", 1));
  reader.join();
  EXPECT_EQ(1, result) << std::strerror(error);
}

TEST(process_mgr_unstarted_test, create_process_before_the_first_configure_is_refused) {
  fake_agent_t agent(run_mode_t::daemon, true);
  boost::intrusive_ptr<process_mgr_t> mgr(create_process_mgr(&agent));
  try {
    mgr->create_process("true", {}, plan_011, process::handler_t());
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("Process manager is not started", e.what());
  }
}

// Lowers the soft descriptor limit and takes all but `spare` of the descriptors it allows; gives all back when it
// goes. The limit leaves `spare` numbers above the highest descriptor open, so that there are that many to free
// whether or not the process inherited a descriptor with a high number.
class descriptor_shortage_t {
 public:
  explicit descriptor_shortage_t(size_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const std::string& name : test_support_n::entries_of("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(name));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = highest + 1 + spare;
    EXPECT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered)) << std::strerror(errno);
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd != -1; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
      fillers_.push_back(fd);
    }
    EXPECT_EQ(EMFILE, errno) << "the fill ended before the limit";
    for (; spare > 0 && !fillers_.empty(); --spare) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~descriptor_shortage_t() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_;
  std::vector<int> fillers_;
};

// True once every thread of the test but the caller sleeps, twice a while apart: the sanitizer's type check opens a
// pipe for a moment on whichever thread meets a type it has not cached, so a count of descriptors holds only while
// the others wait. An io thread can still be running what followed a child's status after the status arrived.
bool other_threads_sleep() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  for (int look = 0; look < 2; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const std::string& task : test_support_n::entries_of("/proc/self/task")) {
      if (task != self && proc_state(std::stoi(task)) != "S") return false;
    }
  }
  return true;
}

// A start whose socket pairs would leave fewer than the 64 descriptors the agent keeps for its own work is refused,
// with nothing started and nobody signalled; one that leaves them starts. The two pairs of the plan take four while
// the spawn runs. The start before lets the sanitizer meet the types it checks while descriptors are scarce; the
// start after shows the manager unchanged by the refusal.
TEST_F(process_mgr_test, a_start_that_would_take_the_reserved_descriptors_is_refused_and_signals_nobody) {
  struct case_t {
    size_t spare;
    bool starts;
  } cases[] = {{3, false}, {67, false}, {68, true}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.spare);
    status_sink_t before;
    process_ptr_t child = mgr->create_process("true", {}, plan_011, before.handler());
    EXPECT_EQ("exited with code 0", process::to_string(before.wait()));
    const boost::weak_ptr<process::process_t> watched = child;
    child.reset();
    ASSERT_TRUE(wait_until([&] { return watched.expired(); })) << "its descriptors would free up in the shortage";
    ASSERT_TRUE(wait_until(other_threads_sleep)) << "another thread's descriptors would come and go in the shortage";
    std::string failure = "no exception";
    status_sink_t sink;
    process_ptr_t started;
    {
      descriptor_shortage_t shortage(c.spare);
      try {
        started = mgr->create_process("true", {}, plan_011, sink.handler());
      } catch (const std::runtime_error& e) {
        failure = e.what();
      }
    }
    if (c.starts) {
      ASSERT_TRUE(started) << failure;
      EXPECT_EQ("exited with code 0", process::to_string(sink.wait()));
    } else {
      EXPECT_FALSE(started);
      EXPECT_EQ("failed to start process:" + std::string(std::strerror(EMFILE)) +
                    " (the last 64 descriptors are kept for the agent's own work)",
                failure);
    }
  }
}

}  // namespace
