#pragma once

// Hands a run of bytes to a function whose length parameter is narrower than size_t (zlib's uInt, a cipher's
// unsigned int) in slices that parameter can hold, so that nothing is cut short on a 64-bit build.

#include <cstddef>
#include <limits>

namespace net2 {
namespace detail {

// Calls slice(start, length, last) for consecutive slices of at most the largest length_t covering
// [data, data + size); a run of zero bytes is one empty slice, so that a caller's per-run step still happens.
template <class length_t, class byte_t, class slice_t>
void for_each_slice(byte_t* data, size_t size, slice_t&& slice) {
  constexpr size_t widest = static_cast<size_t>(std::numeric_limits<length_t>::max());
  while (size > widest) {
    slice(data, static_cast<length_t>(widest), false);
    data += widest;
    size -= widest;
  }
  slice(data, static_cast<length_t>(size), true);
}

}  // namespace detail
}  // namespace net2
