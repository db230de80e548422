/*
 * Joins the update machine to the agent: it turns the configuration into the machine's settings,
 * passes the server's notices in and gives the machine a way to send back. The constructor builds
 * the machine, init subscribes it to the server client and the connector, and configure checks the
 * script, gathers settings, creates the lock, loads the registry once and then applies the
 * settings. In daemon mode configure ends by posting a recollect, which wakes the machine; until
 * then it drops every notice. Announcements pass through post_snf_update, which filters out
 * unknown products first.
 */
#include "agent/updater.h"

#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

#include "agent/agent.h"
#include "agent/amc_data.h"
#include "agent/config.h"
#include "agent/config_mgr.h"
#include "agent/connector.h"
#include "agent/file_utils.h"
#include "agent/log_mgr.h"
#include "agent/updater_machine.h"
#include "ipc/qu_log.h"
#include "ipc/qu_peer_log_limit.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/commands.h"
#include "net2/proto/a2s/server_lines.h"
#include "quelt_paths.h"

// The header's extern declaration gives this const array external linkage, so that every unit
// naming subsystem_base_t<&upd_name> means the same type.
const char upd_name[] = "Updater";

namespace {

const char default_cache_dir[] = QUELT_VAR_DIR "/agent";
const char default_lock_file[] = QUELT_VAR_DIR "/run/hq_updater.lock";
const char default_base_mask[] = QUELT_VAR_DIR "/bases/*.vdb";
const char default_engine_path[] = QUELT_VAR_DIR "/lib/quelt32.dll";
const char default_black_list_dir[] = QUELT_VAR_DIR "/dws";
const char default_vaderetro_path[] = QUELT_VAR_DIR "/lib/libvaderetro.so";

namespace a2s = net2::proto::a2s;

// The agent's way to the central server: the connector's protocol client.
class server_link_t : public updater_link_t {
 public:
  explicit server_link_t(agent_t* agent) : agent_(agent) {}

  void send_product_states(const std::string& platform, const std::vector<product_state_t>& states) override {
    client()->process_async_cmd(a2s::commands::product_state(platform, states, true));
  }

  void request_files(const std::string& product, rev_t revision, int32_t number, const std::string& bitmap,
                     const writer_ptr_t& writer, const boost::function<void(bool)>& done) override {
    // The machine hears only success or failure: each outcome but delivered counts as failure.
    client()->process_async_cmd(a2s::commands::update_download::create(
        product, revision, number, std::vector<char>(bitmap.begin(), bitmap.end()), writer,
        [done](a2s::cmd_outcome outcome) { done(outcome == a2s::cmd_outcome::delivered); }));
  }

 private:
  // Asked for anew on each call, so the connector may lack a client while the updater is built.
  // The throw ends the machine's current step, which logs it.
  boost::shared_ptr<a2s::client> client() const {
    boost::shared_ptr<a2s::client> client = agent_->holder<connector_t>()->client();
    if (!client) throw std::runtime_error("No server protocol client");
    return client;
  }

  agent_t* const agent_;
};

// Creates the directory when missing (one level) and insists on full access to it.
void ensure_directory(const std::string& path) {
  namespace fs = boost::filesystem;
  if (fs::exists(path) && !fs::is_directory(path)) throw std::runtime_error("Exists but not a directory: " + path);
  // Only the last path component is made, so for the download directory the cache directory above
  // it must exist already.
  if (!fs::exists(path)) fs::create_directory(path);
  check_path(path, 7, true);
}

std::vector<std::string> read_base_masks(const config_t& common, const std::string& section) {
  const std::string key = section + "/VirusBase";
  try {
    const std::vector<std::string>& values = common.find_param(key).values;
    // A single empty string counts as empty too. The error is raised inside the try, so an empty
    // value ends like a missing one: a warning and the default mask.
    if (values.empty() || (values.size() == 1 && values[0].empty())) {
      common.throw_error("Empty value", key);
    }
    return values;
  } catch (const std::exception& e) {
    common.warn_default(default_base_mask, e.what());
    return {default_base_mask};
  }
}

// The anti-spam type the metaconfiguration declares: 0 none, 1 and 3 the 32-bit library, 2 the 64-bit one.
void apply_antispam_type(int type, update_settings_t& settings) {
  switch (type) {
    case 0:
      settings.has_vaderetro = false;
      break;
    case 1:
    case 3:
      settings.has_vaderetro = true;
      settings.platform = "unix-linux-32";
      break;
    case 2:
      settings.has_vaderetro = true;
      settings.platform = "unix-linux-64";
      break;
    default:
      break;
  }
}

// The machine is posted only notices for the products it knows by id.
// A notice the server's command raised holds its read ticket (taken from the raiser once the product is known, so
// that a flood of unknown products costs none).
void post_snf_update(update_machine_t& machine, const std::string& product_id, rev_t revision, int number,
                     const file_states_t& files, a2s::client* raiser = nullptr) {
  if (product_id != bases_product_id && product_id != unix_product_id) {
    // The server names the product, and may announce a new name each time without pause.
    static const quelt::ipc::QuRemoteLineKind kind{"Update for unknown product", a2s::central_server};
    agent_server_log(1, kind, "[Updater] Update for unknown product: %s", quelt::ipc::Printable(product_id).c_str());
    return;
  }
  // A direct call names no raiser and passes an empty ticket.
  machine.post_snf(product_id, revision, number, files,
                   raiser ? raiser->take_read_ticket() : update_machine_t::ticket_t());
}

}  // namespace

std::string download_dir_for(const std::string& cache_dir) {
  std::string dir = cache_dir;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // An empty cache directory gives "/cache" as well, just as "/" does.
  return dir + "/cache";
}

updater_t::updater_t(agent_t* agent, options_t options) : agent_(agent), options_(std::move(options)) {
  update_machine_t::options_t machine_options;
  machine_options.script = options_.script;
  machine_options.common_ini = options_.common_ini;
  machine_options.answer_wait = options_.answer_wait;
  machine_options.install_wait = options_.install_wait;
  boost::shared_ptr<updater_link_t> link = options_.link;
  if (!link) link.reset(new server_link_t(agent));
  // The cache is dereferenced here, so the agent must hold one before the updater is built.
  machine_ = update_machine_t::create(agent->io_service(), agent->holder<process_mgr_t>(), *agent->holder<cache_t>(),
                                      agent->mode() == run_mode_t::check_only, link, machine_options);
}

// Defined here because the header only forward-declares flock_t, and unique_ptr needs the complete
// type to delete it.
updater_t::~updater_t() = default;

void updater_t::init() {
  if (agent_->mode() != run_mode_t::daemon) return;
  connector_t* connector = agent_->holder<connector_t>();
  boost::shared_ptr<a2s::client> client = connector->client();
  // The slots share ownership of the machine and do not capture this, so a signal that fires after
  // the updater is gone still finds a live machine, which drops events once it is stopped.
  boost::shared_ptr<update_machine_t> machine = machine_;
  if (client) {
    // The client raises these on its own connection, so it is there to give the read ticket the event holds.
    a2s::client* const raiser = client.get();
    // This slot lives in the client's own signal and so keeps a plain pointer: a shared one would
    // make the client own itself.
    client->on_force_update.connect([machine, raiser](update_mode_t mode) {
      machine->post_force_update(mode, raiser->take_read_ticket());
    });
    client->on_snf_update.connect([machine, raiser](const std::string& id, unsigned long long revision, int number,
                                                    std::vector<file_state_t>& files, const std::string&) {
      post_snf_update(*machine, id, revision, number, files, raiser);
    });
  }
  connector->on_connected.connect([machine] { machine->post_connected(); });
}

void updater_t::stop() { machine_->stop(); }

bool updater_t::script_usable() const {
  try {
    check_path(options_.script, 1, false);
    return true;
  } catch (const std::exception& e) {
    agent_log(4, "[Updater] Updates will be disabled: %s", e.what());
    agent_log(4, "[Updater] Possibly 'quelt-agent-hq' package is missing");
    return false;
  }
}

void updater_t::configure(const config_t& config) {
  if (!script_usable()) {
    // FATAL takes an INACTIVE machine to DEAD; one that was never woken is DEAD already and
    // ignores it.
    machine_->post_fatal();
    return;
  }
  update_settings_t settings;
  std::string cache_dir;
  config.get_string_or("EnterpriseMode/CacheDir", cache_dir, default_cache_dir);
  settings.download_dir = download_dir_for(cache_dir);
  ensure_directory(settings.download_dir);

  amc_data_t* amc = agent_->holder<amc_data_t>();
  settings.has_engine = amc->has_engine_app();
  settings.has_icap = amc->has_icap_app();
  // Seeded with the remembered values, because apply_antispam_type writes only what the type
  // decides. After type 2, a reload with type 0 gives false but keeps "unix-linux-64"; a reload
  // with type 9 keeps true and "unix-linux-64".
  settings.has_vaderetro = has_vaderetro_;
  settings.platform = platform_;
  apply_antispam_type(amc->antispam_type(), settings);
  has_vaderetro_ = settings.has_vaderetro;
  platform_ = settings.platform;

  const config_t& common = agent_->holder<common_config_mgr_t>()->config();
  if (agent_->mode() == run_mode_t::daemon) {
    std::string lock_path;
    common.get_string_or("Updater/HqLockFile", lock_path, default_lock_file);
    // A reload with an unchanged path keeps the lock object it has. For a new path the new object
    // is built before the assignment destroys the old one, so a constructor that throws leaves the
    // old one in place.
    if (!lock_ || lock_->path() != lock_path) {
      std::unique_ptr<agent_utils::flock_t> lock(
          new agent_utils::flock_t(lock_path, agent_utils::flock_t::create_and_remove));
      lock_ = std::move(lock);
    }
  }
  if (settings.has_engine) {
    std::string section;
    // The section name prefixes both keys read below: the default gives "Daemon/VirusBase" and
    // "Daemon/EnginePath".
    common.get_string_or("Updater/Section", section, "Daemon");
    settings.base_masks = read_base_masks(common, section);
    common.get_string_or(section + "/EnginePath", settings.engine_path, default_engine_path);
  }
  if (settings.has_icap) common.get_string_or("Updater/BlackListPath", settings.black_list_dir, default_black_list_dir);
  if (settings.has_vaderetro) {
    common.get_string_or("Updater/PathToVaderetro", settings.vaderetro_path, default_vaderetro_path);
  }
  // A reload while an update runs must not swap the products under it: the update's result would be lost.
  if (!registry_loaded_) {
    machine_->registry().load();
    // Set only after load has returned: if it throws, the next configure tries again and
    // force_update goes on refusing.
    registry_loaded_ = true;
  }
  // Must follow the load, since apply also drops from the registry the products whose components
  // are absent. An error thrown earlier leaves the machine on its previous settings.
  machine_->apply(settings);
  // The only event a DEAD machine accepts. It makes the machine INACTIVE and collects the file
  // states; in other run modes the machine stays DEAD and only its registry is used.
  if (agent_->mode() == run_mode_t::daemon) machine_->post_recollect();
}

// Works on the registry directly and sends nothing, unlike the server's forced update, which goes
// through the strand and reports the product states afterwards.
void updater_t::force_update(update_mode_t mode) {
  if (!registry_loaded_) throw std::runtime_error("Forced update is not available: updates are disabled");
  if (!machine_->registry().reset_product_states(mode)) {
    throw std::runtime_error("Forced update was not stored: the registry could not be saved");
  }
}

// The machine fires this from a separate io_service handler outside its strand, so a slot may run
// alongside the machine's next step.
boost::signals2::signal<void(bool, bool)>& updater_t::update_done() { return machine_->update_done; }

bool updater_t::is_alive() const { return machine_->is_alive(); }

void updater_t::handle_snf_update(const std::string& product_id, rev_t revision, int number,
                                  const file_states_t& files) {
  post_snf_update(*machine_, product_id, revision, number, files);
}

// The caller owns the returned object. The link stays empty, which makes the constructor create a
// server_link_t.
updater_t* create_updater(agent_t* agent) {
  updater_t::options_t options;
  options.script = QUELT_UPDATE_SCRIPT;
  options.common_ini = QUELT_COMMON_INI;
  return new updater_t(agent, options);
}
