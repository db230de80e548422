// Runs as the user who runs the tests; meaningful only as root (as in CI), skipped otherwise.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "agent/config.h"
#include "agent/hq_cache.h"
#include "agent/protected_file.h"
#include "fake_agent.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support_n::temp_dir_t;

// Root-owned items would lock out an agent that later runs under its own account, so root creates none; the
// refusal must reach the owner as an error, not pass for a stored item.
TEST(hq_cache_as_root, storing_a_new_item_is_refused_loudly_and_an_existing_one_is_rewritten_for_its_owner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  capture_logger_t* log = install_capture_logger();
  temp_dir_t dir;
  fake_agent_t agent(run_mode_t::daemon, true);
  boost::intrusive_ptr<cache_t> cache(create_cache(&agent));
  config_t config;
  config.set_param("EnterpriseMode/CacheDir", "test", dir.path());
  cache->configure(config);

  const std::string refusal =
      "Will not create file \"rights\" under root to avoid access problems, run agent under appropriate user account";
  try {
    cache->store("rights", "r");
    ADD_FAILURE() << "stored";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(refusal, e.what());
  }
  EXPECT_EQ(std::set<std::string>{"lock"}, dir.entries());
  bool logged = false;
  for (const capture_logger_t::line_t& line : log->lines()) logged |= line.level == 1 && line.text == "[Cache] " + refusal;
  EXPECT_TRUE(logged);

  store_protected_file(dir / "pwd", "c0ffe9a1", "old");
  ASSERT_EQ(0, ::chown((dir / "pwd").c_str(), 65534, 65534));
  cache->store("pwd", "new");
  std::string text;
  cache->load("pwd", text);
  EXPECT_EQ("new", text);
  struct stat status;
  ASSERT_EQ(0, ::stat((dir / "pwd").c_str(), &status));
  EXPECT_EQ(65534u, status.st_uid) << "the rewritten item must stay its owner's";
  EXPECT_EQ(65534u, status.st_gid);
}

// The lock file outlives every run: one that root made must not lock out the agent under its own account.
TEST(hq_cache_as_root, lock_file_made_by_root_still_serves_an_unprivileged_agent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  temp_dir_t dir;
  ASSERT_EQ(0, ::chown(dir.path().c_str(), 65534, 65534));
  config_t config;
  config.set_param("EnterpriseMode/CacheDir", "test", dir.path());
  fake_agent_t agent(run_mode_t::daemon, true);
  boost::intrusive_ptr<cache_t> as_root(create_cache(&agent));
  as_root->configure(config);
  ASSERT_EQ(std::set<std::string>{"lock"}, dir.entries());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    try {
      boost::intrusive_ptr<cache_t> cache(create_cache(&agent));
      cache->configure(config);
      cache->store("servers", "s");
      std::string text;
      cache->load("servers", text);
      _exit(text == "s" ? 0 : 3);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
