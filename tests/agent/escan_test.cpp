/*
 * Drives a scanner_t through configuring, starting, interrupting and stopping an external scanner
 * program, with a fake program run in place of the real one. A test usually calls make_scanner,
 * raises flag files that steer the fake, and starts a scan in one of two ways: start_scan throws
 * on failure and reports the end to a completion, while on_server_scan logs its failures. The
 * outcome is then read from the files the fake leaves, from the captured log and from done_sink_t.
 * Tests that interrupt or stop a scan first wait for the fake's ready file, so the signal meets a
 * running child.
 */
#include "agent/escan.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "process_rig.h"

namespace {

using process_rig_n::wait_until;

// Records the completions of scheduled scans.
class done_sink_t {
 public:
  // The callback keeps a plain pointer to this sink, so the sink must outlive any scan that may
  // still complete into it. It locks because the completion may run on another thread than the
  // test's.
  scanner_t::done_t handler() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(text);
      changed_.notify_all();
    };
  }
  // The first completion's text; fails the test when none comes in time.
  std::string wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, process_rig_n::patience, [this] { return !texts_.empty(); }))
        << "no completion";
    return texts_.empty() ? "<none>" : texts_.front();
  }
  size_t calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;  // guarded by mutex_
};

// Member order matters here: address is built from rig's directory, so rig has to be declared
// before it.
class escan_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (process_rig_n::fake_escan_path().empty()) GTEST_SKIP() << "the scanner path is not the build's fake";
    options.program = process_rig_n::fake_escan_path();
    // The address is read through the fixture at call time, so a test that changes the member
    // after SetUp, as the empty-address test does, still affects the scanner.
    options.address = [this] { return address; };
    options.stop_wait = std::chrono::milliseconds(500);
  }

  void TearDown() override {
    // The pointer is null when SetUp skipped the test, since TearDown runs then too. Stopping here
    // ends a scan left by a failed assertion while the sink still exists.
    if (scanner) scanner->stop();
  }

  // Options are handed over at creation, so a test changes them before this call. The configure
  // step is the one that looks for the program, which is why a missing program is already logged
  // when this returns.
  void make_scanner() {
    scanner.reset(create_scanner(&rig.agent, options));
    rig.agent.attach<scanner_t>(scanner.get());
    scanner->configure(rig.config);
  }

  // Turns the exception of start_scan into text that can be compared. A start that succeeds gives
  // "<nothing thrown>", so a missing exception shows up as a mismatch and not as an empty string.
  std::string failure_of_start(const std::string& settings = "s") {
    try {
      scanner->start_scan(settings, sink.handler());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<nothing thrown>";
  }

  process_rig_n::rig_t rig;
  std::string address = "local:" + rig.dir.path() + "/a.sock";
  scanner_options_t options;
  boost::intrusive_ptr<scanner_t> scanner;
  done_sink_t sink;
};

TEST_F(escan_test, scheduled_scan_gets_the_address_and_the_settings_and_reports_an_empty_text_for_exit_0) {
  make_scanner();
  rig.escan.flag("hold");
  const std::string settings = "5FFFFFFFFFFFFF0FFF000000000000 0/0/0/0/0/0 0 0";
  scanner->start_scan(settings, sink.handler());
  EXPECT_EQ(scanner_t::state_scheduled, scanner->state());
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  EXPECT_EQ(address, rig.escan.file("arg"));
  EXPECT_EQ(settings, rig.escan.file("stdin"));
  EXPECT_TRUE(rig.wait_logged("[Escan mgr] Scanner: settings read"));
  EXPECT_TRUE(rig.wait_logged("[Escan mgr] Scanner: scanning"));
  // The hold flag keeps the fake running, so a completion counted here would have come before the
  // scan's end.
  EXPECT_EQ(0u, sink.calls());

  rig.escan.unflag("hold");
  EXPECT_EQ("", sink.wait());
  // No polling is needed after wait(): the scanner has to be idle, and its finish line logged,
  // before it calls the completion.
  EXPECT_EQ(scanner_t::state_idle, scanner->state());
  EXPECT_TRUE(rig.logged("[Escan mgr] Scanner finished: exited with code 0"));
  EXPECT_TRUE(rig.logged("[Escan mgr] Starting Unix Enterprise Scanner."));
}

TEST_F(escan_test, scheduled_scan_ending_otherwise_reports_its_status_text) {
  make_scanner();
  // Exit code 0 gives the completion an empty text; 1 gives "exited with code 1", the wording that
  // the log uses for both.
  rig.escan.dir.write("exit-code", "1");
  scanner->start_scan("s", sink.handler());
  EXPECT_EQ("exited with code 1", sink.wait());
}

TEST_F(escan_test, abort_interrupts_the_scanner_which_reports_killed_by_signal_2) {
  make_scanner();
  rig.escan.flag("hold");
  scanner->start_scan("s", sink.handler());
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  scanner->abort_scan();
  // Signal 2 is SIGINT. The fake's trapped file confirms that the signal reached the process and
  // was handled there before it ended.
  EXPECT_EQ("killed by signal 2", sink.wait());
  EXPECT_EQ("INT\n", rig.escan.file("trapped"));
  EXPECT_TRUE(rig.logged("[Escan mgr] Will abort Enterprise scan."));
  EXPECT_EQ(scanner_t::state_idle, scanner->state());
}

TEST_F(escan_test, server_scan_shows_state_2_and_any_interrupt_reaches_it) {
  make_scanner();
  rig.escan.flag("hold");
  scanner->on_server_scan("s");
  EXPECT_EQ(scanner_t::state_server, scanner->state());
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  // The ids 12345 and 1 match nothing set up in this test: the argument does not select a scan, so
  // the interrupt goes to whichever one is running.
  scanner->on_interrupt(12345);
  EXPECT_TRUE(rig.wait_logged("[Escan mgr] Scanner finished: killed by signal 2"));
  EXPECT_TRUE(rig.logged("[Escan mgr] Will interrupt scanning."));
  // A server scan has no completion to wait for, and the finish line can be seen in the log before
  // the state changes, hence the polling.
  EXPECT_TRUE(wait_until([&] { return scanner->state() == scanner_t::state_idle; }));
  scanner->on_interrupt(1);
  EXPECT_TRUE(rig.logged("[Escan mgr] Scanner is not active."));
}

TEST_F(escan_test, a_second_start_fails_and_leaves_the_running_scan_reachable) {
  make_scanner();
  rig.escan.flag("hold");
  scanner->on_server_scan("first");
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  // The pid and the received settings are compared again after the refused starts; a second child
  // would have replaced them.
  const int first = rig.escan.pid();

  scanner->on_server_scan("second");
  EXPECT_TRUE(rig.logged("[Escan mgr] Failed to start scan: Scanner is already running"));
  EXPECT_EQ("Scanner is already running", failure_of_start());
  EXPECT_EQ(scanner_t::state_server, scanner->state());
  EXPECT_EQ("first", rig.escan.file("stdin"));
  EXPECT_EQ(first, rig.escan.pid());

  scanner->on_interrupt(0);
  EXPECT_TRUE(rig.escan.wait_file("trapped"));
  EXPECT_TRUE(wait_until([&] { return scanner->state() == scanner_t::state_idle; }));
  EXPECT_EQ(0u, sink.calls());
}

TEST_F(escan_test, missing_program_disables_scans) {
  options.program = rig.dir / "no-such-scanner";
  make_scanner();
  const std::vector<capture_logger_t::line_t> lines = rig.log->lines();
  // The exact count also demands that creating and configuring the scanner log nothing besides
  // these two warnings.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(4, lines[0].level);
  EXPECT_EQ("[Escan mgr] Enterprise scan will be disabled: No such file: " + options.program, lines[0].text);
  EXPECT_EQ(4, lines[1].level);
  EXPECT_EQ("[Escan mgr] Possibly 'quelt-agent-hq' package is missing", lines[1].text);

  EXPECT_EQ("Escan not installed", failure_of_start());
  scanner->on_server_scan("s");
  EXPECT_TRUE(rig.logged("[Escan mgr] Failed to start scan: Escan not installed"));
  EXPECT_FALSE(rig.escan.has("pid"));
}

TEST_F(escan_test, a_program_found_again_at_a_later_configure_is_used) {
  options.program = rig.dir / "scanner";
  make_scanner();
  EXPECT_EQ("Escan not installed", failure_of_start());
  // The script reads its input to the end so that the settings transfer succeeds, then exits with
  // 0, which arrives as the empty text.
  const std::string script = rig.dir.write("scanner", "#!/bin/sh\ncat >/dev/null\n");
  ::chmod(script.c_str(), 0755);
  // Creating the file is not enough; the program is looked up again by this second configure.
  scanner->configure(rig.config);
  scanner->start_scan("s", sink.handler());
  EXPECT_EQ("", sink.wait());
}

TEST_F(escan_test, empty_address_fails_before_any_child_starts) {
  address.clear();
  make_scanner();
  EXPECT_EQ("Cannot find server socket", failure_of_start());
  EXPECT_EQ(scanner_t::state_idle, scanner->state());
  // A child started by mistake would need a moment to write its pid file, so checking at once
  // could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(rig.escan.has("pid"));
}

TEST_F(escan_test, a_child_that_does_not_take_its_settings_is_killed_and_nothing_is_recorded) {
  make_scanner();
  rig.escan.flag("hold");
  rig.escan.flag("close-stdin");
  // 8 MiB is too much to fit in the socket buffer, so the transfer cannot finish before the child
  // closes its end.
  const std::string settings(8 << 20, 'F');
  const std::string failure = failure_of_start(settings);
  // Position 0 means the text starts with "write: "; the rest depends on the system's error.
  EXPECT_EQ(0u, failure.find("write: ")) << failure;
  EXPECT_EQ(scanner_t::state_idle, scanner->state());
  const int pid = rig.escan.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until([&] { return !process_rig_n::alive(pid); }));
  // No trapped file means that the child was not ended by the SIGINT used for ordinary interrupts.
  EXPECT_FALSE(rig.escan.has("trapped"));

  // The manager is free for the next scan.
  rig.escan.unflag("close-stdin");
  rig.escan.unflag("hold");
  scanner->start_scan("s", sink.handler());
  EXPECT_EQ("", sink.wait());
}

// Whether call returns within two seconds. When it does not, the scanner is killed so that a transfer blocked on it
// ends and the call can return.
bool returns_promptly(const std::function<void()>& call, int scanner) {
  // The async policy forces a separate thread, so a blocked call hangs that thread and the
  // two-second wait can still expire.
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return true;
  ::kill(scanner, SIGKILL);
  // The call refers to the caller's locals, so it must have ended before this returns.
  done.wait();
  return false;
}

TEST_F(escan_test, a_scanner_that_never_reads_its_settings_blocks_neither_the_state_nor_a_second_start_nor_stop) {
  make_scanner();
  rig.escan.flag("hold");
  rig.escan.flag("leave-stdin");
  rig.escan.flag("ignore-int");
  // More than the socket buffer holds: the transfer waits on the scanner.
  const std::string settings(8 << 20, 'F');
  // Runs on its own thread because start_scan blocks in the transfer until the scanner reads or
  // dies.
  std::future<std::string> start = std::async(std::launch::async, [&] { return failure_of_start(settings); });
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  const int pid = rig.escan.pid();

  int state = -1;
  EXPECT_TRUE(returns_promptly([&] { state = scanner->state(); }, pid));
  EXPECT_EQ(scanner_t::state_scheduled, state);
  EXPECT_TRUE(returns_promptly([&] { scanner->on_server_scan("second"); }, pid));
  EXPECT_TRUE(rig.logged("[Escan mgr] Failed to start scan: Scanner is already running"));

  const auto stopping = std::chrono::steady_clock::now();
  scanner->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, options.stop_wait + std::chrono::seconds(5));
  EXPECT_TRUE(rig.logged("[Escan mgr] failed to wait for Enterprise scanner to finish, will kill"));
  // With the transfer still pending, stop has to end the process itself; only that releases the
  // blocked write and lets the start fail.
  EXPECT_TRUE(wait_until([&] { return !process_rig_n::alive(pid); })) << "the stuck scanner outlived the stop";
  ASSERT_EQ(std::future_status::ready, start.wait_for(process_rig_n::patience));
  const std::string failure = start.get();
  EXPECT_EQ(0u, failure.find("write: ")) << failure;
  EXPECT_EQ(scanner_t::state_idle, scanner->state());
  EXPECT_EQ(0u, sink.calls());
}

// The server's request arrives on the thread that serves the server's connection, which must not wait on the
// scanner: the request returns while the scanner, which never reads its standard input, is still running with its
// settings unread; the scan counts as running, and the stop's kill fails the late transfer. A request that waits on
// the scanner never returns before the scanner ends, so only the time that catches a hang bounds the wait.
TEST_F(escan_test, a_server_request_whose_scanner_never_reads_its_settings_returns_at_once) {
  make_scanner();
  rig.escan.flag("hold");
  rig.escan.flag("leave-stdin");
  rig.escan.flag("ignore-int");
  const std::string settings(8 << 20, 'F');
  std::future<void> request = std::async(std::launch::async, [&] { scanner->on_server_scan(settings); });
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  const int pid = rig.escan.pid();
  const bool returned = request.wait_for(process_rig_n::patience) == std::future_status::ready;
  // Sampled right after the wait, so that a return caused by the scanner's own end is not taken
  // for a prompt one.
  const bool scanner_running = process_rig_n::alive(pid);
  // Without this kill a request stuck on the scanner would make the next wait hang the whole test
  // run.
  if (!returned) ::kill(pid, SIGKILL);
  request.wait();
  EXPECT_TRUE(returned) << "the request waited on the scanner";
  EXPECT_TRUE(scanner_running) << "the scanner ended before the request returned";
  EXPECT_EQ(scanner_t::state_server, scanner->state());

  scanner->stop();
  EXPECT_TRUE(rig.logged("[Escan mgr] failed to wait for Enterprise scanner to finish, will kill"));
  EXPECT_TRUE(wait_until([&] { return !process_rig_n::alive(pid); })) << "the stuck scanner outlived the stop";
  // The transfer fails after the request has returned, so its error can only reach the log, and at
  // a later moment than stop.
  EXPECT_TRUE(wait_until([&] { return rig.logged("[Escan mgr] Failed to start scan: write: Broken pipe"); }));
  EXPECT_EQ(scanner_t::state_idle, scanner->state());
}

TEST_F(escan_test, stop_waits_for_an_interrupted_scanner_to_end) {
  // With 20 seconds allowed and less than 10 accepted, returning in time proves that the scanner's
  // end woke stop, not the timeout.
  options.stop_wait = std::chrono::seconds(20);
  make_scanner();
  rig.escan.flag("hold");
  scanner->start_scan("s", sink.handler());
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  const auto started = std::chrono::steady_clock::now();
  scanner->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(scanner_t::state_idle, scanner->state());
  EXPECT_EQ("killed by signal 2", sink.wait());
  EXPECT_FALSE(rig.logged("[Escan mgr] failed to wait for Enterprise scanner to finish, will kill"));
}

TEST_F(escan_test, stop_gives_up_on_a_scanner_ignoring_int_after_its_wait) {
  make_scanner();
  rig.escan.flag("hold");
  rig.escan.flag("ignore-int");
  scanner->start_scan("s", sink.handler());
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  const auto started = std::chrono::steady_clock::now();
  scanner->stop();
  const auto waited = std::chrono::steady_clock::now() - started;
  // With stop_wait at 500 ms, the accepted range runs from 0.5 up to 5.5 seconds.
  EXPECT_GE(waited, options.stop_wait);
  EXPECT_LT(waited, options.stop_wait + std::chrono::seconds(5));
  EXPECT_TRUE(rig.logged("[Escan mgr] failed to wait for Enterprise scanner to finish, will kill"));
  EXPECT_EQ(scanner_t::state_idle, scanner->state());
  // Here the settings were delivered, and stop only forgets the scanner: the process is expected
  // to live on despite the logged line.
  EXPECT_TRUE(process_rig_n::alive(rig.escan.pid()));
}

TEST_F(escan_test, an_unrecorded_scanner_ending_late_touches_neither_the_next_scan_nor_its_completion) {
  make_scanner();
  rig.escan.flag("hold");
  rig.escan.flag("ignore-int");
  done_sink_t first_sink;
  scanner->start_scan("first", first_sink.handler());
  ASSERT_TRUE(rig.escan.wait_file("ready"));
  const int first = rig.escan.pid();
  scanner->stop();  // drops the record of the scanner that ignores SIGINT

  // The second scan gets its own directory, so its ready file cannot be confused with the one the
  // first scan left.
  process_rig_n::escan_dir_t second_dir;
  second_dir.flag("hold");
  scanner->start_scan("second", sink.handler());
  ASSERT_TRUE(second_dir.wait_file("ready"));

  ::kill(first, SIGKILL);
  // The late end is still noticed and logged, which makes the checks below meaningful: it has been
  // handled, yet the second scan stays scheduled.
  EXPECT_TRUE(rig.wait_logged("[Escan mgr] Scanner finished: killed by signal 9"));
  EXPECT_EQ(scanner_t::state_scheduled, scanner->state());
  EXPECT_EQ(0u, sink.calls());
  // Dropping the record drops its completion as well, so the first sink stays empty to the end.
  EXPECT_EQ(0u, first_sink.calls());

  second_dir.unflag("hold");
  EXPECT_EQ("", sink.wait());
  EXPECT_EQ(scanner_t::state_idle, scanner->state());
  EXPECT_EQ(0u, first_sink.calls());
}

TEST_F(escan_test, a_completion_may_ask_the_state_and_sees_the_scan_ended) {
  make_scanner();
  std::mutex mutex;
  std::condition_variable asked;
  int seen = -1;
  scanner->start_scan("s", [&](const std::string&) {
    // Calling back into the scanner would deadlock if the completion were run under the lock that
    // state() takes.
    const int state = scanner->state();
    std::lock_guard<std::mutex> lock(mutex);
    seen = state;
    asked.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // The value -1 marks "not asked yet", so it must differ from every scanner state.
  ASSERT_TRUE(asked.wait_for(lock, process_rig_n::patience, [&] { return seen != -1; }));
  EXPECT_EQ(scanner_t::state_idle, seen);
}

}  // namespace
