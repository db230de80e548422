#pragma once

// Misuse of a class by its caller (a window moved out of its storage, a pop from an empty queue) stops the process
// with the check's text. The check stays in every build: no input from a peer reaches it, and going on would
// corrupt memory.

namespace net2 {
namespace detail {

[[noreturn]] void assertion_failed(const char* text, const char* file, int line, const char* function);

}  // namespace detail
}  // namespace net2

#define NET2_ASSERT(condition, text) \
  ((condition) ? static_cast<void>(0) : ::net2::detail::assertion_failed((text), __FILE_NAME__, __LINE__, __func__))
