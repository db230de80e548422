/*
 * Wraps operating-system services for accounts, the host name, the working directory and child
 * processes, along with small text helpers. The account look-ups share one retry loop that
 * supplies ever larger buffers, and the two id-to-name functions put a single remembered entry,
 * protected by a mutex, in front of it. Running a command prepares everything before the fork,
 * leaves the child nothing to do but start the program, and then either returns the process id or
 * waits and folds the child's fate into one number.
 */
#include "kern/system.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "kern/callstack.h"
#include "kern/kernel.h"
#include "kern/logger.h"

namespace unxs_n {

uid_t unx_sec_uid = static_cast<uid_t>(-1);
std::string unx_sec_user;
mutex_t unx_sec_user_guard;
gid_t unx_sec_gid = static_cast<gid_t>(-1);
std::string unx_sec_group;
mutex_t unx_sec_group_guard;

namespace {

constexpr size_t first_buffer_size = 2048;
constexpr size_t largest_buffer_size = 1048576;

std::string lookup_user_name(uid_t uid) {
  struct passwd entry;
  // Starts as the decimal number and is replaced only by a successful look-up, so a missing entry
  // or an error leaves the number as the answer.
  std::string name = std::to_string(uid);
  with_growing_buffer([&](char* buffer, size_t size) {
    struct passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &entry, buffer, size, &found);
    // The entry's strings lie in the buffer, which is gone once the loop moves on or returns, so
    // the name is copied here.
    if (rc == 0 && found) name = found->pw_name;
    return rc;
  });
  return name;
}

std::string lookup_group_name(gid_t gid) {
  struct group entry;
  std::string name = std::to_string(gid);
  with_growing_buffer([&](char* buffer, size_t size) {
    struct group* found = nullptr;
    const int rc = getgrgid_r(gid, &entry, buffer, size, &found);
    if (rc == 0 && found) name = found->gr_name;
    return rc;
  });
  return name;
}

// The cache holds one id and its text; a cached text is never empty, so the initial id matches nothing.
template <class id_t>
std::string& cached_name(id_t id, std::string& text, id_t& cached_id, std::string& cached_text, mutex_t& guard,
                         std::string (*lookup)(id_t)) {
  // Held during the look-up as well, so that id and text always change as a pair; a slow account
  // database makes other callers of the same cache wait.
  xlocker_t<mutex_t> hold(guard);
  if (id != cached_id || cached_text.empty()) {
    // The text is stored before the id, so a look-up that throws leaves the old pair intact. A
    // number standing in for an unknown id is remembered like a name, until a different id is
    // asked for.
    cached_text = lookup(id);
    cached_id = id;
  }
  return text += cached_text;
}

}  // namespace

int with_growing_buffer(const std::function<int(char* buffer, size_t size)>& lookup) {
  for (size_t size = first_buffer_size;; size *= 2) {
    std::vector<char> buffer(size);
    const int rc = lookup(buffer.data(), size);
    // Sizes run 2048, 4096 and so on up to 1048576. At that last size the doubled value exceeds
    // the limit, so ERANGE itself is returned. Any other answer, success or error, ends the loop
    // at once.
    if (rc != ERANGE || size * 2 > largest_buffer_size) return rc;
  }
}

std::string& user_name(uid_t uid, std::string& text) {
  return cached_name(uid, text, unx_sec_uid, unx_sec_user, unx_sec_user_guard, lookup_user_name);
}

std::string& group_name(gid_t gid, std::string& text) {
  return cached_name(gid, text, unx_sec_gid, unx_sec_group, unx_sec_group_guard, lookup_group_name);
}

std::string& append_owner(uid_t uid, gid_t gid, std::string& text) {
  user_name(uid, text) += ':';
  return group_name(gid, text);
}

bool uid_by_name(const char* name, uid_t& uid) {
  struct passwd entry;
  bool known = false;
  with_growing_buffer([&](char* buffer, size_t size) {
    struct passwd* found = nullptr;
    const int rc = getpwnam_r(name, &entry, buffer, size, &found);
    known = rc == 0 && found;
    // The caller's uid is written only on success and keeps its old value otherwise.
    if (known) uid = found->pw_uid;
    return rc;
  });
  return known;
}

bool gid_by_name(const char* name, gid_t& gid) {
  struct group entry;
  bool known = false;
  with_growing_buffer([&](char* buffer, size_t size) {
    struct group* found = nullptr;
    const int rc = getgrnam_r(name, &entry, buffer, size, &found);
    known = rc == 0 && found;
    if (known) gid = found->gr_gid;
    return rc;
  });
  return known;
}

}  // namespace unxs_n

namespace {

const char* const weekday_names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr size_t current_dir_buffer_size = 65536;

bool matches_weekday(const char* name, const char* full_name) {
  const size_t length = std::strlen(name);
  // Two or three letters are compared as a prefix, all other lengths as the full name: "tu" and
  // "TUE" match Tuesday, while "T" and "Thurs" match nothing.
  const bool abbreviation = length == 2 || length == 3;
  if (abbreviation) return strncasecmp(name, full_name, length) == 0;
  return strcasecmp(name, full_name) == 0;
}

std::vector<std::string> split_at_white_space(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    // The cast matters because isspace() is undefined for negative values, which bytes above 0x7F
    // have where char is signed. Quotes and backslashes get no special treatment: an argument
    // containing a blank is always split.
    if (!std::isspace(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

void log_execution(const char* path, const std::string& arguments, bool wait) {
  if (!if_logger_t::Log || !if_logger_t::Log->is_enabled(8)) return;
  if_logger_t::Log->trace3("Executing \"%s%s%s\" %ssynchronously", path, arguments.empty() ? "" : " ",
                           arguments.c_str(), wait ? "" : "a");
}

// Retries on EINTR: a signal arriving while the child runs says nothing about the child.
int wait_for_child(pid_t child) {
  int status = 0;
  const pid_t rc = retry_on_eintr([&] { return waitpid(child, &status, 0); });
  if (rc < 0) return -1;
  // An exit code of 3 comes back as 3, and a child ended by SIGTERM (15) as -15. SIGKILL is kept
  // apart from the other signals and reported like a failure, through errno.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGKILL) {
      set_errno(ENOENT);
      return -1;
    }
    return -WTERMSIG(status);
  }
  return -1;
}

}  // namespace

std::string get_host_name() {
  struct utsname names;
  if (uname(&names) != 0) return std::string();
  std::string host = names.nodename;
  for (char& c : host) {
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  }
  return host;
}

std::string& current_dir_path(std::string& path) {
  std::vector<char> buffer(current_dir_buffer_size);
  path = getcwd(buffer.data(), buffer.size()) ? buffer.data() : ".";
  // The path is never empty here, so back() is valid. The root directory stays "/", and the
  // fallback "." becomes "./".
  if (path.back() != '/') path += '/';
  return path;
}

const char* weekday_name(unsigned day) {
  return day < 7 ? weekday_names[day] : "Error";
}

int weekday_from_name(const char* name) {
  if (!name) return -1;
  for (int day = 0; day < 7; ++day) {
    if (matches_weekday(name, weekday_names[day])) return day;
  }
  return -1;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

size_t bounded_strlen(const char* text, size_t maximum) {
  return strnlen(text, maximum);
}

removing_root_list_t::~removing_root_list_t() {
  reset();
}

void removing_root_list_t::reset() {
  KERN_CATCH_POINT();
  while (!empty()) {
    if_root_t* object = back();
    // Taken off the list before it is destroyed, so a destructor that looks at this list does not
    // find the dying object in it.
    pop_back();
    delete object;
  }
}

int run_command(const char* path, const char* arguments, bool wait) {
  // Splitting a single blank would give no words anyway; the test matters for the logged text,
  // which then shows the path alone.
  const bool no_arguments = !arguments || std::strcmp(arguments, " ") == 0;
  const std::string argument_text = no_arguments ? std::string() : arguments;
  log_execution(path, argument_text, wait);
  const std::vector<std::string> words = split_at_white_space(argument_text);
  // Built before fork: the child of a threaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  // The pointers refer to the strings in words, so words must stay unchanged until the child has
  // called execvp().
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp(path, argv.data());
    // _exit() skips the exit handlers and the flushing of stdio buffers, which the child inherited
    // as copies and would otherwise run or write a second time.
    _exit(255);  // the program could not be started
  }
  if (child < 0) return -1;
  // The child remains the caller's to reap with waitpid(); until then it stays as a zombie once it
  // ends.
  if (!wait) return child;
  return wait_for_child(child);
}
