/*
 * Exercises the tables that amc_data_t builds from the definition files of one directory: loading,
 * merging, reloading, the queries on them and the report sent at a connection. A fixture test
 * writes files with app(), loads them with configure() and then queries amc_, so the files must
 * exist before the load. A second configure() in one test is a reload over tables already in
 * force. The tests of key ownership and rule maps build their input in memory, and the installed
 * tests create their own agent and connector because they choose the run mode.
 */
#include "agent/amc_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/connector.h"
#include "fake_agent.h"
#include "fake_connector.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

// The files text goes in unquoted between the id and the components keyword, so a caller passes
// whole clauses such as "conffile /etc/d.conf". The body is likewise raw grammar text, a component
// name followed by its sections.
std::string app(uint32_t id, const std::string& name, const std::string& body, const std::string& files = "") {
  return "application " + name + " id " + std::to_string(id) + " " + files + " components\n" + body +
         "\nendcomponents endapplication\n";
}

// ASSERT_EQ returns from this helper alone, which is why it must be void; after a failure the
// calling test goes on with the file's old time.
void set_mtime(const std::string& path, time_t time) {
  const struct utimbuf times = {time, time};
  ASSERT_EQ(0, utime(path.c_str(), &times));
}

class amc_data_test : public ::testing::Test {
 protected:
  amc_data_test() : amc_(create_amc_data(&agent_)) {}

  void configure() { configure_dir(dir_.path()); }

  void configure_dir(const std::string& dir) {
    config_t config;
    config.set_param("Agent/MetaConfigDir", "test", dir);
    amc_->configure(config);
  }

  // Turns the outcome of a load into text, so that a test can compare success and failure in the
  // same way. An exception not derived from std::exception passes through and fails the test.
  std::string configure_error() {
    try {
      configure();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  // Declared before amc_, because members are built in this order and the constructor hands the
  // agent's address to create_amc_data; it is also destroyed after amc_.
  fake_agent_t agent_{run_mode_t::daemon};
  boost::intrusive_ptr<amc_data_t> amc_;
  temp_dir_t dir_;
};

}  // namespace

// The extension is matched without regard to case, so B.AMC is read. Id 7 then has two names,
// joined with a slash, and the components of both files. Either name finds the id, but names are
// compared with their case, unlike component names: "Scanner" is unknown.
TEST_F(amc_data_test, definitions_with_one_id_merge_across_files) {
  dir_.write("a.amc", app(7, "daemon", "daemon Daemon", "conffile /etc/d.conf"));
  dir_.write("B.AMC", app(7, "scanner", "updater Updater"));
  // Neither this name nor the bare "amc" below ends in the extension with its dot, so ids 8 and 9
  // must not appear among the applications.
  dir_.write("c.amc.bak", app(8, "ignored", "x y"));
  dir_.write("amc", app(9, "ignored", "x y"));
  configure();
  EXPECT_EQ(std::vector<uint32_t>{7}, amc_->app_ids());
  EXPECT_EQ("daemon/scanner", amc_->app_name(7));
  EXPECT_EQ(7u, amc_->app_id("scanner"));
  EXPECT_EQ((std::set<ci_string>{"daemon", "updater"}), amc_->components(7));
  try {
    amc_->app_id("Scanner");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("unknown application: Scanner", e.what());
  }
}

// With no earlier tables to fall back on, the parser's exception reaches the caller and the tables
// stay empty.
TEST_F(amc_data_test, first_load_that_fails_is_an_error) {
  dir_.write("b.amc", "application broken id\n");
  EXPECT_EQ("Not the whole file was parsed", configure_error());
  EXPECT_TRUE(amc_->app_ids().empty());
}

// A reload that fails must not end the agent: it warns and the tables it had stay in force.
TEST_F(amc_data_test, failed_reload_keeps_the_previous_tables_and_does_not_throw) {
  dir_.write("a.amc", app(7, "daemon", "Daemon s", "conffile /etc/d.conf"));
  configure();
  ASSERT_TRUE(amc_->has_component(7, "daemon"));
  struct case_t {
    const char* name;
    // Breaks the directory while the good a.amc stays in it, so the reload meets valid and faulty
    // definitions together.
    std::function<void()> break_it;
    std::string error;
  };
  // In the first case "Daemon" and "daemon" count as one component, since component names ignore
  // case, and the error quotes the second spelling. Both cases write b.amc, so one fault is
  // present at a time.
  const case_t cases[] = {
      {"duplicate component", [this] { dir_.write("b.amc", app(8, "other", "Daemon s daemon t")); },
       "Component \"daemon\" is duplicate in application 8"},
      {"syntax error", [this] { dir_.write("b.amc", "application broken id\n"); }, "Not the whole file was parsed"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it();
    capture_logger_t* logger = install_capture_logger(2);
    EXPECT_EQ("no error", configure_error());
    // The texts are copied while the logger is still installed, and the logger is removed before
    // the assertion that can leave the test early. A failure here therefore leaves no capture
    // logger behind for later tests.
    const std::vector<std::string> lines = logger->texts();
    if_logger_t::Log.replace(nullptr);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("[Metaconfig data] Reload failed, the previous tables stay in force: " + c.error, lines.back());
    EXPECT_EQ(std::vector<uint32_t>{7}, amc_->app_ids());
    EXPECT_TRUE(amc_->has_component(7, "Daemon"));
    EXPECT_NO_THROW(amc_->file_rules("/etc/d.conf"));
  }
  // A directory that does not exist is treated as one more failed reload: no exception, and
  // application 7 is still known.
  EXPECT_NO_THROW(configure_dir(dir_.path() + "/missing"));
  EXPECT_EQ(std::vector<uint32_t>{7}, amc_->app_ids());
}

// An empty directory is a valid load, not an error. rule_files adds to the caller's set without
// clearing it, so "kept" survives.
TEST_F(amc_data_test, empty_directory_gives_empty_tables) {
  configure();
  EXPECT_TRUE(amc_->app_ids().empty());
  EXPECT_FALSE(amc_->has_scanner_app());
  std::set<std::string> files{"kept"};
  amc_->rule_files(files);
  EXPECT_EQ(std::set<std::string>{"kept"}, files);
}

// A quoted section of the form "name = mask : mask" gives one map entry per mask, with the name as
// its value, and the map holds for every file of the application. "R = a::b" splits into a, an
// empty mask and b, and the empty one is kept as a key. The filter application declares no rules
// of this form, yet its file gets two entries. Its name alone does not make has_icap_app true.
TEST_F(amc_data_test, rule_definitions_become_rule_maps) {
  dir_.write("a.amc", app(7, "daemon", "daemon Daemon, \"Rules = *_rule : Mail*\"", "conffile /etc/x.conf conffile /etc/y.conf") +
                          app(8, "other", "c \"R = a::b\"", "conffile /etc/z.conf") +
                          app(50, "icap", "filter Filter", "conffile /etc/icap.conf"));
  configure();
  const rule_map_t expected{{"*_rule", "Rules"}, {"Mail*", "Rules"}};
  EXPECT_EQ(expected, amc_->file_rules("/etc/x.conf"));
  EXPECT_EQ(expected, amc_->file_rules("/etc/y.conf"));
  EXPECT_EQ((rule_map_t{{"", "R"}, {"a", "R"}, {"b", "R"}}), amc_->file_rules("/etc/z.conf"));
  EXPECT_EQ("def ---> _defs; match ---> _matches", rules_to_string(amc_->file_rules("/etc/icap.conf")));
  EXPECT_FALSE(amc_->has_icap_app());

  std::set<std::string> files;
  // The component is found without regard to case, and the files of its application are added to
  // the set.
  amc_->component_files(7, "DAEMON", files);
  EXPECT_EQ((std::set<std::string>{"/etc/x.conf", "/etc/y.conf"}), files);
  std::set<std::string> all;
  amc_->rule_files(all);
  EXPECT_EQ(4u, all.size());
  EXPECT_EQ((std::set<app_comp_id_t>{{7, "daemon"}}), amc_->components_by_file("/etc/y.conf"));

  app_config_t selected;
  // The component's sections include a rule definition and the source is empty; the call has to
  // get through this without an exception.
  amc_->select_component_params(7, "daemon", app_config_t(), selected);
  try {
    amc_->file_rules("/etc/none.conf");
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("File not mentioned in AMC files: /etc/none.conf", e.what());
  }
}

// has_component answers false for an unknown id, while the queries in the table throw. When an id
// is unknown, the error names the id even if a component was given too: component_files(1,
// "daemon") does not reach the component check.
TEST_F(amc_data_test, queries_on_unknown_ids_and_components) {
  dir_.write("a.amc", app(40, "spam", "VadeRetro s") + app(7, "daemon", "daemon Daemon"));
  configure();
  EXPECT_FALSE(amc_->has_component(999, "x"));
  EXPECT_EQ(3, amc_->antispam_type());
  EXPECT_TRUE(amc_->has_scanner_app());
  EXPECT_TRUE(amc_->has_engine_app());
  struct case_t {
    std::function<void()> call;
    std::string expected;
  };
  std::set<std::string> files;
  const case_t cases[] = {
      {[&] { amc_->components(999); }, "Application id not found: 999"},
      {[&] { amc_->app_name(999); }, "Application id not found: 999"},
      {[&] { amc_->component_files(7, "nope", files); }, "no such component: nope"},
      {[&] { amc_->component_files(1, "daemon", files); }, "Application id not found: 1"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    try {
      c.call();
      // ADD_FAILURE records the failure without leaving the test, so the remaining cases still
      // run.
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.expected, e.what());
    }
  }
}

// Section "Daemon" owns Daemon/LogLevel but not Other/X, so one parameter is copied. Component "i"
// of application 49 has the section "s", which matches neither key, and still receives the whole
// source.
TEST_F(amc_data_test, select_component_params_keeps_owned_keys) {
  dir_.write("a.amc", app(7, "daemon", "daemon Daemon") + app(49, "icap", "i s"));
  configure();
  app_config_t source;
  source["Daemon/LogLevel"] = "1";
  source["Other/X"] = "2";
  app_config_t target;
  amc_->select_component_params(7, "daemon", source, target);
  EXPECT_EQ("Daemon/LogLevel = 1\n", target.to_string());
  app_config_t icap;
  amc_->select_component_params(49, "i", source, icap);
  EXPECT_TRUE(icap == source);
}

// An entry without a leading slash is a mask for the part of the key before its slash: "Dae*" owns
// Daemons/x, "Daemon" does not. An entry with a leading slash is matched against the whole key, so
// "/Daemon/Log*" accepts Daemon/LogLevel and refuses Daemon/Level. A key with no slash counts as a
// section name.
TEST(component_owns_key, masks_match_section_or_rooted_key) {
  struct case_t {
    const char* entry;
    const char* key;
    bool owned;
  };
  const case_t cases[] = {
      {"Daemon", "daemon/Level", true},   {"Daemon", "Daemons/Level", false}, {"Dae*", "Daemons/x", true},
      {"/Daemon/Log*", "Daemon/LogLevel", true}, {"/Daemon/Log*", "Daemon/Level", false}, {"*", "x/y", true},
      {"Daemon", "Daemon", true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.key);
    comp_info_t component;
    component.sections.insert(c.entry);
    EXPECT_EQ(c.owned, component_owns_key(component, c.key));
  }
}

// The order of keys decides, not the closest match: '*' sorts before 'b', so "AB" meets "a*" first
// and gets "1" although "ab" fits exactly. A miss leaves the value untouched. Targets are compared
// whole, so "22" is not found through "2".
TEST(rule_map, find_rule_takes_the_first_key_in_order) {
  const rule_map_t rules{{"a*", "1"}, {"ab", "2"}};
  std::string value = "unchanged";
  EXPECT_TRUE(find_rule(rules, "AB", value));
  EXPECT_EQ("1", value);
  value = "unchanged";
  EXPECT_FALSE(find_rule(rules, "b", value));
  EXPECT_EQ("unchanged", value);
  EXPECT_TRUE(has_rule(rules, "abc"));
  EXPECT_TRUE(rule_target_exists(rules, "2"));
  EXPECT_FALSE(rule_target_exists(rules, "22"));
  EXPECT_EQ("", rules_to_string(rule_map_t()));
}

// The report is sorted by id, 7 before 62, although the file defines them the other way round. The
// time is the file's modification time in UTC, written as year to seconds plus three digits:
// 20120315103000 and 000. A second connection sends the same report again.
TEST(amc_data_installed, report_lists_every_application_at_each_connection) {
  temp_dir_t dir;
  const time_t march_15_2012 = 1331807400;  // 2012-03-15 10:30:00 UTC
  // The time is set before configure() loads the file, so the load finds the fixed time and not
  // the moment of the test run.
  set_mtime(dir.write("a.amc", app(62, "engine", "e s") + app(7, "daemon", "d s")), march_15_2012);
  fake_agent_t agent(run_mode_t::daemon, true);
  boost::intrusive_ptr<fake_connector_t> connector(new fake_connector_t(connector_t::status_connected));
  agent.attach<connector_t>(connector.get());
  boost::intrusive_ptr<amc_data_t> amc(create_amc_data(&agent));
  amc->init();
  config_t config;
  config.set_param("Agent/MetaConfigDir", "test", dir.path());
  amc->configure(config);
  connector->on_connected();
  connector->on_connected();
  const std::string expected = "7 20120315103000000 local /opt/quelt/ 62 20120315103000000 local /opt/quelt/";
  EXPECT_EQ((std::vector<std::string>{expected, expected}), connector->installed);
}

// The agent and connector are built as for the daemon report apart from the run mode, and a
// connection in check_only mode must leave nothing in installed.
TEST(amc_data_installed, only_the_daemon_run_reports) {
  fake_agent_t agent(run_mode_t::check_only, true);
  boost::intrusive_ptr<fake_connector_t> connector(new fake_connector_t(connector_t::status_connected));
  agent.attach<connector_t>(connector.get());
  boost::intrusive_ptr<amc_data_t> amc(create_amc_data(&agent));
  amc->init();
  connector->on_connected();
  EXPECT_TRUE(connector->installed.empty());
}

// The 30-character component name is cut to its first 23 characters, a to w, and followed by one
// blank and the sections; the short name is not padded. A file without rules is listed with empty
// braces.
TEST_F(amc_data_test, dump_cuts_long_component_names_and_logs_the_directory) {
  dir_.write("a.amc", app(7, "daemon", "abcdefghijklmnopqrstuvwxyz1234 S1, S2 short T", "conffile /etc/c.conf"));
  capture_logger_t* logger = install_capture_logger();
  configure();
  const std::vector<std::string> lines = logger->texts();
  if_logger_t::Log.replace(nullptr);
  const std::vector<std::string> expected_tail{
      "[Metaconfig data] Reload finished, current state:",
      "    Application \"daemon\" (7)",
      "        Components",
      "            abcdefghijklmnopqrstuvw S1 S2",
      "            short T",
      "Config files with rules in braces:",
      "/etc/c.conf ()",
  };
  // Guards the subtraction below: with fewer lines than expected it would step in front of the
  // first element.
  ASSERT_GE(lines.size(), expected_tail.size());
  EXPECT_EQ(expected_tail, std::vector<std::string>(lines.end() - expected_tail.size(), lines.end()));
  EXPECT_EQ("[Metaconfig data] Will search amc_files in " + dir_.path(), lines.front());
}
