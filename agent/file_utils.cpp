#include "agent/file_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "kern/fs.h"
#include "kern/kernel.h"
#include "kern/md5.h"

namespace {

[[noreturn]] void fail_read(const std::string& path) { throw std::runtime_error("Failed to read file " + path); }

[[noreturn]] void fail_write(const std::string& path) { throw std::runtime_error("Failed to write file " + path); }

// Text of the system error of the call that just failed, read before anything else can change errno.
std::string errno_text() { return strerror(errno); }

// Reads to the end of the file rather than trusting the size alone: files under /proc report 0 yet have content,
// and a file may grow while it is read. False past the limit.
bool read_to_end(int fd, size_t size_hint, size_t limit, std::string& out) {
  out.reserve(std::min(size_hint, limit));
  char chunk[65536];
  for (;;) {
    const ssize_t got = retry_on_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (got == 0) return true;
    if (got < 0 || static_cast<size_t>(got) > limit - out.size()) return false;
    out.append(chunk, static_cast<size_t>(got));
  }
}

bool write_all_at(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put =
        retry_on_eintr([&] { return ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done)); });
    if (put < 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Renaming over a symbolic link would replace the link itself; the file it points to is replaced instead, the one
// that writing in place would have changed.
std::string file_to_replace(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : path;
}

// The open descriptor of a regular file, with its status. O_NONBLOCK keeps a fifo from blocking the open; it is
// refused like every other file that is not regular.
int open_regular(const std::string& path, struct stat& status) {
  fd_holder_t file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) fail_read(path);
  return file.release();
}

}  // namespace

std::string load_file(const std::string& path, size_t limit) {
  struct stat status;
  fd_holder_t file(open_regular(path, status));
  if (static_cast<uint64_t>(status.st_size) > limit) fail_read(path);

  std::string content;
  if (!read_to_end(file.get(), static_cast<size_t>(status.st_size), limit, content)) fail_read(path);
  return content;
}

void save_file(const std::string& path, const std::string& text) {
  std::string target = file_to_replace(path);
  struct stat old_status;
  bool replaces_existing = ::stat(target.c_str(), &old_status) == 0;
  mode_t mode = replaces_existing ? (old_status.st_mode & 07777) : 0666;
  try {
    replacement_file_t file;
    if (!file.open(target, mode, replaces_existing)) fail_write(path);
    file.write(text.data(), text.size());
    file.commit(true);
  } catch (const std::exception&) {
    fail_write(path);
  }
}

std::string md5_hex(const std::string& text) {
  md5_t hash;
  // lstr_t carries a 32-bit length; a longer text goes in slices.
  constexpr size_t max_slice = 0x80000000u;
  for (size_t done = 0; done < text.size(); done += max_slice) {
    size_t slice = std::min(max_slice, text.size() - done);
    hash.update(lstr_t(static_cast<d_uint32_t>(slice), text.data() + done));
  }
  hash.final();
  return hash.hex_digest();
}

// Read in slices: the file may be as large as whoever wrote it made it, and only its digest is wanted.
std::string file_md5_hex(const std::string& path) {
  struct stat status;
  fd_holder_t file(open_regular(path, status));
  md5_t hash;
  char chunk[65536];
  for (;;) {
    const ssize_t got = retry_on_eintr([&] { return ::read(file.get(), chunk, sizeof chunk); });
    if (got == 0) break;
    if (got < 0) fail_read(path);
    hash.update(lstr_t(static_cast<d_uint32_t>(got), chunk));
  }
  hash.final();
  return hash.hex_digest();
}

unsigned long file_inode(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0)
    throw std::runtime_error("Failed to stat file/dir \"" + path + "\": " + errno_text());
  return status.st_ino;
}

void check_path(const std::string& path, int mode, bool want_dir) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("No such file: " + path);
  if (S_ISDIR(status.st_mode) != want_dir)
    throw std::runtime_error((want_dir ? "Is not a directory: " : "Is a directory: ") + path);
  if (::access(path.c_str(), mode & 7) != 0) throw std::runtime_error("Insufficient access rights: " + path);
}

namespace agent_utils {

flock_t::flock_t(const std::string& path, unsigned flags) : path_(path), descriptor_(-1), flags_(flags) {
  // A holder that goes removes the file before it lets go of the lock; a lock won on the removed file is therefore
  // worthless, and the file now at the path is opened and locked instead.
  bool locked = false;
  while (!locked) locked = lock_once(nullptr);
}

flock_t::flock_t(const std::string& path, unsigned flags, std::chrono::milliseconds max_wait)
    : path_(path), descriptor_(-1), flags_(flags) {
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  bool locked = false;
  while (!locked) locked = lock_once(&deadline);
}

bool flock_t::lock_once(const std::chrono::steady_clock::time_point* deadline) {
  fd_holder_t file(::open(path_.c_str(), open_flags(), 0664));
  if (file.get() < 0) throw std::runtime_error("Failed to open file \"" + path_ + "\": " + errno_text());

  if (deadline != nullptr) {
    lock_until(file.get(), *deadline);
  } else {
    int lock_mode = LOCK_EX | ((flags_ & wait_for_lock) ? 0 : LOCK_NB);
    const int locked = retry_on_eintr([&] { return ::flock(file.get(), lock_mode); });
    if (locked != 0) throw std::runtime_error("Failed to lock file \"" + path_ + "\": " + errno_text());
  }
  if (!has_the_path(file.get())) return false;
  descriptor_ = file.release();
  return true;
}

// flock has no time-out: poll, with pauses growing to 20 ms, so a brief holder costs little and a long one costs
// few wake-ups.
void flock_t::lock_until(int descriptor, std::chrono::steady_clock::time_point deadline) const {
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (retry_on_eintr([&] { return ::flock(descriptor, LOCK_EX | LOCK_NB); }) == 0) return;
    const int error = errno;
    const auto now = std::chrono::steady_clock::now();
    if (error != EWOULDBLOCK || now >= deadline) {
      throw std::runtime_error("Failed to lock file \"" + path_ + "\": " + strerror(error));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

int flock_t::open_flags() const {
  const bool lasting = (flags_ & create) && !(flags_ & create_and_remove);
  return (lasting ? O_RDONLY : O_WRONLY) | O_CLOEXEC | ((flags_ & (create_and_remove | create)) ? O_CREAT : 0);
}

bool flock_t::has_the_path(int descriptor) const {
  struct stat locked;
  struct stat at_path;
  if (::fstat(descriptor, &locked) != 0 || ::stat(path_.c_str(), &at_path) != 0) return false;
  return locked.st_dev == at_path.st_dev && locked.st_ino == at_path.st_ino;
}

flock_t::~flock_t() {
  // Removed while still locked: whoever opened the old file and waits for its lock finds it gone afterwards.
  if (flags_ & create_and_remove) ::unlink(path_.c_str());
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
}

void flock_t::write_in_place(const std::string& text) {
  // Writing before truncating means a reader never finds the file empty, only old bytes past the new end.
  if (!write_all_at(descriptor_, text) || ::ftruncate(descriptor_, static_cast<off_t>(text.size())) != 0)
    throw std::runtime_error("Failed to write file " + path_);
}

}  // namespace agent_utils
