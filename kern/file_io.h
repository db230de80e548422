#pragma once

// A file with two interchangeable back ends: plain (a POSIX descriptor) and compressed (gzip through zlib's gz
// functions, level 9 when writing; reading also accepts a file that is not compressed and returns its bytes
// unchanged). The path "-" names standard input (open) and standard output (create).

#include <cstddef>
#include <string>

#include "kern/common.h"
#include "kern/exception.h"
#include "kern/lstr.h"

// Used by one thread at a time. Misuse (a second open or create, a closed file, writing a file opened for
// reading) raises BUG_exception. A failed read or write of the plain back end and a failed read of the
// compressed one close the file. close never raises: its failures are logged at level 1.
class file_io_t : public virtual if_root_t {
public:
  class impl_t;

  // Flag bits of save.
  enum : int {
    save_private = 1,      // mode 0600 instead of 0644
    save_gzip = 2,         // gzip-compressed
    save_create_dirs = 4,  // create the missing directories first (0700 when private, else 0755)
  };

  explicit file_io_t(const std::string& path);
  ~file_io_t() override;
  file_io_t(const file_io_t&) = delete;
  file_io_t& operator=(const file_io_t&) = delete;

  // Raises open_io_error_exception.
  file_io_t& open(bool compressed);
  // Removes an existing file and creates it anew with mode (less the umask). Raises creat_io_error_exception.
  file_io_t& create(bool compressed, int mode);
  // Without count the read is exact and the end of the file raises eof_io_exception; with count a short count is
  // reported instead ((size_t)-1 for a read error), and the file is closed at its end.
  void read_data(void* buffer, size_t length, size_t* count);
  void write_data(const void* data, size_t length);
  // SEEK_END is refused on a compressed file.
  void seek(size_t offset, int origin);
  virtual void close(bool flag);

  // Makes data the whole content of path. The old file stays until the new one is complete, so a failure keeps
  // it; a failure of the final close of a compressed file raises as well.
  static void save(const char* path, lstr_t data, int flags);
  // Appends the content of path to out; compressed goes through the gzip reader, which takes plain files too.
  static void restore(const char* path, std::string& out, bool compressed);

private:
  void create_impl(int descriptor, bool compressed);
  // Closes the back end, raising what close would only log.
  void finish();
  static void save_compressed(const char* path, lstr_t data, int flags);

  std::string path_;
  bool read_ = true;
  impl_t* impl_ = nullptr;
};

// The back-end interface.
class file_io_t::impl_t : public if_root_t {
public:
  virtual void write_data(const void* data, size_t length) = 0;
  virtual void read_data(void* buffer, size_t length, size_t* count) = 0;
  virtual void seek(size_t offset, int origin) = 0;
  // Closes and logs a failure at level 1.
  virtual void close(bool flag) = 0;
  // Closes and raises a failure.
  virtual void finish() = 0;
};
