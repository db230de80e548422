#pragma once

// A fresh directory for one test, removed with everything in it when the object goes.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

namespace test_support_n {

// Names of the entries directly inside a directory; none when it cannot be read.
inline std::set<std::string> entries_of(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

// Removes path and, for a directory, everything below it. Links are removed, never followed. A directory a test
// left unreadable or unwritable is opened up first, so that nothing stays behind.
inline void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    for (const std::string& name : entries_of(path)) remove_tree(path + "/" + name);
  }
  std::remove(path.c_str());
}

class temp_dir_t {
 public:
  // Made under parent; throws std::runtime_error naming the parent when the directory cannot be made, so that no
  // test goes on to write beside the root.
  explicit temp_dir_t(const std::string& parent = system_temp_dir()) {
    std::string pattern = parent + "/quelt-test-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory in " + parent + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~temp_dir_t() { remove_tree(path_); }
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::set<std::string> entries() const { return entries_of(path_); }

  // Writes content as the file name in the directory; returns the file's path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string file = *this / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

  // $TMPDIR when set, else /tmp.
  static std::string system_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
  }

 private:
  std::string path_;
};

}  // namespace test_support_n
