/*
 * Reads byte ranges of regular files into memory supplied by the caller, and replaces whole files
 * through a temporary sibling. On the read path the file is opened, measured and checked against
 * the wanted range before the reader is asked for room, and then filled in a loop. On the write
 * path a replacement_file_t goes through open, write and commit in that order, and the target
 * changes only at the final rename. Failures surface as exceptions, and the holder objects'
 * destructors then close descriptors and remove the temporary file.
 */
#include "kern/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "kern/kernel.h"

int open_regular_file(const char* path) {
  KERN_CATCH_POINT();
  // O_NONBLOCK keeps a FIFO without a writer from holding the open; O_NOCTTY keeps a terminal from becoming ours.
  const int flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  fd_holder_t fd(retry_on_eintr([&] { return ::open(path, flags); }));
  // The holder skips closing for -1, so errno from the failed open is still there for the caller,
  // which tells ENOENT from other failures by it.
  if (fd.get() == -1) return -1;
  struct stat st;
  if (retry_on_eintr([&] { return ::fstat(fd.get(), &st); }) == -1)
    KERN_RAISE(open_io_error_exception, "cannot get information about file \"%s\" because of %s", path,
               get_last_error().c_str());
  // A FIFO, a device or a directory may never end or answer a read; only a regular file is read.
  if (!S_ISREG(st.st_mode)) KERN_RAISE(open_io_error_exception, "cannot open file \"%s\": not a regular file", path);
  return fd.release();
}

namespace {

int open_for_reading(const char* path) {
  KERN_CATCH_POINT();
  int fd = open_regular_file(path);
  if (fd != -1) return fd;
  if (errno == ENOENT) KERN_RAISE(noent_exception, "cannot open file \"%s\" because of %s", path, get_last_error().c_str());
  KERN_RAISE(io_error_exception, "cannot open file \"%s\" because of %s", path, get_last_error().c_str());
}

size_t file_size(int fd, const char* path) {
  KERN_CATCH_POINT();
  struct stat st;
  if (retry_on_eintr([&] { return ::fstat(fd, &st); }) == -1)
    KERN_RAISE(io_error_exception, "cannot get information about file \"%s\" because of %s", path,
               get_last_error().c_str());
  return static_cast<size_t>(st.st_size);
}

void seek_to(int fd, const char* path, size_t offset, size_t size) {
  KERN_CATCH_POINT();
  if (offset >= size) KERN_RAISE(invalid_io_range_exception, "read start point is out of file \"%s\"", path);
  if (retry_on_eintr([&] { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET); }) == -1)
    KERN_RAISE(io_error_exception, "cannot set file \"%s\" read pointer because of %s", path, get_last_error().c_str());
}

// Reads until count bytes arrived: a regular file may deliver a large range in several parts.
void read_fully(int fd, const char* path, char* target, size_t count) {
  KERN_CATCH_POINT();
  size_t done = 0;
  while (done < count) {
    ssize_t got = retry_on_eintr([&] { return ::read(fd, target + done, count - done); });
    if (got == -1)
      KERN_RAISE(io_error_exception, "cannot read file \"%s\" because of %s", path, get_last_error().c_str());
    // End of file before count bytes means the file shrank after its size was taken; without this
    // check the loop would never end.
    if (got == 0) KERN_RAISE(invalid_io_range_exception, "short data has been readed from file \"%s\"", path);
    done += static_cast<size_t>(got);
  }
}

void read_file_int(const if_memreader_t& reader, const char* path, size_t offset, size_t count) {
  KERN_CATCH_POINT();
  fd_holder_t fd(open_for_reading(path));
  size_t size = file_size(fd.get(), path);
  // Offset 0 skips the seek because seek_to refuses any offset at or past the end, which would
  // make an empty file unreadable.
  if (offset != 0) seek_to(fd.get(), path, offset, size);
  size_t wanted = count == whole_file ? size : count;
  // Testing wanted first keeps the unsigned subtraction from wrapping. With size 100, offset 90
  // and count 20, 90 > 80 raises. As whole_file stands for the full size, it fits only with offset
  // 0.
  if (wanted > size || offset > size - wanted)
    KERN_RAISE(invalid_io_range_exception, "cannot read after end of file \"%s\"", path);
  char* target;
  {
    KERN_CATCH_POINT();
    // Room is requested only after the range check, so a bad range leaves the caller's target
    // untouched.
    target = reader.room(wanted);
  }
  read_fully(fd.get(), path, target, wanted);
}

int mkdir_0755(const std::string& dir) {
  return retry_on_eintr([&] { return ::mkdir(dir.c_str(), 0755); });
}

// Declared ahead because the two functions call each other, going up one directory per round.
void create_path(const std::string& dir);

// Creates the directory that contains the entry ending at the end of path.
void drop_tail_create_path(const std::string& path) {
  KERN_CATCH_POINT();
  size_t slash = path.rfind('/');
  // Ends the upward recursion: a path without a slash, or with only the leading one, has no parent
  // left to create.
  if (slash == std::string::npos || slash == 0) KERN_RAISE(dir_create_exception, "cannot create path because of parse failed");
  create_path(path.substr(0, slash));
}

// Creates dir and, when they are missing too, its parents, outermost first.
void create_path(const std::string& dir) {
  KERN_CATCH_POINT();
  if (mkdir_0755(dir) == 0) return;
  // Only ENOENT leads to the parents. For /a/b/c with just /a present, the first mkdir fails, /a/b
  // is created by the recursion, and the second mkdir makes /a/b/c.
  if (errno == ENOENT) {
    drop_tail_create_path(dir);
    if (mkdir_0755(dir) == 0) return;
  }
  KERN_RAISE(dir_create_exception, "cannot create directory <%s> because of %s", dir.c_str(), get_last_error().c_str());
}

void create_dirs_of(const std::string& path) {
  KERN_CATCH_POINT();
  try {
    drop_tail_create_path(path);
  } catch (dir_create_exception_shell_t& e) {
    std::string why = e.what();
    if (why.empty()) why = "Unknown error while create directory";
    // Callers of lstr2file expect io_error_exception, so the directory failure becomes its cause
    // and the message names the file being written.
    KERN_RAISE_CAUSE(io_error_exception, e.release(), "cannot open file \"%s\" because of %s", path.c_str(), why.c_str());
  }
}

void open_replacement(replacement_file_t& file, const std::string& path, int flags) {
  KERN_CATCH_POINT();
  mode_t mode = (flags & lstr2file_private) ? 0600 : 0644;
  if (file.open(path, mode, true)) return;
  // Relies on errno as the failed open left it; directories are created only when the flag asks
  // for it, and the open is then tried once more.
  if (errno == ENOENT && (flags & lstr2file_create_dirs)) {
    create_dirs_of(path);
    if (file.open(path, mode, true)) return;
  }
  KERN_RAISE(io_error_exception, "cannot open file \"%s\" because of %s", path.c_str(), get_last_error().c_str());
}

// A short hidden name in the target's directory: rename only replaces within one file system, and a name derived
// from a long target name could exceed the name limit.
std::string temp_name_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // The process id separates processes and the atomic counter separates threads and calls. For
  // /etc/app.conf, process 123 would first get /etc/.quelt-tmp.123.0; a path without a slash gets
  // a name in the current directory.
  return str_format("%s.quelt-tmp.%lu.%u", dir.c_str(), static_cast<unsigned long>(::getpid()), counter++);
}

}  // namespace

char* str_memreader_t::room(size_t n) const {
  size_t old_size = target_->size();
  target_->resize(old_size + n);
  // The new bytes start after the old content: with 5 bytes held and n 3, the pointer is to index
  // 5. It holds only until the string is next resized.
  return &(*target_)[0] + old_size;
}

void read_file(const if_memreader_t& reader, const char* path, size_t offset, size_t count) {
  KERN_CATCH_POINT();
  try {
    read_file_int(reader, path, offset, count);
  } catch (d_exception_t_shell_t&) {
    // Rethrown as is, so that callers can still tell a missing file or a bad range from other
    // errors.
    throw;
  } catch (std::bad_alloc&) {
    KERN_RAISE(io_error_exception, "cannot open file \"%s\" because of %s", path, "no enough memory to store entire file");
  } catch (std::exception& e) {
    KERN_RAISE(io_error_exception, "cannot open file \"%s\" because of %s", path, e.what());
  }
}

void lstr2file(const lstr_t& path, const lstr_t& data, int flags) {
  KERN_CATCH_POINT();
  replacement_file_t file;
  open_replacement(file, path.str(), flags);
  file.write(data.data, data.length);
  file.commit(flags & lstr2file_sync);
}

replacement_file_t::~replacement_file_t() {
  if (fd_ == -1 && committed_) return;
  // Closing and unlinking may change errno, which a caller may still want to read after a failure.
  errno_keeper_t keep;
  if (fd_ != -1) ::close(fd_);
  if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

bool replacement_file_t::open(const std::string& path, mode_t mode, bool exact_mode) {
  KERN_CATCH_POINT();
  path_ = path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temp_name_for(path);
    fd_ = retry_on_eintr(
        [&] { return ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_LARGEFILE | O_CLOEXEC, mode); });
    if (fd_ != -1) {
      temp_path_ = candidate;
      // The umask cuts the mode given to open: 0644 under umask 077 would create 0600, so the mode
      // is set again explicitly.
      if (exact_mode) retry_on_eintr([&] { return ::fchmod(fd_, mode); });
      return true;
    }
    // Only a name already taken is worth another attempt, since the next candidate has a new
    // counter value; other errors go back through errno.
    if (errno != EEXIST) return false;
  }
  return false;
}

void replacement_file_t::write(const void* data, size_t length) {
  KERN_CATCH_POINT();
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t put = retry_on_eintr([&] { return ::write(fd_, bytes + done, length - done); });
    if (put == -1)
      KERN_RAISE(io_error_exception, "cannot write into file \"%s\" because of %s", path_.c_str(), get_last_error().c_str());
    // A zero result makes no progress, so it raises instead of looping forever.
    if (put == 0) KERN_RAISE(io_error_exception, "short data has been written into file \"%s\"", path_.c_str());
    done += static_cast<size_t>(put);
  }
}

int replacement_file_t::release_fd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void replacement_file_t::commit(bool sync) {
  KERN_CATCH_POINT();
  // Syncing comes before the rename, so the new name does not reach the disk ahead of its data.
  // After release_fd() both sync and close are skipped here, and the caller must have done them.
  if (sync && fd_ != -1 && retry_on_eintr([&] { return ::fsync(fd_); }) == -1)
    KERN_RAISE(io_error_exception, "cannot synchronize file \"%s\" because of %s", path_.c_str(), get_last_error().c_str());
  if (fd_ != -1) close_checked();
  // If the rename fails, committed_ stays false and the destructor removes the temporary file.
  if (::rename(temp_path_.c_str(), path_.c_str()) == -1)
    KERN_RAISE(io_error_exception, "cannot replace file \"%s\" because of %s", path_.c_str(), get_last_error().c_str());
  committed_ = true;
}

// A failing close can be the first report of a lost write (NFS, quotas): the new content must not replace the old.
void replacement_file_t::close_checked() {
  KERN_CATCH_POINT();
  int fd = fd_;
  // Cleared before the close, so the destructor cannot close the same number again after a
  // failure, when it may already belong to another file.
  fd_ = -1;
  if (::close(fd) == -1 && errno != EINTR)
    KERN_RAISE(io_error_exception, "cannot close file \"%s\" because of %s", path_.c_str(), get_last_error().c_str());
}
