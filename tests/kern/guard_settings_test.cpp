/*
 * Checks that tervin_nt_settings_t can be stored as a line of blank-separated tokens and loaded
 * back, in versions 1 to 4. Store and load are tested against each other, then load alone gets
 * damaged or oddly spaced text. Load does not throw for these errors: it leaves a message in
 * error_text, and what it had read before the error can remain in the record.
 */
#include "kern/guard_settings.h"

#include <gtest/gtest.h>

namespace {

// A setting of -1 is written as the unsigned 32-bit value 4294967295, and loading must turn it
// back into -1.
const std::string default_text =
    "2 4294967295 4294967295 0 4294967295 4294967295 4294967295 4294967295 4294967295 4294967295 4294967295 "
    "4294967295 10 0 0";

TEST(tervin_nt_settings_t, default_record_stores_as_version_2_and_loads_back) {
  tervin_nt_settings_t settings;
  std::string text;
  settings.store(text);
  EXPECT_EQ(default_text, text);
  tervin_nt_settings_t loaded;
  // The record is filled with stale values first, to show that load() replaces the settings and
  // empties the lists instead of adding to them.
  loaded.setting_3 = 77;
  loaded.items.push_back("stale");
  loaded.load(text);
  EXPECT_EQ("", loaded.error_text);
  std::string again;
  loaded.store(again);
  EXPECT_EQ(default_text, again);
  EXPECT_EQ(-1, loaded.setting_3);
  EXPECT_TRUE(loaded.items.empty());
}

TEST(tervin_nt_settings_t, every_version_round_trips_with_items_and_emails) {
  for (d_int32_t version = 1; version <= 4; ++version) {
    SCOPED_TRACE(version);
    tervin_nt_settings_t settings;
    settings.version = version;
    d_int32_t value = 100;
    // Setting n gets the value 99 + n, so a value that lands in the wrong field is noticed:
    // setting_6 holds 105 and setting_15 holds 114.
    for (d_int32_t* setting : {&settings.setting_1, &settings.setting_2, &settings.setting_3, &settings.setting_4,
                               &settings.setting_5, &settings.setting_6, &settings.setting_7, &settings.setting_8,
                               &settings.setting_9, &settings.setting_10, &settings.setting_11, &settings.setting_12,
                               &settings.setting_13, &settings.setting_14, &settings.setting_15})
      *setting = value++;
    // These items hold what could break a text split at blanks. The empty one needs a visible
    // token of its own, since a run of blanks counts as a single separator.
    settings.items = {"C:\\Program Files\\a b", "", "100%, sure\r\n"};
    tervin_nt_settings_t::email_t email;
    email.text_1 = "admin@example.org";
    email.text_2 = "with blank";
    email.number = -1;
    email.text_6 = "last";
    settings.emails = {email, email};
    std::string text;
    settings.store(text);

    tervin_nt_settings_t loaded;
    loaded.load(text);
    EXPECT_EQ("", loaded.error_text);
    std::string again;
    loaded.store(again);
    EXPECT_EQ(text, again);
    EXPECT_EQ(settings.items, loaded.items);
    ASSERT_EQ(2u, loaded.emails.size());
    EXPECT_EQ("with blank", loaded.emails[1].text_2);
    EXPECT_EQ(-1, loaded.emails[1].number);
    EXPECT_EQ(100, loaded.setting_1);
    // A version stores just the settings it knows: setting_15 from 2 on, setting_6 from 3,
    // setting_7 and setting_9 from 4. The others keep -1 after loading.
    EXPECT_EQ(version >= 2 ? 114 : -1, loaded.setting_15);
    EXPECT_EQ(version >= 3 ? 105 : -1, loaded.setting_6);
    EXPECT_EQ(version >= 4 ? 106 : -1, loaded.setting_7);
    EXPECT_EQ(version >= 4 ? 108 : -1, loaded.setting_9);
  }
}

TEST(tervin_nt_settings_t, load_errors_are_left_as_text) {
  // Builds a text of count tokens, the first one given and the rest zeros, so that a case can sit
  // exactly at a length limit.
  auto tokens = [](int count, const std::string& first) {
    std::string text = first;
    for (int i = 1; i < count; ++i) text += " 0";
    return text;
  };
  struct case_t {
    std::string text;
    std::string error;
  };
  // The total length is checked before the version, and then each version's own minimum. In
  // version 1 the item count is the 13th token: a count of 1 with one token left is refused,
  // because the email count must still follow the item.
  const case_t cases[] = {
      {tokens(13, "2"), "tervin/nt registry item number less than 14"},
      {tokens(14, "5"), "invalid Tervin/NT settings version #5, expected 1..4"},
      {tokens(14, "0"), "invalid Tervin/NT settings version #0, expected 1..4"},
      {tokens(14, "2"), "Tervin/NT V2 registry items number less than 15"},
      {tokens(15, "3"), "Tervin/NT V3 registry items number less than 16"},
      {tokens(16, "4"), "Tervin/NT V4 registry items number less than 18"},
      {tokens(13, "1") + " 1", "emails item number less than 7"},
      {tokens(12, "1") + " 5 0", "tervin/nt items number 5 exceeds the tokens left"},
      {tokens(12, "1") + " 1 0", "tervin/nt items number 1 exceeds the tokens left"},
      {tokens(14, "x"), "illegal char \\x78 in string \"x\" at position 0"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    tervin_nt_settings_t settings;
    settings.load(c.text);
    EXPECT_EQ(c.error, settings.error_text);
  }
}

TEST(tervin_nt_settings_t, a_bad_email_number_is_reported_and_the_entry_dropped) {
  tervin_nt_settings_t settings;
  // After the version come eleven settings, one item and one email of seven fields. The fifth
  // field must be a number, so "x" spoils that email, while the settings and the item read before
  // it stay.
  settings.load("1 1 2 3 4 5 6 7 8 9 10 11 1 item 1 a b c d x e f");
  EXPECT_EQ("illegal char \\x78 in string \"x\" at position 0", settings.error_text);
  EXPECT_EQ((std::vector<std::string>{"item"}), settings.items);
  EXPECT_EQ(11, settings.setting_14);
  EXPECT_TRUE(settings.emails.empty());
}

TEST(tervin_nt_settings_t, runs_of_blanks_separate_like_one) {
  tervin_nt_settings_t settings;
  settings.load("  1   1 2 3 4 5 6 7 8 9 10 11    0 0  ");
  EXPECT_EQ("", settings.error_text);
  EXPECT_EQ(1, settings.version);
  EXPECT_EQ(11, settings.setting_14);
  // Version 1 has no place for setting_6 and setting_7, so its sixth number goes to setting_8.
  EXPECT_EQ(6, settings.setting_8);
}

}  // namespace
