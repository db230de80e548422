/*
 * Checks that a configuration manager puts overrides above the settings read from a file, and that
 * a failed reload leaves the settings as they were. Each test writes agent.conf into a temporary
 * directory of its own, names it with set_file() and calls reload() before it looks at config().
 * The fixture holds a fresh manager per test, so no settings carry over.
 */
#include "agent/config_mgr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/config_parser.h"
#include "tests/support/temp_dir.h"

namespace {

class config_mgr_test : public ::testing::Test {
 protected:
  void write(const std::string& text) { dir.write("agent.conf", text); }

  test_support_n::temp_dir_t dir;
  // Built from dir, which therefore has to be declared first.
  const std::string path = dir / "agent.conf";
  agent_config_mgr_t manager;
};

TEST_F(config_mgr_test, override_wins_over_the_file_also_after_reload) {
  write("[Server]\nAddress = local:/from/file\n");
  manager.set_file(path);
  manager.reload();
  manager.set_override("Server/Address", "command line", "local:/tmp/a.sock");
  const config_t& config = manager.config();
  EXPECT_EQ(std::vector<std::string>{"local:/tmp/a.sock"}, config.find_param("Server/Address").values);
  EXPECT_EQ("command line", config.find_param("Server/Address").source);
  write("[Server]\nAddress = local:/changed\n[Agent]\nPidFile = /x\n");
  manager.reload();
  EXPECT_EQ(&config, &manager.config()) << "the held object stays the same";
  EXPECT_EQ(std::vector<std::string>{"local:/tmp/a.sock"}, config.find_param("Server/Address").values);
  EXPECT_EQ(std::vector<std::string>{"/x"}, config.find_param("Agent/PidFile").values);
}

TEST_F(config_mgr_test, override_with_comma_gives_several_values) {
  write("");
  manager.set_file(path);
  manager.reload();
  manager.set_override("Agent/PidFile", "command line", "a,b");
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), manager.config().find_param("Agent/PidFile").values);
}

TEST_F(config_mgr_test, failed_reload_keeps_the_previous_settings) {
  write("[A]\nkey = 1\n");
  manager.set_file(path);
  manager.reload();
  write("[A]\nkey = 2\nbroken\n");
  try {
    manager.reload();
    FAIL() << "no exception";
  } catch (const parse_error& e) {
    EXPECT_STREQ("Parse error at line 3: No '=' sign found", e.what());
  }
  EXPECT_EQ(std::vector<std::string>{"1"}, manager.config().find_param("A/key").values);
  // Now reading fails instead of parsing.
  std::remove(path.c_str());
  EXPECT_THROW(manager.reload(), std::runtime_error);
  EXPECT_EQ(std::vector<std::string>{"1"}, manager.config().find_param("A/key").values);
}

}  // namespace
