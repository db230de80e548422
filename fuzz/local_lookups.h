// Targets whose parsers resolve host names: every lookup goes to a closed port on loopback, so fuzzing never asks a
// real name server and a name costs at most the resolver's one-second time-out.

#pragma once

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "net/dns_channel.h"

namespace fuzz_n {

inline bool keep_lookups_local() {
  setenv("CARES_HOSTS", "/dev/null", 1);
  dns::resolver::set_servers("127.0.0.1:9");
  dns::resolver::set_timeout(1, 1);
  log_everything_to_null();
  return true;
}

}  // namespace fuzz_n
