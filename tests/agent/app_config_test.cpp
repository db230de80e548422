/*
 * Checks the parameter map of an application: names compared without case, values with it, and the
 * operations that combine, compare and serialize such maps. make() builds the inputs and
 * to_string() gives the result in name order, so most checks are on text. The archive tests fix
 * the serialized form and then load it back. The set order of app_comp_id_t is tested here too.
 */
#include "agent/app_config.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

namespace {

// Calls the container's own emplace, so building an input does not depend on update() or merge(),
// which are under test.
app_config_t make(std::initializer_list<std::pair<const char*, const char*>> params) {
  app_config_t config;
  for (const auto& param : params) config.params_t::emplace(param.first, param.second);
  return config;
}

// Cuts the header at its third blank, because the header holds the library version; in "22
// serialization::archive 18 0 0" the result starts at the first 0.
std::string archive_body(const app_config_t& config) {
  std::ostringstream out;
  {
    // The inner block destroys the archive before the stream is read, so whatever it writes at its
    // end is in the text.
    boost::archive::text_oarchive archive(out, 0);
    archive << config;
  }
  // Everything after the library's header ("22 serialization::archive <version> ").
  std::string text = out.str();
  size_t pos = 0;
  for (int blanks = 0; blanks < 3; ++blanks) pos = text.find(' ', pos) + 1;
  return text.substr(pos);
}

}  // namespace

TEST(app_config, find_ignores_letter_case) {
  const app_config_t config = make({{"Daemon/LogLevel", "debug"}});
  ASSERT_TRUE(config.find("DAEMON/LOGLEVEL"));
  EXPECT_EQ("debug", *config.find("DAEMON/LOGLEVEL"));
  EXPECT_FALSE(config.find("Daemon/LogLevel2"));
}

TEST(app_config, update_keeps_the_stored_letter_case) {
  app_config_t config = make({{"a", "1"}});
  config.update(make({{"A", "2"}, {"b", "3"}}));
  EXPECT_EQ("a = 2\nb = 3\n", config.to_string());
}

// Merging is not all or nothing: x goes in, then z collides with the stored Z and stops the call,
// and x stays. The message quotes the incoming spelling.
TEST(app_config, merge_throws_at_the_first_repeated_name_keeping_earlier_ones) {
  app_config_t config = make({{"Z", "0"}});
  try {
    config.merge(make({{"x", "1"}, {"z", "1"}}));
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("repeating parameter \"z\"", e.what());
  }
  EXPECT_EQ("x = 1\nZ = 0\n", config.to_string());
}

// The result holds what must be set to get from the old map to the new one. A removed parameter
// appears with an empty value, so it looks the same as a new one that is empty. "A" for "a" with
// an equal value is no change.
TEST(app_config, diff_lists_changed_new_and_removed_parameters) {
  struct case_t {
    app_config_t old_config, new_config;
    std::string expected;
  };
  const case_t cases[] = {
      {make({{"a", "1"}, {"b", "2"}}), make({{"A", "1"}, {"b", "3"}, {"c", ""}}), "b = 3\nc = \n"},
      {make({{"a", "1"}}), app_config_t(), "a = \n"},
      {make({{"a", "1"}}), make({{"a", "1"}}), ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, c.old_config.diff(c.new_config).to_string());
  }
}

// Parameters already known are taken out of the argument, even when their value is the same, so
// what remains there is new to this map. An equal value alone gives false.
TEST(app_config, update_existing_takes_known_names_and_hands_back_new_ones) {
  app_config_t config = make({{"a", "1"}});
  app_config_t other = make({{"a", "2"}, {"b", "3"}});
  EXPECT_TRUE(config.update_existing(other));
  EXPECT_EQ("a = 2\n", config.to_string());
  EXPECT_EQ("b = 3\n", other.to_string());
  app_config_t same = make({{"a", "2"}});
  EXPECT_FALSE(config.update_existing(same));
  EXPECT_TRUE(same.empty());
}

// A parameter with an empty value still counts: a map that has b is not equal to one without it.
TEST(app_config, equality_ignores_name_case_but_not_value_case) {
  EXPECT_FALSE(make({{"a", "x"}}) == make({{"a", "X"}}));
  EXPECT_TRUE(make({{"a", "x"}}) == make({{"A", "x"}}));
  EXPECT_FALSE(make({{"a", "x"}}) == make({{"a", "x"}, {"b", ""}}));
}

TEST(app_config, to_string_and_to_map) {
  const app_config_t config = make({{"b", "2"}, {"A", "1"}});
  EXPECT_EQ("A = 1\nb = 2\n", config.to_string());
  std::map<std::string, std::string> out{{"A", "old"}, {"keep", "k"}};
  config.to_map(out);
  EXPECT_EQ((std::map<std::string, std::string>{{"A", "1"}, {"b", "2"}, {"keep", "k"}}), out);
}

// Five entries give four, as "daemon" and "Daemon" are equal and the first stays. The largest id
// sorts last, so ids are compared unsigned.
TEST(app_comp_id, orders_by_id_then_name_without_case) {
  std::set<app_comp_id_t> ids{{7, "daemon"}, {7, "Daemon"}, {9, "a"}, {7, "z"}, {4294967295u, "x"}};
  ASSERT_EQ(4u, ids.size());
  auto it = ids.begin();
  EXPECT_EQ(7u, it->app_id);
  EXPECT_EQ("daemon", to_plain_string(it->component));
  ++it;
  EXPECT_EQ("z", to_plain_string(it->component));
  ++it;
  EXPECT_EQ(9u, it->app_id);
  ++it;
  EXPECT_EQ(4294967295u, it->app_id);
}

// The number before a string is its length: 15 for Daemon/LogLevel, 5 for debug. The 2 among the
// leading numbers is the count of parameters.
TEST(app_config, archive_form_is_fixed) {
  struct case_t {
    app_config_t config;
    std::string expected;
  };
  const case_t cases[] = {
      {make({{"Daemon/LogLevel", "debug"}, {"Daemon/Socket", "local:/tmp/s"}}),
       "0 0 0 0 2 0 0 0 0 0 15 Daemon/LogLevel 5 debug 13 Daemon/Socket 12 local:/tmp/s"},
      {app_config_t(), "0 0 0 0 0 0"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string body = archive_body(c.config);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(c.expected, body);
  }
}

// Loading replaces the content, so "stale" disappears.
TEST(app_config, archive_round_trip_cuts_names_at_nul) {
  app_config_t config = make({{"a", "1"}, {"Section/Name", "value with spaces"}, {"empty", ""}});
  // The explicit length 8 is needed to get the NUL and the tail into the name; after loading,
  // "nul" is left of it.
  config.params_t::emplace(ci_string("nul\0tail", 8), "v");
  std::stringstream stream;
  {
    boost::archive::text_oarchive archive(stream, 0);
    archive << config;
  }
  app_config_t loaded = make({{"stale", "x"}});
  {
    boost::archive::text_iarchive archive(stream, 0);
    archive >> loaded;
  }
  EXPECT_EQ("a = 1\nempty = \nnul = v\nSection/Name = value with spaces\n", loaded.to_string());
}
