/*
 * Runs the updater against a fake script, connector and link, from configuration through an update
 * to the stored result. A test makes an updater with init() done, calls configure(), and lets the
 * rig's io threads carry out the work that this posts; handle_snf_update() then hands in an offer.
 * Since the work runs beside the test, a test waits for a log line, a file or the stored item
 * before it goes on. Files in the script's own directory delay the script and give back its
 * process id. The lock file, the download directory and the bases all lie below the rig's
 * temporary directory, so tests do not meet on disk.
 */
#include "agent/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/file_utils.h"
#include "agent/hq_cache.h"
#include "agent/updater_machine.h"
#include "fake_connector.h"
#include "memory_cache.h"
#include "process_rig.h"
#include "updater_peers.h"

namespace {

using namespace process_rig_n;
using namespace updater_peers_n;
using test_support_n::temp_dir_t;

TEST(download_dir_for, drops_trailing_slashes_before_appending_cache) {
  struct case_t {
    std::string cache_dir;
    std::string expected;
  };
  // The root is the edge case: its only slash is dropped too, which gives "/cache" and not
  // "//cache".
  const std::vector<case_t> cases = {{"/", "/cache"},
                                     {"/var/quelt/agent///", "/var/quelt/agent/cache"},
                                     {"/var/quelt/agent", "/var/quelt/agent/cache"}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.cache_dir);
    EXPECT_EQ(c.expected, download_dir_for(c.cache_dir));
  }
}

// Drops the reports and never calls the completion function of a request, so no fetch ever ends
// through this link.
class null_link_t : public updater_link_t {
 public:
  void send_product_states(const std::string&, const std::vector<product_state_t>&) override {}
  void request_files(const std::string&, rev_t, int32_t, const std::string&, const writer_ptr_t&,
                     const boost::function<void(bool)>&) override {}
};

// Keeps the platform text of every product-state report.
class platform_link_t : public updater_link_t {
 public:
  // Runs on an io thread while the test thread polls platforms(), hence the lock in both.
  void send_product_states(const std::string& platform, const std::vector<product_state_t>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    platforms_.push_back(platform);
  }
  void request_files(const std::string&, rev_t, int32_t, const std::string&, const writer_ptr_t&,
                     const boost::function<void(bool)>&) override {}
  // Returns a copy made under the lock, so the caller can look at it while further reports come
  // in.
  std::vector<std::string> platforms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return platforms_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> platforms_;  // guarded by mutex_
};

// The metaconfiguration of the engine application, with the anti-spam type a test sets: the agent's own only ever
// answers 0 or 3.
class antispam_amc_t : public amc_data_t {
 public:
  // Keeps only a reference, so the real metaconfiguration has to outlive this object.
  explicit antispam_amc_t(const amc_data_t& real) : real_(real) {}
  // Does nothing, because the real object was configured when it was made and is only read through
  // here.
  void configure(const config_t&) override {}
  std::vector<uint32_t> app_ids() const override { return real_.app_ids(); }
  std::set<app_comp_id_t> components_by_file(const std::string& path) const override {
    return real_.components_by_file(path);
  }
  std::set<ci_string> components(uint32_t app_id) const override { return real_.components(app_id); }
  rule_map_t file_rules(const std::string& path) const override { return real_.file_rules(path); }
  std::string app_name(uint32_t app_id) const override { return real_.app_name(app_id); }
  uint32_t app_id(const std::string& app_name) const override { return real_.app_id(app_name); }
  bool has_component(uint32_t app_id, const ci_string& component) const override {
    return real_.has_component(app_id, component);
  }
  bool has_scanner_app() const override { return real_.has_scanner_app(); }
  void select_component_params(uint32_t app_id, const ci_string& component, const app_config_t& source,
                               app_config_t& target) const override {
    real_.select_component_params(app_id, component, source, target);
  }
  void component_files(uint32_t app_id, const ci_string& component, std::set<std::string>& out) const override {
    real_.component_files(app_id, component, out);
  }
  void rule_files(std::set<std::string>& out) const override { real_.rule_files(out); }
  bool has_engine_app() const override { return real_.has_engine_app(); }
  bool has_icap_app() const override { return real_.has_icap_app(); }
  int antispam_type() const override { return type; }

  // Has no lock: a test changes it only while the io threads are parked.
  int type = 0;

 private:
  const amc_data_t& real_;
};

class updater_test : public ::testing::Test {
 protected:
  // Sets up all that the updater looks up in the agent before any updater is made. The environment
  // variable has to be in place before the script is started, because a child process gets its
  // environment at the start; the last argument replaces the value that an earlier test left.
  updater_test() {
    ::setenv("QUELT_FAKE_UPDATE_DIR", script_dir_.path().c_str(), 1);
    rig_.agent.attach<cache_t>(&cache_);
    rig_.agent.attach<common_config_mgr_t>(common_.mgr.get());
    rig_.agent.attach<connector_t>(&connector_);
    bases_dir_ = rig_.dir / "bases";
    ::mkdir(bases_dir_.c_str(), 0755);
    // Gives the engine path set below an existing file, while the *.vdb pattern beside it matches
    // nothing yet.
    save_file(bases_dir_ + "/engine.dll", "engine");
    common_.set("Daemon/VirusBase", bases_dir_ + "/*.vdb");
    common_.set("Daemon/EnginePath", bases_dir_ + "/engine.dll");
    common_.set("Updater/HqLockFile", rig_.dir / "hq_updater.lock");
    // The two trailing slashes send each configure() through the trimming of download_dir_for(),
    // and the tests still find the directory at "cache" below the rig's.
    config_.set_param("EnterpriseMode/CacheDir", "test", rig_.dir.path() + "//");
  }

  // Stops short of configure(), so that a test can first change the configuration, fill the cache
  // or park the io threads.
  boost::intrusive_ptr<updater_t> make(const std::string& script = fake_script()) {
    updater_t::options_t options;
    options.link.reset(new null_link_t);
    options.script = script;
    boost::intrusive_ptr<updater_t> updater(new updater_t(&rig_.agent, options));
    updater->init();
    return updater;
  }

  // Static because it is the default argument of make(), where there is no object to call it on.
  static std::string fake_script() { return std::string(QUELT_TEST_SOURCE_DIR) + "/tests/peers/fake_update.sh"; }

  // Reads the cache item afresh, so it shows what was really stored and not what the updater holds
  // in memory.
  std::vector<product_descr_t> stored() {
    std::vector<product_descr_t> products;
    load_cached(cache_, "registry", products);
    return products;
  }

  temp_dir_t script_dir_;
  memory_cache_t cache_;
  common_config_t common_;
  // After the peers that the updater's handlers reach: the rig's io threads end with the last handlers before those
  // peers go. The connector's slots hold the updater's machine, whose timer needs the rig's io_service: it goes first.
  rig_t rig_;
  fake_connector_t connector_;
  // Has to follow rig_, as its constructor attaches the metaconfiguration to the rig's agent.
  engine_amc_t amc_{rig_.agent};
  config_t config_;
  std::string bases_dir_;
};

TEST_F(updater_test, a_missing_script_disables_updates_and_forced_updates_leave_the_registry_alone) {
  // Any text serves here, as the item has to come out unchanged and with a store count of 0.
  cache_.items["registry"] = "stored before";
  const std::string script = rig_.dir / "update.pl";
  boost::intrusive_ptr<updater_t> updater = make(script);
  // A missing script does not make configure() throw: it is logged, no lock file is made and the
  // updater stays dead. Only a forced update, which has to report a result, throws.
  updater->configure(config_);
  EXPECT_TRUE(rig_.logged("[Updater] Updates will be disabled: No such file: " + script));
  EXPECT_TRUE(rig_.logged("[Updater] Possibly 'quelt-agent-hq' package is missing"));
  EXPECT_FALSE(exists(rig_.dir / "hq_updater.lock"));
  EXPECT_THROW(updater->force_update(update_all), std::runtime_error);
  EXPECT_EQ("stored before", cache_.items["registry"]);
  EXPECT_EQ(0, cache_.stores["registry"]);
  updater->handle_snf_update(bases_product_id, 5, 1, {});
  // Expects the wait to run out: the offer must not move a dead updater within 200 milliseconds.
  EXPECT_FALSE(wait_until([&] { return rig_.logged("[Updater] Leaving state DEAD on event RECOLLECT"); },
                          std::chrono::milliseconds(200)));
  EXPECT_FALSE(updater->is_alive());
}

TEST_F(updater_test, configure_makes_the_download_directory_and_comes_alive) {
  boost::intrusive_ptr<updater_t> updater = make();
  updater->configure(config_);
  EXPECT_TRUE(exists(rig_.dir / "cache"));
  ASSERT_TRUE(wait_until([&] { return updater->is_alive(); }));
  // Nothing was stored beforehand, so the bases are created at revision 1.
  ASSERT_TRUE(rig_.wait_logged("[Updater] Registry: name: 10-qltbases, revision: 1, state: S; "));
  updater->handle_snf_update("30-other", 5, 1, {});
  // Checked without waiting, because the refusal is logged before handle_snf_update() returns.
  EXPECT_TRUE(rig_.logged("[Updater] Update for unknown product: 30-other"));
}

TEST_F(updater_test, a_download_path_that_is_a_file_fails_configure) {
  // An empty file takes the place of the download directory. Unlike a missing script, this makes
  // configure() throw.
  save_file(rig_.dir / "cache", "");
  boost::intrusive_ptr<updater_t> updater = make();
  try {
    updater->configure(config_);
    FAIL() << "configured";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Exists but not a directory: " + rig_.dir.path() + "/cache", e.what());
  }
}

// Each configure runs with the io threads parked, as the agent's start and reload run it, never beside the work
// that an earlier configure posted.
TEST_F(updater_test, two_updaters_never_share_the_lock_file) {
  const auto configure = [&](const boost::intrusive_ptr<updater_t>& updater) {
    rig_.with_workers_parked([&] { updater->configure(config_); });
  };
  boost::intrusive_ptr<updater_t> first = make();
  configure(first);
  EXPECT_TRUE(exists(rig_.dir / "hq_updater.lock"));
  boost::intrusive_ptr<updater_t> second = make();
  // The first updater still holds the lock, so the second one's configure() has to fail and not
  // wait.
  EXPECT_THROW(configure(second), std::runtime_error);
  configure(first);  // the held lock is kept, not taken again

  common_.set("Updater/HqLockFile", rig_.dir / "other.lock");
  // With a new path the first updater takes the new lock and gives up the old one, whose file
  // disappears.
  configure(first);
  EXPECT_TRUE(exists(rig_.dir / "other.lock"));
  EXPECT_FALSE(exists(rig_.dir / "hq_updater.lock"));
  // Both updaters read the same common configuration, so the old path is put back before the
  // second one is configured. It now gets the lock it was refused before.
  common_.set("Updater/HqLockFile", rig_.dir / "hq_updater.lock");
  configure(second);
}

// A reload reads the stored registry only once: reading it again mid-update would swap the product the running
// update ends on for a copy, and the update's result would never reach the registry.
TEST_F(updater_test, a_reload_during_an_update_keeps_its_result) {
  boost::intrusive_ptr<updater_t> updater = make();
  rig_.with_workers_parked([&] { updater->configure(config_); });
  ASSERT_TRUE(rig_.wait_logged("[Updater] Registry: name: 10-qltbases, revision: 1, state: S; "));
  // Keeps the script running after its answer, so that the reload below falls into the time when
  // the update waits for it to end.
  save_file(script_dir_ / "sleep-after", "1");
  updater->handle_snf_update(bases_product_id, 5, 1, {{"a.vdb", 3, md5_hex("AAA")}});
  ASSERT_TRUE(rig_.wait_logged("[Updater] Waiting for updater to finish the update."));
  rig_.with_workers_parked([&] { updater->configure(config_); });
  // The registry's line is logged just before the item is stored.
  ASSERT_TRUE(rig_.wait_logged("[Updater] Registry: name: 10-qltbases, revision: 5, state: S; "));
  // The log line may be seen before the item is written, so the stored revision is polled and not
  // read once.
  EXPECT_TRUE(wait_until([&] {
    const std::vector<product_descr_t> products = stored();
    return products.size() == 1 && products[0].revision == 5;
  }));
}

TEST_F(updater_test, stop_returns_once_the_script_has_ended_and_the_temporary_files_are_gone) {
  boost::intrusive_ptr<updater_t> updater = make();
  updater->configure(config_);
  ASSERT_TRUE(rig_.wait_logged("[Updater] Registry: name: 10-qltbases, revision: 1, state: S; "));
  // The script is still deciding what it needs when the agent stops; an earlier fetch left a part behind.
  save_file(script_dir_ / "sleep", "60");
  const std::string part = rig_.dir / "cache/a.vdb.tmp";
  save_file(part, "AA");
  updater->handle_snf_update(bases_product_id, 5, 1, {{"a.vdb", 3, md5_hex("AAA")}});
  ASSERT_TRUE(wait_until([&] { return exists(script_dir_ / "pid"); }));
  int pid = 0;
  // The file can exist before the number is in it, so it is read again until it yields a positive
  // number.
  ASSERT_TRUE(wait_until([&] { return (std::ifstream(script_dir_ / "pid") >> pid) && pid > 0; }));

  updater->stop();
  // Checked straight after stop() with no wait: the process must be gone by the time the call
  // returns.
  EXPECT_FALSE(alive(pid)) << "the script runs on after the stop";
  EXPECT_FALSE(exists(part));
}

// The metaconfiguration declares no anti-spam library at a reload: the reports keep the platform of the library that
// the earlier configuration chose.
TEST_F(updater_test, a_reload_without_anti_spam_keeps_the_platform_chosen_before) {
  antispam_amc_t amc(*amc_.amc);
  // Takes the place of the metaconfiguration that the fixture attached, and passes all but the
  // anti-spam type on to it.
  rig_.agent.attach<amc_data_t>(&amc);
  boost::shared_ptr<platform_link_t> link(new platform_link_t);
  updater_t::options_t options;
  options.link = link;
  options.script = fake_script();
  boost::intrusive_ptr<updater_t> updater(new updater_t(&rig_.agent, options));
  updater->init();

  struct case_t {
    int type;
    std::string platform;
  };
  // Type 2 selects the 64-bit platform and type 3 the 32-bit one; 0 and 7 select nothing and keep
  // the last choice. The second 0 follows a 3 and has to give "unix-linux-32", which shows that
  // the value is remembered and not a fixed default.
  const std::vector<case_t> cases = {{2, "unix-linux-64"}, {0, "unix-linux-64"}, {7, "unix-linux-64"},
                                     {3, "unix-linux-32"}, {0, "unix-linux-32"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type);
    rig_.with_workers_parked([&] {
      amc.type = cases[i].type;
      updater->configure(config_);
    });
    // The first configuration reports as it comes alive, every later one at the next connection.
    if (i > 0) connector_.on_connected();
    // Waits for i + 1 reports in total, so the last one belongs to this pass.
    ASSERT_TRUE(wait_until([&] { return link->platforms().size() == i + 1; }));
    EXPECT_EQ(cases[i].platform, link->platforms().back());
  }
  updater->stop();
  // The local object ends with this function while the rig's agent lives on, so the fixture's own
  // metaconfiguration is put back, after stop() has ended the updater's work.
  rig_.agent.attach<amc_data_t>(amc_.amc.get());
}

TEST_F(updater_test, outside_the_daemon_mode_nothing_is_locked_or_posted_and_a_forced_update_resets) {
  // A separate agent in the forced-update mode; the rig's own agent is not used by this updater.
  fake_agent_t agent(run_mode_t::force_update, true);
  agent.attach<cache_t>(&cache_);
  agent.attach<common_config_mgr_t>(common_.mgr.get());
  agent.attach<amc_data_t>(amc_.amc.get());
  updater_t::options_t options;
  options.link.reset(new null_link_t);
  options.script = fake_script();
  boost::intrusive_ptr<updater_t> updater(new updater_t(&agent, options));
  updater->init();
  product_descr_t failed;
  failed.name = bases_product_id;
  failed.revision = 4;
  failed.state = 'F';
  // Stored before configure(), so that the updater finds a failed product at revision 4 to reset.
  store_cached(cache_, "registry", std::vector<product_descr_t>{failed});
  updater->configure(config_);
  EXPECT_FALSE(exists(rig_.dir / "hq_updater.lock"));
  // poll() runs the handlers that are ready and returns their number, so 0 proves that configure()
  // posted none.
  EXPECT_EQ(0u, agent.io_service().poll());
  // Picks the bases because their state is F; the result can be read at once, as the reset is
  // stored before the call returns.
  updater->force_update(update_failed);
  ASSERT_EQ(1u, stored().size());
  EXPECT_EQ('S', stored()[0].state);
  EXPECT_EQ(1u, stored()[0].revision);

  // A reset that could not be stored is no forced update: the run must fail, not report success.
  cache_.store_error = "disk full";
  EXPECT_THROW(updater->force_update(update_all), std::runtime_error);
}

}  // namespace
