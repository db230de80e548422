// The schedule text parser and the job builder. The builder's clock is a fixed naive local time, so nothing here
// depends on the machine's clock or time zone.

#include "agent/scheduler_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "kern/text.h"
#include "schedule_groups.h"
#include "tests/support/capture_logger.h"

namespace {

using scheduler::job_sets_t;
using scheduler::ptime;
using namespace schedule_groups_n;

// The text takes the form "2026-12-10 01:00:00" and gives a plain ptime with no zone, so the times
// compared below are the same on every machine.
ptime at(const std::string& text) { return boost::posix_time::time_from_string(text); }

// The text is parsed once and the lambda keeps its own copy of the result, so the clock gives the
// same instant on every call and does not depend on the argument's lifetime.
scheduler::now_source_t fixed(const std::string& text) {
  const ptime now = at(text);
  return [now] { return now; };
}

// An enabled log job named "job <id>" with the given Time section.
std::vector<group_t> log_item(const std::string& id, const std::vector<group_t>& time, uint32_t state = 1) {
  // The State group must stay first: the "state as text" case below overwrites element 0 to give
  // it the wrong type.
  std::vector<group_t> groups = {
      number_value(id, "Job", "State", state), text_value(id, "Action", "Class", "log_job_t"),
      text_value(id, "Action", "Name", "job " + id), text_value(id, "Action", "Log", "hello from " + id)};
  // An empty time list adds nothing, which leaves an item without a Time section; the "no Time
  // section" case is made that way.
  append(groups, time);
  return groups;
}

// Both numbers go in unchecked, so callers can also pass hours far beyond 23 to reach the
// builder's range errors.
std::vector<group_t> daily_time(const std::string& id, uint32_t hour, uint32_t minute) {
  return {text_value(id, "Time", "Class", "daily_job_t"), number_value(id, "Time", "Hour", hour),
          number_value(id, "Time", "Minute", minute)};
}

// The class alone is enough for at_start_job_t and at_end_job_t, which need no other Time value.
// It also serves to name a policy the builder does not know.
std::vector<group_t> class_time(const std::string& id, const std::string& time_class) {
  return {text_value(id, "Time", "Class", time_class)};
}

// Day means different things by class: weekly jobs take 0..6, monthly jobs 1..31. The time is
// fixed at 08:00, later than the default build time of 01:00.
std::vector<group_t> dated_time(const std::string& id, const std::string& time_class, uint32_t day) {
  return {text_value(id, "Time", "Class", time_class), number_value(id, "Time", "Day", day),
          number_value(id, "Time", "Hour", 8), number_value(id, "Time", "Minute", 0)};
}

size_t job_count(const job_sets_t& sets) {
  return sets.at_start_jobs.size() + sets.at_end_jobs.size() + sets.periodic_jobs.size();
}

// Uses EXPECT because ASSERT would need a function returning void. The result is null when there
// is no periodic job or when the first one is of another class, so callers must assert it before
// they dereference it.
template <class job_type>
boost::intrusive_ptr<job_type> only_periodic(const job_sets_t& sets) {
  EXPECT_EQ(1u, sets.periodic_jobs.size());
  if (sets.periodic_jobs.empty()) return nullptr;
  return boost::dynamic_pointer_cast<job_type>(*sets.periodic_jobs.begin());
}

class schedule_build_t : public ::testing::Test {
 protected:
  void SetUp() override { log_ = install_capture_logger(12); }

  // Builds the groups into sets_ at 2026-12-10 01:00:00 (a Thursday); false when the whole text was refused.
  bool build(const std::vector<group_t>& groups, const std::string& now = "2026-12-10 01:00:00") {
    // sets_ is not cleared here: a second build in the same test relies on build_schedule
    // replacing the earlier jobs when the text is accepted.
    return scheduler::build_schedule(schedule_text(groups), sets_, fixed(now));
  }

  // Matches the level exactly, not "up to" it, and keeps the order of logging. Tests compare whole
  // lists, so an unexpected extra line at the same level fails them too.
  std::vector<std::string> lines_at(int level) const {
    std::vector<std::string> out;
    for (const capture_logger_t::line_t& line : log_->lines()) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }

  capture_logger_t* log_ = nullptr;
  job_sets_t sets_;
};

TEST(parse_schedule, whole_text_faults_reject_the_text) {
  struct case_t {
    std::string text;
    std::string error;  // empty: the text parses
  };
  // A text is a group count followed by six tokens per group, separated by single spaces: section,
  // value name, item id, format, then two value tokens. With count 1 that makes 7 tokens, with
  // count 2 it makes 13. A doubled or trailing space yields an additional empty token and breaks
  // the count. "1 Job State 7 1 x " still has 7 tokens, the last one empty, so it passes the count
  // and fails as a number instead. Format 0 reads its text from the fifth token, formats 1 and 2
  // read the sixth.
  const case_t cases[] = {
      {"0", ""},
      {"1 Job State 7 1 x 1", ""},
      {"", "empty string"},
      {"0 ", "invalid number of tokens"},
      {"1  Job State 7 1 x 1", "invalid number of tokens"},
      {"1 Job State 7 1 x 1 ", "invalid number of tokens"},
      {"2 Job State 7 1 x 1", "invalid number of tokens"},
      {"12a", "illegal char \\x61 in string \"12a\" at position 2"},
      {"-1", "illegal char \\x2d in string \"-1\" at position 0"},
      {"1 Job State 7 1 x 12a", "illegal char \\x61 in string \"12a\" at position 2"},
      {"1 Job State 7 1 x ", "empty string"},
      {"1 Job State 7 5 x 1", "format unrecognized: 5"},
      {"1 Job State 7 %Z x 1", "format unrecognized: %Z"},
      {"1 Action Synchronous 7 2 x 2", "bool format unrecognized: 2"},
      {"1 Action Synchronous 7 2 x true", "bool format unrecognized: true"},
      {"1 Action Name 7 0 %q 0", "single char after %: \"%q\""},
      {"1 Action Name 7 0 ab% 0", "single % at end: \"ab%\""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    scheduler::item_map items;
    try {
      scheduler::parse_schedule(c.text, items);
      // Reached only when nothing was thrown, so a case that expects an error fails here and shows
      // the message that never came.
      EXPECT_EQ("", c.error);
    } catch (const std::exception& e) {
      // Also covers a text that should parse: its empty expected error differs from whatever
      // message was thrown.
      EXPECT_EQ(c.error, e.what());
    }
  }
}

TEST(parse_schedule, fills_the_three_level_map_and_a_later_value_replaces_an_earlier_one) {
  // The map starts with a stale entry; the size check after the parse proves that old content is
  // dropped, not merged.
  scheduler::item_map items = {{"old", {}}};
  const std::string text = schedule_text({number_value("7", "Job", "State", 0),
                                          text_value("7", "Action", "Log", "a b%"),
                                          flag_value("7", "Action", "Synchronous", true),
                                          {"Time", "Day", "7", "4", "ignored", "6"},
                                          number_value("7", "Job", "State", 3)});
  scheduler::parse_schedule(text, items);
  ASSERT_EQ(1u, items.size());
  const scheduler::schedule_item& item = items.at("7");
  // State was given twice, first 0 and then 3, and the last one wins. boost::get throws when the
  // variant holds another type, so each of these lines checks the stored type as well as the
  // value.
  EXPECT_EQ(3u, boost::get<uint32_t>(item.at("Job").at("State")));
  EXPECT_EQ("a b%", boost::get<std::string>(item.at("Action").at("Log")));
  EXPECT_TRUE(boost::get<bool>(item.at("Action").at("Synchronous")));
  EXPECT_EQ(6u, boost::get<uint32_t>(item.at("Time").at("Day")));
}

TEST_F(schedule_build_t, refused_text_logs_the_parse_failure) {
  EXPECT_FALSE(scheduler::build_schedule("12a", sets_, fixed("2026-12-10 01:00:00")));
  // The error is quoted as it is; the log's guard escapes its backslash where the line is written.
  EXPECT_EQ(std::vector<std::string>{"[Scheduler] Schedule parse failed: illegal char \\x61 in string \"12a\" at "
                                     "position 2"},
            lines_at(1));
}

TEST_F(schedule_build_t, refused_text_leaves_the_previous_jobs_untouched) {
  std::vector<group_t> groups = log_item("5", daily_time("5", 2, 30));
  append(groups, log_item("6", class_time("6", "at_start_job_t")));
  ASSERT_TRUE(build(groups));
  // The copy keeps the job pointers, so the comparisons below check that the very same job objects
  // are still in place, not merely equal ones.
  const job_sets_t before = sets_;
  ASSERT_EQ(2u, job_count(before));

  // Three tokens do not fit a count of 1, which needs seven. The clock is later than the job's
  // 02:30, so a rebuild or reschedule would move next_run to December 11 and be noticed.
  EXPECT_FALSE(scheduler::build_schedule("1 2 3", sets_, fixed("2026-12-10 03:00:00")));
  EXPECT_EQ(std::vector<std::string>{"[Scheduler] Schedule parse failed: invalid number of tokens"}, lines_at(1));
  EXPECT_EQ(before.at_start_jobs, sets_.at_start_jobs);
  EXPECT_EQ(before.at_end_jobs, sets_.at_end_jobs);
  EXPECT_EQ(before.periodic_jobs, sets_.periodic_jobs);
  // Needed beside the pointer comparison: a job changed in place would look the same through both
  // copies of the set.
  EXPECT_EQ(at("2026-12-10 02:30:00"), (*sets_.periodic_jobs.begin())->next_run);

  // A good text replaces every set, also with nothing.
  EXPECT_TRUE(scheduler::build_schedule("0", sets_, fixed("2026-12-10 03:00:00")));
  EXPECT_EQ(0u, job_count(sets_));
}

TEST_F(schedule_build_t, daily_job_is_scheduled_from_the_build_time) {
  ASSERT_TRUE(build(log_item("5", daily_time("5", 2, 30))));
  EXPECT_EQ(std::vector<std::string>{"[Scheduler] Task scheduled for 2026-Dec-10 02:30:00, now = 2026-Dec-10 01:00:00"},
            lines_at(11));
  const auto job = only_periodic<scheduler::daily_job_t>(sets_);
  ASSERT_TRUE(job);
  EXPECT_EQ(boost::posix_time::hours(2) + boost::posix_time::minutes(30), job->time_of_day);
  EXPECT_EQ("job 5", job->task->name);
  const auto task = boost::dynamic_pointer_cast<scheduler::log_task_t>(job->task);
  ASSERT_TRUE(task);
  EXPECT_EQ("hello from 5", task->message);

  // At 03:00 today's 02:30 has passed, so the first run falls on the next day.
  ASSERT_TRUE(build(log_item("5", daily_time("5", 2, 30)), "2026-12-10 03:00:00"));
  const auto later = only_periodic<scheduler::daily_job_t>(sets_);
  ASSERT_TRUE(later);
  EXPECT_EQ(at("2026-12-11 02:30:00"), later->next_run);
}

TEST_F(schedule_build_t, state_bits_enable_the_job_and_set_run_if_missed) {
  struct case_t {
    uint32_t state;
    bool built;
    bool run_if_missed;
  };
  // Bit 0 enables the job and bit 1 sets run_if_missed. State 2 has only bit 1 and builds nothing;
  // state 3 has both. State 5 is binary 101: enabled, not run if missed, and its third bit changes
  // neither result.
  const case_t cases[] = {{0, false, false}, {1, true, false}, {2, false, false}, {3, true, true}, {5, true, false}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.state);
    // States 0 and 2 log the same line, and the check expects it exactly once, so each case needs
    // a fresh logger.
    log_ = install_capture_logger(12);
    // A disabled job is no fault of the text: the build still returns true.
    ASSERT_TRUE(build(log_item("7", daily_time("7", 2, 0), c.state)));
    ASSERT_EQ(c.built ? 1u : 0u, sets_.periodic_jobs.size());
    if (c.built) {
      EXPECT_EQ(c.run_if_missed, (*sets_.periodic_jobs.begin())->run_if_missed);
    } else {
      EXPECT_EQ(std::vector<std::string>{"Skipping disabled job with id 7"}, lines_at(11));
    }
  }
}

TEST_F(schedule_build_t, faulty_item_is_skipped_and_the_others_are_built) {
  struct case_t {
    const char* what;
    std::vector<group_t> item;  // id 7
    std::string error;
  };
  std::vector<group_t> text_state = log_item("7", daily_time("7", 2, 0));
  // The digit is right but the type is text, so reading it as a number throws boost::bad_get,
  // whose message ends up in the skip line.
  text_state[0] = text_value("7", "Job", "State", "1");
  // Complete in every respect except for the single quote in Args that is never closed.
  std::vector<group_t> bad_args = {
      number_value("7", "Job", "State", 1),           text_value("7", "Action", "Class", "run_job_t"),
      text_value("7", "Action", "Name", "run"),       flag_value("7", "Action", "Synchronous", false),
      text_value("7", "Action", "Path", "/bin/true"), text_value("7", "Action", "Args", "'open")};
  append(bad_args, daily_time("7", 2, 0));
  std::vector<group_t> no_minute =
      log_item("7", {text_value("7", "Time", "Class", "daily_job_t"), number_value("7", "Time", "Hour", 2)});
  // The large numbers each hit a different limit. Hour 4294967295 is about 1.5e19 microseconds,
  // above the signed 64-bit maximum of about 9.2e18. Hour 70000000 fits, but is some 7985 years
  // and lands past 9999 when counted from 2026; minute 4294967295 is some 8166 years and does the
  // same. Weekly day 4294967295 would become 0 if 1 were added in 32 bits, so it must be refused
  // before any such arithmetic.
  const case_t cases[] = {
      {"only a state", {number_value("7", "Job", "State", 1)}, "cannot find item \"Action\""},
      {"no Job section", {text_value("7", "Action", "Class", "log_job_t")}, "cannot find item \"Job\""},
      {"no Time section", log_item("7", {}), "cannot find item \"Time\""},
      {"no Minute", no_minute, "cannot find item \"Minute\""},
      {"state as text", text_state, "boost::bad_get: failed value get using boost::get"},
      {"unterminated argument quote", bad_args, "Unterminated quote or backslash in command parameters"},
      {"weekly day 7", log_item("7", dated_time("7", "weekly_job_t", 7)), "Weekday is out of range 0..6"},
      {"weekly day that would wrap", log_item("7", dated_time("7", "weekly_job_t", 4294967295u)),
       "Weekday is out of range 0..6"},
      {"monthly day 0", log_item("7", dated_time("7", "monthly_job_t", 0)), "Day of month value is out of range 1..31"},
      {"monthly day 32", log_item("7", dated_time("7", "monthly_job_t", 32)),
       "Day of month value is out of range 1..31"},
      {"hour past 64-bit microseconds", log_item("7", daily_time("7", 4294967295u, 0)),
       "Time of day out of range: Hour 4294967295, Minute 0"},
      {"hour past the year 9999", log_item("7", daily_time("7", 70000000, 0)),
       "Year is out of valid range: 1400..9999"},
      {"minute past the year 9999",
       log_item("7",
                {text_value("7", "Time", "Class", "hourly_job_t"), number_value("7", "Time", "Minute", 4294967295u)}),
       "Year is out of valid range: 1400..9999"},
  };
  // Each case in a process of its own: the line is limited for its kind in the whole process, and the table has
  // more cases than the limiter's burst.
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs in the child process of the death test, where a failed EXPECT would not reach the
    // parent. The verdict therefore travels as the exit code, and whatever the child does to log_
    // and sets_ stays there.
    const auto skipped_alone = [this, &c] {
      log_ = install_capture_logger(12);
      std::vector<group_t> groups = c.item;
      // Job 8 is sound and follows the faulty item, so its presence shows that the build went on
      // after the skip.
      append(groups, log_item("8", class_time("8", "at_end_job_t")));
      const bool built = build(groups);
      const std::vector<std::string> lines = lines_at(1);
      const bool only_job_8 = sets_.periodic_jobs.empty() && sets_.at_start_jobs.empty() &&
                              sets_.at_end_jobs.size() == 1 && (*sets_.at_end_jobs.begin())->task->name == "job 8";
      // The parent prints the child's stderr when the exit code is wrong, which makes this the
      // only account of what went differently.
      std::fprintf(stderr, "built %d, only job 8 %d, lines:", built, only_job_8);
      for (const std::string& line : lines) std::fprintf(stderr, " [%s]", line.c_str());
      const bool as_expected = built && only_job_8 &&
                               lines == std::vector<std::string>{"Skipping unparsable item with id 7: " + c.error};
      // Ends the child at once, without running destructors or exit handlers of the state it
      // inherited from the test process.
      std::_Exit(as_expected ? 0 : 1);
    };
    // The empty pattern matches any stderr output, so only the exit code decides.
    EXPECT_EXIT(skipped_alone(), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(schedule_build_t, unsupported_task_class_and_policy_drop_the_item_with_their_own_line) {
  // Item 7 has a good task and an unknown policy; item 8 has an unknown task class and a good
  // policy. Each thus reaches just one of the two messages, which are logged at different levels:
  // 1 for the policy, 11 for the task class.
  std::vector<group_t> groups = log_item("7", class_time("7", "yearly_job_t"));
  append(groups, {number_value("8", "Job", "State", 1), text_value("8", "Action", "Class", "mail_job_t"),
                  text_value("8", "Action", "Name", "mail")});
  append(groups, class_time("8", "at_start_job_t"));
  ASSERT_TRUE(build(groups));
  EXPECT_EQ(0u, job_count(sets_));
  EXPECT_EQ(std::vector<std::string>{"scheduling policy \"yearly_job_t\" is not supported"}, lines_at(1));
  EXPECT_EQ(std::vector<std::string>{"[Scheduler] task_class \"mail_job_t\" is not supported"}, lines_at(11));
}

TEST_F(schedule_build_t, items_are_built_in_byte_order_of_ids_and_ids_0_and_empty_are_dropped_silently) {
  std::vector<group_t> groups;
  // Added as 9 then 10 but expected as 10 then 9, because the ids compare as text and '1' sorts
  // before '9'. Both are disabled so that each leaves a line that reveals the order.
  append(groups, log_item("9", class_time("9", "at_start_job_t"), 0));
  append(groups, log_item("10", class_time("10", "at_start_job_t"), 0));
  // This item and the next are enabled and otherwise complete, so only their ids can be the reason
  // that no job and no line comes of them.
  append(groups, log_item("0", class_time("0", "at_start_job_t")));
  append(groups, log_item("%Z", class_time("%Z", "at_start_job_t")));
  ASSERT_TRUE(build(groups));
  EXPECT_EQ((std::vector<std::string>{"Skipping disabled job with id 10", "Skipping disabled job with id 9"}),
            lines_at(11));
  EXPECT_TRUE(lines_at(1).empty());
  EXPECT_EQ(0u, job_count(sets_));
}

TEST_F(schedule_build_t, every_kind_of_job_and_task_is_built_with_its_fields) {
  std::vector<group_t> groups;
  append(groups, log_item("1", class_time("1", "at_start_job_t")));
  append(groups, log_item("2", class_time("2", "at_end_job_t")));
  append(groups, log_item("3", {text_value("3", "Time", "Class", "every_N_mins_job_t"),
                                number_value("3", "Time", "Every", 0)}));
  append(groups,
         log_item("4", {text_value("4", "Time", "Class", "hourly_job_t"), number_value("4", "Time", "Minute", 75)}));
  append(groups, log_item("5", dated_time("5", "weekly_job_t", 6)));
  append(groups, log_item("6", dated_time("6", "weekly_job_t", 0)));
  append(groups, log_item("7", dated_time("7", "monthly_job_t", 31)));
  append(groups, {number_value("8", "Job", "State", 1), text_value("8", "Action", "Class", "run_job_t"),
                  text_value("8", "Action", "Name", "run"), flag_value("8", "Action", "Synchronous", true),
                  text_value("8", "Action", "Path", "/bin/sh"),
                  text_value("8", "Action", "Args", "-c 'ls /proc/$$/fd; read x'")});
  append(groups, class_time("8", "at_start_job_t"));
  append(groups, {number_value("9", "Job", "State", 1), text_value("9", "Action", "Class", "unix_escan_job_t"),
                  text_value("9", "Action", "Name", "scan"),
                  text_value("9", "Action", "ScanMode", "1FFFFFFFFFFFFF0000000000 0 0")});
  append(groups, class_time("9", "at_end_job_t"));
  ASSERT_TRUE(build(groups));
  // Items 1 and 8 run at start, 2 and 9 at end, and 3 to 7 are periodic.
  ASSERT_EQ(2u, sets_.at_start_jobs.size());
  ASSERT_EQ(2u, sets_.at_end_jobs.size());
  ASSERT_EQ(5u, sets_.periodic_jobs.size());
  // The loop recognises each job by its class and so does not depend on the order within the set.
  for (const scheduler::periodic_job_ptr_t& job : sets_.periodic_jobs) {
    SCOPED_TRACE(job->task->name);
    if (auto every = boost::dynamic_pointer_cast<scheduler::every_n_mins_job_t>(job)) {
      // Every was given as 0 and is raised to 1, which puts the next run one minute after the
      // build.
      EXPECT_EQ(1u, every->minutes);
      EXPECT_EQ(at("2026-12-10 01:01:00"), every->next_run);
    } else if (auto hourly = boost::dynamic_pointer_cast<scheduler::hourly_job_t>(job)) {
      // Minute 75 is kept as given, not reduced to 15. Counted from the start of the current hour,
      // 01:00 plus 75 minutes is 02:15.
      EXPECT_EQ(75u, hourly->minute);
      EXPECT_EQ(at("2026-12-10 02:15:00"), hourly->next_run);
    } else if (auto weekly = boost::dynamic_pointer_cast<scheduler::weekly_job_t>(job)) {
      // Day 6 is Sunday, Day 0 Monday.
      EXPECT_EQ(weekly->task->name == "job 5" ? 0 : 1, weekly->weekday.as_number());
      // From Thursday the 10th, the next Sunday is the 13th and the next Monday the 14th.
      EXPECT_EQ(weekly->task->name == "job 5" ? at("2026-12-13 08:00:00") : at("2026-12-14 08:00:00"),
                weekly->next_run);
    } else if (auto monthly = boost::dynamic_pointer_cast<scheduler::monthly_job_t>(job)) {
      EXPECT_EQ(31u, monthly->day);
      EXPECT_EQ(at("2026-12-31 08:00:00"), monthly->next_run);
    } else {
      ADD_FAILURE() << "unexpected job kind";
    }
  }
  // Without this flag the test would pass even if no run task had been built, as the loop skips
  // tasks of other classes.
  bool run_seen = false;
  for (const scheduler::at_start_job_ptr_t& job : sets_.at_start_jobs) {
    auto run = boost::dynamic_pointer_cast<scheduler::run_task_t>(job->task);
    if (!run) continue;
    run_seen = true;
    EXPECT_TRUE(run->synchronous);
    EXPECT_EQ("/bin/sh", run->path);
    // The quotes group the second argument and are then removed; its spaces, semicolon and $$ stay
    // as they were, with no shell expansion at this stage.
    EXPECT_EQ((std::vector<std::string>{"-c", "ls /proc/$$/fd; read x"}), run->args);
  }
  EXPECT_TRUE(run_seen);
  bool scan_seen = false;
  for (const scheduler::at_end_job_ptr_t& job : sets_.at_end_jobs) {
    auto scan = boost::dynamic_pointer_cast<scheduler::escan_task_t>(job->task);
    if (!scan) continue;
    scan_seen = true;
    EXPECT_EQ("scan", scan->name);
    // The settings text is carried over unchanged, and the same text must appear in the debug line
    // checked at the end.
    EXPECT_EQ("1FFFFFFFFFFFFF0000000000 0 0", scan->settings);
  }
  EXPECT_TRUE(scan_seen);
  const std::vector<std::string> debug = lines_at(11);
  EXPECT_NE(debug.end(),
            std::find(debug.begin(), debug.end(), "[Scheduler] Escan settings: 1FFFFFFFFFFFFF0000000000 0 0"));
}

}  // namespace
