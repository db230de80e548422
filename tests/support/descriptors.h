#pragma once

// This process's open descriptors, for tests that check that nothing was left open.

#include <cstddef>

#include "tests/support/temp_dir.h"

namespace test_support_n {

// How many descriptors are open now; the one that reads the list counts too, the same each time.
inline std::size_t open_descriptors() { return entries_of("/proc/self/fd").size(); }

}  // namespace test_support_n
