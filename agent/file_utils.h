#pragma once

// Whole-file helpers of the agent. Every failure is a std::runtime_error whose text names the action and the path;
// no function keeps state between calls, so all may run on any thread at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The largest configuration file (agent.conf, common ini, .amc and component files) that is read.
constexpr size_t config_file_limit = 64u << 20;

// The file's whole content, byte for byte. Anything but a regular file (a directory, a fifo, a device), a file of
// more than limit bytes and every read failure raise "Failed to read file <path>".
std::string load_file(const std::string& path, size_t limit = SIZE_MAX);

// Makes text the file's whole content. The text goes into a temporary file in the same directory, which replaces
// the old file by rename only once it is completely written and synced: a failed save leaves the old content, and
// readers see either the old or the new file, never a part. An existing file keeps its permission bits; a new one
// gets 0666 less the umask; a symbolic link stays and the file it points to is replaced. Raises
// "Failed to write file <path>", including for failures that show only at close.
void save_file(const std::string& path, const std::string& text);

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string& text);

// MD5 of the file's whole content, read in slices of a fixed size whatever the file's, from a regular file as
// load_file takes (and failing with its text).
std::string file_md5_hex(const std::string& path);

// The inode number stat reports, following symbolic links. Raises "Failed to stat file/dir \"<path>\": <reason>".
unsigned long file_inode(const std::string& path);

// Returns only when the path exists (symbolic links followed), is a directory exactly when want_dir is set and
// grants the access(2) bits in mode & 7 (0 checks existence and kind only). Raises "No such file: ",
// "Is not a directory: ", "Is a directory: " or "Insufficient access rights: " followed by the path.
void check_path(const std::string& path, int mode, bool want_dir);

namespace agent_utils {

// A file held under an exclusive flock while the object lives. The lock excludes every other open description of
// the file, in this process and in others. The descriptor is close-on-exec, so children never inherit the lock.
// The file's content is left alone unless write_in_place is called.
class flock_t {
 public:
  enum : unsigned {
    create_and_remove = 1,  // create the file (mode 0664 less the umask) when missing; unlink it on destruction
    wait_for_lock = 2,      // block until the lock is free instead of failing at once
    // Create the file (mode 0664 less the umask) when missing and keep it. A lasting lock file is opened read-only,
    // all that flock needs, so that one made by another user (root) still serves: write_in_place is then refused.
    create = 4,
  };

  // Raises "Failed to open file \"<path>\": <reason>" or "Failed to lock file \"<path>\": <reason>"; a file
  // created before a failed lock stays on disk. A lock won on a file that meanwhile left the path (device and inode
  // differ) is given up and taken again on the file at the path.
  flock_t(const std::string& path, unsigned flags);
  // As above, but a lock held by another waits at most max_wait (wait_for_lock is ignored); past it the lock error
  // names the reason EWOULDBLOCK gives.
  flock_t(const std::string& path, unsigned flags, std::chrono::milliseconds max_wait);
  // With create_and_remove removes the file first, then releases the lock and closes the file.
  ~flock_t();
  flock_t(const flock_t&) = delete;
  flock_t& operator=(const flock_t&) = delete;

  // Replaces the file's content through the locked descriptor. A file whose lock others test (the pid file) must
  // be written here: replacing it by rename would leave the lock on a file that no longer has the path.
  // Raises "Failed to write file <path>".
  void write_in_place(const std::string& text);

  const std::string& path() const { return path_; }

 private:
  // Opens and locks the file, waiting until the deadline when there is one; false when the locked file no longer
  // has the path (it was removed or replaced).
  bool lock_once(const std::chrono::steady_clock::time_point* deadline);
  void lock_until(int descriptor, std::chrono::steady_clock::time_point deadline) const;
  int open_flags() const;
  bool has_the_path(int descriptor) const;

  std::string path_;
  int descriptor_;
  unsigned flags_;
};

}  // namespace agent_utils
