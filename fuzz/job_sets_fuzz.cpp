// The scheduler's stored job sets ("start-schedule", "end-schedule", "periodic-schedule"): the bytes are read as each
// of the three items. A set holds only jobs with a task and rules the scheduler can work with, also the part of a
// refused set read before its damage: each periodic job computes its next run without undefined behaviour. A set
// that loads is stored again and loads again to as many jobs; one refused is set aside.

#include <map>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "agent/hq_cache.h"
#include "agent/scheduler_store.h"
#include "fuzz/fuzz_support.h"

namespace {

// The items in memory; the file handling of the real cache manager plays no part here.
class memory_cache_t : public cache_t {
 public:
  void configure(const config_t&) override {}
  void drop_server_data() override { items.clear(); }
  void remove(const std::string& name) override { items.erase(name); }
  void load(const std::string& name, std::string& text) override {
    const auto item = items.find(name);
    if (item == items.end()) throw cache_item_missing_t(name);
    text = item->second;
  }
  void store(const std::string& name, const std::string& text) override { items[name] = text; }
  void set_aside(const std::string& name) override {
    items[name + ".bad"] = items.at(name);
    items.erase(name);
  }

  std::map<std::string, std::string> items;
};

size_t jobs_in(const scheduler::job_sets_t& sets) {
  return sets.at_start_jobs.size() + sets.at_end_jobs.size() + sets.periodic_jobs.size();
}

void check_loaded(const scheduler::job_sets_t& sets) {
  for (const auto& job : sets.at_start_jobs) fuzz_n::check(job && job->task, "an at-start job without a task");
  for (const auto& job : sets.at_end_jobs) fuzz_n::check(job && job->task, "an at-end job without a task");
  const scheduler::ptime now = boost::posix_time::time_from_string("2024-01-02 03:04:05");
  for (const auto& job : sets.periodic_jobs) {
    fuzz_n::check(job && job->task, "a periodic job without a task");
    try {
      job->next_time(now);
      job->is_due(now);
    } catch (const std::exception&) {
    }
  }
}

void load_as(const char* item, const std::string& payload) {
  memory_cache_t cache;
  cache.items[item] = payload;
  scheduler::job_sets_t sets;
  const scheduler::refused_sets_t refused = scheduler::load_job_sets(cache, sets);
  // The jobs read before a damage stay in their set and run: they must be as sound as those of a whole set.
  check_loaded(sets);
  if (!refused.empty()) {
    fuzz_n::check(cache.items.count(std::string(item) + ".bad") == 1, "a refused set is not set aside");
    return;
  }
  scheduler::save_job_sets(cache, sets);
  scheduler::job_sets_t again;
  fuzz_n::check(scheduler::load_job_sets(cache, again).empty(), "a stored set is refused when read again");
  fuzz_n::check(jobs_in(again) == jobs_in(sets), "a stored set loads again to other jobs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string payload = fuzz_n::text_of(data, size);
  load_as("start-schedule", payload);
  load_as("end-schedule", payload);
  load_as("periodic-schedule", payload);
  return 0;
}
