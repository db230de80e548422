#pragma once

// The base library's file-name object: a path split into directory, name and extension, the file's attributes
// and a few derived texts kept in caches, and the file operations the library needs.

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>

#include "kern/exception.h"
#include "kern/lstr.h"

// One object is used by one thread at a time: its const operations fill the caches and the attributes. Once
// filled, a cache is never refreshed for the life of the object. Copies take every field, caches included.
class file_t {
public:
  // Raises BUG_exception "empty fullpath" for an empty path.
  explicit file_t(const char* full_path);
  explicit file_t(const std::string& full_path);
  explicit file_t(lstr_t full_path);
  // Stores name and dir unchanged and joins them into the full path; no text is refused.
  file_t(const std::string& name, const std::string& dir);

  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  const std::string& full_path() const { return full_path_; }
  const std::string& extension() const { return extension_; }
  size_t dot_position() const { return dot_position_; }

  // Reads the attributes again on every call.
  bool exists() const;
  // These read the attributes only when they are missing.
  bool is_dir() const;
  bool is_file() const;
  // Reads the attributes again when they are missing or the cached size is 0.
  size_t size() const;
  time_t ctime() const;
  time_t mtime() const;
  time_t atime() const;
  // lstat on every call.
  bool is_link() const;
  // The link target, or the full path when this is no link.
  const std::string& read_link() const;
  const std::string& get_abspath() const;
  // "user:group" of the owner, "Unknown" when the file cannot be examined.
  std::string real_owner() const;
  const std::string& owner() const;
  // Lower-case hex MD5 of the content. Raises open_io_error_exception and read_io_error_exception.
  const std::string& md5() const;
  // The object the chain of symbolic links starting here leads to; raises BUG_exception after 15 steps.
  file_t resolve_link() const;
  // Appends count bytes from offset to out (whole_file: the whole file); raises as read_file does.
  void read(std::string& out, size_t offset, size_t count) const;

  // Removes the entry (a directory with rmdir, a symbolic link itself, never its target); a missing path counts
  // as removed.
  bool remove() const;
  // Makes content the whole new content of the file, creating its directories; the old content stays until the
  // new one is complete. A replaced file keeps its mode and, where the process may set it, its owner; a new file
  // gets 0666 less the umask.
  bool create(const std::string& content) const;
  // Renames, or copies and removes the source when renaming is impossible; the source stays unless the copy
  // reached the disk.
  bool move(const char* target) const;
  bool hard_link(const std::string& target) const;

  // Raises rename_io_error_exception when move fails.
  static void rename(const std::string& from, const std::string& to);
  // Creates the directories leading to the file named by path; 0, or -1 with errno set.
  static int create_path_to_file(lstr_t path, int mode);
  // realpath of path, or path unchanged when that fails.
  static std::string get_absolute_path(const std::string& path);
  // The absolute directory of path, ending in "/" when it cannot be resolved further.
  static std::string get_absolute_dir(const char* path);
  // Keeps the text after the last "/".
  static void retrieve_file_name(std::string& path);

private:
  void split_full_path();
  void fill_ext();
  void fill() const;

  std::string name_;
  std::string dir_;
  std::string full_path_;
  std::string extension_;
  size_t dot_position_ = std::string::npos;
  mutable struct stat attributes_ {};
  mutable bool attributes_missing_ = true;
  mutable std::string md5_;
  mutable std::string owner_;
  mutable std::string abspath_;
  mutable std::string link_target_;
};
