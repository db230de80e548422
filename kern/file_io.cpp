/*
 * Reads and writes a file through one of two back ends, a bare descriptor or a zlib gz handle,
 * chosen when the file is opened or created. The front object checks state and direction and then
 * forwards each call; the back end loops until the whole length is moved. When a read fails or
 * ends early, the back end closes itself through its owner, which calls back into the back end's
 * own close. A closed back end stays attached until the front object is destroyed, so one object
 * serves one successful open or create. The static save and restore work on whole contents, and
 * the compressed save writes to a replacement file that is committed after a clean close.
 */
#include "kern/file_io.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "kern/file.h"
#include "kern/fs.h"
#include "kern/kernel.h"
#include "kern/report.h"
#include "kern/zstream.h"

namespace {

constexpr size_t restore_step = 4096;
// gzread and gzwrite take an unsigned length but return an int, so a larger step could not be
// reported back. A 3 GiB request therefore goes through in two steps, INT_MAX bytes and then the
// rest.
constexpr unsigned max_gz_step = INT_MAX;
constexpr int close_failure_level = 1;


// The comparison is exact, so a real file of that name can still be reached as "./-".
bool is_std_stream(const std::string& path) { return path == "-"; }

// The catch ladder of a close: nothing propagates, the failure is logged.
template <typename Call>
void log_close_failure(Call call) {
  // The order of the handlers matters: std::bad_alloc derives from std::exception, so placed after
  // it the fixed memory text would never be used.
  try {
    call();
  } catch (d_exception_t_shell_t& e) {
    pretty_print_exception(close_failure_level, "%s", e.what(), &e);
  } catch (std::bad_alloc&) {
    pretty_print_exception(close_failure_level, "%s", "no enough memory", nullptr);
  } catch (std::exception& e) {
    pretty_print_exception(close_failure_level, "%s", e.what(), nullptr);
  }
}

// Owns the descriptor, but its destructor does not release it: close or finish has to run before
// the object is deleted, as ~file_io_t does.
class io_plain_t : public file_io_t::impl_t {
public:
  io_plain_t(const std::string& path, int fd, file_io_t& owner) : path_(path), fd_(fd), owner_(owner) {}
  ~io_plain_t() override = default;

  void write_data(const void* data, size_t length) override;
  void read_data(void* buffer, size_t length, size_t* count) override;
  void seek(size_t offset, int origin) override;
  void close(bool) override { log_close_failure([this] { finish(); }); }
  void finish() override;

private:
  // Refers to the owner's string; this holds because the owner cannot be copied and deletes the
  // back end before its own members go.
  const std::string& path_;
  // -1 once closed; the other operations test for it.
  int fd_;
  // Errors close through the owner rather than directly, so that an override of its virtual close
  // runs too. That close does not delete this object, so the members remain usable afterwards.
  file_io_t& owner_;
};

void io_plain_t::read_data(void* buffer, size_t length, size_t* count) {
  KERN_CATCH_POINT();
  if (fd_ == -1) KERN_RAISE(BUG_exception, "cannot read from closed plain file \"%s\"", path_.c_str());
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  // One read may return less than asked, for example 300 of 1000 bytes from a pipe; the loop then
  // asks for the remaining 700 at offset 300.
  while (done < length) {
    ssize_t got = retry_on_eintr([&] { return ::read(fd_, bytes + done, length - done); });
    if (got == -1) {
      // The text is taken before the close, which may change errno.
      std::string why = get_last_error();
      owner_.close(false);
      // Bytes that arrived before the error are in the buffer, but their number is not reported.
      if (count != nullptr) {
        *count = static_cast<size_t>(-1);
        return;
      }
      KERN_RAISE(read_io_error_exception, "cannot read from plain file \"%s\" because of %s", path_.c_str(), why.c_str());
    }
    if (got == 0) {
      // The end closes the file even when some bytes were read, so a caller that gets a short
      // count must stop: another read raises BUG_exception. A read that ends exactly at the last
      // byte leaves the file open, and the next one reports 0.
      owner_.close(false);
      if (count != nullptr) {
        *count = done;
        return;
      }
      KERN_RAISE(eof_io_exception, "unexpected end of plain file \"%s\" during read", path_.c_str());
    }
    done += static_cast<size_t>(got);
  }
  if (count != nullptr) *count = length;
}

void io_plain_t::write_data(const void* data, size_t length) {
  KERN_CATCH_POINT();
  if (fd_ == -1) KERN_RAISE(BUG_exception, "cannot write into closed file \"%s\"", path_.c_str());
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t put = retry_on_eintr([&] { return ::write(fd_, bytes + done, length - done); });
    // A result of 0 counts as a failure too, since the loop would otherwise spin without progress.
    if (put <= 0) {
      std::string why = get_last_error();
      owner_.close(false);
      KERN_RAISE(write_io_error_exception, "cannot write into plain file \"%s\" because of %s", path_.c_str(),
                 why.c_str());
    }
    done += static_cast<size_t>(put);
  }
}

void io_plain_t::seek(size_t offset, int origin) {
  KERN_CATCH_POINT();
  if (fd_ == -1) KERN_RAISE(BUG_exception, "cannot seek closed plain file \"%s\"", path_.c_str());
  // The unsigned offset is converted to a signed one, so a caller moves back 10 bytes by passing
  // (size_t)-10 with SEEK_CUR.
  if (::lseek64(fd_, static_cast<off64_t>(offset), origin) == -1)
    KERN_RAISE(read_io_error_exception, "cannot seek plain file \"%s\" because of %s", path_.c_str(),
               get_last_error().c_str());
}

// close is not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit a
// descriptor another thread has just opened.
void io_plain_t::finish() {
  KERN_CATCH_POINT();
  if (fd_ == -1) return;
  int fd = fd_;
  // Cleared before the close, so that a later finish, such as the one from the owner's destructor,
  // returns at once even if this one raises.
  fd_ = -1;
  if (::close(fd) == -1 && errno != EINTR)
    KERN_RAISE(close_io_error_exception, "cannot close plain file \"%s\" because of %s", path_.c_str(),
               get_last_error().c_str());
}

// Owns the gz handle, and through it the descriptor, which gzclose closes as well. As in the plain
// back end, the destructor releases nothing.
class io_compr_t : public file_io_t::impl_t {
public:
  io_compr_t(const std::string& path, gzFile handle, bool reading, file_io_t& owner)
      : handle_(handle), name_(reading ? "inflate" : "deflate"), path_(path), owner_(owner) {}
  ~io_compr_t() override = default;

  void write_data(const void* data, size_t length) override;
  void read_data(void* buffer, size_t length, size_t* count) override;
  void seek(size_t offset, int origin) override;
  void close(bool) override { log_close_failure([this] { finish(); }); }
  void finish() override;

  // Raises the error of a failed zlib call through the mapping of the zlib stream.
  static void raise_error(int code, const std::string& detail, const char* name, const std::string& what);

private:
  // zlib's code and text of the handle's last error.
  int last_error(std::string& detail) const;

  gzFile handle_;
  // Points to a string literal naming the zlib direction, used in error reports.
  const char* name_;
  const std::string& path_;
  file_io_t& owner_;
};

// Needs an open handle. The text belongs to the handle and dies with it, so it is copied out
// before anything closes the file.
int io_compr_t::last_error(std::string& detail) const {
  int code = Z_OK;
  const char* text = gzerror(handle_, &code);
  detail = text != nullptr ? text : "";
  return code;
}

void io_compr_t::raise_error(int code, const std::string& detail, const char* name, const std::string& what) {
  KERN_CATCH_POINT();
  std::string reason = what + " because of " + detail;
  base_n::z_stream_t::check(code, name, &reason[0], 0, 1);
  // Reached only if check returns instead of raising; callers rely on raise_error not coming back.
  KERN_RAISE(BUG_exception, "assertion failed: continued after error");
}

void io_compr_t::read_data(void* buffer, size_t length, size_t* count) {
  KERN_CATCH_POINT();
  if (handle_ == nullptr) KERN_RAISE(BUG_exception, "cannot read from closed compresed file \"%s\"", path_.c_str());
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    unsigned step = static_cast<unsigned>(std::min<size_t>(length - done, max_gz_step));
    int got = gzread(handle_, bytes + done, step);
    std::string detail;
    // The error is asked for only when nothing was read. Data delivered ahead of a damaged spot is
    // thus accepted first, and the error surfaces on the next pass of the loop.
    int code = got > 0 ? Z_OK : last_error(detail);
    // zlib ends a truncated stream like a complete one and keeps the error for gzerror: that is a failed read,
    // not the end of the file.
    if (got == 0 && code == Z_OK) {
      owner_.close(false);
      if (count != nullptr) {
        *count = done;
        return;
      }
      KERN_RAISE(eof_io_exception, "unexpected end of compresed file \"%s\" during read", path_.c_str());
    }
    if (got <= 0) {
      {
        errno_keeper_t keep;
        // code and detail were fetched above, because this close frees the handle they came from.
        owner_.close(false);
      }
      if (count != nullptr) {
        *count = static_cast<size_t>(-1);
        return;
      }
      raise_error(code, detail, name_, "cannot read data from compresed file \"" + path_ + "\"");
    }
    done += static_cast<size_t>(got);
  }
  if (count != nullptr) *count = length;
}

// A successful return means zlib has taken the data, not that it is in the file; part may stay
// buffered until finish. Unlike a failed read, a failed write leaves the handle open for a later
// close or the destructor.
void io_compr_t::write_data(const void* data, size_t length) {
  KERN_CATCH_POINT();
  if (handle_ == nullptr) KERN_RAISE(BUG_exception, "cannot write into closed compresed file \"%s\"", path_.c_str());
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    unsigned step = static_cast<unsigned>(std::min<size_t>(length - done, max_gz_step));
    int put = gzwrite(handle_, bytes + done, step);
    if (put <= 0) {
      std::string detail;
      int code = last_error(detail);
      raise_error(code, detail, name_, "cannot write data into compresed file \"" + path_ + "\"");
    }
    done += static_cast<size_t>(put);
  }
}

void io_compr_t::seek(size_t offset, int origin) {
  if (handle_ == nullptr) KERN_RAISE(BUG_exception, "cannot seek closed compresed file \"%s\"", path_.c_str());
  // zlib's gzseek does not support SEEK_END, as the unpacked length is unknown until everything
  // has been read.
  if (origin == SEEK_END) KERN_RAISE(BUG_exception, "cannot seek from SEEK_END on compresed file \"%s\"", path_.c_str());
  if (gzseek(handle_, static_cast<z_off_t>(offset), origin) == -1) {
    std::string detail;
    int code = last_error(detail);
    raise_error(code, detail, name_, "cannot seek in compresed file \"" + path_ + "\"");
  }
}

// zlib writes its buffered data and the gzip trailer here: for a written file this is where a full disk shows.
// The handle is gone after gzclose, so the cause comes from errno or the code itself.
void io_compr_t::finish() {
  KERN_CATCH_POINT();
  if (handle_ == nullptr) return;
  gzFile handle = handle_;
  handle_ = nullptr;
  int code = gzclose(handle);
  if (code == Z_OK) return;
  std::string detail = code == Z_ERRNO ? get_last_error() : zError(code);
  KERN_RAISE(close_io_error_exception, "cannot close compresed file \"%s\" because of %s", path_.c_str(), detail.c_str());
}

}  // namespace

file_io_t::file_io_t(const std::string& path) : path_(path) {}

file_io_t::~file_io_t() {
  if (impl_ == nullptr) return;
  // Must come before the delete, since the back ends' destructors release nothing. A failure here
  // is logged, so a caller who must know about it has to finish the file explicitly beforehand.
  impl_->close(true);
  delete impl_;
}

file_io_t& file_io_t::open(bool compressed) {
  KERN_CATCH_POINT();
  if (impl_ != nullptr) KERN_RAISE(BUG_exception, "file \"%s\" is opened already", path_.c_str());
  // Set before create_impl, which picks the zlib mode from it.
  read_ = true;
  int fd = 0;
  if (!is_std_stream(path_)) {
    fd = open_regular_file(path_.c_str());
    if (fd == -1)
      KERN_RAISE(open_io_error_exception, "cannot open file \"%s\" because of %s", path_.c_str(), get_last_error().c_str());
  }
  create_impl(fd, compressed);
  return *this;
}

file_io_t& file_io_t::create(bool compressed, int mode) {
  KERN_CATCH_POINT();
  if (impl_ != nullptr) KERN_RAISE(BUG_exception, "file \"%s\" is created already", path_.c_str());
  // The result is ignored, as the file may not exist. Unlinking first gives the path a new file,
  // so other hard links and processes holding the old one keep its content.
  if (!is_std_stream(path_)) retry_on_eintr([&] { return ::unlink(path_.c_str()); });
  read_ = false;
  int fd = 1;
  if (!is_std_stream(path_)) {
    fd = retry_on_eintr([&] {
      return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE | O_CLOEXEC, static_cast<mode_t>(mode));
    });
    if (fd == -1)
      KERN_RAISE(creat_io_error_exception, "cannot create file \"%s\" because of %s", path_.c_str(),
                 get_last_error().c_str());
  }
  create_impl(fd, compressed);
  return *this;
}

// Takes over the descriptor: the back end closes it later, and if zlib cannot set up its state it
// is closed here before the error is raised. read_ must already be set.
void file_io_t::create_impl(int descriptor, bool compressed) {
  KERN_CATCH_POINT();
  if (!compressed) {
    impl_ = new io_plain_t(path_, descriptor, *this);
    return;
  }
  gzFile handle = gzdopen(descriptor, read_ ? "rb" : "wb9");
  const char* name = read_ ? "inflate" : "deflate";
  if (handle == nullptr) {
    {
      errno_keeper_t keep;
      ::close(descriptor);
    }
    io_compr_t::raise_error(Z_MEM_ERROR, "no memory for the gzip state", name,
                            "Cannot open compresed file \"" + path_ + "\"");
  }
  impl_ = new io_compr_t(path_, handle, read_, *this);
}

void file_io_t::write_data(const void* data, size_t length) {
  KERN_CATCH_POINT();
  if (impl_ == nullptr) KERN_RAISE(BUG_exception, "attempt to write to closed file \"%s\"", path_.c_str());
  // Direction is checked here because the back ends do not know how the descriptor was opened.
  if (read_) KERN_RAISE(BUG_exception, "attempt to write to read only file \"%s\"", path_.c_str());
  impl_->write_data(data, length);
}

void file_io_t::read_data(void* buffer, size_t length, size_t* count) {
  KERN_CATCH_POINT();
  if (impl_ == nullptr) KERN_RAISE(BUG_exception, "attempt to read from closed file \"%s\"", path_.c_str());
  if (!read_) KERN_RAISE(BUG_exception, "attempt to read from write only file \"%s\"", path_.c_str());
  impl_->read_data(buffer, length, count);
}

void file_io_t::seek(size_t offset, int origin) {
  KERN_CATCH_POINT();
  if (impl_ == nullptr) KERN_RAISE(BUG_exception, "cannot seek file \"%s\" because of it is closed already", path_.c_str());
  impl_->seek(offset, origin);
}

void file_io_t::close(bool flag) {
  KERN_CATCH_POINT();
  // Raises only when no open or create has succeeded. After a close the back end is still attached
  // and its finish returns at once, so closing again does nothing.
  if (impl_ == nullptr) KERN_RAISE(BUG_exception, "cannot close file \"%s\" because of it is closed already", path_.c_str());
  impl_->close(flag);
}

void file_io_t::finish() {
  KERN_CATCH_POINT();
  // There is no null check: the caller must have a back end, as save_compressed does after
  // create_impl.
  impl_->finish();
}

void file_io_t::save(const char* path, lstr_t data, int flags) {
  KERN_CATCH_POINT();
  if (flags & save_gzip) {
    save_compressed(path, data, flags);
    return;
  }
  int writer_flags = 0;
  if (flags & save_create_dirs) writer_flags |= lstr2file_create_dirs;
  if (flags & save_private) writer_flags |= lstr2file_private;
  lstr2file(lstr_t(path), data, writer_flags);
}

void file_io_t::save_compressed(const char* path, lstr_t data, int flags) {
  KERN_CATCH_POINT();
  bool is_private = flags & save_private;
  // The same resolved path serves for creating the directories, opening the replacement and the
  // error texts.
  std::string absolute = file_t(path).get_abspath();
  if ((flags & save_create_dirs) && file_t::create_path_to_file(lstr_t(absolute), is_private ? 0700 : 0755) != 0)
    KERN_RAISE(creat_io_error_exception, "cannot create path for file \"%s\" because of %s", absolute.c_str(),
               get_last_error().c_str());
  replacement_file_t target;
  if (!target.open(absolute, is_private ? 0600 : 0644, false))
    KERN_RAISE(creat_io_error_exception, "cannot create file \"%s\" because of %s", absolute.c_str(),
               get_last_error().c_str());
  {
    file_io_t file(absolute);
    // create is bypassed because it would unlink the old file; its steps are done by hand on the
    // replacement's descriptor. The path given to the object serves only for messages.
    file.read_ = false;
    file.create_impl(target.release_fd(), true);
    file.write_data(data.data, data.length);
    // Raises if the last buffered data or the gzip trailer cannot be written. Leaving this to the
    // destructor would only log the failure, and the commit below would then install an incomplete
    // file.
    file.finish();
  }
  target.commit(false);
}

void file_io_t::restore(const char* path, std::string& out, bool compressed) {
  KERN_CATCH_POINT();
  if (!compressed) {
    read_file(str_memreader_t(&out), path, 0, whole_file);
    return;
  }
  file_io_t file(path);
  file.open(true);
  char block[restore_step];
  size_t count;
  // A full block means there may be more, a short one is the end. A file of 10000 bytes comes as
  // 4096, 4096 and 1808; one of 8192 bytes as two full blocks and then a count of 0.
  do {
    file.read_data(block, sizeof block, &count);
    if (count == 0) break;
    // Blocks appended before the failure stay in out.
    if (count == static_cast<size_t>(-1)) KERN_RAISE(io_error_exception, "cannot read data from file \"%s\"", path);
    out.append(block, count);
  } while (count == sizeof block);
}
