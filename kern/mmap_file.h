#pragma once

// A whole file mapped into memory, read-only or writable (shared: writes reach the file), optionally after
// growing it by a number of zero bytes.

#include <cstddef>

#include "kern/common.h"

// Built and used by one thread; what others do to the file meanwhile is not guarded.
class kmmap_t : public if_root_t {
public:
  // Raises noent_exception for a missing file and io_error_exception for every other failure (read_only with a
  // non-zero extend included). An empty file maps to nothing: address stays MAP_FAILED.
  kmmap_t(const char* path, bool read_only, size_t extend);
  ~kmmap_t() override;
  kmmap_t(const kmmap_t&) = delete;
  kmmap_t& operator=(const kmmap_t&) = delete;

  void* address;
  // The file's size at mapping time.
  size_t length;
};
