// The daemon run of the real quelt-agent binary: start report, pid file, signals, reload and stop.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"

namespace {

using harness::agent_config_t;
using harness::agent_process_t;
using harness::temp_dir_t;
using std::chrono::seconds;

// Runs the agent as a live process, sends it signals and judges it by its log, its pid file and
// its exit status. The fixture writes a standalone configuration when it is built; a test then
// usually calls start, which waits for the start report, and finishes with stop_with or with an
// exit it expects by itself. Waits poll the log file, which is read afresh at each look. The
// run-mode tests do without the fixture, because each run needs its own directory and an
// enterprise configuration. The subsystem lists fix the order of creation, which is also the order
// of a reload and, reversed, that of the stop.
const std::vector<std::string> standalone_order = {
    "Log manager",        "Pid file manager",  "Metaconfig data", "Data holder",     "Monitor client", "Status monitor",
    "Config file reader", "HTTP stat manager", "Client keeper",   "Backend manager", "Server"};

// The subsystem names of the lines holding the prefix, in log order.
std::vector<std::string> names_after(const std::string& log, const std::string& prefix) {
  std::vector<std::string> names;
  // The name is all that follows the prefix: "[Agent] Starting subsystem: Server" gives "Server".
  // The find cannot miss, because the lines were selected by the same text.
  for (const std::string& line : harness::lines_with(log, prefix))
    names.push_back(line.substr(line.find(prefix) + prefix.size()));
  return names;
}

// The argument is a copy, so the caller's list keeps its order. The braces pick the iterator-range
// constructor, since a reverse iterator does not convert to a string.
std::vector<std::string> reversed(std::vector<std::string> names) { return {names.rbegin(), names.rend()}; }

// A daemon agent in standalone mode, started and seen ready (its start report byte on standard output).
class agent_daemon_test : public ::testing::Test {
 protected:
  // The directory is declared first and so is built before the configuration and the paths that
  // are made from it.
  agent_daemon_test() : config(dir, false), config_path(dir / "agent.conf"), pid_path(dir / "run/quelt-agent.pid") {
    config.write(config_path);
  }

  // GoogleTest allows ASSERT_TRUE only in functions returning void, so a failed start is reported
  // as a test failure and not through a return value.
  void start() {
    agent.reset(new agent_process_t({"-c", config_path}));
    // The report must be the whole of standard output: one space and nothing else. Any further
    // output would let the wait run out.
    ASSERT_TRUE(agent_process_t::wait_until([this] { return agent->out() == " "; }, seconds(20)))
        << "no start report; log:\n"
        << log();
  }

  std::string log() const { return harness::read_file(dir / "agent.log"); }

  // The process id, then the local server's address.
  std::string pid_file_text() const { return std::to_string(agent->pid()) + "\n" + (dir / "ipc/.agent") + "\n"; }

  // Waits until at least count matching lines exist in the whole log. Lines from earlier steps
  // count as well, so a test that expects the same message again must pass a higher count, or the
  // old line satisfies it at once.
  bool log_has(const std::string& text, size_t count = 1) const {
    return agent_process_t::wait_until([&] { return harness::lines_with(log(), text).size() >= count; }, seconds(20));
  }

  // For signals that must end the agent in an orderly way: status 0 shows that it handled the
  // signal and was not killed by it. The process must have been created before.
  void stop_with(int signal_number) {
    agent->signal(signal_number);
    ASSERT_TRUE(agent->wait_exit(seconds(20))) << "agent did not end; log:\n" << log();
    EXPECT_EQ(0, agent->exit_status()) << log();
  }

  // TearDown runs before the members are destroyed, so the log can still be read from the
  // directory here.
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "agent log:\n%s\n", log().c_str());
  }

  temp_dir_t dir;
  agent_config_t config;
  std::string config_path;
  std::string pid_path;
  // Null until a test creates the process, while stop_with and pid_file_text use it without
  // asking. Being declared last, it is destroyed first, before the directory the agent works in.
  std::unique_ptr<agent_process_t> agent;
};

TEST_F(agent_daemon_test, starts_in_creation_order_holds_pid_file_and_stops_in_reverse_on_sigterm) {
  start();
  // Read without waiting: the pid file has to be complete by the time the start report is seen.
  EXPECT_EQ(pid_file_text(), harness::read_file(pid_path));
  // The log manager's own starting line goes to the start-up logger, before the log file is set up.
  EXPECT_EQ(std::vector<std::string>(standalone_order.begin() + 1, standalone_order.end()),
            names_after(log(), "[Agent] Starting subsystem: "));
  stop_with(SIGTERM);
  EXPECT_EQ(1u, harness::lines_with(log(), "[Agent] Got SIGTERM, will terminate.").size());
  // The stop list does include the log manager, because its stopping line still reaches the log
  // file.
  EXPECT_EQ(reversed(standalone_order), names_after(log(), "[Agent] Stopping subsystem: "));
  // One line for each worker thread; the log names them agent.worker-0 to agent.worker-2.
  EXPECT_EQ(3u, harness::lines_with(log(), "[Agent] Thread will terminate").size());
  EXPECT_FALSE(harness::file_exists(pid_path));
}

TEST_F(agent_daemon_test, sigint_stops_the_agent) {
  start();
  stop_with(SIGINT);
  EXPECT_EQ(1u, harness::lines_with(log(), "[Agent] Got SIGINT, will terminate.").size());
  EXPECT_FALSE(harness::file_exists(pid_path));
}

TEST_F(agent_daemon_test, file_log_lines_carry_time_thread_and_level) {
  start();
  stop_with(SIGTERM);
  const std::vector<std::string> got = harness::lines_with(log(), "[Agent] Got SIGTERM");
  ASSERT_EQ(1u, got.size());
  // Whichever worker takes the signal logs it, so the pattern accepts all three names, whereas the
  // starting lines below must come from agent.main. This regex class belongs to GoogleTest's
  // internal namespace and may change with the library.
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      got[0],
      "^[0-9]{4}-[A-Z][a-z][a-z]-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9a-f]+\\] agent\\.worker-[012] "
      "INFO \\[Agent\\] Got SIGTERM, will terminate\\.$"))
      << got[0];
  const std::vector<std::string> starting = harness::lines_with(log(), "[Agent] Starting subsystem: Server");
  ASSERT_EQ(1u, starting.size());
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(starting[0], "\\] agent\\.main DEBUG \\[Agent\\]")) << starting[0];
}

TEST_F(agent_daemon_test, second_agent_on_the_same_pid_file_is_refused) {
  start();
  // The second agent reads the same configuration and so writes to the same log, which is why its
  // errors are looked for there.
  const harness::result_t second = harness::run_agent({"-c", config_path});
  EXPECT_EQ(1, second.exit_status);
  EXPECT_TRUE(log_has("[Agent] Failed to start subsystem Pid file manager: Failed to lock file \"" + pid_path + "\""));
  EXPECT_TRUE(log_has("[Main] Operation failed: Failed to start some subsystems"));
  // The refused agent must neither overwrite nor remove the file that the first one still holds.
  EXPECT_EQ(pid_file_text(), harness::read_file(pid_path));
  stop_with(SIGTERM);
}

TEST_F(agent_daemon_test, sigalrm_and_sigpipe_are_logged_and_survived) {
  start();
  // SIGALRM is signal 14 on Linux. The default action of both signals sent here would end the
  // process, so survival proves that the agent takes them itself.
  agent->signal(SIGALRM);
  EXPECT_TRUE(log_has("ERROR [Agent] sigwait: unknown signal 14"));
  agent->signal(SIGPIPE);
  EXPECT_TRUE(log_has("WARN [Agent] SIGPIPE received"));
  EXPECT_TRUE(agent->running());
  stop_with(SIGTERM);
}

TEST_F(agent_daemon_test, sighup_reconfigures_every_subsystem_and_moves_the_pid_file) {
  start();
  const std::string moved = dir / "run/moved.pid";
  config.set("Agent", "PidFile", moved);
  config.write(config_path);
  agent->signal(SIGHUP);
  // Server comes last in the order, so once its line is there the pid file manager has had its
  // turn, and the list and both files can be checked without a further wait.
  ASSERT_TRUE(log_has("Reconfiguring subsystem: Server"));
  // This prefix has no "[Agent]" tag, unlike the starting and stopping lines. The log file is
  // already open during a reload, so the log manager is expected here too.
  EXPECT_EQ(standalone_order, names_after(log(), " DEBUG Reconfiguring subsystem: "));
  EXPECT_EQ(pid_file_text(), harness::read_file(moved));
  EXPECT_FALSE(harness::file_exists(pid_path));
  stop_with(SIGTERM);
  EXPECT_FALSE(harness::file_exists(moved));
}

TEST_F(agent_daemon_test, pid_file_override_survives_a_reload) {
  // Started by hand because start passes no -P. The configuration still names pid_path, which the
  // option must override.
  agent.reset(new agent_process_t({"-c", config_path, "-P", dir / "run/override.pid"}));
  ASSERT_TRUE(agent_process_t::wait_until([this] { return agent->out() == " "; }, seconds(20))) << log();
  EXPECT_TRUE(harness::file_exists(dir / "run/override.pid"));
  agent->signal(SIGHUP);
  ASSERT_TRUE(log_has("Reconfiguring subsystem: Server"));
  EXPECT_TRUE(harness::file_exists(dir / "run/override.pid"));
  // The reload reads PidFile again, and this shows that the value did not displace the one from
  // the command line.
  EXPECT_FALSE(harness::file_exists(pid_path));
  stop_with(SIGTERM);
}

TEST_F(agent_daemon_test, reload_of_unreadable_or_broken_file_keeps_running_on_the_old_configuration) {
  start();
  struct case_t {
    const char* name;
    bool directory;  // replace the file by a directory, which cannot be read as a file even by root
    const char* text;
  };
  const case_t cases[] = {
      {"broken", false, "[Agent]\nno equals sign here\n"},
      {"unreadable", true, ""},
  };
  // The log keeps the lines of the earlier case, so the expected count grows with it: 1 for
  // "broken" and 2 for "unreadable". A fixed count of 1 would let the second case pass on the
  // first one's lines.
  size_t round = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // The name must be free first, because mkdir fails if a file of that name exists.
    std::remove(config_path.c_str());
    if (c.directory) {
      ASSERT_EQ(0, mkdir(config_path.c_str(), 0755));
    } else {
      harness::write_file(config_path, c.text);
    }
    agent->signal(SIGHUP);
    EXPECT_TRUE(log_has("[Agent] Cannot re-read the configuration, the old one stays in force: ", round));
    if (c.directory) rmdir(config_path.c_str());
    // Past the one-second pause the agent handles signals again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // SIGALRM serves as a probe: the agent only logs it, so a new line proves that signals are
    // being handled again after the failed reload.
    agent->signal(SIGALRM);
    EXPECT_TRUE(log_has("[Agent] sigwait: unknown signal 14", round));
  }
  EXPECT_TRUE(harness::file_exists(pid_path));
  // The file is rejected before it reaches the subsystems, so not one of them may have been
  // reconfigured.
  EXPECT_TRUE(harness::lines_with(log(), "Reconfiguring subsystem").empty());
  stop_with(SIGTERM);
}

TEST_F(agent_daemon_test, reload_that_switches_to_enterprise_mode_terminates_cleanly) {
  start();
  config.set("EnterpriseMode", "UseEnterpriseMode", "yes");
  config.write(config_path);
  agent->signal(SIGHUP);
  // No stopping signal is sent: the agent has to end by itself after the refused switch, and with
  // status 0.
  ASSERT_TRUE(agent->wait_exit(seconds(20))) << "agent hangs after a refused reload:\n" << log();
  EXPECT_EQ(0, agent->exit_status());
  EXPECT_EQ(
      1u,
      harness::lines_with(log(), "[Agent] Cannot switch between Enterprise and Standalone modes on the fly.").size());
  EXPECT_EQ(1u, harness::lines_with(log(), "[Agent] Will terminate.").size());
  EXPECT_EQ(reversed(standalone_order), names_after(log(), "[Agent] Stopping subsystem: "));
  EXPECT_FALSE(harness::file_exists(pid_path));
}

TEST_F(agent_daemon_test, reload_whose_subsystem_fails_terminates_cleanly) {
  start();
  config.set("Logging", "SyslogFacility", "user");  // refused by the IPC library's log
  config.write(config_path);
  agent->signal(SIGHUP);
  // The file itself parses here and the error arises while it is being applied. The agent
  // therefore ends, whereas after a file it cannot read or parse it goes on with the old
  // configuration.
  ASSERT_TRUE(agent->wait_exit(seconds(20))) << log();
  EXPECT_EQ(0, agent->exit_status());
  EXPECT_EQ(1u, harness::lines_with(
                    log(), "[Agent] Error while applying new configuration: Error in SyslogFacility value user")
                    .size());
  EXPECT_FALSE(harness::file_exists(pid_path));
}

TEST_F(agent_daemon_test, signals_racing_a_reload_never_hang_the_agent) {
  start();
  // Equal signals that are still pending merge into one, so the number of reloads cannot be
  // foretold. Only the clean end is checked.
  for (int i = 0; i < 3; ++i) {
    agent->signal(SIGHUP);
    agent->signal(SIGALRM);
  }
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait_exit(seconds(20))) << log();
  EXPECT_EQ(0, agent->exit_status());
  EXPECT_FALSE(harness::file_exists(pid_path));
}

// The targets of the process's open descriptors, read from /proc.
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  // A unique_ptr does not call its deleter on null, so a directory that cannot be opened simply
  // gives an empty list.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(fd_dir.c_str()), &closedir);
  while (dirent* entry = dir ? readdir(dir.get()) : nullptr) {
    char target[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // negative length is skipped: it comes from "." and "..", which are no links, and from a
    // descriptor closed since the directory was read.
    const ssize_t length = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length > 0) targets.emplace_back(target, static_cast<size_t>(length));
  }
  return targets;
}

size_t deleted_among(const std::vector<std::string>& targets) {
  size_t count = 0;
  // Linux adds " (deleted)" to the link target of an open file that has been removed. Each
  // comparison counts as 0 or 1.
  for (const std::string& target : targets) count += target.find(" (deleted)") != std::string::npos;
  return count;
}

// The agent opens descriptors for a moment now and then, so a single look may count one of those. The fewest seen
// over a few looks is what the agent keeps open.
size_t kept_descriptor_count(pid_t pid) {
  // With the ten looks below this makes eleven over about 200 ms. The minimum drops a descriptor
  // that was open in only some of them.
  size_t fewest = descriptor_targets(pid).size();
  for (int look = 0; look < 10; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fewest = std::min(fewest, descriptor_targets(pid).size());
  }
  return fewest;
}

// Log rotation from outside: rename the log, remove the old copy, SIGHUP. The agent must not keep the old files open.
TEST_F(agent_daemon_test, log_rotation_by_rename_and_sighup_keeps_no_removed_file_open) {
  start();
  const std::string log_path = dir / "agent.log";
  const size_t kept_before = kept_descriptor_count(agent->pid());
  // The agent inherits whatever the test runner hands down, a descriptor to a removed file of its own among them.
  const size_t deleted_before = deleted_among(descriptor_targets(agent->pid()));
  for (int rotation = 1; rotation <= 5; ++rotation) {
    SCOPED_TRACE(rotation);
    const std::string rotated = log_path + "." + std::to_string(rotation);
    // A rename does not disturb an open descriptor, so the agent goes on writing into the rotated
    // file until the SIGHUP makes it open a new one.
    ASSERT_EQ(0, std::rename(log_path.c_str(), rotated.c_str()));
    // A SIGHUP within the pause after the last reload is taken when the pause ends: the wait for the new file's line
    // covers that.
    agent->signal(SIGHUP);
    // log() reads the original path, which is free after the rename, so the line can only come
    // from the file opened in this rotation. That is why a count of 1 is enough in every round.
    ASSERT_TRUE(log_has("[Server] Server session resumed")) << "no reload into the new file";
    ASSERT_EQ(0, std::remove(rotated.c_str()));
    EXPECT_TRUE(agent_process_t::wait_until(
        [&] {
          // Both conditions are judged on one snapshot; two separate looks could mix different
          // moments.
          const std::vector<std::string> targets = descriptor_targets(agent->pid());
          return deleted_among(targets) == deleted_before && targets.size() <= kept_before;
        },
        seconds(5)))
        << deleted_before << " descriptors to removed files and " << kept_before << " in all kept before, now: "
        << ::testing::PrintToString(descriptor_targets(agent->pid()));
  }
  stop_with(SIGTERM);
}

// Each reload pauses a second; SIGHUPs queued behind one another would hold SIGTERM back for twenty seconds.
TEST_F(agent_daemon_test, sigterm_after_a_storm_of_sighups_ends_the_agent_at_once) {
  start();
  // Twenty signals 50 ms apart cover about one second, so many of them fall into a reload or the
  // pause after it.
  for (int i = 0; i < 20; ++i) {
    agent->signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto sent = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait_exit(seconds(20))) << log();
  // The limit leaves room for the one-second pause of a single reload and for the stop itself, but
  // not for several pauses in a row.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
  EXPECT_EQ(0, agent->exit_status());
  EXPECT_EQ(1u, harness::lines_with(log(), "[Agent] Got SIGTERM, will terminate.").size());
  // The SIGHUPs during a reload and its pause fold into one further reload each time.
  EXPECT_LE(harness::lines_with(log(), "Reconfiguring subsystem: Server").size(), 3u);
  // The lower bound shows that the signals were folded together and not dropped altogether.
  EXPECT_GE(harness::lines_with(log(), "Reconfiguring subsystem: Server").size(), 1u);
}

TEST(agent_run_mode_test, each_run_mode_creates_its_subsystems_in_order_and_stops_them_in_reverse) {
  harness::ensure_common_ini();
  struct case_t {
    std::vector<std::string> args;
    int exit_status;
    std::vector<std::string> order;  // after the log manager, whose starting line precedes the log file
  };
  // Under root the cache refuses to create the registry and the forced updates fail, after a full start and stop.
  const int forced_exit = ::geteuid() == 0 ? 1 : 0;
  // The -e row ends with status 1 and yet lists a full order: the operation fails only after its
  // subsystems have started, and they must still be stopped in reverse.
  const case_t cases[] = {
      {{"-d"}, 0, {"Cache manager"}},
      {{"-u"}, forced_exit, {"Common config manager", "Metaconfig data", "Cache manager", "Updater"}},
      {{"-f"}, forced_exit, {"Common config manager", "Metaconfig data", "Cache manager", "Updater"}},
      {{"-e", "app"},
       1,
       {"Metaconfig data", "Cache manager", "Data holder", "Message queue", "Backend manager", "Config file reader",
        "HQ connector"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Every row gets a new directory, because the lists are compared with the whole log and lines
    // of an earlier run would spoil them.
    temp_dir_t dir;
    agent_config_t config(dir, true);
    config.write(dir / "agent.conf");
    std::vector<std::string> args = c.args;
    args.push_back("-c");
    args.push_back(dir / "agent.conf");
    const harness::result_t result = harness::run_agent(args);
    EXPECT_EQ(c.exit_status, result.exit_status) << result.err;
    const std::string log = harness::read_file(dir / "agent.log");
    EXPECT_EQ(c.order, names_after(log, "[Agent] Starting subsystem: ")) << log;
    std::vector<std::string> all = c.order;
    // Its starting line is missing from the file but its stopping line is there, so the name is
    // added for the stop comparison only.
    all.insert(all.begin(), "Log manager");
    EXPECT_EQ(reversed(all), names_after(log, "[Agent] Stopping subsystem: ")) << log;
  }
}

TEST(agent_run_mode_test, enterprise_daemon_creates_nineteen_subsystems_in_order) {
  harness::ensure_common_ini();
  temp_dir_t dir;
  agent_config_t config(dir, true);
  config.write(dir / "agent.conf");
  // The first six and the last three names are those of the standalone list. Ten others stand
  // between them in place of the config file reader and the HTTP stat manager.
  const std::vector<std::string> order = {"Log manager",
                                          "Pid file manager",
                                          "Metaconfig data",
                                          "Data holder",
                                          "Monitor client",
                                          "Status monitor",
                                          "Common config manager",
                                          "Cache manager",
                                          "Process manager",
                                          "HQ connector",
                                          "Message queue",
                                          "Updater",
                                          "Virus bases manager",
                                          "Scheduler",
                                          "Enterprise scan manager",
                                          "Quarantine manager",
                                          "Client keeper",
                                          "Backend manager",
                                          "Server"};
  agent_process_t agent({"-c", dir / "agent.conf"});
  const auto log = [&dir] { return harness::read_file(dir / "agent.log"); };
  // The start report cannot serve as the signal here, since the last check expects it not to come.
  // The starting line of the last subsystem is awaited instead.
  ASSERT_TRUE(agent_process_t::wait_until(
      [&] { return !harness::lines_with(log(), "Starting subsystem: Server").empty(); }, seconds(20)))
      << log();
  EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()),
            names_after(log(), "[Agent] Starting subsystem: "));
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(seconds(20))) << log();
  // Unlike a -C check, a daemon that was stopped before it got its data from a server still ends
  // with status 0.
  EXPECT_EQ(0, agent.exit_status());
  EXPECT_EQ(reversed(order), names_after(log(), "[Agent] Stopping subsystem: "));
  EXPECT_EQ("", agent.out()) << "no start report before the server's data are complete";
}

}  // namespace
