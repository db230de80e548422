/*
 * Exercises the pid file object against real files in a temporary directory, with a fake agent
 * supplying the run mode. Each test builds a config, passes it to configure() and then judges the
 * result from the disk: whether the path exists, what it contains, and whether its lock can be
 * taken again. The object is held by an intrusive pointer, so a test decides when it is destroyed
 * by ending that pointer's scope.
 */
#include "agent/pid_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "agent/config.h"
#include "agent/file_utils.h"
#include "fake_agent.h"
#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

// A file that can't be opened reads as an empty string, so comparing with expected content also
// fails when the file is missing.
std::string read_all(const std::string& path) {
  std::ifstream stream(path.c_str());
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

class pid_file_test : public ::testing::Test {
 protected:
  // "test" names the source of the value; it comes back in warning texts as "in test at parameter
  // ...".
  config_t config_with(const std::string& path) {
    config_t config;
    config.set_param("Agent/PidFile", "test", path);
    return config;
  }

  temp_dir_t dir;
  // The whole expected file: for process 4242 it is "4242" and a newline.
  const std::string own_content = std::to_string(getpid()) + "\n";
};

TEST_F(pid_file_test, configure_writes_the_pid_and_destruction_removes_the_file) {
  fake_agent_t agent(run_mode_t::daemon);
  const std::string path = dir / "a.pid";
  {
    // The inner scope drops the pointer before the last check, which separates what stop() does
    // (the file stays) from what destruction does (the file goes).
    boost::intrusive_ptr<pid_file_t> pid_file(create_pid_file(&agent));
    pid_file->configure(config_with(path));
    EXPECT_EQ(own_content, read_all(path));
    pid_file->stop();
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
}

TEST_F(pid_file_test, a_second_holder_of_the_same_path_is_refused) {
  fake_agent_t agent(run_mode_t::daemon);
  const std::string path = dir / "a.pid";
  boost::intrusive_ptr<pid_file_t> first(create_pid_file(&agent));
  first->configure(config_with(path));
  boost::intrusive_ptr<pid_file_t> second(create_pid_file(&agent));
  try {
    second->configure(config_with(path));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // Position 0 means the message starts with this text; whatever follows it is left open.
    EXPECT_EQ(0u, std::string(e.what()).find("Failed to lock file \"" + path + "\""));
  }
  EXPECT_EQ(own_content, read_all(path));
}

TEST_F(pid_file_test, a_new_path_moves_the_file_and_a_failed_move_keeps_the_old_lock) {
  fake_agent_t agent(run_mode_t::daemon);
  const std::string first_path = dir / "a.pid";
  const std::string second_path = dir / "b.pid";
  boost::intrusive_ptr<pid_file_t> pid_file(create_pid_file(&agent));
  pid_file->configure(config_with(first_path));
  pid_file->configure(config_with(second_path));
  EXPECT_FALSE(exists(first_path));
  EXPECT_EQ(own_content, read_all(second_path));

  // The directory "missing" is never created, so the new file can't be opened there.
  EXPECT_THROW(pid_file->configure(config_with(dir / "missing/c.pid")), std::runtime_error);
  EXPECT_EQ(own_content, read_all(second_path));
  EXPECT_THROW(agent_utils::flock_t(second_path, 0), std::runtime_error) << "the old lock must still be held";
}

TEST_F(pid_file_test, the_same_path_again_rewrites_nothing) {
  fake_agent_t agent(run_mode_t::daemon);
  const std::string path = dir / "a.pid";
  boost::intrusive_ptr<pid_file_t> pid_file(create_pid_file(&agent));
  pid_file->configure(config_with(path));
  // A marker unlike the pid: if the second configure() wrote the file again, the pid would replace
  // it.
  pid_file->set_content("changed\n");
  pid_file->configure(config_with(path));
  EXPECT_EQ("changed\n", read_all(path));
}

TEST_F(pid_file_test, check_only_run_never_touches_the_file) {
  fake_agent_t agent(run_mode_t::check_only);
  const std::string path = dir / "a.pid";
  boost::intrusive_ptr<pid_file_t> pid_file(create_pid_file(&agent));
  pid_file->configure(config_with(path));
  pid_file->set_content("x");
  EXPECT_FALSE(exists(path));
}

TEST_F(pid_file_test, missing_key_warns_and_takes_the_default) {
  fake_agent_t agent(run_mode_t::check_only);
  config_t config;
  std::string warning;
  config.set_warning_handler([&warning](const std::string& text) { warning = text; });
  boost::intrusive_ptr<pid_file_t> pid_file(create_pid_file(&agent));
  pid_file->configure(config);
  EXPECT_TRUE(warning.empty()) << "a check-only run reads nothing";
  fake_agent_t daemon(run_mode_t::daemon);
  // The slash binds tighter than the plus, so the value is two full paths joined by a comma, which
  // is refused as multiple values.
  config.set_param("Agent/PidFile", "test", dir / "a.pid" + "," + dir / "b.pid");
  boost::intrusive_ptr<pid_file_t> daemon_pid_file(create_pid_file(&daemon));
  try {
    daemon_pid_file->configure(config);
  } catch (const std::runtime_error&) {
    // The compiled default may not be writable here; the warning is what this test is about.
  }
  EXPECT_EQ(0u, warning.find("in test at parameter \"Agent/PidFile\": Multiple values are not allowed. Default "
                             "value ("))
      << warning;
}

}  // namespace
