/*
 * Decides when the virus bases are checked, keeps the last result and passes it to the server
 * link. configure reads the masks and the engine path and then posts a check; a successful bases
 * update posts another with the same settings. The check runs in the strand, where it fills the
 * two report texts, publishes version and total through finish and sends the texts. A new
 * connection makes the strand send the kept texts again without a new scan. Outside the daemon run
 * mode init and configure return at once, so no check is posted.
 */
#include "agent/bases_mgr.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/filesystem.hpp>

#include "agent/agent.h"
#include "agent/bases_mgr_check.h"
#include "agent/bases_mgr_engine.h"
#include "agent/config.h"
#include "agent/config_mgr.h"
#include "agent/connector.h"
#include "agent/log_mgr.h"
#include "agent/updater.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/commands.h"
#include "quelt_paths.h"

const char bm_name[] = "Virus bases manager";

namespace {

const char default_base_mask[] = QUELT_VAR_DIR "/bases/*.vdb";
const char default_engine_path[] = QUELT_VAR_DIR "/lib/quelt32.dll";
const uint32_t status_engine_without_version = 0x71010202;

namespace a2s = net2::proto::a2s;

class server_link_t : public bases_link_t {
 public:
  explicit server_link_t(agent_t* agent) : agent_(agent) {}
  void send_virus_bases(const std::string& text) override { send(a2s::commands::virus_bases(text)); }
  void send_base_status(const std::string& text) override { send(a2s::commands::base_status(text)); }
  void send_agent_status(const std::string& text) override { send(a2s::commands::agent_status(text)); }

 private:
  void send(const a2s::client::cmd_ptr& command) {
    // The local pointer keeps the client alive during the call. Without a client the text is
    // dropped; once a check has completed, the next connection sends the kept texts again.
    boost::shared_ptr<a2s::client> client = agent_->holder<connector_t>()->client();
    if (client) client->process_async_cmd(command);
  }

  agent_t* const agent_;
};

class impl_t : public bases_mgr_t {
 public:
  impl_t(agent_t* agent, boost::shared_ptr<bases_link_t> link)
      : agent_(agent), link_(std::move(link)), strand_(agent->io_service()) {}

  void init() override {
    if (agent_->mode() != run_mode_t::daemon) return;
    agent_->holder<connector_t>()->on_connected.connect([this] {
      // While done_ is false there is no finished result to repeat; a check that finds an engine
      // file and meets no error sends its own report.
      if (done_) strand_.post([this] { report_to_server(); });
    });
    updater_t* updater = agent_->holder<updater_t>();
    if (!updater) return;
    updater->update_done().connect([this](bool bases, bool ok) {
      if (bases && ok) post_check();
    });
  }

  void configure(const config_t&) override {
    if (agent_->mode() != run_mode_t::daemon) return;
    bases_text_.clear();
    status_text_.clear();
    const config_t& common = agent_->holder<common_config_mgr_t>()->config();
    std::string section;
    common.get_string_or("Updater/Section", section, "Daemon");
    masks_ = read_masks(common, section + "/VirusBase");
    for (const std::string& mask : masks_) {
      // An empty entry among several masks is rejected here too, while a lone empty value has
      // already become the default. The throw comes before post_check, so no check is queued.
      if (mask.empty() || mask[0] != '/') throw std::runtime_error("Relative virus bases path are not allowed");
    }
    common.get_string_or(section + "/EnginePath", engine_path_, default_engine_path);
    post_check();
  }

  void get_bases_info(uint32_t& engine_version, uint32_t& total_records) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_version = engine_version_;
    total_records = total_;
  }

  bool bases_checked() const override { return done_; }

 private:
  static std::vector<std::string> read_masks(const config_t& common, const std::string& key) {
    try {
      const std::vector<std::string>& values = common.find_param(key).values;
      // Raised inside the try, so an empty value takes the same way out as a missing key: a
      // warning and the default mask.
      if (values.empty() || (values.size() == 1 && values[0].empty())) common.throw_error("Empty value", key);
      return values;
    } catch (const std::exception& e) {
      common.warn_default(default_base_mask, e.what());
      return {default_base_mask};
    }
  }

  void post_check() {
    // The strand runs one handler at a time, so posted checks and reports follow each other and
    // never overlap.
    strand_.post([this] { checked_rescan(); });
  }

  // A check left by an error still counts as completed: the status monitor's start report waits for the first
  // completed check without a time-out in the daemon mode, and would otherwise wait until the next configuration or
  // bases update. Nothing is reported to the server for it; the texts stay empty.
  void checked_rescan() {
    try {
      rescan();
    } catch (const std::exception& e) {
      agent_log(1, "[Bases mgr] Failed to check virus bases: %s", e.what());
      bases_text_.clear();
      status_text_.clear();
      finish(0, 0);
    }
  }

  // Sets done_ after the two numbers, so a caller that sees bases_checked() true and then asks
  // get_bases_info gets the numbers of a finished check.
  void finish(uint32_t engine_version, uint32_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_version_ = engine_version;
    total_ = total;
    done_ = true;
  }

  void rescan() {
    agent_log(9, "[Bases mgr] Verifying virus bases");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the flag is reset: until finish runs, get_bases_info still returns the previous
      // check's numbers.
      done_ = false;
    }
    bases_text_.clear();
    status_text_.clear();
    if (!boost::filesystem::exists(engine_path_)) {
      agent_log(11, "[Bases mgr] Engine not found, assuming that there are no bases");
      finish(0, 0);
      return;
    }
    const uint32_t engine_version = read_engine_version(engine_path_);
    if (engine_version == 0) {
      append_status(status_text_, status_engine_without_version, "");
      // Without an engine version no base file is read, so the server gets an empty bases text and
      // this one status code.
      report_to_server();
      finish(0, 0);
      return;
    }
    agent_log(11, "[Bases mgr] Engine version: %u", engine_version);
    found_bases_t found = scan_bases(masks_);
    const uint32_t total = found.total;
    bases_report_t report = judge_bases(engine_version, std::move(found), timestamp_t());
    bases_text_ = std::move(report.bases_text);
    status_text_ = std::move(report.status_text);
    finish(engine_version, total);
    report_to_server();
  }

  void report_to_server() {
    // One non-empty text is enough to send both. Both are empty after a failed check or without an
    // engine file, and then only the agent status goes out.
    if (!bases_text_.empty() || !status_text_.empty()) {
      link_->send_virus_bases(bases_text_);
      link_->send_base_status(status_text_);
    }
    updater_t* updater = agent_->holder<updater_t>();
    link_->send_agent_status(updater && updater->is_alive() ? "SUJ" : "SuJ");
  }

  agent_t* const agent_;
  const boost::shared_ptr<bases_link_t> link_;
  mutable std::mutex mutex_;
  std::atomic<bool> done_{false};
  uint32_t engine_version_ = 0;  // guarded by mutex_
  uint32_t total_ = 0;           // guarded by mutex_
  std::string bases_text_;       // strand only
  std::string status_text_;      // strand only
  std::vector<std::string> masks_;
  std::string engine_path_;
  boost::asio::io_service::strand strand_;
};

}  // namespace

bases_mgr_t* create_bases_mgr(agent_t* agent, boost::shared_ptr<bases_link_t> link) {
  return new impl_t(agent, std::move(link));
}

bases_mgr_t* create_bases_mgr(agent_t* agent) {
  return create_bases_mgr(agent, boost::shared_ptr<bases_link_t>(new server_link_t(agent)));
}
