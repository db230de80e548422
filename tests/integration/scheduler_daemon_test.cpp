// The real quelt-agent in enterprise mode with a schedule left in its cache by an earlier run: with no server and no
// schedule text, nothing is scheduled, but the cached at-end jobs run at stop and the three job sets are stored.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agent/config.h"
#include "agent/hq_cache.h"
#include "agent/scheduler_store.h"
#include "agent/scheduler_text.h"
#include "agent_harness.h"
#include "kern/text.h"
#include "tests/agent/fake_agent.h"

namespace {

using harness::agent_config_t;
using harness::agent_process_t;
using harness::temp_dir_t;
using std::chrono::seconds;

const char* const job_set_items[] = {"start-schedule", "end-schedule", "periodic-schedule"};

std::string quoted(const std::string& text) {
  std::string out;
  quote_string(text.data(), text.size(), out);
  return out;
}

// One item of a schedule text, seven token groups: a synchronous run of /bin/sh with the arguments, at start or at
// end.
std::string shell_item(const std::string& id, const std::string& name, const std::string& args,
                       const std::string& time_class) {
  const std::string prefix = " ";
  std::string text;
  const auto value = [&](const std::string& section, const std::string& key, const std::string& type,
                         const std::string& value_text, const std::string& number) {
    text += prefix + section + " " + key + " " + id + " " + type + " " + value_text + " " + number;
  };
  value("Job", "State", "1", "%Z", "1");
  value("Action", "Class", "0", quoted("run_job_t"), "0");
  value("Action", "Name", "0", quoted(name), "0");
  value("Action", "Synchronous", "2", "%Z", "1");
  value("Action", "Path", "0", quoted("/bin/sh"), "0");
  value("Action", "Args", "0", quoted(args), "0");
  value("Time", "Class", "0", quoted(time_class), "0");
  return text;
}

// Stores the schedule's job sets in the cache directory as an earlier run of the agent would have. The item files
// are made first: the cache creates no item under root, but replaces one.
void store_earlier_schedule(const std::string& cache_dir, const std::string& text) {
  for (const char* item : job_set_items) std::ofstream(cache_dir + "/" + item);
  fake_agent_t agent(run_mode_t::daemon, true);
  boost::intrusive_ptr<cache_t> cache(create_cache(&agent));
  config_t config;
  config.set_param("EnterpriseMode/CacheDir", "test", cache_dir);
  cache->configure(config);
  scheduler::job_sets_t sets;
  ASSERT_TRUE(scheduler::build_schedule(text, sets, [] { return boost::posix_time::second_clock::local_time(); }));
  scheduler::save_job_sets(*cache, sets);
}

TEST(scheduler_daemon_test, cached_at_end_jobs_run_at_stop_and_the_job_sets_are_stored) {
  harness::ensure_common_ini();
  temp_dir_t dir;
  agent_config_t config(dir, true);
  const std::string config_path = dir / "agent.conf";
  config.write(config_path);
  const std::string start_mark = dir / "start-ran";
  const std::string end_mark = dir / "end-ran";
  ASSERT_NO_FATAL_FAILURE(store_earlier_schedule(
      dir / "cache",
      "14" + shell_item("1", "start", "-c 'echo > " + start_mark + "'", "at_start_job_t") +
          shell_item("2", "end", "-c 'echo ran > " + end_mark + "; ls /proc/$$/fd; read x || echo stdin-closed'",
                     "at_end_job_t")));
  const harness::unprivileged_runs_t unprivileged(dir);
  const auto log = [&dir] { return harness::read_file(dir / "agent.log"); };

  agent_process_t agent({"-c", config_path});
  ASSERT_TRUE(agent_process_t::wait_until(
      [&] { return !harness::lines_with(log(), "Starting subsystem: Server").empty(); }, seconds(20)))
      << log();
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(seconds(30))) << log();
  EXPECT_EQ(0, agent.exit_status()) << log();

  EXPECT_EQ("ran\n", harness::read_file(end_mark)) << log();
  EXPECT_FALSE(harness::file_exists(start_mark));
  // The shell's descriptors (standard input closed, nothing inherited but output and errors), then its last words.
  std::vector<std::string> task_output;
  const std::string output = "[Scheduler] Task end output: ";
  for (const std::string& line : harness::lines_with(log(), output)) {
    task_output.push_back(line.substr(line.find(output) + output.size()));
  }
  EXPECT_EQ((std::vector<std::string>{"1", "2", "stdin-closed"}), task_output) << log();
  EXPECT_EQ(1u, harness::lines_with(log(), "[Process mgr] Sync run task end finished").size()) << log();
  EXPECT_TRUE(harness::lines_with(log(), "will kill").empty()) << log();
  // With the server away the job's report waits in the message queue's item.
  const std::string job_reports = harness::decode_cache_item(dir / "cache", "jobx-queue");
  EXPECT_NE(std::string::npos, job_reports.find(" 1 3 end 18 exited with code 0\n")) << job_reports;
  for (const char* item : job_set_items) {
    const std::string payload = harness::decode_cache_item(dir / "cache", item);
    EXPECT_EQ(0u, payload.find("22 serialization::archive")) << item;
  }
  EXPECT_NE(std::string::npos, harness::decode_cache_item(dir / "cache", "end-schedule").find("scheduler::run_task_t"));
}

}  // namespace
