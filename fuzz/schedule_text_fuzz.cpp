// The schedule text of the central server's SCHEDULE reply: the parser, the job builder at a fixed time, and the
// stored job sets: whatever is built is scheduled, stores into the cache and loads back with every field alike.

#include <map>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "agent/hq_cache.h"
#include "agent/scheduler_store.h"
#include "agent/scheduler_text.h"
#include "fuzz/fuzz_support.h"
#include "kern/exception.h"
#include "tests/support/job_sets_text.h"

namespace {

class memory_cache_t : public cache_t {
 public:
  void configure(const config_t&) override {}
  void store(const std::string& item, const std::string& text) override { items_[item] = text; }
  void load(const std::string& item, std::string& payload) override {
    const auto found = items_.find(item);
    if (found == items_.end()) fuzz_n::finding("a stored job set is missing: " + item);
    payload = found->second;
  }
  void remove(const std::string& item) override { items_.erase(item); }
  void drop_server_data() override {}
  // What the scheduler stored it must read back: nothing it wrote is ever set aside.
  void set_aside(const std::string& item) override { fuzz_n::finding("a stored job set was refused: " + item); }

 private:
  std::map<std::string, std::string> items_;
};

bool parse(const std::string& text, scheduler::item_map& items) {
  try {
    scheduler::parse_schedule(text, items);
    return true;
  } catch (const number_format_exception_shell_t&) {
  } catch (const quoted_format_exception_shell_t&) {
  } catch (const std::runtime_error& e) {
    fuzz_n::expect_documented(e, {"invalid number of tokens", "format unrecognized: ", "bool format unrecognized: "});
  }
  return false;
}

void expect_stored_alike(const scheduler::job_sets_t& sets) {
  memory_cache_t cache;
  scheduler::save_job_sets(cache, sets);
  scheduler::job_sets_t loaded;
  fuzz_n::check(scheduler::load_job_sets(cache, loaded).empty(), "a stored set refused when read back");
  fuzz_n::check(job_sets_text_n::describe(loaded) == job_sets_text_n::describe(sets),
                "jobs load from the cache with other fields");
  fuzz_n::check(job_sets_text_n::tasks_in(loaded.periodic_jobs) == job_sets_text_n::tasks_in(sets.periodic_jobs),
                "periodic jobs load from the cache with other shared tasks");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scheduler::item_map items;
  if (!parse(fuzz_n::text_of(data, size), items)) return 0;
  const scheduler::ptime now(boost::gregorian::date(2026, 12, 10), boost::posix_time::hours(1));
  scheduler::job_sets_t sets;
  scheduler::build_jobs(sets, items, [now] { return now; });
  for (const scheduler::periodic_job_ptr_t& job : sets.periodic_jobs) {
    fuzz_n::check(now < job->next_run, "a periodic job scheduled at or before the build time");
  }
  expect_stored_alike(sets);
  return 0;
}
