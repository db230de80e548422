/*
 * Drives the data holder from the outside and checks what it hands out, announces, logs and
 * caches. A fixture builds the agent around it with real metaconfiguration, backend and file
 * reader objects, and with fakes for the connector, the cache and the message queue. Tests raise
 * the connector's signals or call the holder, then read its state directly. Announcements are
 * posted to the agent's io_service, so a test has to call drain() before it looks at the counters
 * and change sets that the fixture's slots fill. Calling start() again inside a test gives the
 * next case of a table a new agent and holder.
 */
#include "agent/data_holder.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/amc_data.h"
#include "agent/backend.h"
#include "agent/config.h"
#include "agent/connector.h"
#include "agent/file_reader.h"
#include "agent/hq_cache.h"
#include "fake_agent.h"
#include "fake_connector.h"
#include "memory_cache.h"
#include "recording_queue.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

// The text archive of the rights 1 -> 5 and 2 -> 7: the lone 2 is the number of entries and the
// last four numbers are the pairs in key order. Tests compare it byte for byte, so the final
// newline belongs to it.
const char rights_1_5_2_7[] = "22 serialization::archive 18 0 0 0 0 2 0 0 0 1 5 2 7\n";

// Keys have the form "Section/Name"; the section part decides which component sees the parameter.
// A key listed twice keeps its last value.
app_config_t params(std::initializer_list<std::pair<const char*, const char*>> list) {
  app_config_t config;
  for (const auto& param : list) config[param.first] = param.second;
  return config;
}

// The order of the list does not matter, because the entries go into the container by key: {2, 7},
// {1, 5} gives the same rights as {1, 5}, {2, 7}.
rights_t rights_of(std::initializer_list<std::pair<d_uint64_t, d_uint64_t>> list) {
  rights_t rights;
  for (const auto& right : list) rights[right.first] = right.second;
  return rights;
}

// Gives the exact text expected in the cache for a configuration, for comparison with an item or
// for putting one there.
std::string archive_of(const app_config_t& config) {
  std::ostringstream text;
  {
    // The archive writes its closing newline in its destructor, so it has to be gone before
    // text.str() is read; without the inner scope the result would lack the end.
    boost::archive::text_oarchive archive(text);
    archive << config;
  }
  return text.str();
}

// The way back from archive_of(). Tests use it where the parameters matter, so that a mismatch is
// shown as parameters and not as archive text.
app_config_t decoded_config(const std::string& text) {
  app_config_t config;
  decode_item(text, config);
  return config;
}

// Application 3 has two components, "scanner" (section Scan, with a configuration file) and "Updater" (section
// Update, without one); applications 7 and 46 have one each. The standalone variant adds the other applications that
// keep their own configuration there.
std::string metaconfig(const std::string& scan_file, bool every_self_configured_app) {
  // Two records share id 3, and only the first names a file. "Updater" and "quelt-Monitor" are in
  // mixed case on purpose of the checks: report_missing() prints the declared spelling, while
  // lookups and delivered pairs match in another letter case.
  std::string text = "application scanner id 3 conffile " + scan_file +
                     " components scanner Scan endcomponents endapplication\n"
                     "application scanner id 3 components Updater Update endcomponents endapplication\n"
                     "application daemon id 7 components daemon Daemon endcomponents endapplication\n"
                     "application monitor id 46 components quelt-Monitor Monitor endcomponents endapplication\n";
  if (every_self_configured_app) {
    // Id 61, for example, gives application app61 with component c61 and section S61. None of
    // these names a configuration file.
    for (int id : {61, 62, 101, 107}) {
      text += "application app" + std::to_string(id) + " id " + std::to_string(id) + " components c" +
              std::to_string(id) + " S" + std::to_string(id) + " endcomponents endapplication\n";
    }
  }
  return text;
}

// Both pairs of application 3, in lower case as opposed to the declared "Updater".
const std::set<app_comp_id_t> app3 = {{3, "scanner"}, {3, "updater"}};

// Holds one complete agent with the holder under test, and the slots' records of what the holder
// announced. Tests reach the holder through connector_ signals or holder_ itself and look at
// cache_, queue_ and logger_ for the side effects.
class data_holder_test : public ::testing::Test {
 protected:
  // Enterprise mode unless a test makes its own holder with start().
  void SetUp() override { start(run_mode_t::daemon, true); }
  // if_logger_t::Log is static and outlives the fixture, so the capture logger is taken out before
  // the next test; logger_ must not be used after this.
  void TearDown() override { if_logger_t::Log.replace(nullptr); }

  // Puts the records back to zero and builds a new agent with the parts that the mode needs. The
  // contents of cache_.items are left alone, so a test can fill the cache before calling this; one
  // that wants an empty cache in a later case has to assign the items itself.
  void start(run_mode_t mode, bool enterprise, bool every_self_configured_app = false) {
    holder_.reset();
    completions_ = 0;
    complete_seen_by_slot_ = false;
    rights_changes_ = 0;
    changes_.clear();
    connector_.requested.clear();
    cache_.loads.clear();
    cache_.stores.clear();
    // Destroying the previous agent also destroys its io_service together with handlers that have
    // not run, so an announcement left over from an earlier case cannot reach the counters just
    // cleared.
    agent_.reset(new fake_agent_t(mode, enterprise));
    // Depth = 5 is the value that the standalone and export tests expect when they have not
    // rewritten the file.
    scan_conf_ = etc_.write("scan.conf", "[Scan]\nDepth = 5\n");
    amc_dir_.write("suite.amc", metaconfig(scan_conf_, every_self_configured_app));
    amc_.reset(create_amc_data(agent_.get()));
    backend_.reset(create_backend(agent_.get()));
    reader_.reset(create_file_reader(agent_.get()));
    agent_->attach<amc_data_t>(amc_.get());
    agent_->attach<backend_t>(backend_.get());
    agent_->attach<connector_t>(&connector_);
    // The cache and the message queue exist in enterprise mode only; the file reader below serves
    // standalone mode and the export run. A holder in plain enterprise mode therefore gets
    // configurations from the connector or the cache, not from files.
    if (enterprise) agent_->attach<cache_t>(&cache_);
    if (enterprise) agent_->attach<msg_queue_t>(&queue_);
    if (!enterprise || mode == run_mode_t::export_config) agent_->attach<file_reader_t>(reader_.get());
    holder_.reset(create_data_holder(agent_.get()));
    agent_->attach<data_holder_t>(holder_.get());
    holder_->init();
    holder_->on_data_complete.connect([this] {
      ++completions_;
      complete_seen_by_slot_ = holder_->is_complete();
    });
    holder_->on_configs_changed.connect([this](const std::set<app_comp_id_t>& pairs) { changes_.push_back(pairs); });
    holder_->on_rights_changed.connect([this] { ++rights_changes_; });
    // The metaconfiguration is read first, because the pairs the holder requires are those
    // declared there. The file reader comes last, when the holder is already configured and
    // started and can take what the files contain.
    config_t config;
    config.set_param("Agent/MetaConfigDir", "test", amc_dir_.path());
    amc_->configure(config);
    holder_->configure(config);
    holder_->set_started(true);
    if (!enterprise || mode == run_mode_t::export_config) reader_->configure(config);
    // Installed after the set-up, so logged() and texts() show only what the test itself causes.
    logger_ = install_capture_logger();
  }

  // Runs the posted signal invocations.
  void drain() {
    // poll() leaves the io_service stopped once it runs out of work, and a stopped one runs
    // nothing more; restart() makes the second and later drains of a test work.
    agent_->io_service().restart();
    agent_->io_service().poll();
  }

  // Delivers a configuration for every required pair and the rights, as a connection does.
  void deliver_everything() {
    // The values matter to callers: tests that change something afterwards compare with Depth 5,
    // Url u, Port 1 and On 1. Announcements are only posted here, so the caller drains before
    // counting.
    connector_.on_config(app3, params({{"Scan/Depth", "5"}, {"Update/Url", "u"}}));
    connector_.on_config({{7, "daemon"}}, params({{"Daemon/Port", "1"}}));
    connector_.on_config({{46, "quelt-monitor"}}, params({{"Monitor/On", "1"}}));
    connector_.on_rights(rights_of({{1, 5}}));
  }

  // Throws when the holder has no configuration for the pair, which fails the test. In standalone
  // mode each call also makes the holder look at the component's files again.
  std::string config_text(uint32_t app_id, const std::string& component) {
    return holder_->config(app_id, component)->to_string();
  }

  // Turns the outcome into text, so that success and failure can stand in one table: "no error"
  // means that nothing was thrown. An exception not derived from std::exception passes through and
  // fails the test.
  std::string error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  // Matches by prefix and keeps the order of logging. It sees only the logger installed last, so
  // installing a new one is how a test forgets earlier lines.
  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& text : logger_->texts()) {
      if (text.compare(0, prefix.size(), prefix) == 0) lines.push_back(text);
    }
    return lines;
  }

  temp_dir_t etc_, amc_dir_;
  // Full path of the scanner's file, needed again to change the file's modification time.
  std::string scan_conf_;
  // Before the agent: a holder kept alive by a posted signal goes with the agent's io_service, and its connections
  // to these signals go with it.
  fake_connector_t connector_{connector_t::status_connected};
  memory_cache_t cache_;
  recording_queue_t queue_;
  // Declared ahead of the objects created from it: members are destroyed in reverse order, so the
  // fixture gives up its references to them before the agent goes.
  std::unique_ptr<fake_agent_t> agent_;
  boost::intrusive_ptr<amc_data_t> amc_;
  boost::intrusive_ptr<backend_t> backend_;
  boost::intrusive_ptr<file_reader_t> reader_;
  boost::intrusive_ptr<data_holder_t> holder_;
  // Not owned here. Each install_capture_logger() call gives a new object, and the pointer has to
  // be replaced along with it.
  capture_logger_t* logger_ = nullptr;
  int completions_ = 0;
  // What is_complete() returned when called from inside the completion slot, as opposed to after
  // it.
  bool complete_seen_by_slot_ = false;
  int rights_changes_ = 0;
  // One element for each announcement, not for each pair: a change of both components of
  // application 3 is a single set of two pairs.
  std::vector<std::set<app_comp_id_t>> changes_;
};

TEST_F(data_holder_test, each_component_gets_only_its_own_sections_of_the_application_configuration) {
  // Elsewhere/X belongs to no declared section. It must show up in neither component's text and
  // still be in the cached archive.
  const app_config_t whole = params({{"Scan/Depth", "5"}, {"Update/Url", "http://u"}, {"Elsewhere/X", "1"}});
  connector_.on_config(app3, whole);
  EXPECT_EQ("Scan/Depth = 5\n", config_text(3, "scanner"));
  EXPECT_EQ("Update/Url = http://u\n", config_text(3, "UPDATER"));
  EXPECT_EQ(0u, changes_.size()) << "raised under the holder's mutex instead of posted";
  drain();
  EXPECT_EQ((std::vector<std::set<app_comp_id_t>>{app3}), changes_);
  EXPECT_EQ(archive_of(whole), cache_.items["3.conf"]) << "the whole configuration, not a derived one, is cached";
}

TEST_F(data_holder_test, only_a_real_difference_in_a_component_configuration_is_a_change) {
  struct case_t {
    const char* name;
    app_config_t next;
    bool changed;
  };
  // Each case is compared with a held Scan/Depth = 5. Parameter names are compared without regard
  // to letter case, and an empty set of parameters is still a configuration, so going to it counts
  // as a change.
  const case_t cases[] = {
      {"same parameters", params({{"Scan/Depth", "5"}}), false},
      {"names differ in letter case only", params({{"SCAN/depth", "5"}}), false},
      {"a parameter of another component", params({{"Scan/Depth", "5"}, {"Other/X", "1"}}), false},
      {"value differs in letter case", params({{"Scan/Depth", "5x"}}), true},
      {"one more parameter", params({{"Scan/Depth", "5"}, {"Scan/Mode", "fast"}}), true},
      {"one parameter less", params({}), true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the holder back to the common starting point, since the previous case left its own
    // configuration there. The records are cleared and the store count is taken only after this,
    // so that the baseline is not counted.
    connector_.on_config({{3, "scanner"}}, params({{"Scan/Depth", "5"}}));
    drain();
    changes_.clear();
    const int stores = cache_.stores["3.conf"];
    // Drops the "Set config" line that the baseline delivery may have logged; only the delivery
    // under test is to be counted.
    logger_ = install_capture_logger();
    connector_.on_config({{3, "scanner"}}, c.next);
    drain();
    EXPECT_EQ(c.changed ? 1u : 0u, changes_.size());
    EXPECT_EQ(c.changed ? 1u : 0u, logged("[Data holder] Set config for 3/scanner").size());
    EXPECT_EQ(stores + 1, cache_.stores["3.conf"]) << "an unchanged configuration is cached all the same";
    EXPECT_EQ(archive_of(c.next), cache_.items["3.conf"]);
  }
}

TEST_F(data_holder_test, configuration_for_no_pairs_changes_nothing_and_caches_nothing) {
  // With no pairs there is no application id, and so neither a component to fill nor a cache item
  // to name.
  connector_.on_config({}, params({{"Scan/Depth", "5"}}));
  drain();
  EXPECT_TRUE(changes_.empty());
  EXPECT_TRUE(cache_.stores.empty());
  EXPECT_EQ("No config for app 3 and comp \"scanner\"", error_of([this] { holder_->config(3, "scanner"); }));
}

TEST_F(data_holder_test, completion_is_posted_once_per_change_to_true_and_again_after_a_drop) {
  struct step_t {
    const char* name;
    std::function<void()> action;
    bool complete;
    int completions;
  };
  // The steps build on each other and completions is a running total. Four pairs and the rights
  // are required, so the flag turns true at application 46, stays true through three further
  // updates without a new announcement, falls with the drop, and rises once more for the whole
  // second delivery, giving 2.
  const step_t steps[] = {
      {"application 3", [this] { connector_.on_config(app3, params({{"Scan/Depth", "5"}})); }, false, 0},
      {"rights", [this] { connector_.on_rights(rights_of({{1, 5}})); }, false, 0},
      {"application 7", [this] { connector_.on_config({{7, "daemon"}}, params({})); }, false, 0},
      {"application 46 completes the table",
       [this] { connector_.on_config({{46, "quelt-monitor"}}, params({})); }, true, 1},
      {"new rights", [this] { connector_.on_rights(rights_of({{1, 6}})); }, true, 1},
      {"a changed configuration", [this] { connector_.on_config({{7, "daemon"}}, params({{"Daemon/P", "2"}})); },
       true, 1},
      {"a reload", [this] { holder_->configure(config_t()); }, true, 1},
      {"the server data are dropped", [this] { connector_.on_drop_server_data(); }, false, 1},
      {"everything again", [this] { deliver_everything(); }, true, 2},
  };
  for (const step_t& step : steps) {
    SCOPED_TRACE(step.name);
    step.action();
    drain();
    EXPECT_EQ(step.complete, holder_->is_complete());
    EXPECT_EQ(step.completions, completions_);
  }
  EXPECT_TRUE(complete_seen_by_slot_) << "the slot runs outside the holder's mutex and sees the new flag";
}

TEST_F(data_holder_test, configurations_without_rights_never_complete) {
  // The rights are delivered first and then dropped, so this also shows that rights from before
  // the drop do not count towards completion.
  deliver_everything();
  connector_.on_drop_server_data();
  connector_.on_config(app3, params({}));
  connector_.on_config({{7, "daemon"}}, params({}));
  connector_.on_config({{46, "quelt-monitor"}}, params({}));
  drain();
  EXPECT_FALSE(holder_->is_complete());
  EXPECT_EQ("No rights available", error_of([this] { holder_->rights(); }));
}

TEST_F(data_holder_test, drop_forgets_configurations_and_rights_but_keeps_the_required_pairs_and_the_cache) {
  deliver_everything();
  drain();
  // A copy taken before the drop, because the later comparison has to show that not a single item
  // was removed or rewritten.
  const std::map<std::string, std::string> cached = cache_.items;
  connector_.on_drop_server_data();
  EXPECT_EQ("No config for app 3 and comp \"scanner\"", error_of([this] { holder_->config(3, "scanner"); }));
  EXPECT_EQ("No rights available", error_of([this] { holder_->rights(); }));
  EXPECT_FALSE(holder_->is_complete());
  EXPECT_EQ(cached, cache_.items);
  holder_->report_missing();
  // The pairs were delivered in lower case, yet the report gives them as the metaconfiguration
  // spells them.
  EXPECT_EQ(std::vector<std::string>{"[Data holder] Have no configs for apps: 3/scanner 3/Updater 7/daemon "
                                     "46/quelt-Monitor "},
            logged("[Data holder] Have no configs"));
}

TEST_F(data_holder_test, same_rights_twice_are_one_change_and_two_stores_of_the_exact_archive) {
  EXPECT_EQ("No rights available", error_of([this] { holder_->rights(); }));
  connector_.on_rights(rights_of({{2, 7}, {1, 5}}));
  // The same entries in another order. The holder finds no difference, but it writes the item to
  // the cache a second time.
  connector_.on_rights(rights_of({{1, 5}, {2, 7}}));
  drain();
  EXPECT_EQ(1, rights_changes_);
  EXPECT_EQ(2, cache_.stores["rights"]);
  EXPECT_EQ(rights_1_5_2_7, cache_.items["rights"]);
  EXPECT_EQ(rights_of({{1, 5}, {2, 7}}), *holder_->rights());
  // Only the value of key 2 differs, 7 against 8, and that is enough for a second announcement.
  connector_.on_rights(rights_of({{1, 5}, {2, 8}}));
  drain();
  EXPECT_EQ(2, rights_changes_);
  // Empty rights are stored like others, as an archive with an entry count of 0.
  connector_.on_rights(rights_of({}));
  EXPECT_EQ("22 serialization::archive 18 0 0 0 0 0 0\n", cache_.items["rights"]);
}

TEST_F(data_holder_test, handed_out_configuration_stays_the_same_snapshot_after_a_change) {
  connector_.on_config(app3, params({{"Scan/Depth", "5"}}));
  // The holder must replace its shared object on a change and never write into it: daemons may
  // still be reading the one they were given.
  const boost::shared_ptr<const app_config_t> before = holder_->config(3, "scanner");
  connector_.on_config(app3, params({{"Scan/Depth", "6"}}));
  EXPECT_EQ("Scan/Depth = 5\n", before->to_string());
  EXPECT_EQ("Scan/Depth = 6\n", config_text(3, "scanner"));
}

// A full disk must not cost the connection: the store's failure is logged and the signal returns normally.
TEST_F(data_holder_test, failed_cache_store_is_logged_and_not_thrown_to_the_connector) {
  cache_.store_error = "No space left on device";
  EXPECT_NO_THROW(connector_.on_config(app3, params({{"Scan/Depth", "5"}})));
  EXPECT_NO_THROW(connector_.on_rights(rights_of({{1, 5}})));
  // The delivered data are in use although neither could be written; the cache matters only for a
  // later start without a server.
  EXPECT_EQ("Scan/Depth = 5\n", config_text(3, "scanner"));
  EXPECT_EQ(rights_of({{1, 5}}), *holder_->rights());
  EXPECT_EQ((std::vector<std::string>{"[Data holder] Cannot store \"3.conf\" in cache: No space left on device",
                                      "[Data holder] Cannot store \"rights\" in cache: No space left on device"}),
            logged("[Data holder] Cannot store"));
}

TEST_F(data_holder_test, first_failed_connection_loads_what_is_missing_from_the_cache) {
  // The warnings are beginnings of the expected messages, because the end of a decoding error is
  // not fixed by the test. Items the case expects to be renamed are listed in set_aside, and those
  // that must stay although they cannot be loaded in unreadable.
  struct case_t {
    const char* name;
    std::map<std::string, std::string> items;
    std::vector<std::string> warnings;
    bool complete;
    std::set<std::string> unreadable;  // fail to load, as an item under another key does
    std::set<std::string> set_aside;   // to be found as "<name>.bad" afterwards
  };
  const std::string monitor = archive_of(params({{"Monitor/On", "1"}}));
  const std::string daemon = archive_of(params({{"Daemon/Port", "1"}}));
  // One item serves both components of application 3, so four required pairs need just three
  // configuration items besides the rights.
  const std::string scanner = archive_of(params({{"Scan/Depth", "5"}, {"Update/Url", "u"}}));
  // Damaged and unreadable differ in what happens to the item: one that loads but does not decode
  // is renamed, for example 3.conf to 3.conf.bad, while one whose load fails keeps its name and
  // contents. The damaged rights announce 9999 entries and contain none.
  const case_t cases[] = {
      {"every item", {{"rights", rights_1_5_2_7}, {"3.conf", scanner}, {"7.conf", daemon}, {"46.conf", monitor}},
       {}, true, {}, {}},
      {"nothing cached",
       {},
       {"[Status monitor] Cannot load rights from cache: No such file: rights",
        "[Status monitor] Cannot load config for app 3 from cache: No such file: 3.conf",
        "[Status monitor] Cannot load config for app 7 from cache: No such file: 7.conf",
        "[Status monitor] Cannot load config for app 46 from cache: No such file: 46.conf"},
       false,
       {},
       {}},
      {"damaged rights are set aside",
       {{"rights", "22 serialization::archive 18 0 0 0 0 9999 0"}, {"3.conf", scanner}, {"7.conf", daemon},
        {"46.conf", monitor}},
       {"[Status monitor] Cannot load rights from cache: Damaged item: "},
       false,
       {},
       {"rights"}},
      // Only the server's next copy replaces them: they are not written over meanwhile.
      {"items failing their check stay where they are",
       {{"rights", rights_1_5_2_7}, {"3.conf", scanner}, {"7.conf", daemon}, {"46.conf", monitor}},
       {"[Status monitor] Cannot load rights from cache: Stored key digest mismatch",
        "[Status monitor] Cannot load config for app 7 from cache: Stored key digest mismatch"},
       false,
       {"rights", "7.conf"},
       {}},
      {"a damaged item is skipped, the others are read",
       {{"rights", rights_1_5_2_7}, {"3.conf", "22 serialization::archive 18 0 0 9999"}, {"7.conf", daemon},
        {"46.conf", monitor}},
       {"[Status monitor] Cannot load config for app 3 from cache: "},
       false,
       {},
       {"3.conf"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // A new holder for each case, since only missing data are read from the cache. The items are
    // assigned afterwards, as start() does not clear those of the previous case.
    start(run_mode_t::daemon, true);
    cache_.items = c.items;
    cache_.unreadable_items = c.unreadable;
    connector_.on_first_connect_failed();
    drain();
    // Starts from what the case put in and moves each set-aside item to its new name with the same
    // contents, so the comparison also catches items that were lost, added or altered.
    std::map<std::string, std::string> expected_items = c.items;
    for (const std::string& name : c.set_aside) {
      expected_items[name + ".bad"] = expected_items[name];
      expected_items.erase(name);
    }
    EXPECT_EQ(expected_items, cache_.items);
    std::vector<std::string> warnings;
    for (const capture_logger_t::line_t& line : logger_->lines()) {
      if (line.level == 2) warnings.push_back(line.text);
    }
    // Has to stop the test on a mismatch, because the loop after it uses one index for both lists.
    ASSERT_EQ(c.warnings.size(), warnings.size()) << ::testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) EXPECT_EQ(0u, warnings[i].find(c.warnings[i])) << warnings[i];
    EXPECT_EQ(c.complete, holder_->is_complete());
    EXPECT_EQ(c.complete ? 1 : 0, completions_);
    EXPECT_TRUE(cache_.stores.empty()) << "loading writes nothing back";
  }
  // Still the holder of the last case: the damaged 3.conf, which is read before 7.conf, did not
  // keep the daemon's configuration or the rights from being loaded.
  EXPECT_EQ("Daemon/Port = 1\n", config_text(7, "daemon"));
  EXPECT_EQ(rights_of({{1, 5}, {2, 7}}), *holder_->rights());
}

TEST_F(data_holder_test, cache_is_read_only_for_what_is_missing) {
  connector_.on_rights(rights_of({{1, 5}}));
  connector_.on_config(app3, params({{"Scan/Depth", "5"}, {"Update/Url", "u"}}));
  // The cached rights hold one entry more than the delivered ones, so the final check would notice
  // if they had been taken.
  cache_.items = {{"rights", rights_1_5_2_7}, {"7.conf", archive_of(params({}))}};
  cache_.loads.clear();
  connector_.on_first_connect_failed();
  // Loads are counted even when they fail: 46.conf is not in the cache but was asked for. Neither
  // the rights nor 3.conf may appear.
  EXPECT_EQ((std::map<std::string, int>{{"7.conf", 1}, {"46.conf", 1}}), cache_.loads);
  EXPECT_EQ(rights_of({{1, 5}}), *holder_->rights());
}

TEST_F(data_holder_test, loaded_application_fills_every_component_not_only_the_missing_one) {
  // Only the updater is missing now, which is enough to have 3.conf read. The item is applied to
  // the whole application, so the scanner goes from 1 to 9 as well.
  connector_.on_config({{3, "scanner"}}, params({{"Scan/Depth", "1"}}));
  cache_.items = {{"3.conf", archive_of(params({{"Scan/Depth", "9"}, {"Update/Url", "u"}}))}};
  connector_.on_first_connect_failed();
  EXPECT_EQ("Scan/Depth = 9\n", config_text(3, "scanner"));
  EXPECT_EQ("Update/Url = u\n", config_text(3, "Updater"));
}

TEST_F(data_holder_test, connection_asks_for_every_declared_application_after_the_message_queue) {
  // A value that no correct run gives, so the test also fails if the slot below is never called.
  size_t requested_before_queue = 99;
  // Group 0 stands for the message queue's place in the signal. Slots run in group order, and the
  // holder's requests have to come after it.
  connector_.on_connected.connect(0, [&] { requested_before_queue = connector_.requested.size(); });
  connector_.on_connected();
  EXPECT_EQ(0u, requested_before_queue);
  // One request for each application, not for each component: application 3 has two and is asked
  // for once.
  EXPECT_EQ((std::vector<std::string>{"GETCONFIG 3", "GETCONFIG 7", "GETCONFIG 46"}), connector_.requested);
}

TEST_F(data_holder_test, standalone_mode_requires_no_configuration_of_the_self_configured_applications) {
  struct case_t {
    bool enterprise;
    std::string missing;
  };
  // In standalone mode the scanner's file has been read and applications 7, 46 and the four added
  // ones are not required, which leaves the updater, as it has no file. In enterprise mode the
  // eight declared pairs are all missing.
  const case_t cases[] = {
      {false, "3/Updater "},
      {true, "3/scanner 3/Updater 7/daemon 46/quelt-Monitor 61/c61 62/c62 101/c101 107/c107 "},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.enterprise ? "enterprise" : "standalone");
    start(run_mode_t::daemon, c.enterprise, true);
    holder_->report_missing();
    EXPECT_EQ(std::vector<std::string>{"[Data holder] Have no configs for apps: " + c.missing},
              logged("[Data holder] Have no configs"));
  }
}

TEST_F(data_holder_test, report_missing_names_each_pair_with_a_trailing_space_and_the_missing_rights) {
  // Empty configurations count as present, so neither of these two pairs is reported. One delivery
  // may cover pairs of several applications.
  connector_.on_config({{3, "Updater"}, {7, "daemon"}}, params({}));
  logger_ = install_capture_logger();
  holder_->report_missing();
  // The whole log is compared here, which also fixes the order: the rights first, then the pairs
  // on one line.
  EXPECT_EQ((std::vector<std::string>{"[Data Holder] Rights are not available",
                                      "[Data holder] Have no configs for apps: 3/scanner 46/quelt-Monitor "}),
            logger_->texts());
  deliver_everything();
  logger_ = install_capture_logger();
  holder_->report_missing();
  EXPECT_TRUE(logger_->texts().empty()) << ::testing::PrintToString(logger_->texts());
}

TEST_F(data_holder_test, missing_configuration_errors_and_the_monitor_warning_outside_enterprise_mode) {
  struct case_t {
    bool enterprise;
    uint32_t app_id;
    const char* component;
    std::string error;
    bool attention;
  };
  // The error repeats the name as the caller wrote it, "Scanner" and not the declared "scanner",
  // and is the same for an undeclared pair. The extra warning is expected just for the monitor's
  // pair in standalone mode.
  const case_t cases[] = {
      {false, 46, "quelt-monitor", "No config for app 46 and comp \"quelt-monitor\"", true},
      {true, 46, "quelt-monitor", "No config for app 46 and comp \"quelt-monitor\"", false},
      {true, 3, "Scanner", "No config for app 3 and comp \"Scanner\"", false},
      {true, 99, "ghost", "No config for app 99 and comp \"ghost\"", false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.app_id) + (c.enterprise ? " enterprise" : " standalone"));
    start(run_mode_t::daemon, c.enterprise);
    EXPECT_EQ(c.error, error_of([&] { holder_->config(c.app_id, c.component); }));
    EXPECT_EQ(c.attention ? 1u : 0u,
              logged("[Data holder] ATTENTION! Monitor is configured for HQ mode while agent is not.").size());
  }
}

// The status must show what a daemon asked for and did not get, declared or not.
TEST_F(data_holder_test, asking_for_an_undeclared_pair_makes_it_required) {
  deliver_everything();
  drain();
  ASSERT_TRUE(holder_->is_complete());
  EXPECT_EQ("No config for app 99 and comp \"ghost\"", error_of([this] { holder_->config(99, "ghost"); }));
  EXPECT_TRUE(holder_->is_complete()) << "the flag changes only at the next computation";
  // These rights equal the held ones. Delivering them still makes the holder compute the flag
  // again, and 99/ghost now counts among the required pairs.
  connector_.on_rights(rights_of({{1, 5}}));
  EXPECT_FALSE(holder_->is_complete());
  holder_->report_missing();
  EXPECT_EQ(std::vector<std::string>{"[Data holder] Have no configs for apps: 99/ghost "},
            logged("[Data holder] Have no configs"));
}

TEST_F(data_holder_test, standalone_lookup_reads_the_component_files_again_and_announces_a_change) {
  start(run_mode_t::daemon, false);
  EXPECT_EQ("Scan/Depth = 5\n", config_text(3, "scanner"));
  // Runs and then discards what reading the files during set-up and the first lookup may have
  // posted, so that the next check concerns the second lookup alone.
  drain();
  changes_.clear();
  EXPECT_EQ("Scan/Depth = 5\n", config_text(3, "scanner"));
  drain();
  EXPECT_TRUE(changes_.empty()) << "an unchanged file announces nothing";
  etc_.write("scan.conf", "[Scan]\nDepth = 8\n");
  // Both writes can fall within the same second; a time 10 seconds ahead makes the file's
  // modification time differ from the first one in any case.
  const struct utimbuf later = {time(nullptr) + 10, time(nullptr) + 10};
  ASSERT_EQ(0, utime(scan_conf_.c_str(), &later));
  EXPECT_EQ("Scan/Depth = 8\n", config_text(3, "scanner"));
  drain();
  // Daemons that fetched the old text are to be told, as they are of a change from the server.
  const app_comp_id_t scanner{3, "scanner"};
  EXPECT_EQ((std::vector<std::set<app_comp_id_t>>{{scanner}}), changes_);
  // The updater has no file and remains missing, so the required set is not met in this mode.
  EXPECT_FALSE(holder_->is_complete());
  EXPECT_EQ(0, completions_);
}

TEST_F(data_holder_test, set_config_derives_every_held_component_again_and_saves_the_whole_application) {
  connector_.on_config(app3, params({{"Scan/Depth", "5"}, {"Update/Url", "u"}}));
  drain();
  changes_.clear();
  holder_->set_config(3, "scanner", params({{"Scan/Depth", "6"}, {"Scan/New", "n"}}));
  drain();
  // Both pairs are announced although the updater's parameters are the same as before, unlike a
  // delivery from the connector, where only a real difference counts.
  EXPECT_EQ((std::vector<std::set<app_comp_id_t>>{app3}), changes_);
  EXPECT_EQ("Scan/Depth = 6\nScan/New = n\n", config_text(3, "scanner"));
  EXPECT_EQ("Update/Url = u\n", config_text(3, "Updater"));
  // The saved item is the merge of the new scanner parameters with the updater's held ones; saving
  // the scanner's part alone would lose Update/Url.
  EXPECT_EQ(params({{"Scan/Depth", "6"}, {"Scan/New", "n"}, {"Update/Url", "u"}}),
            decoded_config(cache_.items["3.conf"]));
}

// Any local user may store: what a store adds is held for good, copied into every component and into each
// connection that fetches it. The held configuration from the server gives a SAVECONFIG header of 48 bytes plus the
// new value's length ("SAVECONFIG 3", " Scan/Big <value>", " Scan/Depth 5", " Update/Url u").
TEST_F(data_holder_test, a_store_past_what_can_be_saved_or_whose_save_fails_leaves_nothing_behind) {
  app_config_t many_names;
  // The bound is inclusive, so this makes 65537 names. With the held Scan/Depth and Update/Url
  // that is the 65539 of the expected message.
  for (int i = 0; i <= 65536; ++i) many_names[to_ci_string("Scan/P" + std::to_string(i))] = "v";
  struct case_t {
    const char* name;
    app_config_t parameters;
    bool queue_refuses;
    std::string error;  // empty: stored
  };
  const case_t cases[] = {
      {"a header of exactly the protocol's bound", params({{"Scan/Big", ""}}), false, ""},
      {"one byte more", params({{"Scan/Big", ""}}), false,
       "configuration of application 3 would take 4194305 bytes to save, more than the 4194304 the server link "
       "carries in one command"},
      {"more names than a daemon can be handed", many_names, false,
       "configuration of application 3 would hold 65539 parameters, more than the 65536 a daemon can be handed"},
      {"a save the message queue cannot store", params({{"Scan/Depth", "6"}}), true,
       "Failed to store the report: Failed to write file stat-queue"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    start(run_mode_t::daemon, true);
    deliver_everything();
    drain();
    changes_.clear();
    cache_.stores.clear();
    queue_.calls.clear();
    queue_.refuse_store = c.queue_refuses;
    app_config_t parameters = c.parameters;
    // The table has only an empty placeholder for the large value. The 48 bytes are 12 for
    // "SAVECONFIG 3", 10 for " Scan/Big " and 13 each for the two held parameters, so a value of
    // 4194304 - 48 bytes just fits and one byte more gives 4194305.
    if (parameters.count("Scan/Big")) parameters["Scan/Big"].assign(4194304 - 48 + (c.error.empty() ? 0 : 1), 'x');
    EXPECT_EQ(c.error.empty() ? "no error" : c.error, error_of([&] { holder_->set_config(3, "scanner", parameters); }));
    drain();
    if (!c.error.empty()) {
      EXPECT_EQ("Scan/Depth = 5\n", config_text(3, "scanner"));
      EXPECT_TRUE(changes_.empty());
      EXPECT_TRUE(queue_.calls.empty());
      EXPECT_TRUE(cache_.stores.empty());
      // A later honest store merges into what was held before, not into the refused one.
      queue_.refuse_store = false;
      // The refused parameters must not reappear through the other component: the item holds
      // Scan/Depth 5 again, with neither the refused 6 nor the large value or the many names.
      holder_->set_config(3, "updater", params({{"Update/Url", "v"}}));
      EXPECT_EQ(params({{"Scan/Depth", "5"}, {"Update/Url", "v"}}), decoded_config(cache_.items["3.conf"]));
    } else {
      EXPECT_EQ(4194304u - 48u, holder_->config(3, "scanner")->find("Scan/Big")->size());
      EXPECT_EQ((std::vector<std::set<app_comp_id_t>>{app3}), changes_);
    }
  }
}

TEST_F(data_holder_test, changes_made_before_the_announcement_runs_are_announced_once_together) {
  deliver_everything();
  drain();
  changes_.clear();
  connector_.on_config({{7, "daemon"}}, params({{"Daemon/Port", "2"}}));
  holder_->set_config(3, "scanner", params({{"Scan/Depth", "6"}}));
  holder_->set_config(3, "scanner", params({{"Scan/Depth", "7"}}));
  connector_.on_config({{46, "quelt-monitor"}}, params({{"Monitor/On", "0"}}));
  drain();
  // The union of the four changes. Setting the scanner contributes the updater too, and the two
  // calls for it do not lead to two announcements.
  const std::set<app_comp_id_t> all = {{3, "scanner"}, {3, "updater"}, {7, "daemon"}, {46, "quelt-monitor"}};
  EXPECT_EQ((std::vector<std::set<app_comp_id_t>>{all}), changes_);
  // The next change after it ran is announced again, alone.
  holder_->set_config(3, "scanner", params({{"Scan/Depth", "8"}}));
  drain();
  EXPECT_EQ((std::vector<std::set<app_comp_id_t>>{all, app3}), changes_);
}

TEST_F(data_holder_test, set_config_in_standalone_mode_does_nothing) {
  start(run_mode_t::daemon, false);
  EXPECT_EQ("Scan/Depth = 5\n", config_text(3, "scanner"));
  drain();
  changes_.clear();
  // The value differs from the file's, so the lookup below would show 6 if it had been taken over.
  holder_->set_config(3, "scanner", params({{"Scan/Depth", "6"}}));
  drain();
  EXPECT_EQ("Scan/Depth = 5\n", config_text(3, "scanner"));
  EXPECT_TRUE(changes_.empty());
  EXPECT_TRUE(logged("Cannot save config").empty()) << "the backend was called";
}

TEST_F(data_holder_test, monitor_components_get_an_empty_configuration_whatever_their_letter_case) {
  holder_->set_empty_monitor_configs();
  // An empty configuration is a held one: the lookup gives empty text and does not throw, while
  // application 7, which was not filled, still does.
  EXPECT_EQ("", config_text(46, "QUELT-MONITOR"));
  EXPECT_EQ("No config for app 7 and comp \"daemon\"", error_of([this] { holder_->config(7, "daemon"); }));
}

TEST_F(data_holder_test, export_merges_the_components_or_names_what_stops_it) {
  struct case_t {
    const char* name;
    const char* scan_file;  // empty: the file is removed before the reader runs
    std::string error;
  };
  const case_t cases[] = {
      {"the scanner's file gives the application's parameters", "[Scan]\nDepth = 5\n", "no error"},
      {"an empty file leaves nothing to export", "",
       "app 3 has no components with standalone config or it is completely empty"},
      {"a component with files but no configuration", nullptr, "app 3/scanner has no config, export is impossible"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    start(run_mode_t::export_config, true);
    // Forgets what start() read from the file. With a null scan_file nothing is read again, so the
    // scanner is left without a configuration; with an empty one the file is read and gives no
    // parameters, which is a different error.
    holder_->clear();
    if (c.scan_file != nullptr) {
      etc_.write("scan.conf", c.scan_file);
      reader_->configure(config_t());
    }
    // Taken after the reader has run, so the difference counts only what export_config() stores.
    // The updater has no configuration in any of the cases, which does not stop the export.
    const int stores = cache_.stores["3.conf"];
    EXPECT_EQ(c.error, error_of([this] { holder_->export_config(3); }));
    const bool exported = c.error == "no error";
    EXPECT_EQ(stores + (exported ? 1 : 0), cache_.stores["3.conf"]) << "the backend's save";
    if (exported) {
      EXPECT_EQ(params({{"Scan/Depth", "5"}}), decoded_config(cache_.items["3.conf"]));
    }
  }
}

// The item is the fallback for the server's whole configuration; the files give one group of components at a time.
TEST_F(data_holder_test, files_read_in_the_export_run_do_not_replace_the_cached_server_configuration) {
  // Set before start(), which keeps the items but clears the store counts before the reader runs;
  // a store made while reading the files would therefore be counted below.
  cache_.items = {{"3.conf", archive_of(params({{"Scan/Depth", "1"}, {"Update/Url", "u"}}))}};
  start(run_mode_t::export_config, true);
  ASSERT_EQ("Scan/Depth = 5\n", config_text(3, "scanner"));
  EXPECT_TRUE(cache_.stores.empty());
  EXPECT_EQ(params({{"Scan/Depth", "1"}, {"Update/Url", "u"}}), decoded_config(cache_.items["3.conf"]));
}

TEST_F(data_holder_test, export_run_takes_no_data_from_the_server) {
  start(run_mode_t::export_config, true);
  // In this mode the signals are raised as on a live connection, but the holder must neither take
  // the configuration nor send a GETCONFIG.
  connector_.on_config({{7, "daemon"}}, params({{"Daemon/Port", "1"}}));
  connector_.on_connected();
  EXPECT_EQ("No config for app 7 and comp \"daemon\"", error_of([this] { holder_->config(7, "daemon"); }));
  EXPECT_TRUE(connector_.requested.empty());
}

}  // namespace
