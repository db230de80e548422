// The scheduler's stored job sets ("start-schedule", "end-schedule", "periodic-schedule"): the bytes are read as each
// of the three items, and only the reader's refusals ("Damaged item: ...", a job without a task) count as bad input.
// A set holds only jobs with a task, also the part of a refused set read before its damage; each periodic job's next
// run and due state follow its rule or fail with the date library's range error. A refused set is set aside; one that
// loads is stored again and loads again to the same fields and tasks.

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "agent/hq_cache.h"
#include "agent/scheduler_store.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/job_sets_text.h"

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

const scheduler::ptime now = boost::posix_time::time_from_string("2024-01-02 03:04:05");

// The date library's error for a time point past its years; a rule whose result lies there may raise it.
bool out_of_years(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::out_of_range& e) {
    fuzz_n::expect_documented(e, {"Year is out of valid range: 1400..9999"});
    return true;
  }
  return false;
}

// Every rule but the every-N-minutes one gives a time strictly after t; that one counts from its last run.
void check_next_time(const scheduler::periodic_job_t& job) {
  scheduler::ptime next;
  if (out_of_years([&] { next = job.next_time(now); })) return;
  const auto every = dynamic_cast<const scheduler::every_n_mins_job_t*>(&job);
  if (every == nullptr) {
    fuzz_n::check(now < next, "a next run at or before the time given");
    return;
  }
  const scheduler::ptime base = every->last_run.is_not_a_date_time() ? now : every->last_run;
  fuzz_n::check(next == base + boost::posix_time::minutes(every->minutes),
                "an every-N-minutes job's next run is not N minutes after its last run or the time given");
}

// Due when the next run is set and not later than now; an every-N-minutes job also when now lies more than N minutes
// away from its last run.
void check_is_due(const scheduler::periodic_job_t& job) {
  bool due = !job.next_run.is_not_a_date_time() && !(now < job.next_run);
  const auto every = dynamic_cast<const scheduler::every_n_mins_job_t*>(&job);
  if (every != nullptr && !every->last_run.is_not_a_date_time()) {
    const boost::posix_time::minutes period(every->minutes);
    due = due || every->last_run < now - period || now + period < every->last_run;
  }
  fuzz_n::check(job.is_due(now) == due, "is_due differs from the rule");
}

void check_loaded(const scheduler::job_sets_t& sets) {
  for (const auto& job : sets.at_start_jobs) fuzz_n::check(job && job->task, "an at-start job without a task");
  for (const auto& job : sets.at_end_jobs) fuzz_n::check(job && job->task, "an at-end job without a task");
  for (const auto& job : sets.periodic_jobs) {
    fuzz_n::check(job && job->task, "a periodic job without a task");
    check_next_time(*job);
    check_is_due(*job);
  }
}

// The reasons of the reader's documented refusals; any other reason is a finding.
void check_refused(const scheduler::refused_sets_t& refused) {
  for (const auto& set : refused) {
    fuzz_n::expect_documented(std::runtime_error(set.second), {"Damaged item: ", "a job without a task in \""});
  }
}

void load_as(const char* item, const std::string& payload) {
  memory_cache_t cache;
  cache.items[item] = payload;
  scheduler::job_sets_t sets;
  const scheduler::refused_sets_t refused = scheduler::load_job_sets(cache, sets);
  check_refused(refused);
  // The jobs read before a damage stay in their set and run: they must be as sound as those of a whole set.
  check_loaded(sets);
  if (!refused.empty()) {
    fuzz_n::check(cache.items.count(std::string(item) + ".bad") == 1, "a refused set is not set aside");
    return;
  }
  scheduler::save_job_sets(cache, sets);
  scheduler::job_sets_t again;
  fuzz_n::check(scheduler::load_job_sets(cache, again).empty(), "a stored set is refused when read again");
  fuzz_n::check(job_sets_text_n::describe(again) == job_sets_text_n::describe(sets),
                "a stored set loads again to other fields");
  fuzz_n::check(job_sets_text_n::tasks_in(again.at_start_jobs) == job_sets_text_n::tasks_in(sets.at_start_jobs) &&
                    job_sets_text_n::tasks_in(again.at_end_jobs) == job_sets_text_n::tasks_in(sets.at_end_jobs) &&
                    job_sets_text_n::tasks_in(again.periodic_jobs) == job_sets_text_n::tasks_in(sets.periodic_jobs),
                "a stored set loads again to other shared tasks");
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
