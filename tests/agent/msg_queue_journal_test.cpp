// The journal's frames and entries, without files: what a start makes of the bytes a run appended.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/msg_queue_journal.h"
#include "agent/msg_queue_records.h"

namespace {

// Frames are made and replayed under this one key. A frame made under another key fails at its
// length field, before its entry is looked at.
const char key[] = "1234567";

typedef boost::intrusive_ptr<stat_cmd_t> stat_ptr;
typedef boost::intrusive_ptr<conf_cmd_t> conf_ptr;
typedef boost::intrusive_ptr<jobx_cmd_t> jobx_ptr;

app_config_t config_of(const char* value) {
  app_config_t config;
  config["k"] = value;
  return config;
}

// Each entry gets a frame of its own, in the order given, behind a base entry made from the item's
// text. Replay compares that base with the item text it is handed, so a test that wants its
// entries applied must pass the same text to both.
std::string journal_of(const std::string& item_text, const std::vector<std::string>& entries) {
  std::string bytes = journal_frame(key, base_entry(item_text));
  for (const std::string& entry : entries) bytes += journal_frame(key, entry);
  return bytes;
}

// The downcast is unchecked, so the queue may hold statistics_cmd_t records only; a begin, end or
// virus record here would be undefined behaviour.
std::vector<std::string> texts_of(const stat_records_t& records) {
  std::vector<std::string> texts;
  for (const stat_ptr& record : records) texts.push_back(static_cast<const statistics_cmd_t&>(*record).text);
  return texts;
}

// An empty result means that nothing was thrown. Callers compare the result with an expected
// message, so an action that wrongly succeeds fails them too. Exceptions not derived from
// std::exception pass through to the test.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

TEST(msg_queue_journal_test, every_entry_replays_to_the_queue_that_wrote_it) {
  const stat_ptr first(new statistics_cmd_t("first"));
  const stat_ptr second(new statistics_cmd_t("second"));
  stat_records_t stats;
  // The answer names no record: it takes the front one. After first and second are queued it
  // removes first, so second alone is left.
  const journal_replay_t stat_replay = replay_journal(
      key, "", journal_of("", {added_entry(first), added_entry(second), sent_front_entry()}), stats);
  EXPECT_TRUE(stat_replay.damage.empty()) << stat_replay.damage;
  EXPECT_EQ(std::vector<std::string>{"second"}, texts_of(stats));

  // Saves are keyed by application id. The old save goes in under 3, the other under 4, the new
  // one overwrites 3, and the answer removes 4, which leaves the new save alone.
  const conf_ptr old_save(new conf_cmd_t(3, config_of("old")));
  const conf_ptr new_save(new conf_cmd_t(3, config_of("new")));
  const conf_ptr other_save(new conf_cmd_t(4, config_of("other")));
  conf_records_t saves;
  const journal_replay_t conf_replay = replay_journal(
      key, "",
      journal_of("", {added_entry(old_save), added_entry(other_save), added_entry(new_save), sent_entry(*other_save)}),
      saves);
  EXPECT_TRUE(conf_replay.damage.empty()) << conf_replay.damage;
  ASSERT_EQ(1u, saves.size());
  EXPECT_EQ("k new", saves[3]->config_text) << "a later save did not replace the earlier one";

  // Two reports alike in every field are one report twice: an answer takes one of them.
  const jobx_ptr job(new jobx_cmd_t(true, "job", "m"));
  // A copy rather than a second construction, because a newly made report would take its own
  // creation stamp and could differ from the first in that field.
  const jobx_ptr twin(new jobx_cmd_t(*job));
  const jobx_ptr other_job(new jobx_cmd_t(false, "other", "m"));
  jobx_records_t jobs;
  const journal_replay_t jobx_replay = replay_journal(
      key, "", journal_of("", {added_entry(job), added_entry(twin), added_entry(other_job), sent_entry(job)}), jobs);
  EXPECT_TRUE(jobx_replay.damage.empty()) << jobx_replay.damage;
  ASSERT_EQ(2u, jobs.size());
  // The size alone would not tell which reports are left: two remain as well if the answer took
  // the other job and kept both twins.
  int jobs_named_job = 0;
  for (const jobx_ptr& record : jobs) jobs_named_job += record->job_name == "job" ? 1 : 0;
  EXPECT_EQ(1, jobs_named_job);
}

// Each helper builds a queue of one record, applies the entry, checks that the record is still
// there alone, and hands back the error text for the loop to check.
TEST(msg_queue_journal_test, a_bad_entry_is_refused_and_changes_nothing) {
  const stat_ptr queued(new statistics_cmd_t("queued"));
  const conf_ptr save(new conf_cmd_t(3, config_of("v")));
  const jobx_ptr job(new jobx_cmd_t(true, "job", "m"));
  const jobx_ptr absent_job(new jobx_cmd_t(true, "other job", "m"));
  // A readable archive whose pointer is null, which Boost marks with class id -1. It must be
  // refused like an unreadable one, or a null record would sit in the queue until something
  // dereferenced it.
  const std::string null_record = "add 22 serialization::archive 19 0 -1\n";
  struct case_t {
    const char* name;
    std::string entry;
    std::function<std::string(const std::string&)> apply;  // applies to one queued record, returns the error
  };
  const auto to_stats = [&](const std::string& entry) {
    stat_records_t records{queued};
    const std::string error = error_of([&] { apply_entry(entry, records); });
    EXPECT_EQ(std::vector<std::string>{"queued"}, texts_of(records));
    return error;
  };
  const auto to_saves = [&](const std::string& entry) {
    conf_records_t records{{3, save}};
    const std::string error = error_of([&] { apply_entry(entry, records); });
    EXPECT_EQ(1u, records.count(3));
    EXPECT_EQ(1u, records.size());
    return error;
  };
  const auto to_jobs = [&](const std::string& entry) {
    jobx_records_t records{job};
    const std::string error = error_of([&] { apply_entry(entry, records); });
    EXPECT_EQ(1u, records.count(job));
    EXPECT_EQ(1u, records.size());
    return error;
  };
  // What may follow the word sent depends on the queue: nothing for statistics, an application id
  // for saves, a report for jobs. The id 4294967296 is 2^32, one more than 32 bits hold; cut to 32
  // bits it would turn into 0 instead of being refused.
  const case_t cases[] = {
      {"unknown word", "drop", to_stats},
      {"answer with an argument", "sent 1", to_stats},
      {"record that is no archive", "add nonsense", to_stats},
      {"null record", null_record, to_stats},
      {"save of another application answered", "sent 4", to_saves},
      {"application id not a number", "sent x3", to_saves},
      {"application id past 32 bits", "sent 4294967296", to_saves},
      {"answer with no id", "sent", to_saves},
      {"report not queued answered", sent_entry(absent_job), to_jobs},
      {"null report", null_record, to_jobs},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Position 0 means that the message begins with this prefix. If nothing was thrown the text is
    // empty, find gives npos, and the case fails.
    EXPECT_EQ(0u, c.apply(c.entry).find("Damaged journal entry: "));
  }
  // With nothing queued there is no front to remove, and popping an empty deque is undefined, so
  // the entry has to raise first.
  stat_records_t empty;
  EXPECT_EQ("Damaged journal entry: an answer with no record queued",
            error_of([&] { apply_entry(sent_front_entry(), empty); }));
}

TEST(msg_queue_journal_test, a_cut_anywhere_in_the_last_frame_reads_as_torn) {
  const std::string whole = journal_of("", {added_entry(stat_ptr(new statistics_cmd_t("kept")))});
  const std::string last = journal_frame(key, added_entry(stat_ptr(new statistics_cmd_t("cut"))));
  // The loop leaves out both ends: a cut of 0 bytes adds nothing to the whole journal, and a cut
  // of the full size is a complete frame, so neither is torn.
  for (size_t cut = 1; cut < last.size(); ++cut) {
    SCOPED_TRACE(cut);
    stat_records_t records;
    const journal_replay_t replay = replay_journal(key, "", whole + last.substr(0, cut), records);
    EXPECT_TRUE(replay.torn);
    // A torn tail is told apart from damage: the frames before it stay applied, and the damage
    // text stays empty.
    EXPECT_EQ("", replay.damage);
    EXPECT_EQ(std::vector<std::string>{"kept"}, texts_of(records));
  }
}

TEST(msg_queue_journal_test, a_journal_is_applied_only_to_the_item_it_was_begun_on) {
  const std::string added = added_entry(stat_ptr(new statistics_cmd_t("added")));
  struct case_t {
    const char* name;
    std::string bytes;
    bool stale;
    std::string damage;
    size_t applied;
  };
  // A base made from another item's text marks the journal stale, which is not damage, yet nothing
  // from it is applied. Without a base even a well-formed entry is refused. A journal of no bytes
  // is neither stale nor damaged, although it has no base either.
  const case_t cases[] = {
      {"begun on this item", journal_of("item text", {added}), false, "", 1},
      {"begun on an older item", journal_of("older item text", {added}), true, "", 0},
      {"no base first", journal_frame(key, added), false,
       "Damaged journal entry: it does not begin with its item's digest", 0},
      {"scrambled under another key", journal_frame("other", base_entry("item text")), false,
       "Damaged journal: bad frame length at byte 0", 0},
      {"nothing", "", false, "", 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    stat_records_t records;
    const journal_replay_t replay = replay_journal(key, "item text", c.bytes, records);
    EXPECT_EQ(c.stale, replay.stale);
    EXPECT_FALSE(replay.torn);
    EXPECT_EQ(c.damage, replay.damage);
    EXPECT_EQ(c.applied, records.size());
  }
}

}  // namespace
