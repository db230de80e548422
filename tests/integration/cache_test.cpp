// The real quelt-agent with its cache manager in enterprise mode: start, lock file and reload.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent_harness.h"

namespace {

using harness::agent_config_t;
using harness::agent_process_t;
using harness::temp_dir_t;
using std::chrono::seconds;

// Another process holding the lock file for a while, as a one-shot run of the agent does.
pid_t hold_lock_for(const std::string& path, std::chrono::milliseconds hold) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0664);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char byte = 'x';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    std::this_thread::sleep_for(hold);
    _exit(0);
  }
  close(ready[1]);
  char byte;
  const bool locked = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return locked ? child : -1;
}

TEST(agent_cache_test, daemon_waits_for_a_briefly_held_lock_and_follows_the_directory_on_reload) {
  harness::ensure_common_ini();
  temp_dir_t dir;
  agent_config_t config(dir, true);
  const std::string config_path = dir / "agent.conf";
  config.write(config_path);
  const auto log = [&dir] { return harness::read_file(dir / "agent.log"); };

  const pid_t holder = hold_lock_for(dir / "cache/lock", std::chrono::milliseconds(1500));
  ASSERT_GT(holder, 0);
  agent_process_t agent({"-c", config_path});
  ASSERT_TRUE(agent_process_t::wait_until(
      [&] { return !harness::lines_with(log(), "Starting subsystem: Server").empty(); }, seconds(20)))
      << log();
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(1u, harness::lines_with(log(), "[Cache] Cache directory: " + dir / "cache/").size()) << log();

  ::mkdir((dir / "cache2").c_str(), 0755);
  config.set("EnterpriseMode", "CacheDir", dir / "cache2");
  config.write(config_path);
  agent.signal(SIGHUP);
  EXPECT_TRUE(agent_process_t::wait_until(
      [&] { return !harness::lines_with(log(), "[Cache] Cache directory: " + dir / "cache2/").empty(); }, seconds(20)))
      << log();
  EXPECT_TRUE(harness::file_exists(dir / "cache2/lock"));

  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(seconds(20))) << log();
  EXPECT_EQ(0, agent.exit_status()) << log();
  // Under root the cache refuses to create items: the scheduler's job sets, which it stores at its stop, and the
  // connector's items in the new, empty directory. The cache's own rule, not a failure of the lock or the reload.
  // A first start has no update registry to read yet.
  for (const std::string& line : harness::lines_with(log(), "Failed to")) {
    if (line.find("[Updater] Failed to read registry: No such file: ") != std::string::npos) continue;
    EXPECT_NE(std::string::npos, line.find(": Will not create file")) << log();
  }
}

}  // namespace
