#pragma once

// Waiting for the exact state a test asserts, within a limit, rather than sleeping for a time that a loaded machine
// may not keep.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support_n {

// Whether state() became true within the limit, looked at every few milliseconds.
inline bool wait_until(const std::function<bool()>& state,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!state()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support_n
