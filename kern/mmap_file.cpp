/*
 * Maps a whole file into memory with a shared mapping and unmaps it on destruction. The
 * constructor opens the file, appends zero bytes if asked, measures it and maps it; the order
 * matters because the mapping must cover the growth. The descriptor is needed only during
 * construction, since a mapping stays valid after its descriptor is closed. Failed system calls
 * become exceptions that carry the path and the system's error text.
 */
#include "kern/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "kern/exception.h"
#include "kern/fs.h"
#include "kern/kernel.h"

namespace {

int open_file(const char* path, bool read_only) {
  KERN_CATCH_POINT();
  int flags = (read_only ? O_RDONLY : O_RDWR) | O_LARGEFILE | O_CLOEXEC;
  int fd = retry_on_eintr([&] { return ::open(path, flags); });
  if (fd != -1) return fd;
  if (errno == ENOENT) KERN_RAISE(noent_exception, "cannot open file \"%s\" because of %s", path, get_last_error().c_str());
  KERN_RAISE(io_error_exception, "cannot open file \"%s\" because of %s", path, get_last_error().c_str());
}

// Grows the file by extend zero bytes at its end.
void extend_file(int fd, const char* path, size_t extend) {
  KERN_CATCH_POINT();
  if (::lseek(fd, 0, SEEK_END) == -1)
    KERN_RAISE(io_error_exception, "cannot go through end of file \"%s\" because of %s", path, get_last_error().c_str());
  const char zero = 0;
  for (size_t i = 0; i < extend; ++i) {
    // One byte per call, so the result is either 1 or a failure and no partial write has to be
    // resumed.
    if (retry_on_eintr([&] { return ::write(fd, &zero, 1); }) != 1)
      KERN_RAISE(io_error_exception, "cannot extend file \"%s\" because of %s", path, get_last_error().c_str());
  }
}

size_t file_length(int fd, const char* path) {
  KERN_CATCH_POINT();
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end == -1)
    KERN_RAISE(io_error_exception, "cannot determine length of file \"%s\" because of %s", path,
               get_last_error().c_str());
  return static_cast<size_t>(end);
}

}  // namespace

kmmap_t::kmmap_t(const char* path, bool read_only, size_t extend) : address(MAP_FAILED), length(0) {
  KERN_CATCH_POINT();
  if (read_only && extend != 0) KERN_RAISE(io_error_exception, "cannot extend read only file %s", path);
  fd_holder_t fd(open_file(path, read_only));
  if (extend != 0) extend_file(fd.get(), path, extend);
  size_t size = file_length(fd.get(), path);
  // mmap refuses a zero length, so an empty file leaves address at MAP_FAILED, which the
  // destructor checks before unmapping.
  if (size == 0) return;
  int protection = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  void* mapped;
  do {
    mapped = ::mmap(nullptr, size, protection, MAP_SHARED, fd.get(), 0);
  } while (mapped == MAP_FAILED && errno == EINTR);
  if (mapped == MAP_FAILED)
    KERN_RAISE(io_error_exception, "cannot create mapping of file \"%s\" because of %s", path, get_last_error().c_str());
  // Set only after mmap has succeeded, so address and length always describe the same mapping.
  address = mapped;
  length = size;
}

kmmap_t::~kmmap_t() {
  if (address != MAP_FAILED) ::munmap(address, length);
}
