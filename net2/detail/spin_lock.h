#pragma once

// A lock for a few instructions' hold, such as copying a weak reference to an event sink on every block or batch:
// a mutex's sleeping and waking costs more than that. Never hold it around a call that may block or take another
// lock.

#include <atomic>

namespace net2 {
namespace detail {

class spin_lock_t {
 public:
  void lock() {
    while (busy_.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() { busy_.clear(std::memory_order_release); }

 private:
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
};

}  // namespace detail
}  // namespace net2
