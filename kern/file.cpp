/*
 * Wraps one path with its parts, cached attributes and the usual file operations. The constructors
 * only split or join text; the disk is first asked when a query needs it, and the answer is then
 * kept in mutable members. Queries on attributes share one stat result that fill refreshes, while
 * link queries ask lstat each time. Operations that change files report failure as false, except
 * the static rename, which raises. New content goes through replacement_file_t and takes the
 * target's place at commit.
 */
#include "kern/file.h"

#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "kern/fs.h"
#include "kern/kernel.h"
#include "kern/md5.h"
#include "kern/system.h"

namespace {

constexpr int max_link_steps = 15;
constexpr size_t link_buffer_size = 65536;
constexpr size_t copy_block_size = 1024;

// Closes a C stream on every exit.
class stream_holder_t : public noncopyable_t {
public:
  explicit stream_holder_t(FILE* stream) : stream_(stream) {}
  ~stream_holder_t() {
    if (stream_ != nullptr) fclose(stream_);
  }
  FILE* get() const { return stream_; }

private:
  FILE* stream_;
};

// "a.txt" with "/tmp" or "/tmp/" gives "/tmp/a.txt"; an empty part adds no slash.
std::string join_dir_and_name(const std::string& name, const std::string& dir) {
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Copies the content of source into a new file at target that replaces it only once the copy is on the disk.
bool copy_content(const std::string& source, const std::string& target) {
  KERN_CATCH_POINT();
  stream_holder_t in(fopen(source.c_str(), "rb"));
  if (in.get() == nullptr) return false;
  try {
    replacement_file_t out;
    if (!out.open(target, 0666, false)) return false;
    char block[copy_block_size];
    size_t got;
    while ((got = fread(block, 1, sizeof block, in.get())) != 0) out.write(block, got);
    // fread returns 0 at the end and on an error alike. Without this test a half-read source would
    // be committed as a full copy, and move would then remove the original.
    if (ferror(in.get())) return false;
    out.commit(true);
    return true;
  } catch (d_exception_t_shell_t&) {
    return false;
  }
}

// Best effort: only a privileged process may give a file away, otherwise the new file stays ours.
bool keep_owner(int fd, const struct stat& old_status) {
  return ::fchown(fd, old_status.st_uid, old_status.st_gid) == 0;
}

}  // namespace

file_t::file_t(const char* full_path) : full_path_(full_path) {
  KERN_CATCH_POINT();
  split_full_path();
}

file_t::file_t(const std::string& full_path) : full_path_(full_path) {
  KERN_CATCH_POINT();
  split_full_path();
}

file_t::file_t(lstr_t full_path) : full_path_(full_path.str()) {
  KERN_CATCH_POINT();
  split_full_path();
}

file_t::file_t(const std::string& name, const std::string& dir)
    : name_(name), dir_(dir), full_path_(join_dir_and_name(name, dir)) {
  KERN_CATCH_POINT();
  fill_ext();
}

// "/a/b.txt" gives name "b.txt" and dir "/a". Both "/b.txt" and "b.txt" leave dir empty, and "a/"
// gives an empty name.
void file_t::split_full_path() {
  KERN_CATCH_POINT();
  if (full_path_.empty()) KERN_RAISE(BUG_exception, "empty fullpath");
  size_t slash = full_path_.rfind('/');
  if (slash == std::string::npos) {
    name_ = full_path_;
  } else {
    name_ = full_path_.substr(slash + 1);
    dir_ = full_path_.substr(0, slash);
  }
  fill_ext();
}

// The last dot counts: "a.tar.gz" has extension "gz" and ".profile" has "profile". "a." and "a"
// both have an empty extension, but only "a." has a dot position.
void file_t::fill_ext() {
  KERN_CATCH_POINT();
  dot_position_ = name_.rfind('.');
  if (dot_position_ != std::string::npos) extension_ = name_.substr(dot_position_ + 1);
}

// stat follows symbolic links, so the attributes are those of the target, and a dangling link
// counts as missing. After a failure attributes_ must not be read, which is why each getter tests
// the flag.
void file_t::fill() const {
  KERN_CATCH_POINT();
  attributes_missing_ = ::stat(full_path_.c_str(), &attributes_) != 0;
}

// Asks the disk on every call, unlike the getters below, which keep a successful answer. Call it
// to refresh them after the file may have changed.
bool file_t::exists() const {
  KERN_CATCH_POINT();
  fill();
  return !attributes_missing_;
}

bool file_t::is_dir() const {
  KERN_CATCH_POINT();
  if (attributes_missing_) fill();
  return !attributes_missing_ && S_ISDIR(attributes_.st_mode);
}

bool file_t::is_file() const {
  KERN_CATCH_POINT();
  if (attributes_missing_) fill();
  return !attributes_missing_ && S_ISREG(attributes_.st_mode);
}

size_t file_t::size() const {
  KERN_CATCH_POINT();
  // A size of 0 is asked for again, so a file that was empty at first is noticed once it grows. A
  // size other than 0 stays as first seen until the next fill.
  if (attributes_missing_ || attributes_.st_size == 0) fill();
  return attributes_missing_ ? 0 : static_cast<size_t>(attributes_.st_size);
}

time_t file_t::ctime() const {
  KERN_CATCH_POINT();
  if (attributes_missing_) fill();
  return attributes_missing_ ? 0 : attributes_.st_ctime;
}

time_t file_t::mtime() const {
  KERN_CATCH_POINT();
  if (attributes_missing_) fill();
  return attributes_missing_ ? 0 : attributes_.st_mtime;
}

time_t file_t::atime() const {
  KERN_CATCH_POINT();
  if (attributes_missing_) fill();
  return attributes_missing_ ? 0 : attributes_.st_atime;
}

// lstat looks at the link itself, where the cached stat result would describe its target.
bool file_t::is_link() const {
  KERN_CATCH_POINT();
  struct stat st;
  return ::lstat(full_path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A path that is not a link yields itself. The returned reference is to a member that the next
// call overwrites.
const std::string& file_t::read_link() const {
  KERN_CATCH_POINT();
  if (!is_link()) {
    link_target_ = full_path_;
    return link_target_;
  }
  std::vector<char> buffer(link_buffer_size, '\0');
  ssize_t got = retry_on_eintr([&] { return ::readlink(full_path_.c_str(), buffer.data(), buffer.size()); });
  // readlink adds no terminating null, so the length must come from its result.
  if (got != -1) link_target_.assign(buffer.data(), static_cast<size_t>(got));
  return link_target_;
}

const std::string& file_t::get_abspath() const {
  KERN_CATCH_POINT();
  if (abspath_.empty()) abspath_ = get_absolute_path(full_path_);
  return abspath_;
}

std::string file_t::real_owner() const {
  KERN_CATCH_POINT();
  if (attributes_missing_) fill();
  if (attributes_missing_) return "Unknown";
  std::string text;
  unxs_n::append_owner(attributes_.st_uid, attributes_.st_gid, text);
  return text;
}

// Keeps the first answer, "Unknown" included, for the life of the object; real_owner builds the
// text anew.
const std::string& file_t::owner() const {
  KERN_CATCH_POINT();
  if (owner_.empty()) owner_ = real_owner();
  return owner_;
}

const std::string& file_t::md5() const {
  KERN_CATCH_POINT();
  if (!md5_.empty()) return md5_;
  stream_holder_t stream(fopen(full_path_.c_str(), "rb"));
  if (stream.get() == nullptr)
    KERN_RAISE(open_io_error_exception, "unable to open file \"%s\" because of %s", full_path_.c_str(),
               get_last_error().c_str());
  md5_t hash;
  hash.init();
  hash.update_from_stream(stream.get());
  hash.final();
  // Checked before the digest is stored, so a read error cannot leave the hash of a partial file
  // in the cache.
  if (ferror(stream.get()))
    KERN_RAISE(read_io_error_exception, "unable to read file \"%s\" because of %s", full_path_.c_str(),
               get_last_error().c_str());
  md5_ = hash.hex_digest();
  return md5_;
}

file_t file_t::resolve_link() const {
  KERN_CATCH_POINT();
  file_t current(*this);
  if (!current.is_link()) return current;
  // Follows at most 15 links: a chain of 15 still resolves, while one of 16 or a loop raises. A
  // target that does not exist is returned as it is, since it is no link.
  for (int step = 0; step < max_link_steps; ++step) {
    // Has to be a copy: read_link returns a reference into current, which is replaced below.
    std::string target = current.read_link();
    if (!target.empty() && target[0] == '/')
      current = file_t(target);
    else
      current = file_t(current.dir_ + "/" + target);
    if (!current.is_link()) return current;
  }
  KERN_RAISE(BUG_exception, "too many levels of symbolic links on \"%s\"", full_path_.c_str());
}

void file_t::read(std::string& out, size_t offset, size_t count) const {
  KERN_CATCH_POINT();
  read_file(str_memreader_t(&out), full_path_.c_str(), offset, count);
}

// A symbolic link is removed itself: changing the mode of its target would touch a file we were not asked to
// remove. A directory keeps its mode, so that a failed rmdir leaves it usable.
bool file_t::remove() const {
  KERN_CATCH_POINT();
  struct stat st;
  // A path that is already gone counts as removed; any other lstat failure does not.
  if (::lstat(full_path_.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISLNK(st.st_mode)) return ::unlink(full_path_.c_str()) == 0;
  if (S_ISDIR(st.st_mode)) return ::rmdir(full_path_.c_str()) == 0;
  ::chmod(full_path_.c_str(), 0664);
  // The leading :: picks the C library's function; a bare name would find this method.
  return ::remove(full_path_.c_str()) == 0;
}

bool file_t::create(const std::string& content) const {
  KERN_CATCH_POINT();
  if (create_path_to_file(lstr_t(full_path_), 0755) != 0) return false;
  // A replaced file keeps its mode and, where this process may set it, its owner: a private file stays private.
  struct stat old_status;
  // stat follows a link, so mode and owner are taken from the file behind it.
  const bool replaces = ::stat(full_path_.c_str(), &old_status) == 0;
  try {
    replacement_file_t file;
    // The mask drops the file type bits: 0100600 becomes 0600.
    if (!file.open(full_path_, replaces ? old_status.st_mode & 07777 : 0666, replaces)) return false;
    // Done before any content is written. A refusal is ignored and does not fail the create.
    if (replaces) keep_owner(file.fd(), old_status);
    file.write(content.data(), content.size());
    file.commit(false);
    return true;
  } catch (d_exception_t_shell_t&) {
    return false;
  }
}

// Creates the target's missing directories first, even if the move then fails.
bool file_t::move(const char* target) const {
  KERN_CATCH_POINT();
  if (create_path_to_file(lstr_t(target), 0755) != 0) return false;
  // A directory can only be renamed, since the copy below handles the bytes of a single file.
  if (is_dir()) return ::rename(full_path_.c_str(), target) == 0;
  if (::rename(full_path_.c_str(), target) == 0) return true;
  // rename cannot cross file systems, so any failure falls back to copy and remove. The source
  // goes only after a complete copy; if removing it fails, the result is false and both files
  // exist.
  if (!copy_content(full_path_, target)) return false;
  return remove();
}

// Unlike move, creates no directories, and it fails if target already exists.
bool file_t::hard_link(const std::string& target) const {
  return ::link(full_path_.c_str(), target.c_str()) == 0;
}

void file_t::rename(const std::string& from, const std::string& to) {
  KERN_CATCH_POINT();
  if (!file_t(from).move(to.c_str()))
    KERN_RAISE(rename_io_error_exception, "cannot rename \"%s\" to \"%s\" because of %s", from.c_str(), to.c_str(),
               get_last_error().c_str());
}

// Creates each missing directory above the last component and returns 0, or -1 on the first
// failure, keeping those already made. "/a//b/c.txt" tries "/a" and then "/a/b"; a bare "c.txt"
// needs nothing.
int file_t::create_path_to_file(lstr_t path, int mode) {
  KERN_CATCH_POINT();
  std::string text = path.str();
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    // Skips the empty pieces that leading, doubled or trailing slashes produce.
    if (slash > start) components.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  if (components.empty()) return 0;
  components.pop_back();
  std::string prefix = !text.empty() && text[0] == '/' ? "/" : "";
  for (const std::string& component : components) {
    prefix += component;
    // EEXIST is no failure: another process may create the directory between the two calls.
    if (::access(prefix.c_str(), F_OK) != 0 && ::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST)
      return -1;
    prefix += "/";
  }
  return 0;
}

// realpath resolves links and needs an existing path; when it fails, the path comes back unchanged
// and may still be relative.
std::string file_t::get_absolute_path(const std::string& path) {
  KERN_CATCH_POINT();
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

// Links are resolved before the name is cut off, so a linked file gives its target's directory. An
// existing "/a/b.txt" is cut to "/a/", and the second call drops the slash. A name without a slash
// that cannot be resolved gives the current directory.
std::string file_t::get_absolute_dir(const char* path) {
  KERN_CATCH_POINT();
  std::string absolute = get_absolute_path(path);
  size_t slash = absolute.rfind('/');
  if (slash == std::string::npos)
    absolute = "./";
  else
    absolute.erase(slash + 1);
  return get_absolute_path(absolute);
}

// Works in place: "/a/b.txt" becomes "b.txt", "a/" becomes empty, and a text without a slash stays
// as it is.
void file_t::retrieve_file_name(std::string& path) {
  KERN_CATCH_POINT();
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) path.erase(0, slash + 1);
}
