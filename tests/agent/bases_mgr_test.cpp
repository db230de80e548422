/*
 * Drives a bases manager inside a fake agent whose io_service runs on the test's own thread, and
 * checks the messages it sends. A check reads the engine's version, scans the bases and passes its
 * result to a recording link, which keeps the messages in order of sending. The engine path and
 * the base mask come from the common configuration and must be set before start(). The later tests
 * add a real updater to see which finished updates start another check.
 */
#include "agent/bases_mgr.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "agent/file_utils.h"
#include "agent/updater.h"
#include "agent/updater_machine.h"
#include "fake_connector.h"
#include "memory_cache.h"
#include "pe_image.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"
#include "updater_peers.h"
#include "virus_base_file.h"

namespace {

using namespace test_support_n;
using namespace updater_peers_n;

class recording_bases_link_t : public bases_link_t {
 public:
  void send_virus_bases(const std::string& text) override { sent.push_back("VIRUSBASES " + text); }
  void send_base_status(const std::string& text) override { sent.push_back("BASESTATUS " + text); }
  void send_agent_status(const std::string& text) override { sent.push_back("AGENTSTATUS " + text); }
  std::vector<std::string> sent;  // the io_service runs on the test's thread only
};

class null_updater_link_t : public updater_link_t {
 public:
  void send_product_states(const std::string&, const std::vector<product_state_t>&) override {}
  void request_files(const std::string&, rev_t, int32_t, const std::string&, const writer_ptr_t&,
                     const boost::function<void(bool)>&) override {}
};

// The status for an engine that has no base at all: the same four lines that judge_bases gives for
// an empty scan.
const char no_bases_status[] = "BASESTATUS 1895891203 %Z 1895891457 %Z 16846593 %Z 16846594 %Z";

class bases_mgr_test : public ::testing::Test {
 protected:
  bases_mgr_test() {
    // The agent is given plain pointers to members of this fixture, which outlive the manager.
    agent_.attach<common_config_mgr_t>(common_.mgr.get());
    agent_.attach<connector_t>(&connector_);
    bases_dir_ = dir_ / "bases";
    ::mkdir(bases_dir_.c_str(), 0755);
    engine_path_ = dir_ / "engine.dll";
    common_.set("Daemon/VirusBase", bases_dir_ + "/*.vdb");
    common_.set("Daemon/EnginePath", engine_path_);
  }

  // Creates, attaches, initializes and configures the manager, then runs the agent until no work
  // is left, so the first check is over on return. A second call replaces the manager, which lets
  // one test go through several engines.
  void start() {
    mgr_.reset(create_bases_mgr(&agent_, link_));
    agent_.attach<bases_mgr_t>(mgr_.get());
    mgr_->init();
    mgr_->configure(config_);
    run();
  }

  void run() {
    // An io_service that has run out of work stays stopped; without the restart a second run would
    // return at once and leave new work undone.
    agent_.io_service().restart();
    agent_.io_service().run();
  }

  std::vector<std::string> sent_since(size_t from) const {
    return std::vector<std::string>(link_->sent.begin() + static_cast<long>(from), link_->sent.end());
  }

  capture_logger_t* log_ = install_capture_logger();
  temp_dir_t dir_;
  fake_agent_t agent_{run_mode_t::daemon, true};
  common_config_t common_;
  fake_connector_t connector_;
  config_t config_;
  boost::shared_ptr<recording_bases_link_t> link_{new recording_bases_link_t};
  // Declared after the agent, the connector and the link, so it is released before them.
  boost::intrusive_ptr<bases_mgr_t> mgr_;
  std::string bases_dir_;
  std::string engine_path_;
};

TEST_F(bases_mgr_test, an_engine_without_bases_reports_the_missing_bases_again_at_every_connection) {
  save_file(engine_path_, make_pe_image());
  start();
  const std::vector<std::string> expected = {"VIRUSBASES ", no_bases_status, "AGENTSTATUS SuJ"};
  EXPECT_EQ(expected, link_->sent);
  EXPECT_TRUE(mgr_->bases_checked());
  // Both start at values the check must not return, so a call that leaves its arguments alone
  // fails.
  uint32_t version = 0, total = 1;
  mgr_->get_bases_info(version, total);
  EXPECT_EQ(500u, version);
  EXPECT_EQ(0u, total);
  // Two connections, to show that the report is repeated each time and not just once after the
  // first check.
  for (int connection = 0; connection < 2; ++connection) {
    const size_t before = link_->sent.size();
    connector_.on_connected();
    run();
    EXPECT_EQ(expected, sent_since(before));
  }
}

TEST_F(bases_mgr_test, valid_bases_are_listed_and_counted) {
  save_file(engine_path_, make_pe_image());
  // The manager judges by the real clock, so the ages are counted back from now. An hour and
  // thirty days leave ample room for a slow test.
  const time_t now = time(nullptr);
  for (const base_file_t& base : std::vector<base_file_t>{{"queltase.vdb", 0, 500, 100, now - 720 * 3600},
                                                          {"qlttoday.vdb", 2, 500, 5, now - 3600},
                                                          {"qltnasty.vdb", 3, 500, 100, now - 720 * 3600},
                                                          {"quntoday.vdb", 5, 500, 5, now - 3600},
                                                          {"qltrisky.vdb", 4, 500, 100, now - 720 * 3600},
                                                          {"qurtoday.vdb", 6, 500, 5, now - 3600}}) {
    write_base_file(bases_dir_, base);
  }
  start();
  ASSERT_EQ(3u, link_->sent.size());
  EXPECT_NE(std::string::npos, link_->sent[0].find("queltase.vdb 500 ")) << link_->sent[0];
  EXPECT_EQ("BASESTATUS 16843009 %Z", link_->sent[1]);
  uint32_t version = 0, total = 0;
  mgr_->get_bases_info(version, total);
  EXPECT_EQ(500u, version);
  EXPECT_EQ(315u, total);
}

// The set's order must know the main base by the name the group pass looks for: otherwise a base of the same age
// and type listed before it makes the main base a duplicate, and the server hears that it is missing.
TEST_F(bases_mgr_test, a_main_base_tied_with_another_base_is_never_the_duplicate) {
  save_file(engine_path_, make_pe_image());
  const time_t now = time(nullptr);
  const time_t old = now - 720 * 3600;
  for (const base_file_t& base : std::vector<base_file_t>{{"a.vdb", 0, 500, 7, old},
                                                          {"queltase.vdb", 0, 500, 100, old},
                                                          {"qlttoday.vdb", 2, 500, 5, now - 3600}}) {
    write_base_file(bases_dir_, base);
  }
  start();
  ASSERT_EQ(3u, link_->sent.size());
  // Only the two groups without any base are missing; the virus group is whole although a.vdb ties
  // with its main base.
  EXPECT_EQ("BASESTATUS 16846593 %Z 16846594 %Z", link_->sent[1]);
  uint32_t version = 0, total = 0;
  mgr_->get_bases_info(version, total);
  // 7 + 100 + 5: neither of the tied bases was dropped as a duplicate.
  EXPECT_EQ(112u, total);
}

TEST_F(bases_mgr_test, engines_without_a_readable_version_report_version_0) {
  struct case_t {
    const char* what;
    std::string bytes;
  };
  const std::string image = make_pe_image();
  // One image is cut in the middle of its contents, the other has the MZ mark and nothing usable
  // after it. Both engines exist, so a status is sent, with a single line in place of the list of
  // missing bases.
  const std::vector<case_t> cases = {{"truncated", image.substr(0, 0x410)}, {"garbled", "MZ" + std::string(100, 'x')}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    save_file(engine_path_, c.bytes);
    // The link is shared by the managers of both cases, so the first case's messages have to go.
    link_->sent.clear();
    start();
    const std::vector<std::string> expected = {"VIRUSBASES ", "BASESTATUS 1895891458 %Z", "AGENTSTATUS SuJ"};
    EXPECT_EQ(expected, link_->sent);
    uint32_t version = 1, total = 1;
    mgr_->get_bases_info(version, total);
    EXPECT_EQ(0u, version);
    EXPECT_TRUE(mgr_->bases_checked());
  }
}

TEST_F(bases_mgr_test, a_missing_engine_sends_nothing_and_still_completes_the_check) {
  start();
  EXPECT_TRUE(link_->sent.empty());
  EXPECT_TRUE(mgr_->bases_checked());
  const std::vector<std::string> texts = log_->texts();
  EXPECT_NE(texts.end(),
            std::find(texts.begin(), texts.end(), "[Bases mgr] Engine not found, assuming that there are no bases"));
  connector_.on_connected();
  run();
  // Only the agent status goes out. An absent engine, unlike one without a readable version, gives
  // no list of bases and no base status, even at a connection.
  EXPECT_EQ(std::vector<std::string>{"AGENTSTATUS SuJ"}, link_->sent);
}

// The agent's start report waits for the first completed check without a time-out: a check that an error ends must
// complete too, or the agent would never report its start.
TEST_F(bases_mgr_test, a_check_ended_by_an_error_completes_with_its_error_logged_and_sends_nothing) {
  // A name longer than any file system allows: asking whether the engine exists fails.
  common_.set("Daemon/EnginePath", dir_ / std::string(300, 'e'));
  uint32_t version = 1, total = 1;
  start();
  EXPECT_TRUE(mgr_->bases_checked());
  mgr_->get_bases_info(version, total);
  EXPECT_EQ(0u, version);
  EXPECT_EQ(0u, total);
  EXPECT_TRUE(link_->sent.empty());
  size_t errors = 0;
  for (const auto& line : log_->lines()) {
    // Counts the matching lines instead of looking for one, so that an error logged twice fails as
    // well.
    errors += line.level == 1 && line.text.find("[Bases mgr] Failed to check virus bases: ") == 0 ? 1 : 0;
  }
  EXPECT_EQ(1u, errors);
}

TEST_F(bases_mgr_test, a_relative_mask_is_refused) {
  // The first mask is absolute and would pass alone; the error shows that the ones after the comma
  // are checked too.
  common_.set("Daemon/VirusBase", "/abs/*.vdb,bases/*.vdb");
  mgr_.reset(create_bases_mgr(&agent_, link_));
  try {
    mgr_->configure(config_);
    FAIL() << "configured";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Relative virus bases path are not allowed", e.what());
  }
}

// The bases manager checks again after a successful bases update only; the agent status shows the live updater.
class bases_mgr_with_updater_test : public bases_mgr_test {
 protected:
  bases_mgr_with_updater_test() : amc_(agent_, false) {
    agent_.attach<cache_t>(&cache_);
    updater_t::options_t options;
    // The updater gets a link that drops everything, as these tests look only at what the bases
    // manager sends. The peer script stands in for the real update.
    options.link.reset(new null_updater_link_t);
    options.script = std::string(QUELT_TEST_SOURCE_DIR) + "/tests/peers/fake_update.sh";
    updater_.reset(new updater_t(&agent_, options));
    agent_.attach<updater_t>(updater_.get());
    common_.set("Updater/HqLockFile", dir_ / "hq_updater.lock");
    config_.set_param("EnterpriseMode/CacheDir", "test", dir_.path());
    updater_->init();
    updater_->configure(config_);
    // The engine has to exist before start(), or the first check would end without a status.
    save_file(engine_path_, make_pe_image());
  }

  // Each check logs this line as it begins, so their number can be read from the log without a
  // hook in the manager.
  size_t checks() const {
    const std::vector<std::string> texts = log_->texts();
    return std::count(texts.begin(), texts.end(), "[Bases mgr] Verifying virus bases");
  }

  memory_cache_t cache_;
  engine_amc_t amc_;
  boost::intrusive_ptr<updater_t> updater_;
};

TEST_F(bases_mgr_with_updater_test, only_a_successful_bases_update_starts_a_check) {
  start();
  ASSERT_TRUE(updater_->is_alive());
  // The capital U shows the updater attached and alive; the same status without an updater is SuJ.
  EXPECT_EQ("AGENTSTATUS SUJ", link_->sent.back());
  EXPECT_EQ(1u, checks());
  // Either flag alone, or neither, must not start a check, and the count stays at the one made by
  // start(). With both true it goes up to two.
  for (const auto& args : std::vector<std::pair<bool, bool>>{{false, true}, {true, false}, {false, false}}) {
    updater_->update_done()(args.first, args.second);
    run();
  }
  EXPECT_EQ(1u, checks());
  updater_->update_done()(true, true);
  run();
  EXPECT_EQ(2u, checks());
}

}  // namespace
