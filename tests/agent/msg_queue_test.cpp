// Runs as an unprivileged user (see cmake/testing.cmake): the queue writes through the real cache manager, which
// refuses to create items as root.
//
// The message queue over a real cache directory and a real server protocol client that never connects: every command
// stays unanswered.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/agent/msg_queue_rig.h"
#include "tests/support/capture_logger.h"

namespace {

using namespace msg_queue_rig_n;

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

TEST(msg_queue_test, a_drop_of_the_server_data_removes_what_was_stored_but_keeps_later_statistics) {
  temp_dir_t dir;
  run_t run(dir);
  run.queue().add_begin("r", 1, "u", 1, 1);
  run.queue().save_config(3, config_of("k", "v"));
  run.queue().add_job_executed(true, "j", "m");
  ASSERT_TRUE(exists(dir / "stat-queue.journal"));
  run.drop_server_data();
  ASSERT_TRUE(wait_until([&] {
    for (const char* name : {"stat-queue", "conf-queue", "jobx-queue"}) {
      if (exists(dir / name) || exists(dir / (std::string(name) + ".journal"))) return false;
    }
    return true;
  })) << "the queue's items or journals outlived the drop";
  EXPECT_TRUE(run.queue().configs_sent());
  run.queue().add_begin("ignored while cleared", 1, "u", 1, 1);
  run.queue().save_config(3, config_of("k", "ignored"));
  run.queue().add_statistics("kept");
  const std::vector<std::string> stats = run.stored<stat_queue_t>("stat-queue");
  ASSERT_EQ(1u, stats.size());
  EXPECT_TRUE(starts_with(stats[0], "STATISTICS ")) << stats[0];
  EXPECT_TRUE(run.queue().configs_sent());
  run.stop();
  EXPECT_EQ(stats, run.stored<stat_queue_t>("stat-queue")) << "statistics accepted after the clear were lost at stop";
}

TEST(msg_queue_test, stop_with_the_connection_down_returns_at_once_and_keeps_everything) {
  temp_dir_t dir;
  run_t run(dir, std::chrono::seconds(5));
  run.queue().add_statistics("s");
  run.queue().add_job_executed(true, "j", "m");
  const auto before = std::chrono::steady_clock::now();
  run.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(1u, run.stored<stat_queue_t>("stat-queue").size());
  EXPECT_EQ(1u, run.stored<jobx_queue_t>("jobx-queue").size());
}

}  // namespace
