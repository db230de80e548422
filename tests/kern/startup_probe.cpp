// Prints what the library's start-up left behind, one "name=value" line each, for startup_test to check in a
// process started with the environment under test.

#include <cstdio>

#include "kern/atomic.h"
#include "kern/fd_logger.h"
#include "kern/logger.h"
#include "kern/startup.h"
#include "kern/sync.h"
#include "kern/thread.h"

int main() {
  const logger_slot_t::pin_t log = if_logger_t::Log.pin();
  std::printf("write_prefered=%d\n", rwlock_t::is_write_prefered() ? 1 : 0);
  std::printf("last_repeated=%d\n", if_logger_last_repeated_avail ? 1 : 0);
  std::printf("min_stack=%u\n", kern_n::runnable_t::MIN_STACK_SIZE);
  std::printf("max_stack=%u\n", kern_n::runnable_t::MAX_STACK_SIZE);
  std::printf("virtual_vm=[%s]\n", virtual_vm);
  std::printf("atomics=%s\n", the_atomic_type);
  std::printf("logger=%s level %d\n", dynamic_cast<fd_logger_t*>(log.get()) != nullptr ? "fd" : "other",
              log ? log->get_level() : -1);
  return 0;
}
