/*
 * Runs the config file reader against real files in temporary directories and records what it
 * announces. The catalogue written in SetUp maps components to lists of config files; components
 * with the same list form one group and get one merged config. The signal handler connected there
 * flattens announcements into emissions_, which the tests compare for content and order, while
 * failures are looked up in the captured log. The catalogue has to be configured before the
 * reader, which configure() takes care of. After that, tests rewrite files with touch() and ask
 * for a new read by application id and component name.
 */
#include "agent/file_reader.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <set>
#include <string>
#include <vector>

#include "agent/amc_data.h"
#include "agent/config.h"
#include "fake_agent.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

// One config_read signal as text, so that a whole sequence of them can be compared at once.
struct emission_t {
  std::string components;
  std::string config;
  bool operator==(const emission_t& other) const {
    return components == other.components && config == other.config;
  }
};

// GoogleTest prints values through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& out, const emission_t& e) { return out << e.components << " {" << e.config << "}"; }

// Application 7: daemon and monitor use a.conf and b.conf, updater only a.conf. Application 8: spool uses c.conf.
class file_reader_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two files spell section and key in different case on purpose: the merge must treat
    // Main/Level and main/level as one parameter.
    a_ = etc_.write("a.conf", "[Main]\nLevel = 1\n");
    b_ = etc_.write("b.conf", "[main]\nlevel = 2\nOther = x\n");
    // Only the path is set. The file is not created, so a plain configure() already meets one
    // unreadable file.
    c_ = etc_.path() + "/c.conf";
    amc_dir_.write("suite.amc", "application daemon id 7 conffile " + a_ + " conffile " + b_ +
                                    " components daemon Main monitor Main endcomponents endapplication\n"
                                    "application daemon id 7 conffile " + a_ +
                                    " components updater Main endcomponents endapplication\n"
                                    "application spool id 8 conffile " + c_ +
                                    " components spool Main endcomponents endapplication\n");
    agent_.attach<amc_data_t>(amc_.get());
    agent_.attach<file_reader_t>(reader_.get());
    reader_->config_read.connect([this](const std::set<app_comp_id_t>& ids, const app_config_t& config) {
      std::string names;
      // A space follows each name, the last one too, hence "7/updater " in the expected values.
      for (const app_comp_id_t& id : ids) names += std::to_string(id.app_id) + "/" + to_plain_string(id.component) + " ";
      emissions_.push_back({names, config.to_string()});
    });
    logger_ = install_capture_logger();
  }

  void TearDown() override { if_logger_t::Log.replace(nullptr); }

  void configure() {
    config_t config;
    config.set_param("Agent/MetaConfigDir", "test", amc_dir_.path());
    amc_->configure(config);
    // Drops whatever was announced before this point, leaving only what the reader's own configure
    // causes.
    emissions_.clear();
    reader_->configure(config);
  }

  // Takes a path inside etc_: the content goes to the last path component there, while the time is
  // set on the full path.
  void touch(const std::string& path, const std::string& content, time_t time) {
    etc_.write(path.substr(path.rfind('/') + 1), content);
    const struct utimbuf times = {time, time};
    ASSERT_EQ(0, utime(path.c_str(), &times));
  }

  bool logged(const std::string& line) const {
    for (const capture_logger_t::line_t& l : logger_->lines()) {
      if (l.text == line) return true;
    }
    return false;
  }

  temp_dir_t etc_, amc_dir_;
  std::string a_, b_, c_;
  // Must stay declared before amc_ and reader_, whose initialisers take its address.
  fake_agent_t agent_{run_mode_t::daemon, false};
  boost::intrusive_ptr<amc_data_t> amc_{create_amc_data(&agent_)};
  boost::intrusive_ptr<file_reader_t> reader_{create_file_reader(&agent_)};
  capture_logger_t* logger_ = nullptr;
  std::vector<emission_t> emissions_;
};

}  // namespace

TEST_F(file_reader_test, configure_announces_groups_in_file_set_order) {
  configure();
  // The catalogue names daemon first, but updater's file set {a} sorts before {a, b}. For the
  // second group b.conf overrides Level 1 with 2 under the first spelling, Main/Level, while the
  // new key keeps its own, main/Other.
  const std::vector<emission_t> expected{
      {"7/updater ", "Main/Level = 1\n"},
      {"7/daemon 7/monitor ", "Main/Level = 2\nmain/Other = x\n"},
  };
  EXPECT_EQ(expected, emissions_);
  EXPECT_TRUE(logged("[Config file reader] Cannot read config file " + c_ + ": No such file: " + c_));
}

TEST_F(file_reader_test, missing_file_blocks_only_the_groups_that_use_it) {
  unlink(b_.c_str());
  configure();
  EXPECT_EQ((std::vector<emission_t>{{"7/updater ", "Main/Level = 1\n"}}), emissions_);
  EXPECT_TRUE(logged("[Config file reader] Cannot read config file " + b_ + ": No such file: " + b_));
  EXPECT_TRUE(logged("[Config file reader] Will not set configs for 7/daemon, 7/monitor,  as a result of failure "
                     "reading config file " + b_));
}

// A group that misses a file must not leave an empty stand-in behind for the next group using that file.
TEST_F(file_reader_test, missing_file_blocks_every_later_group_that_uses_it) {
  // This group uses b.conf alone, so its set sorts after {a, b} and it is handled once the daemon
  // group has already failed on that file.
  amc_dir_.write("watch.amc", "application watch id 9 conffile " + b_ +
                                  " components watch Main endcomponents endapplication\n");
  unlink(b_.c_str());
  configure();
  EXPECT_EQ((std::vector<emission_t>{{"7/updater ", "Main/Level = 1\n"}}), emissions_);
  EXPECT_TRUE(logged("[Config file reader] Will not set configs for 9/watch,  as a result of failure reading config "
                     "file " + b_));
}

TEST_F(file_reader_test, on_demand_read_announces_only_after_a_change) {
  configure();
  emissions_.clear();
  reader_->read_component_config(7, "daemon");
  EXPECT_TRUE(emissions_.empty());

  // Only a.conf changes, and only daemon is asked for, yet both groups using the file are
  // announced. Level stays 2 for daemon because b.conf still overrides the new 3.
  touch(a_, "[Main]\nLevel = 3\nNew = y\n", 1000000000);
  reader_->read_component_config(7, "DAEMON");
  const std::vector<emission_t> expected{
      {"7/updater ", "Main/Level = 3\nMain/New = y\n"},
      {"7/daemon 7/monitor ", "Main/Level = 2\nMain/New = y\nmain/Other = x\n"},
  };
  EXPECT_EQ(expected, emissions_);
}

TEST_F(file_reader_test, broken_file_is_read_again_once_fixed) {
  touch(c_, "no equals sign\n", 1000000000);
  configure();
  EXPECT_TRUE(logged("[Config file reader] Cannot read config file " + c_ + ": Parse error at line 1: No '=' sign found"));
  emissions_.clear();
  // Carries the same time as the broken version, so the second read cannot depend on a newer
  // modification time.
  touch(c_, "[Spool]\nDir = /tmp\n", 1000000000);
  reader_->read_component_config(8, "spool");
  EXPECT_EQ((std::vector<emission_t>{{"8/spool ", "Spool/Dir = /tmp\n"}}), emissions_);
}

TEST_F(file_reader_test, unknown_application_reaches_the_caller) {
  configure();
  try {
    // No application block has id 99; the lookup error must leave the call as an exception and not
    // just be logged.
    reader_->read_component_config(99, "x");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Application id not found: 99", e.what());
  }
}
