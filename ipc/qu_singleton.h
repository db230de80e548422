#pragma once

// A process-wide instance made with new on first use, exactly once even when several threads use it first at the
// same time, and never destroyed.

#include <mutex>

namespace quelt {
namespace patterns {

template <typename T>
class QuSingleton {
 public:
  static T* Instance() {
    std::call_once(m_once, [] { m_instance = new T; });
    return m_instance;
  }

 private:
  static std::once_flag m_once;
  static T* m_instance;
};

template <typename T>
std::once_flag QuSingleton<T>::m_once;
template <typename T>
T* QuSingleton<T>::m_instance = nullptr;

}  // namespace patterns
}  // namespace quelt
