// Runs as the user who runs the tests; meaningful only as root (as in CI), skipped otherwise.

#include <unistd.h>

#include <gtest/gtest.h>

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
TEST(hq_cache_as_root, storing_a_new_item_is_refused_loudly_and_an_existing_one_is_rewritten) {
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
  cache->store("pwd", "new");
  std::string text;
  cache->load("pwd", text);
  EXPECT_EQ("new", text);
}

}  // namespace
