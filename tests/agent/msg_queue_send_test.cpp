// Runs as an unprivileged user (see cmake/testing.cmake): the queue writes through the real cache manager, which
// refuses to create items as root.
//
// The message queue connected to tests/peers/fake_server.py: when records are handed to the server.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/msg_queue_rig.h"
#include "tests/support/capture_logger.h"

namespace {

using namespace msg_queue_rig_n;

// Answers to the requests every login brings, which would otherwise hold back everything after them.
const std::vector<std::string> login_rules = {"--rule", "GETRIGHTS reply RIGHTS 0", "--rule", "GETCONFIG echo CONFIG 5",
                                              "--rule", "GETINSTALL reply INSTALLLIST", "--rule",
                                              "GETMYSCHEDULE reply SCHEDULE"};

std::vector<std::string> server_options(const std::vector<std::string>& more) {
  std::vector<std::string> options = login_rules;
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// Whether the server's output lines show at least count commands of the name.
fake_server_process_t::predicate_t received(const std::string& name, size_t count) {
  return [name, count](const std::vector<std::string>& lines) {
    size_t seen = 0;
    for (const std::string& line : lines) {
      seen += line.compare(0, 4, "app ") == 0 && line.find(" " + name + " ") != std::string::npos ? 1 : 0;
    }
    return seen >= count;
  };
}

// Lets a store that hangs on the named pipe go on: the journal fails on a pipe and the item is written whole.
void unblock(const std::string& pipe, std::thread& adder) {
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_GE(reader, 0) << std::strerror(errno);
  adder.join();
  ::close(reader);
}

// There is no event to wait for while an enqueue hangs in its store; too short a pause only lets the trigger come
// before the record is queued, and then the test passes whatever the queue does.
void let_the_enqueue_reach_its_store() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// What the server has received is acknowledged to nobody yet, but it must survive a kill that comes next: a record
// reaches the server only once it is stored. Here the store of the second record hangs (its journal is a named pipe
// that nobody reads yet) while the answer to the first one arrives; that answer must not send the second.
TEST(msg_queue_send_test, an_answer_does_not_send_the_next_record_before_its_store_is_done) {
  temp_dir_t dir;
  {
    run_t first(dir);
    first.queue().add_statistics("first");
  }
  fake_server_process_t server(server_options({"--rule", "STATISTICS withhold ACCEPTED"}));
  run_t run(dir);
  const std::string journal = dir.path() + "/stat-queue.journal";
  ASSERT_EQ(0, ::mkfifo(journal.c_str(), 0600));
  run.connect(server);
  ASSERT_TRUE(server.wait_for(received("STATISTICS", 1)));

  std::thread adder([&] { run.queue().add_statistics("second"); });
  let_the_enqueue_reach_its_store();
  EXPECT_TRUE(server.control("release STATISTICS"));
  EXPECT_FALSE(server.wait_for(received("STATISTICS", 2), std::chrono::milliseconds(1000)))
      << "the second record went to the server while its store was still pending";
  unblock(journal, adder);
  EXPECT_TRUE(server.wait_for(received("STATISTICS", 2))) << "the second record was not sent once it was stored";
  // The stop waits for this answer, and no command outlives the run.
  EXPECT_TRUE(server.control("release STATISTICS"));
}

// The same for a connection made while a configuration save is being stored: it sends what is pending, but not
// that save, which its enqueue sends once stored.
TEST(msg_queue_send_test, a_connection_does_not_send_a_save_whose_store_is_pending) {
  temp_dir_t dir;
  fake_server_process_t server(server_options({"--rule", "SAVECONFIG reply CONFIGACCEPTED OK"}));
  run_t run(dir);
  const std::string journal = dir.path() + "/conf-queue.journal";
  ASSERT_EQ(0, ::mkfifo(journal.c_str(), 0600));

  std::thread adder([&] { run.queue().save_config(3, config_of("k", "v")); });
  let_the_enqueue_reach_its_store();
  run.connect(server);
  EXPECT_FALSE(server.wait_for(received("SAVECONFIG", 1), std::chrono::milliseconds(1000)))
      << "the save went to the server while its store was still pending";
  unblock(journal, adder);
  EXPECT_TRUE(server.wait_for(received("SAVECONFIG", 1))) << "the save was not sent once it was stored";
  EXPECT_TRUE(wait_until([&] { return run.queue().configs_sent(); }));
}

// The end of a run that cannot be stored (neither its journal nor its item can be written, as on a full disk) is held:
// not sent while it is not stored, and sent by the write that stores it, though nothing else is enqueued.
TEST(msg_queue_send_test, a_held_end_goes_to_the_server_once_a_later_write_stores_it) {
  temp_dir_t dir;
  fake_server_process_t server(server_options({"--rule", "END reply ACCEPTED"}));
  run_t run(dir);
  run.connect(server);
  const std::string journal = dir / "stat-queue.journal";
  ASSERT_EQ(0, ::mkdir(journal.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((dir / "stat-queue").c_str(), 0700));
  run.queue().add_end("r1", 30, 0);
  EXPECT_FALSE(server.wait_for(received("END", 1), std::chrono::milliseconds(1000)))
      << "the end went to the server while it was not stored";
  ASSERT_EQ(0, ::rmdir(journal.c_str()));
  ASSERT_EQ(0, ::rmdir((dir / "stat-queue").c_str()));
  EXPECT_TRUE(server.wait_for(received("END", 1))) << "the held end never went to the server";
}

// A report the queue does not keep must not be answered as kept: from the moment the stop begins (here it waits for
// a withheld answer) the enqueues that no longer queue throw record_not_stored_t, and what they brought is in no
// queue. Statistics are queued in every state and stored by the stop.
TEST(msg_queue_send_test, a_report_made_while_the_queue_stops_is_refused_and_stored_nowhere) {
  struct case_t {
    const char* name;
    std::function<void(msg_queue_t&)> enqueue;
  };
  const case_t refused[] = {
      {"begin", [](msg_queue_t& queue) { queue.add_begin("late", 30, "user", 512, 9); }},
      {"end", [](msg_queue_t& queue) { queue.add_end("late", 30, 0); }},
      {"virus", [](msg_queue_t& queue) { queue.add_virus("client", 1, 2, 3, 4, "Eicar", "/late", "i", "h"); }},
      {"save", [](msg_queue_t& queue) { queue.save_config(3, config_of("k", "late")); }},
      {"job", [](msg_queue_t& queue) { queue.add_job_executed(true, "late", "done"); }},
  };
  temp_dir_t dir;
  fake_server_process_t server(server_options({"--rule", "STATISTICS withhold ACCEPTED"}));
  run_t run(dir, short_waits(std::chrono::seconds(30)));
  run.connect(server);
  run.queue().add_statistics("in flight");
  ASSERT_TRUE(server.wait_for(received("STATISTICS", 1)));

  std::thread stopper([&] { run.stop(); });
  // Until the stop has begun, the probes are queued behind the record in flight, and stored by the stop.
  int probes_kept = 0;
  const bool refused_while_stopping = wait_until([&] {
    try {
      run.queue().add_end("probe", 30, 0);
      ++probes_kept;
      return false;
    } catch (const record_not_stored_t&) {
      return true;
    }
  });
  EXPECT_TRUE(refused_while_stopping) << "a report made while the queue stopped was answered as kept";
  for (const case_t& c : refused) {
    SCOPED_TRACE(std::string("stopping: ") + c.name);
    EXPECT_THROW(c.enqueue(run.queue()), record_not_stored_t);
  }
  run.queue().add_statistics("while stopping");
  EXPECT_TRUE(server.control("release STATISTICS"));
  stopper.join();
  for (const case_t& c : refused) {
    SCOPED_TRACE(std::string("stopped: ") + c.name);
    EXPECT_THROW(c.enqueue(run.queue()), record_not_stored_t);
  }

  const std::vector<std::string> stats = run.stored<stat_queue_t>("stat-queue");
  ASSERT_EQ(static_cast<size_t>(probes_kept) + 1, stats.size());
  EXPECT_EQ(probes_kept, count_starting(stats, "END "));
  EXPECT_NE(std::string::npos, stats.back().find(" while stopping")) << stats.back();
  EXPECT_TRUE(run.stored<conf_queue_t>("conf-queue").empty());
  EXPECT_TRUE(run.stored<jobx_queue_t>("jobx-queue").empty());
}

// A report that the client holds back behind a request the server never answers is still in the client when the
// connection ends and the run stops: it is stored, and its command, whose completion holds the queue, goes with the
// client. Were the queue to own the client, the two would hold each other past the end of the process.
TEST(msg_queue_send_test, a_report_held_back_at_the_stop_lets_the_queue_and_the_client_go) {
  temp_dir_t dir;
  boost::weak_ptr<net2::proto::a2s::client> client;
  {
    fake_server_process_t server(server_options({"--rule", "SAVECONFIG withhold CONFIGACCEPTED OK"}));
    run_t run(dir);
    client = run.client();
    run.connect(server);
    run.queue().save_config(3, config_of("k", "v"));
    ASSERT_TRUE(server.wait_for(received("SAVECONFIG", 1)));
    run.queue().add_virus("client", 1, 2, 3, 4, "Eicar", "/held", "i", "h");
    EXPECT_TRUE(server.control("drop"));
    EXPECT_TRUE(wait_until([&] { return !run.client_ready(); })) << "the server's close never reached the client";
    run.stop();
    EXPECT_EQ(1, count_starting(run.stored<stat_queue_t>("stat-queue"), "VIRUS ")) << "the held report was not stored";
    EXPECT_FALSE(received("VIRUS", 1)(server.lines())) << "the report was not held back";
  }
  EXPECT_TRUE(client.expired()) << "the client, and with it the queue, outlived the run";
}

// A logger whose first line starting with the prefix stays in log() until release: a log write held by its disk.
class logger_held_at_t : public capture_logger_t {
 public:
  explicit logger_held_at_t(const std::string& prefix) : prefix_(prefix) {}

  void log(int level, const char* format, va_list args) override {
    if (starts_with(text_of(format, args), prefix_)) hold();
    capture_logger_t::log(level, format, args);
  }

  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }

  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (entered_) return;
    entered_ = true;
    changed_.notify_all();
    // Bounded, so that a test that fails before its release still ends.
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
  }

  const std::string prefix_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// Whether the thread is blocked in an open: the only file the writer opens that can hold it is the named pipe that
// nobody reads. The kernel shows the system call a thread sleeps in, and "running" for one that runs.
bool opening_a_pipe(pid_t thread) {
  const std::string call = read_file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  return call.compare(0, std::to_string(SYS_openat).size() + 1, std::to_string(SYS_openat) + " ") == 0;
}

off_t size_of(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Installs the logger for one test and removes it at the end, whatever way the test ends.
class logger_for_the_test_t {
 public:
  explicit logger_for_the_test_t(if_logger_t* logger) { if_logger_t::Log.replace(logger); }
  ~logger_for_the_test_t() { if_logger_t::Log.replace(nullptr); }
  logger_for_the_test_t(const logger_for_the_test_t&) = delete;
  logger_for_the_test_t& operator=(const logger_for_the_test_t&) = delete;
};

// Closed at the end of the test, after the run declared later: a write to the pipe with no reader would end the
// process.
struct pipe_reader_t {
  int fd = -1;
  ~pipe_reader_t() {
    if (fd >= 0) ::close(fd);
  }
};

// A writer whose batch was held by the disk (its journal a named pipe) while an answer's change came (write_again_)
// stores that change too, in a further batch. The line its first batch made (the journal failing on the pipe) is held
// while the mutex is, and must be written before that further batch: the disk may hold the batch and the watch end
// the process around it, with the line. And it is written while the thread does not hold the writer's turn: that line
// may itself wait on its disk (here the logger holds it), and another thread's store, the reload's move and the stop
// wait for the turn.
TEST(msg_queue_send_test, a_writer_writes_its_held_lines_before_its_next_batch_and_outside_the_writers_turn) {
  const std::string failed_journal = "[Msg queue] Failed to write journal, ";
  logger_held_at_t* log = new logger_held_at_t(failed_journal);
  const logger_for_the_test_t installed(log);
  temp_dir_t dir;
  pipe_reader_t reader;
  fake_server_process_t server(server_options({"--rule", "SAVECONFIG withhold CONFIGACCEPTED OK", "--rule",
                                               "STATISTICS reply ACCEPTED", "--rule", "JOBEXECUTED reply ACCEPTED"}));
  run_t run(dir);
  run.connect(server);
  run.queue().save_config(3, config_of("k", "v"));
  ASSERT_TRUE(server.wait_for(received("SAVECONFIG", 1)));
  const std::string conf_journal = dir / "conf-queue.journal";
  const off_t conf_journal_size = size_of(conf_journal);
  ASSERT_GT(conf_journal_size, 0);
  const std::string stat_journal = dir / "stat-queue.journal";
  ASSERT_EQ(0, ::mkfifo(stat_journal.c_str(), 0600));

  std::atomic<pid_t> writer_id{0};
  std::thread writer([&] {
    writer_id = static_cast<pid_t>(::syscall(SYS_gettid));
    run.queue().add_statistics("held by the disk");
  });
  const bool writer_held = wait_until([&] { return writer_id != 0 && opening_a_pipe(writer_id); });
  EXPECT_TRUE(writer_held) << "the statistics' store never reached its journal";
  // The answer's completion removes the save and posts its store, which finds the batch in progress: once a handler
  // posted after it has run on the one io thread, the writer is due to write again.
  EXPECT_TRUE(server.control("release SAVECONFIG"));
  EXPECT_TRUE(wait_until([&] { return run.queue().configs_sent(); }));
  std::promise<void> posted_store_ran;
  run.io().post([&] { posted_store_ran.set_value(); });
  EXPECT_EQ(std::future_status::ready, posted_store_ran.get_future().wait_for(std::chrono::seconds(10)));

  // The journal fails on the pipe once it is open; the item is written whole.
  reader.fd = ::open(stat_journal.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_GE(reader.fd, 0) << std::strerror(errno);
  const bool line_in_logger = log->wait_entered();
  EXPECT_TRUE(line_in_logger) << "the journal's failure was never logged";
  if (line_in_logger) {
    EXPECT_EQ(conf_journal_size, size_of(conf_journal))
        << "the held line was written only after the writer's next batch, which the disk may hold";
    std::atomic<bool> stored{false};
    std::thread other([&] {
      run.queue().add_job_executed(true, "job", "done");
      stored = true;
    });
    EXPECT_TRUE(wait_until([&] { return stored.load(); }))
        << "another thread's store waited for a writer's turn held across the writing of a log line";
    log->release();
    other.join();
  }
  log->release();
  writer.join();
  EXPECT_EQ(1, count_starting(log->texts(), failed_journal)) << ::testing::PrintToString(log->texts());
  EXPECT_GT(size_of(conf_journal), conf_journal_size) << "the answered save's removal was not written";
  EXPECT_TRUE(server.wait_for(received("JOBEXECUTED", 1))) << "the other thread's report was not sent once stored";
}

}  // namespace
