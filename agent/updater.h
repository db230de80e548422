#pragma once

// "Updater": runs the update script when the central server announces a new revision of a managed product (the
// virus bases with the engine, "10-qltbases"; the UNIX-side component data, "20-qltunix"), fetches what the script
// asks for and reports the products' states. Created in the enterprise daemon and forced-update run modes.
//
// Threads: configure and force_update run while no io handler runs (the agent's contract); the server's signals
// only post into the machine's strand. is_alive may be read from any thread.

#include <chrono>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "agent/subsystem.h"
#include "net2/proto/a2s/update_types.h"

extern const char upd_name[];

class update_machine_t;
class updater_link_t;

namespace agent_utils {
class flock_t;
}  // namespace agent_utils

class updater_t : public subsystem_base_t<&upd_name> {
 public:
  // What tests replace: the server side, the script's and the common ini's paths, the machine's waits. The agent's
  // updater takes the server protocol client of the connector, the compiled paths and 20 s / 120 s.
  struct options_t {
    boost::shared_ptr<updater_link_t> link;  // empty: the connector's client
    std::string script;
    std::string common_ini;
    std::chrono::steady_clock::duration answer_wait = std::chrono::seconds(20);
    std::chrono::steady_clock::duration install_wait = std::chrono::seconds(120);
  };

  updater_t(agent_t* agent, options_t options);
  ~updater_t() override;

  // Connects to the server protocol client and the connector in the daemon run mode only.
  void init() override;
  // Kills a running script and cleans up the downloads; returns once the script has ended and the temporary files
  // are gone.
  void stop() override;
  // A missing update script disables updates (two INFO lines, the machine back to DEAD); the download directory,
  // the lock file (daemon mode) and the registry errors otherwise propagate.
  void configure(const config_t& config) override;
  // Resets the selected products' states and saves the registry at once. When updates are disabled the registry
  // was never loaded, and resetting would overwrite it with nothing: throws std::runtime_error instead. Also throws
  // when the registry could not be stored, so that the forced-update run does not report a reset that never lasted.
  void force_update(update_mode_t mode);
  // Fired with (the product was the bases product, the update succeeded) at the end of every update.
  boost::signals2::signal<void(bool, bool)>& update_done();
  bool is_alive() const;

  // The SNF_UPDATE notice: an id of neither product is logged at ERROR and dropped.
  void handle_snf_update(const std::string& product_id, rev_t revision, int number, const file_states_t& files);

 private:
  bool script_usable() const;

  agent_t* const agent_;
  const options_t options_;
  boost::shared_ptr<update_machine_t> machine_;
  std::unique_ptr<agent_utils::flock_t> lock_;
  bool registry_loaded_ = false;
  // The anti-spam library as the last configuration declared it: a type that names no library keeps the platform
  // text, an unknown type keeps both.
  bool has_vaderetro_ = false;
  std::string platform_ = "unix-linux-32";
};

// The updater with the agent's link, paths and waits.
updater_t* create_updater(agent_t* agent);

// The download directory for a cache directory: trailing "/" removed, "/cache" appended ("/" gives "/cache").
std::string download_dir_for(const std::string& cache_dir);
