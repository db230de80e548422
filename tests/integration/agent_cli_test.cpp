// The command line, agent creation failures and the one-shot operations of the real quelt-agent binary.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"

namespace {

using harness::agent_config_t;
using harness::result_t;
using harness::run_agent;
using harness::temp_dir_t;

// Runs the agent binary with chosen arguments and compares its exit status, output and log lines
// with what is expected. The first tests need no configuration. The fixture tests share a
// temporary directory and a standalone configuration held in memory, which a test must write to
// the common path before the agent can read it. Enterprise tests build a second configuration over
// the same directory and write it to that path instead. Most runs are finished when their result
// is looked at; the signal tests hold a process object to act on a live agent. Exit status 2 means
// a usage error, 1 a failed creation or operation.
const char try_line[] = "Try 'quelt-agent --help' for more options\n";

TEST(agent_cli_test, version_prints_the_version_line_and_exits_0) {
  for (const char* option : {"-v", "--version"}) {
    SCOPED_TRACE(option);
    const result_t result = run_agent({option});
    EXPECT_EQ(0, result.exit_status);
    // The whole output is compared, so a new version string in the agent has to be entered here
    // too.
    EXPECT_EQ("quelt-agent for Linux, version 6.0.2.4.1310141353\n", result.out);
    EXPECT_EQ("", result.err);
  }
}

TEST(agent_cli_test, help_prints_the_option_description_and_exits_0) {
  const result_t result = run_agent({"-h"});
  EXPECT_EQ(0, result.exit_status);
  // Position 0 means that the output begins with this line; a log line or blank line before it
  // would fail the test.
  EXPECT_EQ(0u, result.out.find("Use: quelt-agent [OPTION]:\n"));
  for (const char* text :
       {"display this message", "--check-only", "-C", "perform configuration check and exit", "export config to HQ;"}) {
    EXPECT_NE(std::string::npos, result.out.find(text)) << text;
  }
  EXPECT_EQ("", result.err);
}

TEST(agent_cli_test, usage_errors_print_error_and_try_line_and_exit_2) {
  struct case_t {
    std::vector<std::string> args;
    std::string error;  // the text after "quelt-agent: "
    // True when the help text must still open standard output although the run ends as a usage
    // error.
    bool help_printed;
  };
  // The lone -c has no value after it, and the error names the option by its long form --conf.
  const case_t cases[] = {
      {{"--bogus"}, "unrecognised option '--bogus'", false},
      {{"-c"}, "the required argument for option '--conf' is missing", false},
      {{"-u", "-d"}, "mutually exclusive options used", false},
      {{"-C", "-e", "app"}, "mutually exclusive options used", false},
      {{"-h", "-u"}, "mutually exclusive options used", true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.error);
    const result_t result = run_agent(c.args);
    EXPECT_EQ(2, result.exit_status);
    // The start-up log lines may follow on standard error when an operation option switched the console copy on.
    EXPECT_EQ(0u, result.err.find("quelt-agent: " + c.error + "\n" + try_line)) << result.err;
    // Tested in both directions: help must open the output for -h with -u and must not for the
    // other rows. On an empty output find gives npos, which is not 0, so the comparison yields
    // false as those rows want.
    EXPECT_EQ(c.help_printed, result.out.find("Use: quelt-agent [OPTION]") == 0) << result.out;
  }
}

// Creation failures: -C switches the console copy on, so the error line reaches standard error.
class agent_creation_test : public ::testing::Test {
 protected:
  // The members are built in the order of their declaration, so dir has to stay first: config and
  // path are made from it. The false selects standalone mode; enterprise tests pass true.
  agent_creation_test() : config(dir, false), path(dir / "agent.conf") {}

  // A -C run ends by itself, so the caller gets a finished result. The file must have been written
  // before, unless its absence is what the test is about.
  result_t check(const std::string& config_path) { return run_agent({"-C", "-c", config_path}); }

  temp_dir_t dir;
  agent_config_t config;
  std::string path;
};

TEST_F(agent_creation_test, bad_configuration_fails_creation_with_exit_1) {
  struct case_t {
    const char* name;
    std::string text;
    std::string error;
  };
  // Taken before any change, so the "key twice" row is a valid file plus a second section, and the
  // repeated key is its only flaw.
  const std::string good = config.text();
  const std::string key = "EnterpriseMode/UseEnterpriseMode";
  // Changes are made on copies, so each variant differs from the valid configuration in one
  // parameter.
  agent_config_t without_mode = config;
  without_mode.erase("EnterpriseMode", "UseEnterpriseMode");
  agent_config_t maybe_mode = config;
  maybe_mode.set("EnterpriseMode", "UseEnterpriseMode", "maybe");
  const case_t cases[] = {
      {"syntax error", "[Agent]\r\nPidFile = x\r\nbroken line\r\n", "Parse error at line 3: No '=' sign found"},
      {"missing mode", without_mode.text(), "Parameter not found: " + key},
      {"non-boolean mode", maybe_mode.text(),
       "in " + path + " at parameter \"" + key + "\": Cannot construct boolean value from\"maybe\""},
      {"key twice", good + "[EnterpriseMode]\nUseEnterpriseMode = no\n",
       "in " + path + " at parameter \"" + key + "\": Multiple values are not allowed"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(path, c.text);
    const result_t result = check(path);
    EXPECT_EQ(1, result.exit_status);
    // Exactly one line is wanted, so an error reported twice fails as well as one that is lost.
    EXPECT_EQ(1u, harness::lines_with(result.err, "ERROR [Main] Error creating agent: " + c.error).size())
        << result.err;
    EXPECT_EQ("", result.out);
  }
}

TEST_F(agent_creation_test, unreadable_file_fails_creation_in_daemon_mode_too) {
  const result_t checked = check(dir / "missing.conf");
  EXPECT_EQ(1, checked.exit_status);
  EXPECT_EQ(
      1u, harness::lines_with(checked.err, "[Main] Error creating agent: Failed to read file " + (dir / "missing.conf"))
              .size())
      << checked.err;
  // Without -C the console copy of the log is not switched on, so this run is judged by its exit
  // status alone.
  const result_t daemon = run_agent({"-c", dir / "missing.conf"});
  EXPECT_EQ(1, daemon.exit_status);
}

TEST_F(agent_creation_test, check_only_on_standalone_config_prints_options_ok_without_pid_file) {
  config.write(path);
  const result_t result = check(path);
  EXPECT_EQ(0, result.exit_status) << result.err;
  EXPECT_EQ("Options OK\n", result.out);
  // A running agent keeps its pid file locked, so a check that claimed the file would collide with
  // a daemon using the same configuration.
  EXPECT_FALSE(harness::file_exists(dir / "run/quelt-agent.pid"));
}

TEST_F(agent_creation_test, console_lines_carry_thread_name_and_level) {
  // Neither the missing IPCLevel nor the unknown Level may fail the check: each costs one warning
  // and the exit status stays 0.
  config.erase("Logging", "IPCLevel");
  config.set("Logging", "Level", "notice");
  config.write(path);
  const result_t result = check(path);
  EXPECT_EQ(0, result.exit_status) << result.err;
  // Warnings of the first configuration go through the start-up logger, whose console copy shows them.
  const std::vector<std::string> missing =
      harness::lines_with(result.err, "Parameter not found: Logging/IPCLevel. Default value (Alert) used.");
  // This must be an ASSERT, because missing[0] is read next and does not exist in an empty vector.
  ASSERT_EQ(1u, missing.size()) << result.err;
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(missing[0], "^\\[[0-9a-f]+\\] agent\\.main WARN Parameter"))
      << missing[0];
  EXPECT_EQ(1u, harness::lines_with(result.err, "WARN cannot recognize logging level \"notice\"").size()) << result.err;
}

TEST_F(agent_creation_test, enterprise_only_operations_are_refused_in_standalone_mode) {
  config.write(path);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-u"}, std::vector<std::string>{"-f"}, std::vector<std::string>{"-e", "app"}}) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> full = args;
    full.push_back("-c");
    full.push_back(path);
    const result_t result = run_agent(full);
    EXPECT_EQ(1, result.exit_status);
    EXPECT_EQ(
        1u,
        harness::lines_with(result.err, "[Main] Operation failed: Operation only possible in Enterprise Mode").size())
        << result.err;
    // The refusal has to come before the first subsystem starts, not after a start that is then
    // undone.
    EXPECT_TRUE(harness::lines_with(result.err, "Starting subsystem").empty()) << result.err;
  }
}

// The cache will not create the registry under root; a forced update whose reset was never stored must fail rather
// than report success.
TEST_F(agent_creation_test, forced_updates_under_root_fail_when_the_registry_cannot_be_stored) {
  // An unprivileged agent may create the registry, so the failure this test needs does not arise
  // there.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  harness::ensure_common_ini();
  agent_config_t enterprise(dir, true);
  enterprise.write(path);
  for (const char* option : {"-u", "-f"}) {
    SCOPED_TRACE(option);
    const result_t result = run_agent({option, "-c", path});
    EXPECT_EQ(1, result.exit_status) << result.err;
    EXPECT_EQ(1u, harness::lines_with(result.err, "ERROR [Updater] Failed to save registry: ").size()) << result.err;
    // Both lines matter: the Updater's gives the cause, and the one from Main shows that the
    // failure reached the result of the operation.
    EXPECT_EQ(1u, harness::lines_with(result.err, "ERROR [Main] Operation failed: Forced update was not stored: "
                                                  "the registry could not be saved")
                      .size())
        << result.err;
    EXPECT_FALSE(harness::file_exists(dir / "cache/registry"));
  }
}

TEST_F(agent_creation_test, new_credentials_are_stored_and_dropped) {
  config.write(path);
  // The cache refuses to create this item under root, as the next test expects, so the object must
  // exist before the first run.
  harness::unprivileged_runs_t unprivileged(dir);
  const result_t stored = run_agent({"-p", "-c", path}, "station-7\n  secret\n");
  EXPECT_EQ(0, stored.exit_status) << stored.err;
  EXPECT_EQ("", stored.out);
  // Each string follows its length: 9 for "station-7" and 6 for "secret". The input line had two
  // blanks before the password, so the 6 also proves that they are dropped before storing.
  EXPECT_EQ("22 serialization::archive 18 0 0 9 station-7 6 secret\n", harness::decode_cache_item(dir / "cache", "pwd"));
  EXPECT_EQ(std::string::npos, harness::read_file(dir / "cache/pwd").find("station-7")) << "stored unscrambled";
  struct stat status;
  // If stat fails, status stays unset, so the test has to stop here rather than read the mode.
  ASSERT_EQ(0, ::stat((dir / "cache/pwd").c_str(), &status));
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(0600u, status.st_mode & 0777u) << "credentials readable by others";

  const result_t dropped = run_agent({"-d", "-c", path});
  EXPECT_EQ(0, dropped.exit_status) << dropped.err;
  EXPECT_FALSE(harness::file_exists(dir / "cache/pwd"));
  EXPECT_TRUE(harness::file_exists(dir / "cache/lock")) << "the lock file is never deleted";
}

// Root must not leave a root-owned item behind, and must not report the refused store as done.
TEST_F(agent_creation_test, new_credentials_under_root_are_refused_with_exit_1) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  config.write(path);
  const result_t stored = run_agent({"-p", "-c", path}, "station-7\nsecret\n");
  EXPECT_EQ(1, stored.exit_status) << stored.err;
  EXPECT_EQ(1u, harness::lines_with(stored.err, "ERROR [Cache] Will not create file \"pwd\" under root").size())
      << stored.err;
  EXPECT_EQ(1u, harness::lines_with(stored.err, "ERROR [Main] Operation failed: Will not create file \"pwd\"").size())
      << stored.err;
  EXPECT_FALSE(harness::file_exists(dir / "cache/pwd"));
}

TEST_F(agent_creation_test, empty_id_or_password_stores_nothing_and_fails) {
  config.write(path);
  // The first input ends before the id and the second before the password. The reason after the
  // colon is not compared below.
  for (const char* input : {"", "only-id\n"}) {
    SCOPED_TRACE(input);
    const result_t result = run_agent({"-p", "-c", path}, input);
    EXPECT_EQ(1, result.exit_status);
    EXPECT_EQ(1u, harness::lines_with(result.err, "ERROR [Main] Operation failed: ").size()) << result.err;
    EXPECT_FALSE(harness::file_exists(dir / "cache/pwd"));
  }
}

TEST_F(agent_creation_test, enterprise_check_fails_after_ten_seconds_without_server) {
  harness::ensure_common_ini();
  agent_config_t enterprise(dir, true);
  enterprise.write(path);
  const auto begin = std::chrono::steady_clock::now();
  const result_t result = check(path);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(1, result.exit_status) << result.err;
  EXPECT_EQ("", result.out);
  EXPECT_EQ(1u, harness::lines_with(result.err, "ERROR [Agent] Options check FAILED").size()) << result.err;
  // The lower bound proves that the check waited for a server instead of failing at once.
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  // A loaded machine may take seconds to start a sanitized agent; below the 30-second retry of a failed attempt.
  EXPECT_LT(elapsed, std::chrono::seconds(29));
}

TEST_F(agent_creation_test, password_prompt_restores_terminal_echo_on_every_path) {
  config.write(path);
  harness::unprivileged_runs_t unprivileged(dir);
  struct case_t {
    const char* name;
    std::string input;
    int exit_status;
    std::string outcome;  // a line of the output
  };
  // The terminal dialogue asks for the password twice, while the piped runs above give it once.
  // \x04 is the end-of-file character of a terminal: typed at the start of a line, it makes the
  // read return nothing. A hex escape takes in all hex digits that follow, so text added after it
  // needs a separate literal.
  const case_t cases[] = {
      {"passwords differ", "station\nfirst\nsecond\n", 1, "ERROR [Main] Operation failed: passwords do not match."},
      {"input ends at the password", "station\n\x04", 1,
       "ERROR [Main] Operation failed: empty HQ id or password, nothing stored"},
      {"stored", "station\nsecret\nsecret\n", 0, "INFO [Agent] Will set new HQ credentials."},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::terminal_result_t result = harness::run_on_terminal({"-p", "-c", path}, c.input);
    EXPECT_EQ(c.exit_status, result.exit_status) << result.output;
    // Failed rows are checked too, since an exit with echo off would leave the user's shell typing
    // blind.
    EXPECT_TRUE(result.echo_on);
    EXPECT_NE(std::string::npos, result.output.find("Enter new id: ")) << result.output;
    EXPECT_NE(std::string::npos, result.output.find(c.outcome)) << result.output;
    // One comparison covers both outcomes. The rows share one directory, so the row that stores
    // must stay last: its file would make a later failing row look as if it had stored something.
    EXPECT_EQ(c.exit_status == 0, harness::file_exists(dir / "cache/pwd"));
  }
}

TEST_F(agent_creation_test, sigterm_during_a_waiting_check_ends_it_without_options_ok) {
  harness::ensure_common_ini();
  agent_config_t enterprise(dir, true);
  enterprise.write(path);
  harness::agent_process_t agent({"-C", "-c", path});
  // Server is the last subsystem to start, so the signal finds the agent past its start-up and
  // waiting for an answer.
  ASSERT_TRUE(harness::agent_process_t::wait_until(
      [&] { return !harness::lines_with(harness::read_file(dir / "agent.log"), "Starting subsystem: Server").empty(); },
      std::chrono::seconds(20)));
  agent.signal(SIGTERM);
  // Five seconds is half of what a check without a server waits, so an exit within it is owed to
  // the signal and not to the timeout.
  ASSERT_TRUE(agent.wait_exit(std::chrono::seconds(5))) << harness::read_file(dir / "agent.log");
  EXPECT_EQ(1, agent.exit_status()) << "a check that did not pass";
  EXPECT_EQ("", agent.out());
  EXPECT_EQ(1u, harness::lines_with(agent.err(), "[Agent] Got SIGTERM, will terminate.").size()) << agent.err();
}

// The end of a check (a stop from the report timer) and a SIGHUP reload may start at the same moment on two workers.
TEST_F(agent_creation_test, check_end_racing_a_reload_never_hangs) {
  config.write(path);
  // Eleven runs from 0 to 200 ms move the SIGHUP from start-up across the end of the check, as no
  // single delay would meet the race on every machine.
  for (int delay_ms = 0; delay_ms <= 200; delay_ms += 20) {
    SCOPED_TRACE(delay_ms);
    harness::agent_process_t agent({"-C", "-c", path});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    agent.signal(SIGHUP);
    // Only the end is checked, not its status: an early SIGHUP may arrive before the agent handles
    // it, and the default action then kills the process.
    ASSERT_TRUE(agent.wait_exit(std::chrono::seconds(10))) << agent.err();
  }
}

}  // namespace
