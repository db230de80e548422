/*
 * Checks what the backend does with an application's events in its two modes. In enterprise mode,
 * saved configurations go to the cache and the message queue, and reports go to the queue; in
 * standalone mode a save is refused with a log line. start() builds an agent with a real
 * metaconfiguration, a cache held in memory and a recording queue, then creates the backend on top
 * of them. Tests compare the queued calls, cache items and logged lines, so they must call start()
 * first.
 */
#include "agent/backend.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/amc_data.h"
#include "agent/config.h"
#include "agent/file_reader.h"
#include "fake_agent.h"
#include "memory_cache.h"
#include "recording_queue.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

app_config_t threads_4() {
  app_config_t config;
  config["Scan/Threads"] = "4";
  return config;
}

// Each mode's backend over a metaconfiguration that declares application 3 with the component "scanner".
class backend_test : public ::testing::Test {
 protected:
  // Can be called repeatedly in one test: each call makes a new agent, queue and backend, so
  // recorded calls do not carry over. The parts are attached and the metaconfiguration is loaded
  // before the backend is created. The logger comes last, which keeps the lines of the set-up out
  // of the expected texts.
  void start(bool enterprise) {
    agent_.reset(new fake_agent_t(run_mode_t::daemon, enterprise));
    amc_dir_.write("suite.amc", "application scanner id 3 components scanner Scan endcomponents endapplication\n");
    amc_.reset(create_amc_data(agent_.get()));
    reader_.reset(create_file_reader(agent_.get()));
    agent_->attach<amc_data_t>(amc_.get());
    agent_->attach<cache_t>(&cache_);
    agent_->attach<file_reader_t>(reader_.get());
    queue_ = new recording_queue_t;
    agent_->attach<msg_queue_t>(queue_.get());
    config_t config;
    config.set_param("Agent/MetaConfigDir", "test", amc_dir_.path());
    amc_->configure(config);
    backend_.reset(create_backend(agent_.get()));
    logger_ = install_capture_logger();
  }
  // The logger is global, so it is removed here to keep later tests from writing into it.
  void TearDown() override { if_logger_t::Log.replace(nullptr); }

  temp_dir_t amc_dir_;
  // Held by value and handed to the agent by address; being declared first, it outlives the agent
  // and the backend. Its items survive a new start().
  memory_cache_t cache_;
  std::unique_ptr<fake_agent_t> agent_;
  boost::intrusive_ptr<amc_data_t> amc_;
  boost::intrusive_ptr<file_reader_t> reader_;
  boost::intrusive_ptr<backend_t> backend_;
  boost::intrusive_ptr<recording_queue_t> queue_;
  capture_logger_t* logger_ = nullptr;
};

// The cache key is the application id plus ".conf", and the item is the complete archive, with 12
// as the length of Scan/Threads and 1 as that of its value. The header contains the library
// version, so this text is tied to it.
TEST_F(backend_test, saved_configuration_goes_to_the_cache_in_enterprise_mode_and_is_refused_in_standalone_mode) {
  struct case_t {
    const char* name;
    bool enterprise;
    std::string store_error;
    std::map<std::string, std::string> items;
    std::vector<std::string> lines;
    std::vector<std::string> queued;
  };
  const case_t cases[] = {
      {"enterprise",
       true,
       "",
       {{"3.conf", "22 serialization::archive 18 0 0 0 0 1 0 0 0 0 0 12 Scan/Threads 1 4\n"}},
       {},
       {"save 3 Scan/Threads=4"}},
      // The queued save goes to the server whatever the cache does: the store is not answered as failed.
      {"enterprise, full cache",
       true,
       "No space left on device",
       {},
       {"Cannot store \"3.conf\" in cache: No space left on device"},
       {"save 3 Scan/Threads=4"}},
      {"standalone", false, "", {}, {"Cannot save config in standalone mode, information will be lost"}, {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is shared by the cases, so the items and the error of the previous one are reset
    // before the next start.
    cache_.items.clear();
    cache_.store_error = c.store_error;
    start(c.enterprise);
    EXPECT_NO_THROW(backend_->save_config(3, threads_4()));
    EXPECT_EQ(c.items, cache_.items);
    EXPECT_EQ(c.lines, logger_->texts());
    EXPECT_EQ(c.queued, queue_->calls) << "the save for the server was not queued";
  }
}

// Queue entries keep the order of the report, and the faulty second infection does not hold back
// the third. The last input number is combined with bits that depend on the type: 8 leaves as 10
// for type 2, and 0 leaves as 3 for the invalid type.
TEST_F(backend_test, enterprise_reports_of_infections_and_statistics_go_to_the_queue) {
  start(true);
  stat_source_t source;
  source.app_id = 3;
  source.uuid = "run-1";
  source.user = "ann";
  // Action 7 is out of range (all bits set); type 3 is invalid and becomes 4, logged; type 5 adds bit 1.
  backend_->report_infections({{"/a", 1, "d1", "Eicar", 2, 8}, {"/b", 7, "d2", "Worm", 3, 0},
                               {"/c", 0, "d3", "Troj", 5, 0}},
                              source);
  stat_counters_t counters = make_stat_counters();
  counters[0] = 10;
  backend_->report_statistics(counters, source);
  EXPECT_EQ((std::vector<std::string>{"virus run-1 3 1 2 10 Eicar /a d1 ann",
                                      "virus run-1 3 4294967295 4 3 Worm /b d2 ann",
                                      "virus run-1 3 0 5 1 Troj /c d3 ann",
                                      "statistics run-1 3 10 0 0 0 0 0 0 0 0 0 0 0 0 ann"}),
            queue_->calls);
  EXPECT_EQ(std::vector<std::string>{"Invalid infection type 3"}, logger_->texts());
}

// Without a server client the start and end cannot be told: the error names the command, and the scan records that
// belong to the message queue are queued all the same (a begin only for a fresh start, not for a re-report).
TEST_F(backend_test, enterprise_start_and_end_queue_their_records_and_name_the_missing_client) {
  struct case_t {
    const char* name;
    std::function<void(backend_t&)> call;
    std::vector<std::string> queued;
    std::string error;
  };
  // The two starts differ in the sixth argument alone, which marks a fresh start. Both fail with
  // the same message, so the queue is what tells them apart.
  const case_t cases[] = {
      {"fresh start", [](backend_t& b) { b.child_started(10, "run-1", 3, "ann", "-d", true, 0); },
       {"begin run-1 3 ann 0 0"}, "no server client to send CSTART for app 3, pid 10"},
      {"re-report", [](backend_t& b) { b.child_started(10, "run-1", 3, "ann", "-d", false, 0); }, {},
       "no server client to send CSTART for app 3, pid 10"},
      {"end", [](backend_t& b) { b.child_ended(11, "run-2", 3, 0); }, {"end run-2 3 0"},
       "no server client to send CEND for app 3, pid 11"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    start(true);
    try {
      c.call(*backend_);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.error, e.what());
    }
    // Checked after the exception: the record must be in the queue although the call failed.
    EXPECT_EQ(c.queued, queue_->calls);
  }
}

// The lookup of application 99 throws inside the metaconfiguration; in this mode the backend
// catches it and logs its text behind a prefix of its own.
TEST_F(backend_test, standalone_check_of_an_unknown_component_is_logged_not_thrown) {
  start(false);
  EXPECT_NO_THROW(backend_->check_config(99, "ghost"));
  EXPECT_EQ(std::vector<std::string>{"Cannot check component's config: Application id not found: 99"},
            logger_->texts());
}

// The same unknown application passes without a log line, which shows that its id is not looked up
// in this mode, or at least that no failure of it is reported.
TEST_F(backend_test, enterprise_check_reads_no_files) {
  start(true);
  EXPECT_NO_THROW(backend_->check_config(99, "ghost"));
  EXPECT_TRUE(logger_->texts().empty());
}

}  // namespace
