// The client pool and a client session against tests/peers/fake_monitor.py, a process monitor of our own in Python
// that prints what it accepts and receives, and drops connections when told to.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/messages/qu_app_messages.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/session/qu_pool_client.h"
#include "ipc/session/qu_session.h"
#include "tests/ipc/ipc_log_capture.h"

using namespace quelt::ipc;
using quelt::base::QuDeadline;
using quelt::base::QuTimeout;

namespace {

typedef std::chrono::steady_clock steady_t;

double SecondsSince(steady_t::time_point start) {
  return std::chrono::duration<double>(steady_t::now() - start).count();
}

// The fake monitor as a child process: its output lines are collected by a thread, commands go to its input.
class monitor_t {
 public:
  // Both pipes are close-on-exec, while the copies that dup2 puts on descriptors 0 and 1 are not.
  // The script thus keeps only its own two ends. If it also inherited the write end of its input,
  // it would never see that input end.
  explicit monitor_t(const std::string& argument) {
    int in[2], out[2];
    EXPECT_EQ(0, ::pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, ::pipe2(out, O_CLOEXEC));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Only the child gets here. If exec fails, _exit leaves without running the exit handlers or
      // flushing the stdio buffers copied from the parent; the test then notices that no ready
      // line arrives.
      const std::string script = std::string(QUELT_TEST_SOURCE_DIR) + "/tests/peers/fake_monitor.py";
      ::execlp("python3", "python3", script.c_str(), argument.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    // The stream takes over the descriptor, so fclose in the destructor is its only close. The
    // parent has already closed its copy of the write end, so the reader gets end of file once the
    // child is gone.
    output_ = ::fdopen(out[0], "r");
    reader_ = std::thread([this] { Read(); });
  }
  ~monitor_t() {
    ::close(input_);  // the monitor ends at the end of its input
    // A monitor that has not ended after a grace period of 200 ms is killed, so a stuck script
    // cannot hang the test. The child is reaped before the join, because Read returns only at the
    // end of its output, and the stream is closed last because Read uses it.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    reader_.join();
    std::fclose(output_);
  }

  void Command(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(input_, text.data(), text.size()));
  }

  // The first line holding `part` that arrived after the first `skip` lines; empty after the time-out.
  std::string WaitLine(const std::string& part, double seconds = 5, size_t skip = 0) {
    // Looks at the collected lines every 5 ms and holds the mutex only during the search, so the
    // reader can add lines in between. The result is a copy and keeps the newline that fgets
    // stored.
    const auto start = steady_t::now();
    while (SecondsSince(start) < seconds) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = skip; i < lines_.size(); ++i) {
          if (lines_[i].find(part) != std::string::npos) return lines_[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::string();
  }
  // Taken after a match, the count serves as `skip` for the next WaitLine, which then cannot match
  // an answer to an earlier command or request again.
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

 private:
  void Read() {
    char buffer[4096];
    // Ends at the end of the child's output, which is what lets the destructor join. The mutex is
    // taken only once a line is there, so a silent monitor does not block WaitLine.
    while (std::fgets(buffer, sizeof(buffer), output_) != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(buffer);
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

QuDeadline In(int seconds) { return QuDeadline(QuTimeout(seconds, QuTimeout::kSeconds)); }

ConnSettings Settings(unsigned min, unsigned max, unsigned idle = 0, bool statistics = false) {
  ConnSettings settings;
  settings.min_connections = min;
  settings.max_connections = max;
  settings.idle_timeout = idle;
  settings.statistics = statistics;
  return settings;
}

class monitor_test : public ::testing::Test {
 protected:
  // Waits up to 10 s for the ready line, which leaves time for the Python interpreter to start, so
  // that no test connects before the monitor has announced itself.
  monitor_test() : path_(log_.dir() / "monitor.sock"), monitor_(path_) {
    EXPECT_NE("", monitor_.WaitLine("\"ready\"", 10)) << "the fake monitor did not start";
  }

  // path_ is built from the directory of log_, and monitor_ is started with path_, so the three
  // have to stay declared in this order.
  ipc_log_capture_t log_;
  std::string path_;
  monitor_t monitor_;
};

}  // namespace

TEST_F(monitor_test, the_monitor_receives_the_reload_id_count_and_pids_in_list_order) {
  QuClientSession session(new QuPersistentClientPoolManager(QuIpcFactory::Instance()));
  ASSERT_TRUE(session.Open("local:" + path_, Settings(1, 1)));
  // The hex text is a row of 32-bit big-endian words. For {300, 100, 200} the count 00000003 is
  // followed by 0000012c, 00000064 and 000000c8, in list order and not sorted. A pid of -1 goes
  // out as ffffffff, and an empty list sends a count of 0 with nothing after it.
  struct case_t {
    std::list<int> pids;
    std::string hex;
  } cases[] = {
      {{300, 100, 200}, "00002008000000030000012c00000064000000c8"},
      {{-1}, "0000200800000001ffffffff"},
      {{}, "0000200800000000"},
  };
  size_t seen = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.hex);
    quelt::velld::QuReloadCompClient reload(c.pids);
    EXPECT_TRUE(session.Execute(&reload, In(5)));
    // Searching only behind the lines already seen ties each request to its own case. "conn": 1 is
    // expected each time, because the one connection allowed has to be reused.
    const std::string line = monitor_.WaitLine("\"request\"", 5, seen);
    EXPECT_NE(std::string::npos, line.find("\"conn\": 1, \"hex\": \"" + c.hex + "\"")) << line;
    seen = monitor_.LineCount();
  }
  session.Close();
}

TEST_F(monitor_test, a_dropped_idle_connection_is_replaced_after_half_a_second) {
  QuPersistentClientPoolManager pool(QuIpcFactory::Instance());
  ASSERT_TRUE(pool.Open({"local:" + path_}, Settings(1, 1), true));
  ASSERT_TRUE(pool.RunMaintainer());
  ASSERT_NE("", monitor_.WaitLine("\"accepted\", \"conn\": 1"));
  // Taken before the command is sent, so delays in the pipe and the script only lengthen the
  // measured time. The lower bound of 0.4 s therefore shows that the pool really paused before it
  // connected again.
  const auto dropped = steady_t::now();
  monitor_.Command("drop 1");
  EXPECT_NE("", monitor_.WaitLine("\"accepted\", \"conn\": 2", 5));
  const double seconds = SecondsSince(dropped);
  EXPECT_GT(seconds, 0.4) << "replaced without the pause";
  EXPECT_LT(seconds, 2.5);
  EXPECT_TRUE(log_.has_containing(" has been broken/closed on server side (poll revent=0x"));
  const QuConnection connection = pool.GetReady(In(5));
  ASSERT_TRUE(connection);
  pool.ReleaseConnection(connection);
  pool.StopMaintainer();
}

TEST_F(monitor_test, grows_on_demand_up_to_the_maximum_idles_out_and_counts) {
  QuPersistentClientPoolManager pool(QuIpcFactory::Instance());
  ASSERT_TRUE(pool.Open({"local:" + path_}, Settings(1, 3, 1, true), true));
  ASSERT_TRUE(pool.RunMaintainer());
  const QuConnection first = pool.GetReady(In(5));
  const QuConnection second = pool.GetReady(In(5));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(log_.has("INFO QuPersistentClientPoolManager: request for new connection (1/1/3)"));
  EXPECT_NE("", monitor_.WaitLine("\"accepted\", \"conn\": 2"));
  // Restarts the idle time of the second connection just before its release, so that it is the one
  // to expire. The monitor has to report connection 2 closed, while the first stays as the minimum
  // of 1.
  second->RefreshIdleDeadline(1);
  pool.ReleaseConnection(first);
  pool.ReleaseConnection(second);
  EXPECT_NE("", monitor_.WaitLine("\"closed\", \"conn\": 2", 5)) << "the connection beyond the minimum stayed";
  EXPECT_TRUE(log_.has_containing("INFO Remove by timeout "));
  EXPECT_EQ(1, pool.ConnectionCount());
  const std::string path = log_.dir() / "stat";
  ASSERT_TRUE(pool.WriteStatistics(path));
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(12u, lines.size());
  EXPECT_EQ(0u, lines[6].find("total created = 2 ("));
  EXPECT_EQ(0u, lines[7].find("created on request = 1 ("));
  // One of the two connections created has expired, which leaves the current number at 2 - 1 = 1.
  // The rates in parentheses depend on timing and are not compared.
  EXPECT_EQ(0u, lines[8].find("closed by timeout = 1 ("));
  EXPECT_EQ("avg number = 1.5", lines[9]);
  EXPECT_EQ("current = 1", lines[11]);
  pool.StopMaintainer();
}

TEST(monitor_connect, a_monitor_that_never_accepts_fails_the_connect_after_qu_connect_timeout) {
  ipc_log_capture_t log;
  monitor_t monitor("--never-accept");
  const std::string ready = monitor.WaitLine("\"ready\"", 10);
  ASSERT_NE("", ready);
  // The text `"port": ` is 8 characters long, so the number starts 8 after its position and ends
  // before the first brace. In `{"port": 4711}` the text is at 1 and the brace at 13, giving start
  // 9 and length 13 - 1 - 8 = 4. The port has to be the last field of the line.
  const std::string port = ready.substr(ready.find("\"port\": ") + 8, ready.find('}') - ready.find("\"port\": ") - 8);
  const std::string spec = "inet:" + port + "@127.0.0.1";
  ASSERT_EQ(0, ::setenv("QU_CONNECT_TIMEOUT", "1", 1));
  // The pool must pick up the time-out while it is constructed, since the variable is gone again
  // before Open connects.
  QuPersistentClientPoolManager pool(QuIpcFactory::Instance());
  ::unsetenv("QU_CONNECT_TIMEOUT");
  const auto start = steady_t::now();
  EXPECT_TRUE(pool.Open({spec}, Settings(1, 1), true)) << "an unreachable monitor does not fail the open";
  const double seconds = SecondsSince(start);
  // About 1 s is expected. An immediate refusal would fall below the range, and the default of 10
  // s would lie above it.
  EXPECT_GT(seconds, 0.8);
  EXPECT_LT(seconds, 3.0);
  EXPECT_EQ(0, pool.ConnectionCount());
  EXPECT_TRUE(log.has_containing("DEBUG CreateDonorPool:attempt to create connection to " + spec + " failed: "));
}
