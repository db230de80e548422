/*
 * Answers two questions from the same sources, the connector's status and the data holder's
 * completeness: what status pair to show, and whether the agent counts as started. For the second,
 * check_started collects the facts and start_answer decides from them alone, touching no
 * component, so the caller does any reporting of missing data. Signals connected in init pass
 * status and data changes on through on_status_changed and record a failed first connect for later
 * start checks.
 */
#include "agent/status_monitor.h"

#include <atomic>
#include <mutex>

#include "agent/agent.h"
#include "agent/amc_data.h"
#include "agent/bases_mgr.h"
#include "agent/connector.h"
#include "agent/data_holder.h"
#include "agent/log_mgr.h"

const char sm_name[] = "Status monitor";

namespace {

const int log_error = 1;

const uint32_t connected = 2;
const uint32_t newbie = 3;
const uint32_t already_logged_in = 7;
const uint32_t expired = 12;

}  // namespace

// Codes without a row, such as 8 and 11, are logged and give {4, 1024}. The caller handles
// non-enterprise mode and complete data first, so neither appears here.
std::pair<uint32_t, uint32_t> status_pair(uint32_t connector_status) {
  switch (connector_status) {
    case 0: return {3, 1};
    case 1: return {3, 1};
    case 2: return {3, 6};
    case 3: return {3, 0};
    case 4: return {3, 1};
    case 5: return {4, 2};
    case 6: return {4, 3};
    case 7: return {4, 8};
    case 9: return {4, 5};
    case 10: return {4, 7};
    case 12: return {4, 9};
    case 13: return {4, 10};
    default: break;
  }
  agent_log(log_error, "Unknown connector status: %u", connector_status);
  return {4, 1024};
}

// The first matching test decides, so their order matters. report_missing becomes true only
// together with failed, when the time ran out while data was still awaited: a daemon with checked
// bases, incomplete data and status 2 gets not_yet until timed_out, then failed with the flag set.
int start_answer(const start_facts_t& facts, bool& report_missing) {
  report_missing = false;
  const int daemon = static_cast<int>(run_mode_t::daemon);
  if (!facts.enterprise) return status_monitor_t::started;
  if (facts.has_scanner_app && facts.mode != static_cast<int>(run_mode_t::check_only)) return status_monitor_t::started;
  // Tested before data_complete: even with all data present, a daemon does not start until its
  // bases are checked.
  if (facts.mode == daemon && !facts.bases_checked) {
    if (!facts.timed_out) return status_monitor_t::not_yet;
    agent_log(log_error, "[Status monitor] Timed out while checking bases and engine");
    return status_monitor_t::failed;
  }
  if (facts.data_complete) return status_monitor_t::started;
  const uint32_t s = facts.connector_status;
  // An expired status still counts as waiting until the first connect has failed; after that it
  // falls through to the last lines and fails in every mode.
  if (s == connected || s == 0 || (s == expired && !facts.first_connect_failed)) {
    if (!facts.timed_out) return status_monitor_t::not_yet;
    report_missing = true;
    return status_monitor_t::failed;
  }
  // A newbie daemon keeps waiting, and timed_out plays no part here; in the other modes the same
  // status is enough to start.
  if (facts.mode == daemon) return s == newbie ? status_monitor_t::not_yet : status_monitor_t::failed;
  return s == newbie || s == already_logged_in ? status_monitor_t::started : status_monitor_t::failed;
}

namespace {

class impl_t : public status_monitor_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void init() override {
    if (connector_t* connector = agent_->holder<connector_t>()) {
      connector->on_status.connect([this](connector_t::status_code) { on_status_changed(); });
      // The flag is never cleared again. It is set without mutex_, hence the atomic.
      connector->on_first_connect_failed.connect([this] { first_connect_failed_ = true; });
    }
    if (data_holder_t* holder = agent_->holder<data_holder_t>()) {
      holder->on_data_complete.connect([this] { on_status_changed(); });
    }
  }

  // Only the first configuration: a reload never gives the monitor components empty configurations again.
  void configure(const config_t&) override {
    if (is_started()) return;
    amc_data_t* amc = agent_->holder<amc_data_t>();
    data_holder_t* holder = agent_->holder<data_holder_t>();
    if (amc && holder && amc->has_scanner_app()) holder->set_empty_monitor_configs();
  }

  std::pair<uint32_t, uint32_t> status() override {
    if (!agent_->enterprise_mode()) return {1, 0};
    const uint32_t connector_status = this->connector_status();
    data_holder_t* holder = agent_->holder<data_holder_t>();
    // Complete data outranks the connector's state, which then only picks the second number: {2,
    // 0} when connected, {2, 1} otherwise.
    if (holder && holder->is_complete()) return {2, connector_status == connected ? 0u : 1u};
    return status_pair(connector_status);
  }

  int check_started(bool timed_out) override {
    start_facts_t facts;
    facts.enterprise = agent_->enterprise_mode();
    amc_data_t* amc = agent_->holder<amc_data_t>();
    facts.has_scanner_app = amc && amc->has_scanner_app();
    facts.mode = static_cast<int>(agent_->mode());
    // Only the enterprise daemon has a bases manager; the other run modes do not wait for the bases.
    const bases_mgr_t* bases = agent_->holder<bases_mgr_t>();
    facts.bases_checked = bases == nullptr || bases->bases_checked();
    facts.timed_out = timed_out;
    // Held through the decision and report_missing, so concurrent checks run one after the other.
    std::lock_guard<std::mutex> lock(mutex_);
    data_holder_t* holder = agent_->holder<data_holder_t>();
    facts.data_complete = holder && holder->is_complete();
    facts.connector_status = connector_status();
    facts.first_connect_failed = first_connect_failed_;
    bool report_missing = false;
    const int answer = start_answer(facts, report_missing);
    if (report_missing && holder) holder->report_missing();
    return answer;
  }

 private:
  uint32_t connector_status() const {
    connector_t* connector = agent_->holder<connector_t>();
    // Without a connector the status reads 0, which start_answer treats as still waiting and
    // status_pair shows as {3, 1}.
    return connector ? static_cast<uint32_t>(connector->status()) : 0;
  }

  agent_t* agent_;
  std::mutex mutex_;
  std::atomic<bool> first_connect_failed_{false};
};

}  // namespace

status_monitor_t* create_status_monitor(agent_t* agent) { return new impl_t(agent); }
