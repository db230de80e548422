#pragma once

// "Updater": runs the update script on the server's or the user's demand and keeps the products' states in its
// registry. So far it knows no product.

#include "agent/subsystem.h"

extern const char upd_name[];

class updater_t : public subsystem_base_t<&upd_name> {
 public:
  enum force_mode_t { force_failed = 1, force_all = 2 };

  explicit updater_t(agent_t* agent);

  void configure(const config_t& config) override;
  // Marks the failed (force_failed) or all (force_all) products for update at the next launch, logging
  // "[Updater] State for product %s was reset" for each. Knowing no product yet, it raises std::runtime_error
  // "Forced update is not available: no product is known".
  void force_update(int mode);

 private:
  agent_t* agent_;
};

updater_t* create_updater(agent_t* agent);
