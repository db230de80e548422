#pragma once

// The update records the server protocol carries both ways: the updater keeps them, the product-state report sends
// them, and the SNF_UPDATE and FORCEUPDATE handlers hand them to the updater.

#include <cstdint>
#include <string>
#include <vector>

// A product revision: an unsigned 64-bit number sent in decimal.
typedef uint64_t rev_t;

struct file_state_t {
  std::string name;  // final path component only
  uint32_t size = 0;
  std::string digest;  // MD5, lower-case hexadecimal
};

typedef std::vector<file_state_t> file_states_t;

struct product_state_t {
  std::string name;
  rev_t revision = 0;
  char state = 'U';  // 'S' succeeded or (re)initialised, 'F' failed, 'U' nothing has set it yet
  rev_t offered_revision = 0;
  // Reported to newer servers, never set by the updater and never stored.
  bool status_bit0 = false;
  bool status_bit1 = false;
};

// Which products a forced update resets: none, those whose last update failed, all, the virus bases only.
enum update_mode_t { update_none = 0, update_failed = 1, update_all = 2, update_bases = 3 };
