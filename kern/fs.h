#pragma once

// Whole-file helpers of the base library: reading a byte range into caller-supplied memory and replacing a
// file's whole content in one step.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "kern/common.h"
#include "kern/exception.h"
#include "kern/lstr.h"

// The destination of read_file: makes room for a byte count and hands out the first of those bytes.
class if_memreader_t : public virtual if_root_t {
public:
  // Returns n writable bytes that the reader has made available; the caller fills them.
  virtual char* room(size_t n) const = 0;
};

// Appends to a string it does not own: every read adds to what the string already holds.
class str_memreader_t : public if_memreader_t {
public:
  explicit str_memreader_t(std::string* target) : target_(target) {}
  char* room(size_t n) const override;

private:
  std::string* target_;
};

// Stands for "the whole file" as the count of read_file.
constexpr size_t whole_file = static_cast<size_t>(-1);

// Appends count bytes of the file from offset into room made by the reader; a count of whole_file stands for the
// file's size. Raises noent_exception for a missing file, invalid_io_range_exception when the range does not fit
// the file, io_error_exception for every other failure (foreign exceptions are translated into it).
void read_file(const if_memreader_t& reader, const char* path, size_t offset, size_t count);

// Opens a regular file for reading; the open never waits, whatever is at the path. Returns -1 with errno set when
// the open fails; raises open_io_error_exception for anything that is not a regular file (a FIFO, a device, a
// directory).
int open_regular_file(const char* path);

// Flag bits of lstr2file.
enum : int {
  lstr2file_sync = 1,         // fsync the new content before it replaces the old
  lstr2file_create_dirs = 2,  // create missing directories of the path
  lstr2file_private = 4,      // mode 0600 instead of 0644
};

// Makes data the whole content of the file at path, with exactly the mode 0644 (0600 when private) whatever the
// umask. The old content stays in place until the new one is complete: a failure leaves the old file as it was.
// Raises io_error_exception.
void lstr2file(const lstr_t& path, const lstr_t& data, int flags);

// Closes a descriptor on every exit, so that an exception never leaks it.
class fd_holder_t : public noncopyable_t {
 public:
  explicit fd_holder_t(int fd) : fd_(fd) {}
  ~fd_holder_t() {
    if (fd_ != -1) {
      errno_keeper_t keep;
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Hands the descriptor over; the holder then closes nothing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A new file that replaces the one at a path only when it is complete. It is written under a temporary name in
// the same directory and renamed over the path by commit; destroying an uncommitted object removes the temporary
// file, so the old content is kept whatever failed. Raises io_error_exception quoting the target path.
class replacement_file_t : public noncopyable_t {
public:
  replacement_file_t() = default;
  ~replacement_file_t();

  // Creates the temporary file beside path with mode (less the umask, unless exact_mode: then exactly mode).
  // Returns false with errno set when it cannot be created (ENOENT: a directory of the path is missing).
  bool open(const std::string& path, mode_t mode, bool exact_mode);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes every byte, looping over short writes.
  void write(const void* data, size_t length);

  // Hands the descriptor to a caller that closes it itself (checking the result) before commit.
  int release_fd();

  // Syncs the content when asked, closes the file checking the result (unless the descriptor was released) and
  // renames it over the path.
  void commit(bool sync);

private:
  void close_checked();

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};
