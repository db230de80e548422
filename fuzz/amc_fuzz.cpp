// A metaconfiguration file (*.amc) read the way a reload reads it: the parser and the tables built from what it
// declares, then every query the agent asks of the tables.

#include <cstdlib>
#include <memory>

#include "agent/amc_data.h"
#include "agent/config.h"
#include "fuzz/fuzz_support.h"
#include "tests/agent/fake_agent.h"
#include "tests/support/temp_dir.h"

namespace {

// Shared by every run in the process; each input overwrites the same fuzz.amc in it.
std::unique_ptr<test_support_n::temp_dir_t> amc_dir;

void remove_amc_dir() { amc_dir.reset(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  amc_dir.reset(new test_support_n::temp_dir_t);
  std::atexit(remove_amc_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  amc_dir->write("fuzz.amc", fuzz_n::text_of(data, size));
  // Agent, tables and configuration are built anew for each input, so no parsed state carries over
  // and a finding can be replayed from its input alone.
  fake_agent_t agent(run_mode_t::daemon);
  boost::intrusive_ptr<amc_data_t> amc(create_amc_data(&agent));
  config_t config;
  config.set_param("Agent/MetaConfigDir", "fuzz", amc_dir->path());
  try {
    amc->configure(config);
  } catch (const std::runtime_error& e) {
    // A rejected file ends the run before any query. Exceptions not derived from
    // std::runtime_error pass this handler and end the process, which libFuzzer reports.
    fuzz_n::expect_documented(e, {"Not the whole file was parsed", "Parse failed due to syntax errors",
                                  "Component \""});
    return 0;
  }
  for (const uint32_t id : amc->app_ids()) {
    // The name is discarded: the call is made only to exercise the lookup for a listed id.
    amc->app_name(id);
    for (const ci_string& component : amc->components(id)) {
      fuzz_n::check(amc->has_component(id, component), "a listed component is unknown");
      std::set<std::string> files;
      amc->component_files(id, component, files);
      for (const std::string& file : files) {
        // Checks the reverse index against the forward one: each file listed for a component must
        // map back to that same id and component pair.
        fuzz_n::check(amc->components_by_file(file).count(app_comp_id_t{id, component}) == 1,
                      "a component's file does not lead back to it");
      }
    }
  }
  std::set<std::string> rule_files;
  amc->rule_files(rule_files);
  for (const std::string& file : rule_files) rules_to_string(amc->file_rules(file));
  amc->has_scanner_app();
  amc->antispam_type();
  return 0;
}
