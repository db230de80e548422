/*
 * Writes small virus base files, scans them with scan_bases and hands the result to judge_bases
 * with a fixed engine version of 500 and a fixed clock. The judgement comes back as two texts: the
 * status lines for the server and the list of bases. Tests that need records no file can give
 * build the found bases by hand and skip the scan. Expected status texts are compared literally,
 * so a changed code, date or order of lines shows up here.
 */
#include "agent/bases_mgr_check.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"
#include "virus_base_file.h"

namespace {

using namespace test_support_n;

const time_t hour = 3600;

class bases_check_test : public ::testing::Test {
 protected:
  // Main bases of every group 30 days old, the daily ones an hour old.
  std::vector<base_file_t> complete_set() const {
    // Each main base has 100 records and each daily one 5, so the whole set totals 3 * (100 + 5) =
    // 315. Main types are 0, 3 and 4, their daily partners 2, 5 and 6.
    return {{"queltase.vdb", 0, 500, 100, now_ - 720 * hour}, {"qlttoday.vdb", 2, 500, 5, now_ - hour},
            {"qltnasty.vdb", 3, 500, 100, now_ - 720 * hour}, {"quntoday.vdb", 5, 500, 5, now_ - hour},
            {"qltrisky.vdb", 4, 500, 100, now_ - 720 * hour}, {"qurtoday.vdb", 6, 500, 5, now_ - hour}};
  }

  // The files go into the fixture's one directory and stay there, so a test can scan again after
  // this call and meet the same bases. A second call in one test would judge the old files too.
  bases_report_t judge(const std::vector<base_file_t>& bases) {
    for (const base_file_t& base : bases) write_base_file(dir_, base);
    return judge_bases(500, scan_bases({dir_ + "/*.vdb"}), timestamp_t(timestamp_t::from_time_t, now_));
  }

  capture_logger_t* log_ = install_capture_logger();
  temp_dir_t temp_;
  // Initialized from temp_, so it has to be declared after it.
  const std::string dir_ = temp_.path();
  // A fixed time keeps the dates in the expected texts constant. 1767323045 is 2026-01-02 03:04:05
  // UTC; a hundred days later, less the hour of a daily base, is written as 202604120204, since
  // the text stops at the minute.
  const time_t now_ = 1767323045 + 100 * 24 * hour;
};

TEST_F(bases_check_test, no_base_reports_every_missing_main_base) {
  const bases_report_t report = judge({});
  EXPECT_EQ("1895891203 %Z 1895891457 %Z 16846593 %Z 16846594 %Z", report.status_text);
  EXPECT_EQ("", report.bases_text);
}

TEST_F(bases_check_test, a_complete_fresh_set_reports_nothing_wrong_and_lists_every_base) {
  const bases_report_t report = judge(complete_set());
  EXPECT_EQ("16843009 %Z", report.status_text);
  for (const base_file_t& base : complete_set()) {
    EXPECT_NE(std::string::npos, report.bases_text.find(base.name + " 500 ")) << base.name;
  }
  EXPECT_EQ(315u, scan_bases({dir_ + "/*.vdb"}).total);
}

TEST_F(bases_check_test, findings_give_their_codes) {
  struct case_t {
    const char* what;
    std::vector<base_file_t> changed;  // replace or add to the complete set by name
    std::string status;
  };
  // The age limit is not one for all groups: the virus daily base fails at 25 hours while the
  // nasty one still passes at 72. Type 7 in qlttoday.vdb belongs to no group, so that single
  // change gives two lines, one for the missing daily base and one for the file itself. A base of
  // format 499 or 501 is reported by its own line alone, without another that calls its group's
  // main base missing.
  const std::vector<case_t> cases = {
      {"virus daily base 25 hours old", {{"qlttoday.vdb", 2, 500, 5, now_ - 25 * hour}}, "822151169 %Z"},
      {"nasty daily base 3 days old", {{"quntoday.vdb", 5, 500, 5, now_ - 72 * hour}}, "16843009 %Z"},
      {"risky daily base 8 days old", {{"qurtoday.vdb", 6, 500, 5, now_ - 192 * hour}}, "822159361 %Z"},
      {"virus daily base missing", {{"qlttoday.vdb", 7, 500, 5, now_ - hour}},
       "285279489 %Z 1359022850 qlttoday.vdb%S500%S202604120204%S5"},
      {"main base newer than the daily one", {{"qltnasty.vdb", 3, 500, 100, now_}}, "1359025921 %Z"},
      {"main base without records", {{"qltrisky.vdb", 4, 500, 0, now_ - 30 * hour}}, "1359029249 %Z"},
      {"a daily base without records gives no line", {{"qurtoday.vdb", 6, 500, 0, now_ - 192 * hour}},
       "16843009 %Z"},
      {"type in no group", {{"old.vdb", 0xFFFF, 500, 7, 1767323045}}, "1359022850 old.vdb%S500%S202601020304%S7"},
      {"a duplicate", {{"b1.vdb", 0xFFFF, 500, 7, 1767323045}, {"b2.vdb", 0xFFFF, 500, 9, 1767323045}},
       "1359022850 b1.vdb%S500%S202601020304%S7 285278982 b2.vdb%S500%S202601020304%S9"},
      {"format above the engine", {{"qltnasty.vdb", 3, 501, 100, 1767323045}},
       "285278978 qltnasty.vdb%S501%S202601020304%S100"},
      {"format below the engine", {{"qltnasty.vdb", 3, 499, 100, 1767323045}},
       "1359020803 qltnasty.vdb%S499%S202601020304%S100"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a directory of its own, or files added by an earlier case would be scanned
    // again.
    temp_dir_t temp;
    std::vector<base_file_t> bases = complete_set();
    for (const base_file_t& change : c.changed) {
      bool replaced = false;
      for (base_file_t& base : bases) {
        if (base.name == change.name) {
          base = change;
          replaced = true;
        }
      }
      // A name outside the complete set is added beside it. The three groups stay whole, so the
      // status holds only the lines of the added files.
      if (!replaced) bases.push_back(change);
    }
    for (const base_file_t& base : bases) write_base_file(temp.path(), base);
    const found_bases_t found = scan_bases({temp.path() + "/*.vdb"});
    const bases_report_t report = judge_bases(500, found, timestamp_t(timestamp_t::from_time_t, now_));
    EXPECT_EQ(c.status, report.status_text);
  }
}

TEST_F(bases_check_test, a_duplicate_is_neither_listed_nor_counted) {
  const bases_report_t report =
      judge({{"b1.vdb", 0xFFFF, 500, 7, 1767323045}, {"b2.vdb", 0xFFFF, 500, 9, 1767323045}});
  EXPECT_EQ(std::string::npos, report.bases_text.find("b2.vdb"));
  EXPECT_NE(std::string::npos, report.bases_text.find("b1.vdb"));
  // Only the 7 records of b1.vdb count. Both files have the same type, format and date, and the 9
  // records of b2.vdb are left out.
  EXPECT_EQ(7u, scan_bases({dir_ + "/*.vdb"}).total);
  const std::string duplicate_line = "Invalid viruse base \"" + dir_ + "/b2.vdb\" because of duplicate, 5.0 @ ";
  int duplicate_level = 0;
  for (const auto& line : log_->lines()) {
    // The time of the base follows the prefix and is not compared. The level starts at 0, so a
    // line that was never logged fails the check below as well.
    if (line.text.compare(0, duplicate_line.size(), duplicate_line) == 0) duplicate_level = line.level;
  }
  EXPECT_EQ(5, duplicate_level) << "the duplicate is logged at TRACE";
}

TEST_F(bases_check_test, a_missing_directory_warns_and_finds_nothing) {
  const found_bases_t found = scan_bases({dir_ + "/missing/*.vdb"});
  EXPECT_TRUE(found.records.empty());
  bool warned = false;
  for (const auto& line : log_->lines()) {
    warned |= line.level == 2 && line.text.find(dir_ + "/missing") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

virus_base_info_t record(const char* name, uint16_t type, uint16_t version, uint64_t date_time) {
  virus_base_info_t base;
  base.name = name;
  base.type = type;
  base.version = version;
  // One record is enough to keep a main base from being reported as empty, which would hide the
  // code under test.
  base.records = 1;
  base.date_time = date_time;
  return base;
}

// A base file of format 0 has the old layout, which the base layer puts in no group; the records are made here.
TEST_F(bases_check_test, format_0_main_or_daily_base_gives_its_code) {
  struct case_t {
    uint16_t main_version;
    uint16_t daily_version;
    std::string first_line;
  };
  const std::vector<case_t> cases = {{0, 500, "1895891713 0.0"}, {500, 0, "1359021569 0.0"}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.first_line);
    found_bases_t found;
    found.records = {record("queltase.vdb", 0, c.main_version, 202604120204),
                     record("qlttoday.vdb", 2, c.daily_version, 202604120204)};
    const std::string status = judge_bases(500, found, timestamp_t(timestamp_t::from_time_t, now_)).status_text;
    // Only the beginning is compared: the code for format 0, then the lines for the two groups
    // that have no base at all. What may follow is left open.
    EXPECT_EQ(0u, status.rfind(c.first_line + " 16846593 %Z 16846594 %Z", 0)) << status;
  }
}

TEST_F(bases_check_test, a_daily_date_that_is_no_calendar_date_skips_the_age_check) {
  found_bases_t found;
  virus_base_info_t main;
  main.name = "queltase.vdb";
  main.version = 500;
  main.records = 1;
  main.date_time = 202601020304;
  virus_base_info_t daily = main;
  daily.name = "qlttoday.vdb";
  daily.type = 2;
  // Month 13 and day 45 make no date, so no age can be worked out. As a plain number it is still
  // above the main base's 202601020304, so the main base does not count as the newer one, and the
  // virus group gives no line.
  daily.date_time = 202613450304;
  found.records = {main, daily};
  const bases_report_t report = judge_bases(500, found, timestamp_t(timestamp_t::from_time_t, now_));
  EXPECT_EQ("16846593 %Z 16846594 %Z", report.status_text);
  bool warned = false;
  for (const auto& line : log_->lines()) {
    warned |= line.level == 2 && line.text.find("qlttoday.vdb") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

}  // namespace
