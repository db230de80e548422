// Runs as an unprivileged user (see cmake/testing.cmake): the queue writes through the real cache manager, which
// refuses to create items as root.
//
// The message queue over a real cache directory and a real server protocol client that never connects: every command
// stays unanswered.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/agent/msg_queue_rig.h"
#include "tests/support/capture_logger.h"

namespace {

using namespace msg_queue_rig_n;

std::string journal_of(const char* item) { return std::string(item) + journal_suffix; }

off_t size_of(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

std::vector<std::string> statistics_texts(int from, int to) {
  std::vector<std::string> texts;
  for (int i = from; i < to; ++i) texts.push_back("record " + std::to_string(i));
  return texts;
}

// The text each STATISTICS wire line carries after its stamp.
std::vector<std::string> texts_of(const std::vector<std::string>& wires) {
  std::vector<std::string> texts;
  for (const std::string& wire : wires) {
    const size_t stamp = wire.find(' ', wire.find(' ') + 1);
    texts.push_back(stamp == std::string::npos ? wire : wire.substr(stamp + 1));
  }
  return texts;
}

TEST(msg_queue_test, every_report_is_stored_when_its_call_returns_and_a_restart_keeps_it_with_its_stamp) {
  temp_dir_t dir;
  std::vector<std::string> stats, saves, jobs;
  {
    run_t run(dir);
    run.queue().add_begin("r1", 30, "user", 512, 9);
    EXPECT_EQ(1u, run.stored<stat_queue_t>("stat-queue").size());
    run.queue().add_end("r1", 30, 0);
    run.queue().add_virus("client", 1, 2, 3, 4, "Eicar", "/f", "info", "host");
    run.queue().add_statistics("1 2 3");
    run.queue().save_config(3, config_of("k", "v"));
    run.queue().add_job_executed(true, "job", "done");
    stats = run.stored<stat_queue_t>("stat-queue");
    saves = run.stored<conf_queue_t>("conf-queue");
    jobs = run.stored<jobx_queue_t>("jobx-queue");
    ASSERT_EQ(4u, stats.size());
    EXPECT_TRUE(starts_with(stats[0], "BEGIN ")) << stats[0];
    EXPECT_TRUE(starts_with(stats[1], "END ")) << stats[1];
    EXPECT_TRUE(starts_with(stats[2], "VIRUS ")) << stats[2];
    EXPECT_TRUE(starts_with(stats[3], "STATISTICS ")) << stats[3];
    EXPECT_EQ(std::vector<std::string>{"SAVECONFIG 3 k v"}, saves);
    ASSERT_EQ(1u, jobs.size());
    EXPECT_FALSE(run.queue().configs_sent());
  }
  run_t restart(dir);
  EXPECT_EQ(stats, restart.stored<stat_queue_t>("stat-queue")) << "loading at start removed or changed the items";
  restart.queue().add_statistics("4");
  const std::vector<std::string> after = restart.stored<stat_queue_t>("stat-queue");
  ASSERT_EQ(5u, after.size()) << "the records read at start were not kept";
  EXPECT_EQ(stats, std::vector<std::string>(after.begin(), after.begin() + 4)) << "stamps or order changed";
  EXPECT_EQ(saves, restart.stored<conf_queue_t>("conf-queue"));
  EXPECT_EQ(jobs, restart.stored<jobx_queue_t>("jobx-queue"));
  EXPECT_FALSE(restart.queue().configs_sent()) << "a save read back from the cache counted as sent";
}

TEST(msg_queue_test, newer_save_replaces_the_queued_one_of_its_application) {
  temp_dir_t dir;
  run_t run(dir);
  run.queue().save_config(3, config_of("k", "old"));
  run.queue().save_config(4, config_of("k", "other"));
  run.queue().save_config(3, config_of("k", "new"));
  EXPECT_EQ((std::vector<std::string>{"SAVECONFIG 3 k new", "SAVECONFIG 4 k other"}),
            run.stored<conf_queue_t>("conf-queue"));
}

TEST(msg_queue_test, an_unreadable_item_is_set_aside_and_the_other_queues_load) {
  temp_dir_t dir;
  {
    run_t first(dir);
    first.queue().add_statistics("kept");
    first.queue().add_job_executed(false, "kept job", "m");
    first.stop();
    first.cache().store("conf-queue", "22 serialization::archive 18 0 0 999 0 0 0 1 3 x");
  }
  const std::string damaged_jobs = "not a protected file";
  dir.write("jobx-queue", damaged_jobs);
  const capture_logger_t* log = install_capture_logger();
  run_t run(dir);
  EXPECT_EQ(2, count_starting(log->texts(), "[Msg queue] Failed to load message queues from cache: "));
  EXPECT_EQ(1u, run.stored<stat_queue_t>("stat-queue").size());
  EXPECT_TRUE(exists(dir / "conf-queue.bad")) << "the damaged archive was not set aside";
  EXPECT_TRUE(exists(dir / "jobx-queue.bad")) << "the item the cache could not read was not set aside";
  EXPECT_EQ(damaged_jobs, read_file(dir / "jobx-queue.bad"));
  EXPECT_TRUE(run.queue().configs_sent());
  run.queue().add_job_executed(true, "new", "m");
  EXPECT_EQ(1u, run.stored<jobx_queue_t>("jobx-queue").size());
  EXPECT_EQ(damaged_jobs, read_file(dir / "jobx-queue.bad")) << "the set-aside bytes were touched";
}

TEST(msg_queue_test, a_null_record_in_a_stored_queue_is_passed_over) {
  temp_dir_t dir;
  {
    run_t first(dir);
    first.stop();
    stat_queue_t records;
    records.push_back(nullptr);
    records.push_back(new statistics_cmd_t("after the null"));
    store_cached(first.cache(), "stat-queue", records);
  }
  run_t run(dir);
  run.queue().add_statistics("new");
  const std::vector<std::string> stats = run.stored<stat_queue_t>("stat-queue");
  ASSERT_EQ(2u, stats.size());
  EXPECT_NE(std::string::npos, stats[0].find(" after the null")) << stats[0];
}

// Every report made after the drop was answered as kept: it belongs to the next identity and waits for its login,
// through further drops before that login (a registration that waits) and across a restart.
TEST(msg_queue_test, a_drop_discards_what_came_before_it_and_keeps_every_report_that_comes_after) {
  temp_dir_t dir;
  run_t run(dir);
  run.queue().add_begin("before", 1, "u", 1, 1);
  run.queue().save_config(3, config_of("k", "before"));
  run.queue().add_job_executed(true, "before", "m");
  ASSERT_TRUE(exists(dir / "stat-queue.journal"));
  run.drop_server_data();
  ASSERT_TRUE(wait_until([&] {
    for (const char* name : {"stat-queue", "conf-queue", "jobx-queue"}) {
      if (exists(dir / name) || exists(dir / (std::string(name) + ".journal"))) return false;
    }
    return true;
  })) << "the queue's items or journals outlived the drop";
  EXPECT_TRUE(run.queue().configs_sent());
  run.queue().add_begin("after", 1, "u", 1, 1);
  run.queue().add_end("after", 1, 0);
  run.queue().add_virus("client", 1, 2, 3, 4, "Eicar", "/f", "info", "host");
  run.queue().add_statistics("after");
  run.queue().save_config(3, config_of("k", "after"));
  run.queue().add_job_executed(true, "after", "m");
  EXPECT_FALSE(run.queue().configs_sent()) << "the save made after the drop was not queued";
  const std::vector<std::string> stats = run.stored<stat_queue_t>("stat-queue");
  const std::vector<std::string> jobs = run.stored<jobx_queue_t>("jobx-queue");
  ASSERT_EQ(4u, stats.size());
  EXPECT_TRUE(starts_with(stats[0], "BEGIN ")) << stats[0];
  EXPECT_NE(std::string::npos, stats[0].find(" after ")) << stats[0];
  EXPECT_EQ(std::vector<std::string>{"SAVECONFIG 3 k after"}, run.stored<conf_queue_t>("conf-queue"));
  ASSERT_EQ(1u, jobs.size());
  EXPECT_NE(std::string::npos, jobs[0].find(" after ")) << jobs[0];

  // The cache manager removes the items at every drop; the queue writes them anew.
  for (const char* name : {"stat-queue", "conf-queue", "jobx-queue"}) run.cache().remove(name);
  run.drop_server_data();
  // The compaction writes each item whole and then removes its journal; read in between, the journal would be
  // replayed over the item that already holds its records.
  ASSERT_TRUE(wait_until([&] {
    for (const char* name : {"stat-queue", "conf-queue", "jobx-queue"}) {
      if (!exists(dir / name) || exists(dir / (std::string(name) + ".journal"))) return false;
    }
    return true;
  })) << "a second drop before any login lost what the first one's successor kept";
  EXPECT_EQ(stats, run.stored<stat_queue_t>("stat-queue"));
  EXPECT_EQ(jobs, run.stored<jobx_queue_t>("jobx-queue"));
  run.stop();
  run_t restart(dir);
  EXPECT_EQ(stats, restart.stored<stat_queue_t>("stat-queue")) << "reports kept after the drop were lost at stop";
  EXPECT_EQ(std::vector<std::string>{"SAVECONFIG 3 k after"}, restart.stored<conf_queue_t>("conf-queue"));
}

// With a login stored, the drop repeats at every start until a login succeeds (an expired account, a refused
// login): the cleared state outlives the run in the marker item, so what came after the first drop stays.
TEST(msg_queue_test, a_drop_repeated_after_a_restart_keeps_what_came_after_the_first_until_a_login) {
  temp_dir_t dir;
  const std::string marker = dir / queue_cleared_item;
  {
    run_t run(dir);
    run.queue().add_statistics("before");
    run.drop_server_data();
    ASSERT_TRUE(exists(marker));
    run.queue().add_statistics("after");
  }
  run_t restart(dir);
  restart.drop_server_data();
  // Stored once it returns, and with it the compaction of the drop.
  restart.queue().add_statistics("later");
  EXPECT_EQ((std::vector<std::string>{"after", "later"}), texts_of(restart.stored<stat_queue_t>("stat-queue")));
  EXPECT_TRUE(exists(marker));
  restart.logged_in();
  EXPECT_FALSE(exists(marker)) << "the mark outlived the login";
  restart.drop_server_data();
  restart.queue().add_statistics("next identity");
  EXPECT_EQ(std::vector<std::string>{"next identity"}, texts_of(restart.stored<stat_queue_t>("stat-queue")))
      << "a drop after the login kept what that login had queued";
}

TEST(msg_queue_test, stop_with_the_connection_down_returns_at_once_and_keeps_everything) {
  temp_dir_t dir;
  run_t run(dir, short_waits(std::chrono::seconds(5)));
  run.queue().add_statistics("s");
  run.queue().add_job_executed(true, "j", "m");
  const auto before = std::chrono::steady_clock::now();
  run.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(1u, run.stored<stat_queue_t>("stat-queue").size());
  EXPECT_EQ(1u, run.stored<jobx_queue_t>("jobx-queue").size());
}

}  // namespace

TEST(msg_queue_test, an_enqueue_appends_to_the_journal_and_leaves_the_item_alone) {
  temp_dir_t dir;
  {
    run_t first(dir);
    for (const std::string& text : statistics_texts(0, 50)) first.queue().add_statistics(text);
  }
  const std::string item = read_file(dir / "stat-queue");
  ASSERT_FALSE(item.empty());
  run_t run(dir);
  run.queue().add_statistics("record 50");
  EXPECT_EQ(item, read_file(dir / "stat-queue")) << "an enqueue rewrote the whole item";
  EXPECT_GT(size_of(dir / journal_of("stat-queue")), 0);
  EXPECT_EQ(statistics_texts(0, 51), texts_of(run.stored<stat_queue_t>("stat-queue")));
}

TEST(msg_queue_test, a_journal_that_outgrows_its_item_is_folded_into_it) {
  temp_dir_t dir;
  run_t run(dir);
  std::vector<std::string> texts = statistics_texts(0, 300);
  for (std::string& text : texts) text += " " + std::string(400, 'x');
  off_t largest_journal = 0;
  for (const std::string& text : texts) {
    run.queue().add_statistics(text);
    largest_journal = std::max(largest_journal, size_of(dir / journal_of("stat-queue")));
  }
  EXPECT_TRUE(exists(dir / "stat-queue")) << "the journal was never compacted";
  EXPECT_LT(largest_journal, static_cast<off_t>(journal_floor + 1024)) << "the journal grew past its bound";
  EXPECT_EQ(texts, texts_of(run.stored<stat_queue_t>("stat-queue")));
}

TEST(msg_queue_test, a_clean_stop_leaves_plain_items_and_no_journal) {
  temp_dir_t dir;
  std::vector<std::string> stats, saves, jobs;
  {
    run_t run(dir);
    for (const std::string& text : statistics_texts(0, 3)) run.queue().add_statistics(text);
    run.queue().save_config(3, config_of("k", "v"));
    run.queue().add_job_executed(true, "job", "done");
    stats = run.stored<stat_queue_t>("stat-queue");
    saves = run.stored<conf_queue_t>("conf-queue");
    jobs = run.stored<jobx_queue_t>("jobx-queue");
    run.stop();
    for (const char* name : {"stat-queue", "conf-queue", "jobx-queue"}) {
      EXPECT_FALSE(exists(dir / journal_of(name))) << name;
    }
    // What an agent without journals reads: the item alone, as one archive.
    stat_queue_t plain_stats;
    load_cached(run.cache(), "stat-queue", plain_stats);
    ASSERT_EQ(3u, plain_stats.size());
    EXPECT_EQ(stats.front(), wire_of(*plain_stats.front()));
    conf_queue_t plain_saves;
    load_cached(run.cache(), "conf-queue", plain_saves);
    ASSERT_EQ(1u, plain_saves.count(3));
    EXPECT_EQ(saves.front(), wire_of(*plain_saves[3]));
    jobx_queue_t plain_jobs;
    load_cached(run.cache(), "jobx-queue", plain_jobs);
    ASSERT_EQ(1u, plain_jobs.size());
    EXPECT_EQ(jobs.front(), wire_of(**plain_jobs.begin()));
  }
  EXPECT_EQ(3u, stats.size());
  run_t restart(dir);
  EXPECT_EQ(stats, restart.stored<stat_queue_t>("stat-queue"));
  EXPECT_EQ(saves, restart.stored<conf_queue_t>("conf-queue"));
  EXPECT_EQ(jobs, restart.stored<jobx_queue_t>("jobx-queue"));
}

// A journal the queue cannot write (here a directory in its place) leaves every change to the item, written whole
// before the call returns, and says so once.
TEST(msg_queue_test, without_a_usable_journal_every_change_is_written_whole) {
  temp_dir_t dir;
  const capture_logger_t* log = install_capture_logger();
  run_t run(dir);
  ASSERT_EQ(0, ::mkdir((dir / journal_of("stat-queue")).c_str(), 0700));
  for (int i = 0; i < 3; ++i) {
    run.queue().add_statistics("record " + std::to_string(i));
    stat_queue_t records;
    load_cached(run.cache(), "stat-queue", records);
    EXPECT_EQ(static_cast<size_t>(i + 1), records.size()) << "the record was not written when the call returned";
  }
  EXPECT_EQ(1, count_starting(log->texts(), "[Msg queue] Failed to write journal, the queue's item is written whole "
                                            "instead: "));
}

size_t stored_records(run_t& run, const std::string& item) {
  if (item == "stat-queue") return run.stored<stat_queue_t>("stat-queue").size();
  if (item == "conf-queue") return run.stored<conf_queue_t>("conf-queue").size();
  return run.stored<jobx_queue_t>("jobx-queue").size();
}

// Neither the journal (a directory in its place) nor the item (a directory at its path, which no file can be renamed
// over) can be written. The caller must learn it, and the record must be gone from the queue: a later write would
// otherwise store, and the client send, a report its daemon was told was not kept and sends again.
TEST(msg_queue_test, an_enqueue_that_cannot_be_stored_throws_and_leaves_its_record_out_of_the_queue) {
  struct case_t {
    const char* item;
    std::function<void(msg_queue_t&)> enqueue;
  } cases[] = {
      {"stat-queue", [](msg_queue_t& queue) { queue.add_begin("r1", 30, "user", 512, 9); }},
      {"stat-queue", [](msg_queue_t& queue) { queue.add_virus("client", 1, 2, 3, 4, "Eicar", "/f", "i", "h"); }},
      {"stat-queue", [](msg_queue_t& queue) { queue.add_statistics("1 2 3"); }},
      {"conf-queue", [](msg_queue_t& queue) { queue.save_config(3, config_of("k", "v")); }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.item);
    temp_dir_t dir;
    run_t run(dir);
    const std::string journal = dir / journal_of(c.item);
    ASSERT_EQ(0, ::mkdir(journal.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((dir / c.item).c_str(), 0700));
    EXPECT_THROW(c.enqueue(run.queue()), record_not_stored_t);
    ASSERT_EQ(0, ::rmdir(journal.c_str()));
    ASSERT_EQ(0, ::rmdir((dir / c.item).c_str()));
    c.enqueue(run.queue());
    EXPECT_EQ(1u, stored_records(run, c.item)) << "the record that was not stored came back";
    run.stop();
    EXPECT_EQ(1u, stored_records(run, c.item));
  }
}

// Neither the journal nor the item of a queue can be written, as on a full disk.
void block_writes(const temp_dir_t& dir, const char* item) {
  ASSERT_EQ(0, ::mkdir((dir / journal_of(item)).c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((dir / item).c_str(), 0700));
}

void unblock_writes(const temp_dir_t& dir, const char* item) {
  ASSERT_EQ(0, ::rmdir((dir / journal_of(item)).c_str()));
  ASSERT_EQ(0, ::rmdir((dir / item).c_str()));
}

std::vector<std::string> warnings_and_errors(const capture_logger_t& log) {
  std::vector<std::string> texts;
  for (const capture_logger_t::line_t& line : log.lines()) {
    if (line.level >= 0 && line.level <= 2) texts.push_back(line.text);
  }
  return texts;
}

// A daemon sends again what was refused: a line for each refusal would fill the disk whose space ran out. Within the
// interval (an hour here) the refusals after the first are only counted; the write that works again says how many.
TEST(msg_queue_test, failing_writes_are_logged_once_with_their_cause_and_their_end_with_the_number_refused) {
  temp_dir_t dir;
  const capture_logger_t* log = install_capture_logger();
  msg_queue_options_t options = short_waits();
  options.failure_lines = std::chrono::hours(1);
  run_t run(dir, options);
  block_writes(dir, "stat-queue");
  for (int i = 0; i < 5; ++i) EXPECT_THROW(run.queue().add_statistics(std::to_string(i)), record_not_stored_t);
  unblock_writes(dir, "stat-queue");
  run.queue().add_statistics("kept");
  const std::vector<std::string> lines = warnings_and_errors(*log);
  ASSERT_EQ(3u, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(starts_with(lines[0], "[Msg queue] Failed to write journal, ")) << lines[0];
  EXPECT_TRUE(starts_with(lines[1], "[Msg queue] Failed to store message queues to cache: Failed to write file " +
                                        (dir / "stat-queue") + ": "))
      << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find(std::strerror(EISDIR))) << "without the system's reason: " << lines[1];
  EXPECT_EQ("[Msg queue] Message queues are stored to cache again; 5 reports were refused meanwhile", lines[2]);
  if_logger_t::Log.replace(nullptr);
}

// The end of a run comes from the keeper when its daemon's connection closed, a job's report when its run is over:
// there is no one to tell it was not stored, so it must not be dropped. It is written once the item can be written,
// without any other report to carry it, and a record refused meanwhile is still refused.
TEST(msg_queue_test, an_end_or_a_job_report_that_cannot_be_stored_is_held_and_stored_once_the_item_can_be_written) {
  struct case_t {
    const char* item;
    std::function<void(msg_queue_t&)> held;
    std::function<void(msg_queue_t&)> refused;
    const char* refused_item;
    const char* start;
    const char* text;
  } cases[] = {
      {"stat-queue", [](msg_queue_t& queue) { queue.add_end("r1", 30, 0); },
       [](msg_queue_t& queue) { queue.add_begin("r2", 30, "user", 512, 9); }, "stat-queue", "END ", " r1 30 0"},
      {"jobx-queue", [](msg_queue_t& queue) { queue.add_job_executed(false, "job", "failed to start"); },
       [](msg_queue_t& queue) { queue.save_config(3, config_of("k", "v")); }, "conf-queue", "JOBEXECUTED ", " job "},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.item);
    temp_dir_t dir;
    std::vector<std::string> stored;
    {
      run_t run(dir);
      const std::set<std::string> blocked = {c.item, c.refused_item};
      for (const std::string& item : blocked) block_writes(dir, item.c_str());
      c.held(run.queue());
      EXPECT_THROW(c.refused(run.queue()), record_not_stored_t);
      // The queue that refused is empty, and an empty queue has no item: a retry may have removed that directory
      // as its item already.
      for (const std::string& item : blocked) {
        for (const std::string& path : {dir / journal_of(item.c_str()), dir / item}) {
          EXPECT_TRUE(::rmdir(path.c_str()) == 0 || errno == ENOENT) << path << ": " << std::strerror(errno);
        }
      }
      ASSERT_TRUE(wait_until([&] { return exists(dir / c.item); })) << "the held record was never written";
      stored = c.item == std::string("stat-queue") ? run.stored<stat_queue_t>(c.item)
                                                   : run.stored<jobx_queue_t>(c.item);
      ASSERT_EQ(1u, stored.size());
      EXPECT_TRUE(starts_with(stored[0], c.start) && stored[0].find(c.text) != std::string::npos) << stored[0];
    }
    run_t restart(dir);
    EXPECT_EQ(stored, c.item == std::string("stat-queue") ? restart.stored<stat_queue_t>(c.item)
                                                          : restart.stored<jobx_queue_t>(c.item));
  }
}

// The journal as a run killed mid-stream leaves it: written through the last record acknowledged, and the item as
// the stop's compaction wrote it (used by the stale case only).
struct killed_run_t {
  std::string journal;
  std::vector<off_t> frame_ends;  // the journal's size after the base and each record
  std::string compacted_item;
};

killed_run_t run_and_keep_the_journal(const temp_dir_t& dir, int records) {
  killed_run_t killed;
  run_t run(dir);
  for (const std::string& text : statistics_texts(0, records)) {
    run.queue().add_statistics(text);
    killed.frame_ends.push_back(size_of(dir / journal_of("stat-queue")));
  }
  killed.journal = read_file(dir / journal_of("stat-queue"));
  run.stop();
  killed.compacted_item = read_file(dir / "stat-queue");
  return killed;
}

TEST(msg_queue_test, a_start_replays_the_journal_a_kill_left_and_copes_with_its_damage) {
  struct case_t {
    const char* name;
    std::function<std::string(const killed_run_t&)> journal;
    bool keep_compacted_item;
    std::vector<std::string> loaded;
    bool set_aside;
    const char* log_line;
  };
  const case_t cases[] = {
      {"whole journal", [](const killed_run_t& k) { return k.journal; }, false, statistics_texts(0, 5), false,
       nullptr},
      {"last frame cut off", [](const killed_run_t& k) { return k.journal.substr(0, k.journal.size() - 7); }, false,
       statistics_texts(0, 4), false, "[Msg queue] Ignored the cut-off last entry of "},
      {"only the head of the last frame",
       [](const killed_run_t& k) { return k.journal.substr(0, static_cast<size_t>(k.frame_ends[3]) + 20); }, false,
       statistics_texts(0, 4), false, "[Msg queue] Ignored the cut-off last entry of "},
      {"a byte of the third record flipped",
       [](const killed_run_t& k) {
         std::string bytes = k.journal;
         bytes[static_cast<size_t>(k.frame_ends[1]) + 50] ^= 0x20;
         return bytes;
       },
       false, statistics_texts(0, 2), true, "[Msg queue] Failed to load message queues from cache: "},
      {"begun on the item the stop wrote after it", [](const killed_run_t& k) { return k.journal; }, true,
       statistics_texts(0, 5), false, nullptr},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t dir;
    const killed_run_t killed = run_and_keep_the_journal(dir, 5);
    ASSERT_EQ(5u, killed.frame_ends.size());
    if (!c.keep_compacted_item) {
      ASSERT_EQ(0, ::unlink((dir / "stat-queue").c_str()));
    }
    const std::string journal = c.journal(killed);
    dir.write(journal_of("stat-queue"), journal);
    const capture_logger_t* log = install_capture_logger();
    run_t run(dir);
    EXPECT_EQ(c.loaded, texts_of(run.stored<stat_queue_t>("stat-queue")));
    EXPECT_EQ(c.set_aside, exists(dir / (journal_of("stat-queue") + ".bad")));
    if (c.set_aside) {
      EXPECT_EQ(journal, read_file(dir / (journal_of("stat-queue") + ".bad")));
    }
    EXPECT_EQ(0, size_of(dir / journal_of("stat-queue"))) << "the replayed journal was not folded into its item";
    if (c.log_line != nullptr) {
      EXPECT_EQ(1, count_starting(log->texts(), c.log_line));
    }
  }
}

// A child process queues records and reports each call that returned; it is killed with SIGKILL mid-stream, often
// inside a write or a compaction. Every acknowledged record must be there after a start, in order, once.
TEST(msg_queue_test, records_acknowledged_before_a_kill_survive_it) {
  temp_dir_t dir;
  int acks[2];
  ASSERT_EQ(0, ::pipe(acks));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    run_t run(dir);
    for (int i = 0;; ++i) {
      run.queue().add_statistics("record " + std::to_string(i));
      if (i % 10 == 0) run.queue().add_job_executed(true, "job " + std::to_string(i), "m");
      const char ack = 'a';
      if (::write(acks[1], &ack, 1) != 1) ::_exit(1);
    }
  }
  ::close(acks[1]);
  int acknowledged = 0;
  char ack = 0;
  // Past the first compactions, so that the kill finds a journal begun on a rewritten item.
  while (acknowledged < 600 && ::read(acks[0], &ack, 1) == 1) ++acknowledged;
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ::close(acks[0]);
  ASSERT_EQ(600, acknowledged);

  run_t run(dir);
  const std::vector<std::string> loaded = texts_of(run.stored<stat_queue_t>("stat-queue"));
  ASSERT_GE(loaded.size(), static_cast<size_t>(acknowledged));
  EXPECT_EQ(statistics_texts(0, static_cast<int>(loaded.size())), loaded) << "records lost, doubled or reordered";
  EXPECT_GE(run.stored<jobx_queue_t>("jobx-queue").size(), 60u);
  EXPECT_FALSE(exists(dir / (journal_of("stat-queue") + ".bad"))) << "a kill left a journal read as damaged";
}

// The check-only run loads the queues as every start does, but must leave the files to the agent that owns them.
TEST(msg_queue_test, a_check_only_run_leaves_the_items_and_journals_as_they_were) {
  temp_dir_t dir;
  {
    run_t first(dir);
    first.queue().add_statistics("in the item");
  }
  run_t running(dir);
  running.queue().add_statistics("in the journal");
  const std::string item = read_file(dir / "stat-queue");
  const std::string journal = read_file(dir / journal_of("stat-queue"));
  ASSERT_FALSE(journal.empty());
  {
    run_t check(dir, short_waits(), run_mode_t::check_only);
    check.queue().add_statistics("only in memory");
  }
  EXPECT_EQ(item, read_file(dir / "stat-queue"));
  EXPECT_EQ(journal, read_file(dir / journal_of("stat-queue"))) << "the check-only run changed the journal";
}
