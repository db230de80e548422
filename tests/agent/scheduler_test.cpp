// The scheduler subsystem with real tasks: programs started by the real process manager, scans by the scan manager
// with the fake scanner, reports through a recording message queue, job sets in a memory cache. The scheduler's
// clock is the test's, and its timer looks at the jobs every few milliseconds.

#include "agent/scheduler.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/intrusive_ptr.hpp>

#include "agent/escan.h"
#include "agent/msg_queue.h"
#include "agent/scheduler_store.h"
#include "agent/scheduler_text.h"
#include "memory_cache.h"
#include "process_rig.h"
#include "schedule_groups.h"

namespace {

using namespace schedule_groups_n;
using process_rig_n::wait_until;
using scheduler::ptime;

ptime at(const std::string& text) { return boost::posix_time::time_from_string(text); }

// One report as the queue received it. Comparing it whole checks the result, the job's name and
// the text together.
struct report_t {
  bool result;
  std::string name;
  std::string message;
  bool operator==(const report_t& other) const {
    return std::tie(result, name, message) == std::tie(other.result, other.name, other.message);
  }
};

// Lets the test framework print reports readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const report_t& r) {
  return out << "(" << (r.result ? "true" : "false") << ", \"" << r.name << "\", \"" << r.message << "\")";
}

// Records the job reports instead of sending them; the scheduler queues nothing else.
class recording_queue_t : public msg_queue_t {
 public:
  void configure(const config_t&) override {}
  bool configs_sent() const override { return true; }
  void add_begin(const std::string&, unsigned int, const std::string&, unsigned int, unsigned int) override {}
  void add_end(const std::string&, unsigned int, unsigned int) override {}
  void save_config(unsigned int, const app_config_t&) override {}
  void add_virus(const std::string&, unsigned int, unsigned int, unsigned int, unsigned int, const std::string&,
                 const std::string&, const std::string&, const std::string&) override {}
  void add_statistics(const std::string&) override {}
  // Called from the scheduler's threads while the test may be waiting, so the list is changed
  // under the lock and the waiters are woken.
  void add_job_executed(bool result, const std::string& job_name, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({result, job_name, message});
    changed_.notify_all();
  }

  // Returns a copy, so the caller can go through it while more reports arrive.
  std::vector<report_t> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // The reports once there are at least `count`; fails the test when they do not come in time.
  std::vector<report_t> wait_for(size_t count) const {
    // The predicate looks at the list before sleeping, so reports that came before the call count
    // too. After a timeout the shorter list is returned, and a caller using at() on a missing
    // entry gets an exception instead of reading past the end.
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, process_rig_n::patience, [&] { return reports_.size() >= count; }))
        << "expected " << count << " reports, got " << reports_.size();
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<report_t> reports_;  // guarded by mutex_
};

// The scheduler's clock, moved by the test.
class test_clock_t {
 public:
  // The test sets the time while the scheduler's timer reads it, so both sides take the lock.
  explicit test_clock_t(const ptime& start) : now_(start) {}
  ptime now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void set(const ptime& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = t;
  }

 private:
  mutable std::mutex mutex_;
  ptime now_;  // guarded by mutex_
};

// Items of the schedule text.
std::vector<group_t> action(const std::string& id, const std::string& task_class, const std::string& name,
                            const std::vector<group_t>& keys, uint32_t state = 1) {
  // Every group carries the item's id, which ties the state, the action and the time keys of one
  // job together in the schedule text.
  std::vector<group_t> groups = {number_value(id, "Job", "State", state), text_value(id, "Action", "Class", task_class),
                                 text_value(id, "Action", "Name", name)};
  append(groups, keys);
  return groups;
}

std::vector<group_t> log_action(const std::string& id, const std::string& name, uint32_t state = 1) {
  // The logged text contains the job's name, so a test can tell from the log which job ran.
  return action(id, "log_job_t", name, {text_value(id, "Action", "Log", "message of " + name)}, state);
}

std::vector<group_t> run_action(const std::string& id, const std::string& name, bool synchronous,
                                const std::string& path, const std::string& args = "") {
  return action(id, "run_job_t", name,
                {flag_value(id, "Action", "Synchronous", synchronous), text_value(id, "Action", "Path", path),
                 text_value(id, "Action", "Args", args)});
}

std::vector<group_t> scan_action(const std::string& id, const std::string& name) {
  return action(id, "unix_escan_job_t", name, {text_value(id, "Action", "ScanMode", "1FFFFFFFFFFFFF0000000000 0 0")});
}

std::vector<group_t> timed(std::vector<group_t> item, const std::string& time_class,
                           const std::vector<group_t>& keys = {}) {
  // The id is copied, not referenced: the push_back below may move the groups to new storage. The
  // item must hold at least one group for front() to be valid.
  const std::string id = item.front().id;
  item.push_back(text_value(id, "Time", "Class", time_class));
  append(item, keys);
  return item;
}

std::vector<group_t> every_minutes(std::vector<group_t> item, uint32_t minutes) {
  const std::string id = item.front().id;
  return timed(item, "every_N_mins_job_t", {number_value(id, "Time", "Every", minutes)});
}

std::string text_of(const std::vector<std::vector<group_t>>& items) {
  std::vector<group_t> groups;
  // The items are joined in the given order. Jobs that share one text are given different ids by
  // the tests, as the id is what keeps their groups apart.
  for (const std::vector<group_t>& item : items) append(groups, item);
  return schedule_text(groups);
}

const char* const cache_items[] = {"start-schedule", "end-schedule", "periodic-schedule"};

// Holds an agent with a memory cache and a recording queue, and makes the scheduler and scanner on
// request. A test first changes the options and fills the cache, then calls make_scheduler, then
// sends schedule texts and moves the clock. Options changed or items stored later than that come
// too late, because the options are handed over at creation and the cached sets are read at
// configure.
class scheduler_test : public ::testing::Test {
 protected:
  scheduler_test() {
    rig.agent.attach<cache_t>(&cache);
    rig.agent.attach<msg_queue_t>(&queue);
    // Reads the clock at each call, so a clock.set takes effect without the scheduler being told.
    options.now = [this] { return clock.now(); };
    options.stop_wait = std::chrono::seconds(5);
    // Moving the test's clock wakes nobody. This cap on the timer's sleep is what makes a new time
    // noticed within about 20 ms of real time.
    options.max_sleep = std::chrono::milliseconds(20);
  }

  // Runs after a test's own stop as well, which stop() allows for.
  void TearDown() override { stop(); }

  void make_scheduler() {
    // A further call replaces the scheduler of the case before, which must have been stopped by
    // then. The new one is attached again, because the agent was given the old pointer.
    scheduler.reset(create_scheduler(&rig.agent, options));
    rig.agent.attach<scheduler_t>(scheduler.get());
    scheduler->init();
    scheduler->configure(rig.config);
    scheduler->set_started(true);
  }

  void make_scanner(std::chrono::milliseconds stop_wait = std::chrono::seconds(5)) {
    scanner_options_t scan_options;
    scan_options.program = process_rig_n::fake_escan_path();
    // A test that needs the scanner checks beforehand that this path is not empty and skips itself
    // otherwise.
    scan_options.address = [this] { return "local:" + rig.dir.path() + "/a.sock"; };
    scan_options.stop_wait = stop_wait;
    scanner.reset(create_scanner(&rig.agent, scan_options));
    rig.agent.attach<scanner_t>(scanner.get());
    scanner->configure(rig.config);
  }

  void stop() {
    // The scheduler goes first, while the scan manager still works and can end and report a scan
    // that the scheduler aborts. A second call finds the scheduler not started and merely repeats
    // the scanner's stop.
    if (scheduler && scheduler->is_started()) {
      scheduler->stop();
      scheduler->set_started(false);
    }
    if (scanner) scanner->stop();
  }

  // A shell script in the test's directory.
  std::string script(const std::string& name, const std::string& body) {
    // The file is started by its own path, so it needs the interpreter line here and the execute
    // permission set next.
    const std::string path = rig.dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // A script that runs until the test removes its hold file.
  std::string held_script(const std::string& name) {
    // The hold file has to exist before the script can be started, or the loop would end at once.
    rig.dir.write(name + ".hold", "");
    return script(name, "while [ -e '" + rig.dir / (name + ".hold") + "' ]; do sleep 0.05; done\n");
  }
  // The script notices within one sleep of 0.05 s and then ends with exit code 0, the status its
  // loop leaves.
  void release(const std::string& name) { std::remove((rig.dir / (name + ".hold")).c_str()); }

  // Stores the sets built from the text, at the clock's time, as an earlier run of the agent would have.
  void store_earlier_schedule(const std::string& text) {
    // The next run times are worked out from the test's clock at this moment. A test that wants a
    // missed run stores the schedule first and moves the clock afterwards.
    scheduler::job_sets_t sets;
    ASSERT_TRUE(scheduler::build_schedule(text, sets, options.now));
    scheduler::save_job_sets(cache, sets);
  }

  // Gives io threads time to do what they would wrongly do.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

  // Members are destroyed in reverse order, so the fixture lets go of the scheduler and the
  // scanner before the clock, the queue, the cache and the rig they use.
  process_rig_n::rig_t rig;
  memory_cache_t cache;
  recording_queue_t queue;
  test_clock_t clock{at("2026-12-10 10:00:00")};
  scheduler_options_t options;
  boost::intrusive_ptr<scanner_t> scanner;
  boost::intrusive_ptr<scheduler_t> scheduler;
};

TEST_F(scheduler_test, tasks_report_their_results_through_the_message_queue) {
  struct case_t {
    const char* what;
    std::vector<group_t> item;
    report_t report;
  };
  // With code 3 the two kinds of run can be told apart: an asynchronous run reports success
  // without regard to how its program ends, while a synchronous one waits and reports failure with
  // the code.
  const std::string exit_3 = script("exit3", "exit 3\n");
  // Writes to both output streams, and ends with a piece that no line feed closes.
  const std::string exit_0 = script("exit0", "echo to out\necho to err >&2\nprintf 'no line feed'\nexit 0\n");
  const std::vector<case_t> cases = {
      {"asynchronous exit 3", run_action("1", "async", false, exit_3), {true, "async", ""}},
      {"synchronous exit 3", run_action("1", "sync", true, exit_3), {false, "sync", "exited with code 3"}},
      {"synchronous exit 0", run_action("1", "sync0", true, exit_0), {true, "sync0", "exited with code 0"}},
      {"missing path", run_action("1", "missing", true, rig.dir / "nothing"), {false, "missing", "exited with code 2"}},
      {"log", log_action("1", "note"), {true, "note", ""}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one queue, so each counts from the reports already there.
    const size_t before = queue.reports().size();
    make_scheduler();
    scheduler->on_schedule_text(text_of({timed(c.item, "at_start_job_t")}));
    const std::vector<report_t> reports = queue.wait_for(before + 1);
    ASSERT_EQ(before + 1, reports.size());
    EXPECT_EQ(c.report, reports.back());
    stop();
  }
  // Both streams reach the log line by line, and the unfinished last piece is logged too. The test
  // waits for these lines, as they need not be there yet when the report is.
  EXPECT_TRUE(rig.wait_logged("[Scheduler] Task sync0 output: to out"));
  EXPECT_TRUE(rig.wait_logged("[Scheduler] Task sync0 output: to err"));
  EXPECT_TRUE(rig.wait_logged("[Scheduler] Task sync0 output: no line feed"));
  EXPECT_EQ(1u, rig.count_logged("[Scheduler] Sheduled log message: message of note"));
}

TEST_F(scheduler_test, the_arguments_reach_the_program_split_and_its_stdin_is_closed) {
  // With -c the shell takes the first argument after the script as $0 and the next as $1. Here
  // these are "a b" and c, so the output is "a b|c" only if the quoted blank did not split the
  // argument. The read fails at once on a closed stdin, which leads to the second line.
  const std::string shell_line = "-c 'echo \"$0|$1\"; read x || echo stdin-closed' \"a b\" c";
  make_scheduler();
  scheduler->on_schedule_text(
      text_of({timed(run_action("1", "shell", true, "/bin/sh", shell_line), "at_start_job_t")}));
  EXPECT_EQ((report_t{true, "shell", "exited with code 0"}), queue.wait_for(1).at(0));
  EXPECT_TRUE(rig.wait_logged("[Scheduler] Task shell output: a b|c"));
  EXPECT_TRUE(rig.wait_logged("[Scheduler] Task shell output: stdin-closed"));
}

TEST_F(scheduler_test, a_scheduled_scan_runs_the_scanner_and_reports_its_end) {
  if (process_rig_n::fake_escan_path().empty()) GTEST_SKIP() << "the scanner path is not the build's fake";
  make_scanner();
  make_scheduler();
  // Raised before the schedule arrives, so the fake scanner is still running while its input and
  // the manager's state are examined.
  rig.escan.flag("hold");
  scheduler->on_schedule_text(text_of({timed(scan_action("1", "scan"), "at_start_job_t")}));
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  // The job's scan mode reaches the scanner unchanged, through its standard input.
  EXPECT_EQ("1FFFFFFFFFFFFF0000000000 0 0", rig.escan.file("stdin"));
  EXPECT_EQ(scanner_t::state_scheduled, scanner->state());
  rig.escan.unflag("hold");
  EXPECT_EQ((report_t{true, "scan", ""}), queue.wait_for(1).at(0));
}

TEST_F(scheduler_test, a_scan_refused_because_another_runs_fails_at_once_and_is_not_left_running) {
  if (process_rig_n::fake_escan_path().empty()) GTEST_SKIP() << "the scanner path is not the build's fake";
  make_scanner();
  rig.escan.flag("hold");
  // This scan occupies the scanner for the whole test, as its hold flag is never lowered.
  scanner->on_server_scan("server's");
  ASSERT_TRUE(rig.escan.wait_file("ready"));

  make_scheduler();
  scheduler->on_schedule_text(text_of({every_minutes(scan_action("1", "scan"), 1)}));
  // The job is due at 10:01 and again at 10:02. If the first refusal had left it marked as
  // running, the second report would say so instead of naming the busy scanner.
  clock.set(at("2026-12-10 10:01:00"));
  EXPECT_EQ((report_t{false, "scan", "Scanner is already running"}), queue.wait_for(1).at(0));
  clock.set(at("2026-12-10 10:02:00"));
  const std::vector<report_t> reports = queue.wait_for(2);
  EXPECT_EQ((report_t{false, "scan", "Scanner is already running"}), reports.at(1));
  EXPECT_FALSE(rig.logged("[Scheduler] Job \"scan\" is still running, skipping"));
  // The refused job has not disturbed the scan that was running.
  EXPECT_EQ(scanner_t::state_server, scanner->state());
}

// A completion that holds its task, as the scheduler's does through the job; it tells when it has been destroyed.
struct held_completion_t {
  held_completion_t() : token(std::make_shared<int>(0)), alive(token) {}
  scheduler::completion_t make(const scheduler::task_ptr_t& task) {
    // Moving the token out leaves the weak pointer as the only trace here, so it expires when the
    // last copy of the completion is destroyed. For the same reason make can be used once per
    // object.
    std::shared_ptr<int> held = std::move(token);
    // Capturing the task closes a circle as soon as the task stores the completion: each then
    // keeps the other alive until one lets go.
    return [task, held](bool, const std::string&) {};
  }
  // Must stay declared before the weak pointer, which is initialised from it.
  std::shared_ptr<int> token;
  std::weak_ptr<int> alive;
};

// A run whose end can no longer come must not leave the task and its completion holding each other for good.
TEST_F(scheduler_test, a_run_stranded_by_the_process_managers_stop_lets_go_of_its_completion) {
  // No scheduler is made in this test, so the agent that tasks use is set directly.
  scheduler::set_task_agent(&rig.agent);
  boost::intrusive_ptr<scheduler::run_task_t> task(new scheduler::run_task_t);
  task->name = "long";
  task->synchronous = true;
  task->path = held_script("long");
  held_completion_t completion;
  task->run(completion.make(task));
  // The abort does not end the script, whose hold file stays in place, so when the manager stops
  // the run is still waiting for an end.
  task->abort();
  rig.process_mgr->stop();
  // Drops the test's own reference. From here on only the circle of task and completion could keep
  // the token alive.
  task.reset();
  // The release may happen on another thread, hence the wait.
  EXPECT_TRUE(wait_until([&] { return completion.alive.expired(); }));
}

TEST_F(scheduler_test, a_scan_stranded_by_the_scan_managers_stop_lets_go_of_its_completion) {
  if (process_rig_n::fake_escan_path().empty()) GTEST_SKIP() << "the scanner path is not the build's fake";
  scheduler::set_task_agent(&rig.agent);
  // A short budget, because this scanner will use all of it: it ignores the interrupt and is held,
  // so the manager has to give up waiting and kill it.
  make_scanner(std::chrono::milliseconds(200));
  rig.escan.flag("ignore-int");
  rig.escan.flag("hold");
  boost::intrusive_ptr<scheduler::escan_task_t> task(new scheduler::escan_task_t);
  task->name = "scan";
  task->settings = "1FFFFFFFFFFFFF0000000000 0 0";
  held_completion_t completion;
  task->run(completion.make(task));
  // Stopping earlier could catch the scanner before it had begun to ignore the interrupt.
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  scanner->stop();
  task.reset();
  EXPECT_TRUE(wait_until([&] { return completion.alive.expired(); }));
  EXPECT_TRUE(rig.logged("[Escan mgr] failed to wait for Enterprise scanner to finish, will kill"));
}

TEST_F(scheduler_test, without_any_schedule_nothing_runs_but_the_cached_at_end_jobs_run_at_stop) {
  store_earlier_schedule(
      text_of({timed(log_action("1", "start"), "at_start_job_t"), timed(log_action("2", "end"), "at_end_job_t"),
               every_minutes(log_action("3", "often"), 1)}));
  make_scheduler();
  // An hour later the minute job is long overdue. It must still not run, since scheduling begins
  // with a schedule text or a failed first connect and neither has come.
  clock.set(at("2026-12-10 11:00:00"));
  settle();
  EXPECT_TRUE(queue.reports().empty());
  // The at-end jobs do not depend on that beginning: the cached one runs at the stop.
  stop();
  EXPECT_EQ((std::vector<report_t>{{true, "end", ""}}), queue.reports());
}

TEST_F(scheduler_test, at_start_and_missed_jobs_run_once_at_the_first_start_of_scheduling) {
  struct case_t {
    const char* what;
    bool text_first;  // the first start comes from a schedule text, else from a failed connect
  };
  for (const case_t c : {case_t{"text first", true}, case_t{"connect failure first", false}}) {
    SCOPED_TRACE(c.what);
    // The case before left the clock two days ahead, and the stored run times are counted from it.
    clock.set(at("2026-12-10 10:00:00"));
    // State 3: run_if_missed.
    store_earlier_schedule(
        text_of({timed(log_action("1", "start"), "at_start_job_t"),
                 timed(log_action("2", "missed", 3), "daily_job_t",
                       {number_value("2", "Time", "Hour", 11), number_value("2", "Time", "Minute", 0)})}));
    // The 11:00 runs of the 10th and the 11th have both passed and that of the 12th is still
    // ahead, so any run now is a catch-up, and two missed runs must give one report.
    clock.set(at("2026-12-12 09:00:00"));  // the daily job's run passed while the agent was down
    const size_t before = queue.reports().size();
    make_scheduler();
    const std::string new_text = text_of({timed(log_action("4", "new start"), "at_start_job_t")});
    if (c.text_first) {
      scheduler->on_schedule_text(new_text);
    } else {
      scheduler->on_first_connect_failed();
    }
    // Two reports are due: one at-start job and the missed job. Their order is not fixed, so they
    // are counted below instead of compared as a list.
    const std::vector<report_t> all = queue.wait_for(before + 2);
    const std::vector<report_t> reports(all.begin() + before, all.end());
    if (c.text_first) {
      // The new text replaced the cached at-start job before scheduling started; the missed job still runs.
      EXPECT_EQ(1u, std::count(reports.begin(), reports.end(), report_t{true, "new start", ""}));
    } else {
      EXPECT_EQ(1u, std::count(reports.begin(), reports.end(), report_t{true, "start", ""}));
    }
    EXPECT_EQ(1u, std::count(reports.begin(), reports.end(), report_t{true, "missed", ""}));

    // Whichever event began the scheduling, the other one now follows, and then a repeated text.
    // None of these may run the at-start or missed jobs again.
    if (c.text_first) {
      scheduler->on_first_connect_failed();
    } else {
      scheduler->on_schedule_text(new_text);
    }
    scheduler->on_schedule_text(new_text);
    settle();
    EXPECT_EQ(before + 2, queue.reports().size());
    stop();
  }
}

TEST_F(scheduler_test, a_due_job_still_running_is_skipped_once_with_one_report) {
  const std::string long_task = held_script("long");
  make_scheduler();
  scheduler->on_schedule_text(text_of({every_minutes(run_action("1", "long", true, long_task), 1)}));
  clock.set(at("2026-12-10 10:01:00"));
  // The run of 10:01 must have begun before the clock moves on. Otherwise the timer could see
  // 10:02 first and there would be no running job to skip.
  ASSERT_TRUE(rig.wait_logged("[Scheduler] Job \"long\" has to be run now"));
  clock.set(at("2026-12-10 10:02:00"));
  EXPECT_EQ((report_t{false, "long", "Job is still running"}), queue.wait_for(1).at(0));
  // At 20 ms a look, the timer comes by about ten times in these 200 ms. The job is still running
  // at each look, yet only the first may log and report the skip.
  settle();
  EXPECT_EQ(1u, rig.count_logged("[Scheduler] Job \"long\" is still running, skipping"));
  EXPECT_EQ(1u, queue.reports().size());
  EXPECT_EQ(1u, rig.count_logged("[Scheduler] Job \"long\" has to be run now"));

  release("long");
  // The skipped turn does not take the place of the real result, which still arrives when the
  // program ends.
  EXPECT_EQ((report_t{true, "long", "exited with code 0"}), queue.wait_for(2).at(1));
}

TEST_F(scheduler_test, stop_aborts_running_tasks_runs_the_at_end_jobs_waits_its_budget_and_stores_the_sets) {
  // Set before the scheduler is made. The held script outlasts any budget, so a short one keeps
  // the test quick.
  options.stop_wait = std::chrono::milliseconds(400);
  const std::string long_task = held_script("long");
  make_scheduler();
  scheduler->on_schedule_text(text_of({timed(run_action("1", "long", true, long_task), "at_start_job_t"),
                                       timed(log_action("2", "end"), "at_end_job_t")}));
  // The program has to be running before the stop, or there would be nothing to abort and wait
  // for.
  ASSERT_TRUE(rig.wait_logged("[Process mgr] Sync run task long is started"));
  // The schedule text has already stored its sets. Clearing them means that whatever is found
  // later was written by the stop.
  cache.items.clear();

  const auto started = std::chrono::steady_clock::now();
  stop();
  const auto waited = std::chrono::steady_clock::now() - started;
  // The script ignores the abort, so the stop has to use up its 400 ms and then go on. The upper
  // limit leaves 3 s for a slow machine.
  EXPECT_GE(waited, options.stop_wait);
  EXPECT_LT(waited, options.stop_wait + std::chrono::seconds(3));
  EXPECT_TRUE(rig.logged("[Scheduler] Aborting task long"));
  EXPECT_TRUE(rig.logged("[Scheduler] Failed to wait for task long to finish, will kill"));
  // Only the at-end job has reported so far, as the aborted program is still running.
  EXPECT_EQ((std::vector<report_t>{{true, "end", ""}}), queue.reports());
  // All three items are written, also that of the empty periodic set.
  for (const char* item : cache_items) EXPECT_EQ(1u, cache.snapshot().count(item)) << item;

  // An aborted synchronous run still reports when its program ends.
  release("long");
  EXPECT_EQ((report_t{true, "long", "exited with code 0"}), queue.wait_for(2).at(1));
}

TEST_F(scheduler_test, a_scheduled_scan_ending_during_stop_neither_deadlocks_nor_outlasts_the_budget) {
  if (process_rig_n::fake_escan_path().empty()) GTEST_SKIP() << "the scanner path is not the build's fake";
  make_scanner();
  make_scheduler();
  rig.escan.flag("hold");
  scheduler->on_schedule_text(text_of({timed(scan_action("1", "scan"), "at_start_job_t")}));
  ASSERT_TRUE(rig.escan.wait_file("ready"));

  const auto started = std::chrono::steady_clock::now();
  // Here the aborted task does end. Its report comes in while the stop is waiting for it, so a
  // lock held across that wait would block both sides until the budget ran out.
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, options.stop_wait);
  // Signal 2 is SIGINT, so the abort interrupted the scanner, and the scan counts as failed
  // although the stop itself caused its end.
  EXPECT_EQ((std::vector<report_t>{{false, "scan", "killed by signal 2"}}), queue.reports());
  EXPECT_FALSE(rig.logged("[Scheduler] Failed to wait for task scan to finish, will kill"));
}

TEST_F(scheduler_test, a_rejected_text_keeps_the_jobs_running_and_the_stored_items_unchanged) {
  make_scheduler();
  scheduler->on_schedule_text(text_of({every_minutes(log_action("1", "often"), 1)}));
  // The sets are in the cache as soon as on_schedule_text returns; the scheduler does not wait for
  // its stop to store them.
  const std::map<std::string, std::string> stored = cache.snapshot();
  ASSERT_EQ(3u, stored.size());

  // Three tokens do not make up a schedule. The text is refused before any set is replaced or
  // stored.
  scheduler->on_schedule_text("1 2 3");
  EXPECT_TRUE(rig.logged("[Scheduler] Schedule parse failed: invalid number of tokens"));
  EXPECT_EQ(stored, cache.snapshot());
  // The job from the accepted text keeps its run time and comes due one minute after the start.
  clock.set(at("2026-12-10 10:01:00"));
  EXPECT_EQ((report_t{true, "often", ""}), queue.wait_for(1).at(0));
}

TEST_F(scheduler_test, a_reload_changes_nothing) {
  make_scheduler();
  scheduler->on_schedule_text(
      text_of({timed(log_action("1", "start"), "at_start_job_t"), timed(log_action("2", "end"), "at_end_job_t")}));
  // The at-start job must be through before the cache changes, so that its report stands first in
  // the final list.
  queue.wait_for(1);
  // Changes the cache behind the scheduler's back. If the second configure read it, the stop would
  // run "other end" in place of "end".
  store_earlier_schedule(text_of({timed(log_action("3", "other end"), "at_end_job_t")}));
  scheduler->configure(rig.config);
  settle();
  stop();
  EXPECT_EQ((std::vector<report_t>{{true, "start", ""}, {true, "end", ""}}), queue.reports());
}

TEST_F(scheduler_test, a_drop_of_server_data_forgets_the_jobs) {
  make_scheduler();
  scheduler->on_schedule_text(
      text_of({every_minutes(log_action("1", "often"), 1), timed(log_action("2", "end"), "at_end_job_t")}));
  scheduler->on_drop_server_data();
  // Five minutes on, a minute job that had survived the drop would be due.
  clock.set(at("2026-12-10 10:05:00"));
  settle();
  // The drop also covers the at-end jobs, so the stop has none to run.
  stop();
  EXPECT_TRUE(queue.reports().empty());
}

TEST_F(scheduler_test, a_garbled_cache_item_is_logged_at_configure_and_the_start_goes_on) {
  // Starts like a real archive, 22 being the length of "serialization::archive", so the reader
  // gets past the signature before it fails.
  cache.items["end-schedule"] = "22 serialization::archive 19 garbage";
  make_scheduler();
  bool found = false;
  for (const capture_logger_t::line_t& line : rig.log->lines()) {
    // Searching backwards from position 0 tests for a prefix; the reason that follows is not
    // compared.
    if (line.text.rfind("[Scheduler] Failed to load schedule from cache: ", 0) == 0) {
      found = true;
      EXPECT_EQ(2, line.level);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(scheduler->is_started());
}

// The stop writes the sets back, but not one it could not read at start: its item stays set aside until a schedule
// text or a drop replaces the sets.
TEST_F(scheduler_test, the_stop_writes_no_set_it_could_not_read_until_the_sets_are_replaced) {
  struct case_t {
    const char* what;
    // Called after the scheduler has been made, which is why the lambdas refer to the fixture's
    // member and do not need it at the time they are built.
    std::function<void()> replace;
    const char* stored;  // found in the refused set's item after the stop; nullptr for no item
  };
  const std::string new_text = text_of({timed(log_action("3", "new start"), "at_start_job_t")});
  const case_t cases[] = {
      {"nothing replaces them", [] {}, nullptr},
      {"a schedule text", [&] { scheduler->on_schedule_text(new_text); }, "new start"},
      {"a drop of the server data", [&] { scheduler->on_drop_server_data(); }, "serialization::archive"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Also removes the set-aside item of the case before, so the check for it below cannot pass on
    // old data.
    cache.items.clear();
    store_earlier_schedule(
        text_of({timed(log_action("1", "start"), "at_start_job_t"), timed(log_action("2", "end"), "at_end_job_t")}));
    // Spoils one item of a whole schedule, before the scheduler reads it.
    cache.items["start-schedule"] = "garbage";
    make_scheduler();
    c.replace();
    stop();
    const std::map<std::string, std::string> items = cache.snapshot();
    // The refused text stays set aside in all cases, even when the sets have been replaced and the
    // item has been written anew.
    EXPECT_EQ("garbage", items.at("start-schedule.bad"));
    if (c.stored == nullptr) {
      EXPECT_EQ(0u, items.count("start-schedule"));
    } else {
      ASSERT_EQ(1u, items.count("start-schedule"));
      EXPECT_NE(std::string::npos, items.at("start-schedule").find(c.stored)) << items.at("start-schedule");
    }
  }
}

TEST_F(scheduler_test, an_empty_cache_loads_without_a_line) {
  // A first start finds no items at all, which is normal and must not look like a failure in the
  // log.
  make_scheduler();
  for (const std::string& text : rig.log->texts()) EXPECT_EQ(std::string::npos, text.find("[Scheduler]")) << text;
}

}  // namespace
