// The real quelt-agent's export run (-e <application>): the components' own files feed the data holder, and the
// merged configuration of the application is saved through the backend.

#include <gtest/gtest.h>

#include <string>

#include "agent_harness.h"

namespace {

using harness::agent_config_t;
using harness::result_t;
using harness::temp_dir_t;

// Application 3 ("scanner") has two components with a file each; application 8 ("mail") is not exported.
class export_config_test : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::ensure_common_ini();
    dir_.write("amc/suite.amc",
               "application scanner id 3 conffile " + dir_ / "scan.conf" +
                   " components scanner Scan endcomponents endapplication\n"
                   "application scanner id 3 conffile " + dir_ / "update.conf" +
                   " components updater Update endcomponents endapplication\n"
                   "application mail id 8 conffile " + dir_ / "mail.conf" +
                   " components mail Mail endcomponents endapplication\n");
    dir_.write("mail.conf", "[Mail]\nRelay = r\n");
    config_.write(dir_ / "agent.conf");
  }

  result_t export_scanner() {
    harness::unprivileged_runs_t unprivileged(dir_);
    return harness::run_agent({"-e", "scanner", "-c", dir_ / "agent.conf"});
  }

  temp_dir_t dir_;
  agent_config_t config_{dir_, true};
};

TEST_F(export_config_test, merged_files_of_every_component_are_saved_and_nothing_else_is_cached) {
  dir_.write("scan.conf", "[Scan]\nDepth = 5\n");
  dir_.write("update.conf", "[Update]\nUrl = http://u\n");
  const result_t result = export_scanner();
  // Whether the run then reports success is the message queue's to say once it sends the save to the server.
  EXPECT_EQ("22 serialization::archive 18 0 0 0 0 2 0 0 0 0 0 10 Scan/Depth 1 5 10 Update/Url 8 http://u\n",
            harness::decode_cache_item(dir_ / "cache", "3.conf"))
      << result.err;
  EXPECT_FALSE(harness::file_exists(dir_ / "cache/8.conf")) << "the files of another application were cached";
}

TEST_F(export_config_test, run_fails_naming_what_keeps_the_application_from_being_exported) {
  struct case_t {
    const char* name;
    const char* update_file;  // null: no such file
    std::string error;
  };
  const case_t cases[] = {
      {"both files empty", "", "app 3 has no components with standalone config or it is completely empty"},
      {"a component's file is missing", nullptr, "app 3/updater has no config, export is impossible"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("scan.conf", c.update_file == nullptr ? "[Scan]\nDepth = 5\n" : "");
    std::remove((dir_ / "update.conf").c_str());
    if (c.update_file != nullptr) dir_.write("update.conf", c.update_file);
    const result_t result = export_scanner();
    EXPECT_EQ(1, result.exit_status) << result.err;
    EXPECT_EQ(1u, harness::lines_with(result.err, "[Main] Operation failed: " + c.error).size()) << result.err;
    EXPECT_FALSE(harness::file_exists(dir_ / "cache/3.conf"));
  }
}

}  // namespace
